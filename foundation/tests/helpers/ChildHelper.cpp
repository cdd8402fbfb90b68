// A small program the tests start as a child: it runs its arguments as a list of steps.
//
//   print N [err]   write N bytes ('0'..'9' repeating) to standard output (or error)
//   text WORD       write WORD and a line end to standard output
//   sleep MS        sleep MS milliseconds
//   await PATH      wait until PATH exists (the test says when the program may go on)
//   exit CODE       exit with CODE
//   ignore-term     ignore SIGTERM from now on
//   stdin           read standard input to its end and print "stdin N" with the byte count
//   ids             print "uid U gid G"
//   fds             print "fds N": the open descriptors (0-2 included)
//   args            print each argument after "args" on its own line, then exit 0
//   env NAME        print the variable's value (or "<unset>")
//   argc N          exit 0 when the program has exactly N arguments (itself included), else 4
//   grandchild MS   start a child of its own that sleeps MS milliseconds, print
//                   "grandchild PID" and go on without waiting for it
// Without an exit step the program exits 0.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, data, length);
        if (wrote <= 0) _exit(90);
        data += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

void Print(const std::string& text) {
    WriteAll(1, text.data(), text.size());
}

void SleepMs(long ms) {
    struct timespec delay;
    delay.tv_sec = ms / 1000;
    delay.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&delay, &delay) != 0) {
    }
}

}  // namespace

// Run as a service (NOTIFY_SOCKET set, as both service managers do), the helper speaks the
// notify protocol as a service does:
//   (at start)      "READY=1", unless the first step is "silent"
//   notify FIELDS   one datagram of FIELDS, with '|' standing for a line end
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/Descriptor.h"

namespace {

void Notify(std::string fields) {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
    for (char& c : fields) {
        if (c == '|') c = '\n';
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    if (length >= sizeof(address.sun_path)) return;
    memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/'));
    const gardelin::Platform::Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return;
    (void)sendto(fd.Get(), fields.data(), fields.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 size);
}

}  // namespace

// No leak check at exit. In the sanitizer build LeakSanitizer stops the program under
// ptrace from a tracer task of its own and scans its memory before the exit is final; on a
// loaded machine the program sat in that stop for over ten seconds after its last step, so
// a test waiting for it to end timed out although the program had done all it was asked.
// This program is a stand-in for the processes the tests start; its leaks are nobody's.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "silent") != 0) Notify("READY=1");
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "0";
        if (step == "silent") continue;
        if (step == "notify") {
            Notify(value);
            ++i;
            continue;
        }
        if (step == "print") {
            const long count = atol(value);
            ++i;
            int fd = 1;
            if (i + 1 < argc && strcmp(argv[i + 1], "err") == 0) {
                fd = 2;
                ++i;
            }
            char chunk[4096];
            for (size_t k = 0; k < sizeof(chunk); ++k) chunk[k] = static_cast<char>('0' + k % 10);
            long left = count;
            while (left > 0) {
                const size_t now =
                    left < static_cast<long>(sizeof(chunk)) ? static_cast<size_t>(left) : sizeof(chunk);
                WriteAll(fd, chunk, now);
                left -= static_cast<long>(now);
            }
        } else if (step == "text") {
            Print(std::string(value) + "\n");
            ++i;
        } else if (step == "sleep") {
            SleepMs(atol(value));
            ++i;
        } else if (step == "await") {
            while (access(value, F_OK) != 0) SleepMs(2);
            ++i;
        } else if (step == "exit") {
            return atoi(value);
        } else if (step == "ignore-term") {
            signal(SIGTERM, SIG_IGN);
        } else if (step == "stdin") {
            char buffer[4096];
            long total = 0;
            ssize_t got;
            while ((got = read(0, buffer, sizeof(buffer))) > 0) total += got;
            Print("stdin " + std::to_string(total) + "\n");
        } else if (step == "ids") {
            Print("uid " + std::to_string(getuid()) + " gid " + std::to_string(getgid()) + "\n");
        } else if (step == "fds") {
            DIR* dir = opendir("/proc/self/fd");
            int count = 0;
            if (dir != nullptr) {
                while (struct dirent* entry = readdir(dir)) {
                    if (entry->d_name[0] != '.') ++count;
                }
                closedir(dir);
                --count;  // the directory's own descriptor
            }
            Print("fds " + std::to_string(count) + "\n");
        } else if (step == "args") {
            for (int k = i + 1; k < argc; ++k) Print(std::string(argv[k]) + "\n");
            return 0;
        } else if (step == "argc") {
            return argc == atoi(value) ? 0 : 4;
        } else if (step == "grandchild") {
            const long ms = atol(value);
            ++i;
            const pid_t pid = fork();
            if (pid == 0) {
                SleepMs(ms);
                _exit(0);
            }
            if (pid < 0) return 91;
            Print("grandchild " + std::to_string(pid) + "\n");
        } else if (step == "env") {
            const char* found = getenv(value);
            Print(std::string(found != nullptr ? found : "<unset>") + "\n");
            ++i;
        } else {
            Print("unknown step " + step + "\n");
            return 99;
        }
    }
    return 0;
}
