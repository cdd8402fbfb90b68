// The emulated service manager: records under StateDir()/services and one supervisor
// process per started service.
//
// Record of a service: StateDir()/services/<folded name>/ (0700) holding
//   definition  key=value lines written by Create (values may not hold control bytes)
//   failure     the failure actions ("reset=N" and "action=type,delay" lines)
//   status      "state pid exitcode supervisorpid waithint specificexitcode", written
//               atomically by the supervisor
//   supervisor  "pid starttime" of the supervisor, written by the supervisor itself before
//               its first status
//   deleted     present once a running service was deleted; the record goes when it stops
//   description the service's description (SetDescription), one text
// Changes take an flock on the services directory. A record that does not parse exactly
// (an empty, non-numeric or overflowing value) is refused, never half read: a refused
// status is a stopped service, refused failure actions are none.
//
// A supervisor is ours only while its start time matches its "supervisor" record: a
// status naming any other process (a reused pid, a record lost or written by someone
// else) reads as stopped, and nothing is ever signalled on its word.
//
// The supervisor is forked twice (so it is nobody's zombie) into its own session; after
// the fork it makes system calls only (platform/ServiceSupervisorProcess.h), on data
// prepared before the fork, because the forking process may be multithreaded. Each
// service gets a notify socket (NOTIFY_SOCKET, an abstract datagram socket of its
// supervisor) and is start-pending until it reports READY=1.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <sstream>
#include <string_view>

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceSupervisorProcess.h"
#include "platform/Spawn.h"

extern char** environ;

namespace gardelin::Platform {

extern std::atomic<uint32_t> g_stopGraceMs;

namespace {

constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxActions = Supervisor::kMaxActions;
// Records are a few lines; anything larger is not one of ours.
constexpr size_t kMaxRecordSize = 64 * 1024;

ErrorCode Fail(ErrorCode code) {
    SetLastError(code);
    return code;
}

std::string Fold(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

ErrorCode CheckName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return kErrorInvalidName;
    for (const char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return kErrorInvalidName;
    }
    return kErrorSuccess;
}

bool HasControlBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// A regular file of at most kMaxRecordSize bytes (a FIFO or device put in its place is
// never waited on).
bool ReadFile(const std::string& path, std::string* out) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) return false;
    struct stat info;
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > kMaxRecordSize) {
        return false;
    }
    out->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd.Get(), buffer, sizeof(buffer))) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out->append(buffer, static_cast<size_t>(got));
        if (out->size() > kMaxRecordSize) break;
    }
    return got == 0;
}

// A whole unsigned decimal token: no sign, blank, trailing byte or overflow.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

// The blank-separated fields of a one-line record ending in a line end.
bool SplitRecordLine(const std::string& text, std::vector<std::string_view>* fields) {
    fields->clear();
    if (text.empty() || text.back() != '\n') return false;
    std::string_view line(text.data(), text.size() - 1);
    if (line.find('\n') != std::string_view::npos) return false;
    while (!line.empty()) {
        const size_t blank = line.find(' ');
        const std::string_view field = line.substr(0, blank);
        if (field.empty()) return false;
        fields->push_back(field);
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
        if (line.empty()) return false;
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) return false;
    const bool wrote = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = ::fsync(fd.Get()) == 0;
    fd.Reset();
    if (!wrote || !synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// ---- The manager -----------------------------------------------------------------------------

struct RecordStatus {
    uint32_t state = kServiceStopped;
    uint32_t pid = 0;
    uint32_t exitCode = 0;
    uint32_t supervisor = 0;
    uint32_t waitHint = 0;
    uint32_t specific = 0;
};

// The start time (clock ticks since boot) of a live process that is not a zombie; 0 when
// there is none.
uint64_t StartTimeOf(uint32_t pid) {
    if (pid == 0) return 0;
    std::string stat;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
    bool zombie = false;
    const uint64_t start = Supervisor::ParseStatStartTime(stat.data(), stat.size(), &zombie);
    return zombie ? 0 : start;
}

// The supervisor's own record of who it is; false when it is missing or refused.
bool ReadIdentity(const std::string& path, uint32_t* pid, uint64_t* start) {
    std::string text;
    std::vector<std::string_view> fields;
    return ReadFile(path, &text) && SplitRecordLine(text, &fields) && fields.size() == 2 &&
           ParseNumber(fields[0], pid) && ParseNumber(fields[1], start) && *pid != 0 && *start != 0;
}

// The status record; false when it is refused.
bool ParseStatus(const std::string& text, RecordStatus* status) {
    std::vector<std::string_view> fields;
    if (!SplitRecordLine(text, &fields) || fields.size() != 6) return false;
    RecordStatus parsed;
    if (!ParseNumber(fields[0], &parsed.state) || !ParseNumber(fields[1], &parsed.pid) ||
        !ParseNumber(fields[2], &parsed.exitCode) || !ParseNumber(fields[3], &parsed.supervisor) ||
        !ParseNumber(fields[4], &parsed.waitHint) || !ParseNumber(fields[5], &parsed.specific)) {
        return false;
    }
    if (parsed.state < kServiceStopped || parsed.state > kServiceRunning) return false;
    if (parsed.state != kServiceStopped && parsed.supervisor == 0) return false;
    *status = parsed;
    return true;
}

int PidfdOpen(uint32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// A new datagram socket for a service's reports, bound to a fresh abstract name; its
// NOTIFY_SOCKET form ("@...") in *name. The kernel adds each sender's credentials.
Descriptor OpenNotifySocket(std::string* name) {
    Descriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fd;
    const int on = 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t);
    // Binding with the family alone lets the kernel choose an unused abstract name.
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return Descriptor();
    }
    length = sizeof(address);
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) + 1 || address.sun_path[0] != '\0') {
        errno = EADDRNOTAVAIL;
        return Descriptor();
    }
    *name = "@" + std::string(address.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);
    return fd;
}

