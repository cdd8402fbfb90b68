// gardelin-exec-road: the roads around a marked filesystem that the exec feed's tests take, as
// an ordinary user would, each ending in an exec of the program the test blocks, made by a
// child of its own. Run as root; where a road mounts something it becomes nobody, in a user and
// mount namespace of its own. Exit codes: the exec's outcome (kRefused for EPERM, kFailed for
// any other failure), whatever the started program exits with, or 128 plus the signal that
// ended it.
//
//   gardelin-exec-road run <program>
//       runs <program> as it is.
//   gardelin-exec-road nested <mount point> <program>
//       runs itself again in a user and mount namespace of its own (as unshare(1) runs a shell
//       there), which mounts a tmpfs at <mount point> (a directory beneath the marked path),
//       copies <program> there, says "ready" on standard output and waits for a line on
//       standard input (the test sees the mount marked first), then runs the copy.
//   gardelin-exec-road overlay <lower directory> <work directory> <name>
//       mounts an overlay of <lower directory> (on the marked filesystem) at
//       <work directory>/merged and runs <name> from it.
//   gardelin-exec-road memfd <program> [<handler> [<seconds>]]
//       copies <program> into a memfd and runs it (fexecve); with <handler>, first registers
//       it in a binfmt_misc of its own for programs that start with "MZ", as a user would to
//       run Windows programs.
//   gardelin-exec-road handled <program> <handler> [<seconds>]
//       registers <handler> so, then runs <program> by its path.
//   gardelin-exec-road named <how> <program> <handler>
//       registers <handler> as memfd does, then runs <program> (a Windows program) by a name
//       the kernel resolves through the process's own magic links: <how> "procfd" copies it
//       into a memfd and runs /proc/self/fd/<n>; "root" runs /proc/self/root<program>; "cwd"
//       moves to <program>'s directory and runs /proc/self/cwd/<its name>; "path" runs
//       <program> as it is (a script whose "#!" names a Windows program, say).
//   gardelin-exec-road storm <seconds> <user id> [<at once> <program> [<argument>]]
//       as that user, starts copies of /bin/true (or <program> with <argument>) from a new memfd
//       each, for <seconds>, one after another (or keeping <at once> of them running), and says
//       how many ran ("storm <n>").
//   gardelin-exec-road continued <program> <handler>
//       registers <handler> as memfd does and runs <program> in a child, which, once it sees
//       the child stopped, it sends SIGCONT over and over until the child ends (a parent that
//       would let a stopped start go on).
//   gardelin-exec-road swap inplace|rename|memfd <path> <blocked> <emulator> [<mount point>]
//       registers <emulator> for programs that start with "GE" (a format an emulator runs),
//       writes such a program to <path> (first mounting a tmpfs of its own at <mount point>,
//       a directory beneath the marks, when given), runs <path> in a child, and 150 ms after
//       that start puts the bytes of <blocked> in its place: overwritten in place, or written
//       beside it and renamed over it; "memfd" writes the program to a memfd instead, runs it
//       as /proc/self/fd/<n> and overwrites it through its own descriptor. Says "swapped" once
//       done.
//
// Started as "gardelin-emulator" (the registered emulator), it stands in for an emulator that
// opens the program it was given by name a while after its start (argument 1, 400 ms later)
// and runs what it reads there: it says "emulator read MZ" when it read a Windows program
// (the blocked bytes ran), else what it read or why it could not, and exits 0.
//
// Started as "gardelin-handler" (a copy of it by that name: the registered handler), it
// stands in for the program a handler runs: it says "handler ran <pid>" on standard output
// at once, forks a child that says "handler child <pid>", then both sleep <seconds> (the
// child 20 and the handler 3 unless the road was given a number) and the handler exits
// kHandlerRan, so a test tells a program ended early from one that ran, and one ended before
// its first instruction from one ended after it made a child. A test that expects it ended
// gives it as long as the test would wait for that.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kRefused = 77;
constexpr int kFailed = 78;
constexpr int kHandlerRan = 55;
constexpr uid_t kNobody = 65534;

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Nobody, as a user who logged in would be (the change of user leaves the process
// undumpable, and its /proc files root's, which a user's own process never is).
bool BecomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
           ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// Nobody, then root of a user and mount namespace of its own, as `unshare -r -m` makes.
bool BecomeNobodyInOwnNamespaces() {
    if (!BecomeNobody() || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    return WriteText("/proc/self/setgroups", "deny") && WriteText("/proc/self/uid_map", "0 65534 1") &&
           WriteText("/proc/self/gid_map", "0 65534 1");
}

bool CopyInto(const char* from, int to) {
    const int source = ::open(from, O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    char buffer[65536];
    ssize_t got = 0;
    bool ok = true;
    while (ok && (got = ::read(source, buffer, sizeof(buffer))) > 0) ok = ::write(to, buffer, got) == got;
    ::close(source);
    return ok && got == 0;
}

int Outcome() {
    const int failure = errno;
    std::fprintf(stderr, "exec: %s\n", std::strerror(failure));
    return failure == EPERM ? kRefused : kFailed;
}

// The exec in a child of its own: the test that started this program is the agent, whose own
// children are never asked about. The child's outcome, or 128 plus the signal that ended it.
template <typename Exec>
int InChild(Exec exec) {
    const pid_t child = ::fork();
    if (child == 0) {
        exec();
        ::_exit(Outcome());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return kFailed;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Run(const std::string& program) {
    return InChild([&] { ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr)); });
}

int Nested(const char* mountPoint, const char* program) {
    // A user's road starts a shell (or whatever unshare(1) runs) in the namespace first, and
    // mounts from there: so does this one.
    if (!BecomeNobodyInOwnNamespaces()) return kFailed;
    ::execl("/proc/self/exe", "gardelin-exec-road", "nested-here", mountPoint, program,
            static_cast<char*>(nullptr));
    return kFailed;
}

int NestedHere(const char* mountPoint, const char* program) {
    if (::mount("none", mountPoint, "tmpfs", 0, "mode=0755") != 0) return kFailed;
    const std::string copy = std::string(mountPoint) + "/program.exe";
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 || !CopyInto(program, fd) || ::close(fd) != 0) return kFailed;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return kFailed;
    return Run(copy);
}

int Overlay(const char* lower, const char* work, const char* name) {
    const std::string base(work);
    if (!BecomeNobody()) return kFailed;
    for (const char* directory : {"/upper", "/work", "/merged"}) {
        if (::mkdir((base + directory).c_str(), 0755) != 0) return kFailed;
    }
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 65534 1") || !WriteText("/proc/self/gid_map", "0 65534 1")) {
        return kFailed;
    }
    const std::string options =
        std::string("lowerdir=") + lower + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("none", (base + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) return kFailed;
    return Run(base + "/merged/" + name);
}

// The handler for programs that start with `magic` ("MZ": Windows programs), in a binfmt_misc
// of this namespace's own.
bool RegisterHandler(const char* handler, const char* name = "gardelin", const char* magic = "MZ") {
    return ::mount("none", "/proc/sys/fs/binfmt_misc", "binfmt_misc", 0, nullptr) == 0 &&
           WriteText("/proc/sys/fs/binfmt_misc/register",
                     std::string(":") + name + ":M::" + magic + "::" + handler + ":");
}

// A memfd holding a copy of `program`, not closed on exec (a handler is given the program as
// /dev/fd/<n>); -1 on failure.
int MemfdOf(const char* program) {
    const int fd = static_cast<int>(::memfd_create("program", 0));
    return fd >= 0 && CopyInto(program, fd) ? fd : -1;
}

int Named(const std::string& how, const std::string& program, const char* handler) {
    if (!BecomeNobodyInOwnNamespaces() || !RegisterHandler(handler)) return kFailed;
    std::string name = program;
    if (how == "procfd") {
        const int fd = MemfdOf(program.c_str());
        if (fd < 0) return kFailed;
        name = "/proc/self/fd/" + std::to_string(fd);
    } else if (how == "root") {
        name = "/proc/self/root" + program;
    } else if (how == "cwd") {
        const size_t slash = program.find_last_of('/');
        if (slash == std::string::npos || ::chdir(program.substr(0, slash + 1).c_str()) != 0) return kFailed;
        name = "/proc/self/cwd/" + program.substr(slash + 1);
    } else if (how != "path") {
        return kFailed;
    }
    return Run(name);
}

int Storm(int seconds, uid_t user, int atOnce, const char* program, const char* argument) {
    // The program's bytes, read before the change of user.
    const int source = static_cast<int>(::memfd_create("source", MFD_CLOEXEC));
    if (source < 0 || !CopyInto(program, source)) return kFailed;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return kFailed;
    const time_t until = ::time(nullptr) + seconds;
    int ran = 0;
    int running = 0;
    char* const arguments[] = {const_cast<char*>("storm"), const_cast<char*>(argument), nullptr};
    char* const environment[] = {nullptr};
    const auto reap = [&](int options) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, options);
        if (done <= 0) return false;
        --running;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ran;
        return true;
    };
    while (::time(nullptr) < until) {
        const int fd = static_cast<int>(::memfd_create("storm", MFD_CLOEXEC));
        const off_t size = ::lseek(source, 0, SEEK_END);
        off_t from = 0;
        if (fd < 0 || size <= 0 || ::sendfile(fd, source, &from, static_cast<size_t>(size)) != size) return kFailed;
        // vfork: a storm's pace is its forks'.
        const pid_t child = ::vfork();
        if (child == 0) {
            ::fexecve(fd, arguments, environment);
            ::_exit(kFailed);
        }
        ::close(fd);
        if (child < 0) return kFailed;
        ++running;
        while (running >= atOnce && reap(0)) {
        }
        while (reap(WNOHANG)) {
        }
    }
    while (running > 0 && reap(0)) {
    }
    std::printf("storm %d\n", ran);
    return 0;
}