// The service's environment: the starter's without the loader's variables (ChildEnvironment)
// and with the service's own NOTIFY_SOCKET and root.
std::vector<std::string> ServiceEnvironment(const std::string& notifyName) {
    const std::string root = Root();
    std::vector<std::string> environment;
    for (std::string& variable : ChildEnvironment(nullptr)) {
        if (variable.rfind("NOTIFY_SOCKET=", 0) == 0 ||
            (!root.empty() && variable.rfind("CORVANE_ROOT=", 0) == 0))
            continue;
        environment.push_back(std::move(variable));
    }
    environment.push_back("NOTIFY_SOCKET=" + notifyName);
    // A service runs under the root whose records hold it.
    if (!root.empty()) environment.push_back("CORVANE_ROOT=" + root);
    return environment;
}

class EmulatedServiceManager final : public ServiceManager {
public:
    explicit EmulatedServiceManager(std::string directory) : directory_(std::move(directory)) {}

    ErrorCode Create(const ServiceDefinition& d) override {
        if (const ErrorCode error = CheckName(d.name); error != 0) return Fail(error);
        if (HasControlBytes(d.displayName) || HasControlBytes(d.binaryPath) ||
            HasControlBytes(d.loadOrderGroup) || HasControlBytes(d.startName) ||
            std::any_of(d.dependencies.begin(), d.dependencies.end(), HasControlBytes)) {
            return Fail(kErrorInvalidParameter);
        }
        Lock lock(directory_);
        if (const ErrorCode error = CollectDeleted(d.name); error != 0) return Fail(error);
        const std::string dir = Dir(d.name);
        if (::mkdir(dir.c_str(), 0700) != 0) {
            return Fail(errno == EEXIST ? kErrorServiceExists : SetLastErrorFromErrno(errno));
        }
        std::ostringstream text;
        text << "name=" << d.name << "\ndisplay=" << d.displayName << "\ntype=" << d.serviceType
             << "\nstart=" << d.startType << "\nerror=" << d.errorControl << "\nbinary=" << d.binaryPath
             << "\ngroup=" << d.loadOrderGroup << "\naccount=" << d.startName << "\n";
        for (const std::string& dependency : d.dependencies) text << "dependency=" << dependency << "\n";
        if (!WriteFileAtomic(dir + "/definition", text.str())) {
            const ErrorCode error = SetLastErrorFromErrno(errno);
            ::rmdir(dir.c_str());
            return error;
        }
        return kErrorSuccess;
    }

    ErrorCode Check(const std::string& name) override {
        std::map<std::string, std::string> definition;
        return Load(name, &definition);
    }

    ErrorCode Delete(const std::string& name) override {
        Lock lock(directory_);
        std::map<std::string, std::string> definition;
        if (const ErrorCode error = Load(name, &definition); error != 0) return error;
        if (IsMarkedDeleted(name)) return Fail(kErrorServiceMarkedForDelete);
        if (IsActive(ReadStatus(name))) {
            if (!WriteFileAtomic(Dir(name) + "/deleted", "")) return SetLastErrorFromErrno(errno);
            return kErrorSuccess;
        }
        Remove(name);
        return kErrorSuccess;
    }

    ErrorCode Start(const std::string& name, const std::vector<std::string>& arguments) override {
        Lock lock(directory_);
        std::map<std::string, std::string> definition;
        if (const ErrorCode error = Load(name, &definition); error != 0) return error;
        if (IsMarkedDeleted(name)) return Fail(kErrorServiceMarkedForDelete);
        if (IsActive(ReadStatus(name))) return Fail(kErrorServiceAlreadyRunning);
        const std::string& account = definition["account"];
        if (!account.empty() && account != "LocalSystem") return Fail(kErrorNotSupported);

        std::vector<std::string> argv = SplitWindowsCommandLine(definition["binary"]);
        if (argv.empty()) return Fail(kErrorFileNotFound);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string program;
        if (!ResolveProgram(argv[0], &program)) return GetLastError();
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const std::string statusPath = Dir(name) + "/status";
        const std::string statusTemporary = statusPath + ".tmp";
        const std::string identityPath = Dir(name) + "/supervisor";
        const std::string identityTemporary = identityPath + ".tmp";
        ServiceFailureActions actions;
        (void)ReadActions(name, &actions);  // refused actions are none

        std::string notifyName;
        Descriptor notify = OpenNotifySocket(&notifyName);
        if (!notify.Valid()) return SetLastErrorFromErrno(errno);
        const std::vector<std::string> environment = ServiceEnvironment(notifyName);
        std::vector<char*> envp;
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        Supervisor::Plan plan;
        plan.program = program.c_str();
        plan.argv = args.data();
        plan.envp = envp.data();
        plan.statusPath = statusPath.c_str();
        plan.statusTemporary = statusTemporary.c_str();
        plan.identityPath = identityPath.c_str();
        plan.identityTemporary = identityTemporary.c_str();
        plan.notifyFd = notify.Get();
        plan.graceMs = g_stopGraceMs.load();
        plan.resetSeconds = actions.resetPeriodSeconds;
        plan.actionCount = std::min(actions.actions.size(), kMaxActions);
        for (size_t i = 0; i < plan.actionCount; ++i) plan.actions[i] = actions.actions[i];
        const long openMax = ::sysconf(_SC_OPEN_MAX);
        plan.maxFd = openMax > 0 && openMax < INT_MAX ? static_cast<unsigned>(openMax) : 65536u;

        Descriptor reportRead;
        Descriptor reportWrite;
        if (!OpenPipe(&reportRead, &reportWrite, O_CLOEXEC)) return SetLastErrorFromErrno(errno);
        Descriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devNull.Valid()) return SetLastErrorFromErrno(errno);
        plan.devNull = devNull.Get();
        plan.reportFd = reportWrite.Get();
        const pid_t middle = ::fork();
        if (middle == 0) {
            ::setsid();
            // Keep the report pipe, /dev/null and the notify socket only.
            const int keep[] = {plan.reportFd, plan.devNull, plan.notifyFd};
            Supervisor::CloseAllExcept(keep, 3, plan.maxFd);
            const pid_t supervisor = ::fork();
            if (supervisor == 0) Supervisor::Run(plan);
            ::_exit(supervisor < 0 ? 1 : 0);
        }
        const int forkError = errno;
        reportWrite.Reset();
        devNull.Reset();
        notify.Reset();
        if (middle < 0) return SetLastErrorFromErrno(forkError);
        int middleStatus = 0;
        while (::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
        }
        int32_t result[2] = {0, 0};
        size_t have = 0;
        while (have < sizeof(result)) {
            const ssize_t got =
                ::read(reportRead.Get(), reinterpret_cast<char*>(result) + have, sizeof(result) - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<size_t>(got);
        }
        reportRead.Reset();
        if (have != sizeof(result)) return Fail(kErrorServiceNotActive);
        if (result[1] != 0) return SetLastErrorFromErrno(result[1]);
        return kErrorSuccess;
    }