bool WriteAll(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int Swap(const std::string& how, const std::string& path, const char* blocked, const char* emulator,
         const char* mountPoint) {
    std::string bytes;
    {
        const int source = ::open(blocked, O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        ssize_t got = 0;
        while (source >= 0 && (got = ::read(source, buffer, sizeof(buffer))) > 0) bytes.append(buffer, got);
        if (source < 0 || got < 0) return kFailed;
        ::close(source);
    }
    if (!BecomeNobodyInOwnNamespaces() || !RegisterHandler(emulator, "gardelin-emulated", "GE")) return kFailed;
    if (mountPoint != nullptr && ::mount("none", mountPoint, "tmpfs", 0, "mode=0755") != 0) return kFailed;
    const std::string harmless = "GEmulated program, harmless\n";
    // "memfd": a memfd this process keeps writing through, run (and opened) as /proc/self/fd/<n>.
    const int memfd = how == "memfd" ? static_cast<int>(::memfd_create("emulated", 0)) : -1;
    const std::string program = memfd >= 0 ? "/proc/self/fd/" + std::to_string(memfd) : path;
    if (memfd >= 0) {
        if (!WriteAll(memfd, harmless)) return kFailed;
    } else {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0 || !WriteAll(fd, harmless) || ::close(fd) != 0) return kFailed;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(Outcome());
    }
    if (child < 0) return kFailed;
    const struct timespec pause {0, 150 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    bool swapped = false;
    if (memfd >= 0) {
        swapped = ::pwrite(memfd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    } else if (how == "inplace") {
        // A writer is refused while the kernel still denies writes to the image: tried again.
        for (int tries = 0; tries < 2000 && !swapped; ++tries) {
            const int target = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
            if (target < 0) {
                const struct timespec again {0, 1000 * 1000};
                ::nanosleep(&again, nullptr);
                continue;
            }
            swapped = WriteAll(target, bytes) && ::close(target) == 0;
        }
    } else if (how == "rename") {
        const std::string beside = path + ".new";
        const int target = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        swapped = target >= 0 && WriteAll(target, bytes) && ::close(target) == 0 &&
                  ::rename(beside.c_str(), path.c_str()) == 0;
    }
    std::printf(swapped ? "swapped\n" : "not swapped\n");
    std::fflush(stdout);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return kFailed;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The emulator: opens its program by name a while after its start and tells what it read.
int Emulate(const char* program) {
    const struct timespec pause {0, 400 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    const int fd = ::open(program, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("emulator could not open %s: %s\n", program, std::strerror(errno));
        return 0;
    }
    char start[3] = {};
    const bool read = ::read(fd, start, 2) == 2;
    ::close(fd);
    std::printf("emulator read %s\n", read ? start : "nothing");
    return 0;
}

int Continued(const char* program, const char* handler) {
    if (!BecomeNobodyInOwnNamespaces() || !RegisterHandler(handler)) return kFailed;
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(Outcome());
    }
    if (child < 0) return kFailed;
    int status = 0;
    // Continued from its first stop on: the hold's, seen as a parent sees a stopped child.
    if (::waitpid(child, &status, WUNTRACED) != child) return kFailed;
    if (!WIFSTOPPED(status)) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return kFailed;
        ::kill(child, SIGCONT);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `seconds` reaches the handler as its third argument (after itself and the program).
int Memfd(const char* program, const char* handler, const char* seconds) {
    if (!BecomeNobodyInOwnNamespaces()) return kFailed;
    if (handler != nullptr && !RegisterHandler(handler)) return kFailed;
    const int fd = MemfdOf(program);
    if (fd < 0) return kFailed;
    char* const arguments[] = {const_cast<char*>(program), const_cast<char*>(seconds), nullptr};
    char* const environment[] = {nullptr};
    return InChild([&] { ::fexecve(fd, arguments, environment); });
}

int Handled(const char* program, const char* handler, const char* seconds) {
    if (!BecomeNobodyInOwnNamespaces() || !RegisterHandler(handler)) return kFailed;
    return InChild([&] { ::execl(program, program, seconds, static_cast<char*>(nullptr)); });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argc > 0 ? argv[0] : "";
    if (self.size() >= 16 && self.compare(self.size() - 16, 16, "gardelin-handler") == 0) {
        const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
        std::printf("handler ran %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        if (::fork() == 0) {
            std::printf("handler child %d\n", static_cast<int>(::getpid()));
            std::fflush(stdout);
            ::sleep(seconds != 0 ? seconds : 20);
            ::_exit(0);
        }
        ::sleep(seconds != 0 ? seconds : 3);
        return kHandlerRan;
    }
    if (self.size() >= 17 && self.compare(self.size() - 17, 17, "gardelin-emulator") == 0)
        return argc > 1 ? Emulate(argv[1]) : kFailed;
    const std::string road = argc > 1 ? argv[1] : "";
    if (road == "run" && argc == 3) return Run(argv[2]);
    if (road == "nested" && argc == 4) return Nested(argv[2], argv[3]);
    if (road == "nested-here" && argc == 4) return NestedHere(argv[2], argv[3]);
    if (road == "overlay" && argc == 5) return Overlay(argv[2], argv[3], argv[4]);
    if (road == "memfd" && argc >= 3 && argc <= 5)
        return Memfd(argv[2], argc >= 4 ? argv[3] : nullptr, argc == 5 ? argv[4] : nullptr);
    if (road == "handled" && (argc == 4 || argc == 5)) return Handled(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    if (road == "named" && argc == 5) return Named(argv[2], argv[3], argv[4]);
    if (road == "storm" && argc >= 4 && argc <= 7)
        return Storm(std::atoi(argv[2]), static_cast<uid_t>(std::atoi(argv[3])), argc >= 5 ? std::atoi(argv[4]) : 1,
                     argc >= 6 ? argv[5] : "/bin/true", argc == 7 ? argv[6] : nullptr);
    if (road == "continued" && argc == 4) return Continued(argv[2], argv[3]);
    if (road == "swap" && (argc == 6 || argc == 7))
        return Swap(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
    std::fprintf(stderr, "usage: gardelin-exec-road run|nested|overlay|memfd|handled|named|continued|storm|swap ...\n");
    return 2;
}