    ErrorCode Stop(const std::string& name) override {
        std::map<std::string, std::string> definition;
        if (const ErrorCode error = Load(name, &definition); error != 0) return error;
        const RecordStatus status = ReadStatus(name);
        if (status.state == kServiceStopped) return Fail(kErrorServiceNotActive);
        // The process is pinned first and checked after: a supervisor that ends meanwhile
        // leaves a descriptor that signals nobody, never the next owner of its pid.
        Descriptor pidfd(PidfdOpen(status.supervisor));
        if (!pidfd.Valid() && errno != ENOSYS) return Fail(kErrorServiceNotActive);
        if (!IsOurs(name, status)) return Fail(kErrorServiceNotActive);
        int result;
        if (pidfd.Valid()) {
            result = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGTERM, nullptr, 0));
            pidfd.Reset();
        } else {
            result = ::kill(static_cast<pid_t>(status.supervisor), SIGTERM);
        }
        if (result != 0) return errno == ESRCH ? Fail(kErrorServiceNotActive) : SetLastErrorFromErrno(errno);
        return kErrorSuccess;
    }

    ErrorCode QueryStatus(const std::string& name, ServiceStatusProcess* out) override {
        if (out == nullptr) return Fail(kErrorInvalidParameter);
        std::map<std::string, std::string> definition;
        if (const ErrorCode error = Load(name, &definition); error != 0) return error;
        Fill(definition, ReadStatus(name), out);
        return kErrorSuccess;
    }

    ErrorCode SetFailureActions(const std::string& name, const ServiceFailureActions& actions) override {
        Lock lock(directory_);
        std::map<std::string, std::string> definition;
        if (const ErrorCode error = Load(name, &definition); error != 0) return error;
        if (actions.actions.size() > kMaxActions) return Fail(kErrorInvalidParameter);
        std::ostringstream text;
        text << "reset=" << actions.resetPeriodSeconds << "\n";
        for (const ServiceFailureAction& action : actions.actions) {
            text << "action=" << action.type << "," << action.delayMs << "\n";
        }
        if (!WriteFileAtomic(Dir(name) + "/failure", text.str())) return SetLastErrorFromErrno(errno);
        return kErrorSuccess;
    }

    ErrorCode SetDescription(const std::string& name, const std::string& description) override {
        if (HasControlBytes(description)) return Fail(kErrorInvalidParameter);
        Lock lock(directory_);
        std::map<std::string, std::string> definition;
        if (const ErrorCode error = Load(name, &definition); error != 0) return error;
        if (!WriteFileAtomic(Dir(name) + "/description", description)) return SetLastErrorFromErrno(errno);
        return kErrorSuccess;
    }

    ErrorCode QueryFailureActions(const std::string& name, ServiceFailureActions* actions) override {
        if (actions == nullptr) return Fail(kErrorInvalidParameter);
        std::map<std::string, std::string> definition;
        if (const ErrorCode error = Load(name, &definition); error != 0) return error;
        if (!ReadActions(name, actions)) return Fail(kErrorInvalidData);
        return kErrorSuccess;
    }

    ErrorCode Enumerate(uint32_t type, uint32_t state, std::vector<ServiceEntry>* entries) override {
        if (entries == nullptr) return Fail(kErrorInvalidParameter);
        entries->clear();
        DIR* dir = ::opendir(directory_.c_str());
        if (dir == nullptr) return SetLastErrorFromErrno(errno);
        std::vector<std::string> names;
        while (struct dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& folded : names) {
            std::map<std::string, std::string> definition;
            if (Load(folded, &definition) != 0) continue;
            ServiceEntry entry;
            entry.name = definition["name"];
            entry.displayName = definition["display"];
            Fill(definition, ReadStatus(folded), &entry.status);
            if ((entry.status.serviceType & type) == 0) continue;
            const bool active = entry.status.currentState != kServiceStopped;
            if ((active && (state & kServiceActive) == 0) || (!active && (state & kServiceInactive) == 0))
                continue;
            entries->push_back(std::move(entry));
        }
        return kErrorSuccess;
    }

    ErrorCode QueryLaunchProtected(const std::string& name, uint32_t* protection) override {
        if (protection != nullptr) *protection = 0;
        if (const ErrorCode error = Check(name); error != 0) return error;
        return Fail(kErrorInvalidLevel);
    }

private:
    // Serialises the changes of all processes.
    class Lock {
    public:
        explicit Lock(const std::string& directory)
            : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
            if (fd_.Valid()) ::flock(fd_.Get(), LOCK_EX);
        }

    private:
        Descriptor fd_;
    };

    std::string Dir(const std::string& name) const { return directory_ + "/" + Fold(name); }

    // ReadStatus has already set aside a supervisor that is not ours.
    static bool IsActive(const RecordStatus& status) { return status.state != kServiceStopped; }

    // The status names the supervisor that recorded itself for this service, and that
    // process still is the one that did (same start time).
    bool IsOurs(const std::string& name, const RecordStatus& status) const {
        uint32_t pid = 0;
        uint64_t start = 0;
        return status.supervisor != 0 && ReadIdentity(Dir(name) + "/supervisor", &pid, &start) &&
               pid == status.supervisor && StartTimeOf(pid) == start;
    }

    RecordStatus ReadStatus(const std::string& name) const {
        RecordStatus status;
        std::string text;
        if (!ReadFile(Dir(name) + "/status", &text) || !ParseStatus(text, &status)) return RecordStatus();
        if (status.state != kServiceStopped && !IsOurs(name, status)) {
            // The supervisor died without recording the end, or the record names a process
            // that is not our supervisor.
            status = RecordStatus();
            status.exitCode = kErrorProcessAborted;
        }
        return status;
    }

    // False (and no actions) when the record is refused; a missing record is no actions.
    bool ReadActions(const std::string& name, ServiceFailureActions* actions) const {
        *actions = ServiceFailureActions();
        std::string text;
        if (!ReadFile(Dir(name) + "/failure", &text)) return true;
        ServiceFailureActions parsed;
        bool haveReset = false;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const std::string_view view(line);
            if (view.rfind("reset=", 0) == 0 && !haveReset) {
                if (!ParseNumber(view.substr(6), &parsed.resetPeriodSeconds)) return false;
                haveReset = true;
            } else if (view.rfind("action=", 0) == 0) {
                const std::string_view fields = view.substr(7);
                const size_t comma = fields.find(',');
                ServiceFailureAction action;
                if (comma == std::string_view::npos || !ParseNumber(fields.substr(0, comma), &action.type) ||
                    !ParseNumber(fields.substr(comma + 1), &action.delayMs) ||
                    parsed.actions.size() == kMaxActions) {
                    return false;
                }
                parsed.actions.push_back(action);
            } else {
                return false;
            }
        }
        if (!haveReset) return false;
        *actions = std::move(parsed);
        return true;
    }

    // 0 with the definition, 1060 absent, 1072 deleted while running.
    ErrorCode Load(const std::string& name, std::map<std::string, std::string>* definition) {
        if (const ErrorCode error = CheckName(name); error != 0)
            return Fail(error == kErrorInvalidName ? kErrorServiceDoesNotExist : error);
        std::string text;
        if (!ReadFile(Dir(name) + "/definition", &text)) return Fail(kErrorServiceDoesNotExist);
        // A deleted service stays reachable (to be stopped) until it has stopped.
        if (IsMarkedDeleted(name) && !IsActive(ReadStatus(name))) {
            Remove(name);
            return Fail(kErrorServiceDoesNotExist);
        }
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            if (key == "dependency") continue;
            (*definition)[key] = line.substr(equals + 1);
        }
        return kErrorSuccess;
    }

    bool IsMarkedDeleted(const std::string& name) const {
        struct stat info;
        return ::lstat((Dir(name) + "/deleted").c_str(), &info) == 0;
    }

    // 0, or 1072 while a deleted service still runs.
    ErrorCode CollectDeleted(const std::string& name) {
        if (!IsMarkedDeleted(name)) return kErrorSuccess;
        if (IsActive(ReadStatus(name))) return kErrorServiceMarkedForDelete;
        Remove(name);
        return kErrorSuccess;
    }

    void Remove(const std::string& name) {
        const std::string dir = Dir(name);
        for (const char* file : {"definition", "failure", "status", "status.tmp", "deleted", "definition.tmp",
                                 "failure.tmp", "deleted.tmp", "supervisor", "supervisor.tmp", "description",
                                 "description.tmp"}) {
            ::unlink((dir + "/" + file).c_str());
        }
        ::rmdir(dir.c_str());
    }

    static void Fill(std::map<std::string, std::string>& definition, const RecordStatus& status,
                     ServiceStatusProcess* out) {
        *out = ServiceStatusProcess();
        if (!ParseNumber(std::string_view(definition["type"]), &out->serviceType)) out->serviceType = 0;
        out->currentState = status.state;
        out->controlsAccepted = out->currentState == kServiceRunning ? 1u : 0u;  // SERVICE_ACCEPT_STOP
        out->win32ExitCode = status.exitCode;
        out->serviceSpecificExitCode = status.specific;
        out->waitHint = status.waitHint;
        out->processId = out->currentState == kServiceStopped ? 0 : status.pid;
    }

    std::string directory_;
};

}  // namespace

std::unique_ptr<ServiceManager> OpenEmulatedServiceManager() {
    if (::geteuid() != 0) {
        SetLastError(kErrorAccessDenied);
        return nullptr;
    }
    const std::string directory = StateDir() + "/services";
    if (!MakeDirectories(directory, 0700)) {
        SetLastError(Win32FromErrno(errno));
        return nullptr;
    }
    struct stat info;
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & 0077) != 0) {
        // Records others could change would let them choose what runs as root.
        SetLastError(kErrorAccessDenied);
        return nullptr;
    }
    return std::make_unique<EmulatedServiceManager>(directory);
}

}  // namespace gardelin::Platform
