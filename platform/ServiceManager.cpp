// The choice of backend and the systemd backend: unit files plus systemctl, run as an
// argument vector (never a shell) with its output read from a pipe.
#include "platform/ServiceManager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Spawn.h"

namespace gardelin::Platform {

std::atomic<uint32_t> g_stopGraceMs{10000};

namespace {

ErrorCode Fail(ErrorCode code) {
    SetLastError(code);
    return code;
}

// Runs systemctl with the arguments; its exit code (-1 when it could not run) and output.
int Systemctl(const std::vector<std::string>& arguments, std::string* output) {
    Descriptor readEnd;
    Descriptor writeEnd;
    if (!OpenPipe(&readEnd, &writeEnd, O_CLOEXEC)) return -1;
    SpawnOptions options;
    options.argv.push_back("systemctl");
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.stdoutFd = writeEnd.Get();
    SpawnedProcess process;
    const bool started = Spawn(options, &process);
    writeEnd.Reset();
    if (!started) return -1;
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(readEnd.Get(), buffer, sizeof(buffer))) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    readEnd.Reset();
    int status = 0;
    while (::waitpid(process.Pid(), &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> ParseProperties(const std::string& text) {
    std::map<std::string, std::string> properties;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return properties;
}

bool ValidUnitText(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == '@';
    });
}

// One word of an ExecStart line, quoted with C-style escapes so that nothing in it is
// taken as a specifier or separator.
std::string QuoteWord(const std::string& word) {
    std::string out = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (c == '$') {
            out += "$$";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

// A drop-in, written to a temporary file beside it and renamed over it, so that systemd
// never reads half of one.
bool WriteDropIn(const std::string& path, const std::string& body) {
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Valid()) return false;
    const bool wrote = ::write(fd.Get(), body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                       ::fsync(fd.Get()) == 0;
    fd.Reset();
    if (!wrote || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string FailureActionsText(const ServiceFailureActions& actions) {
    std::ostringstream text;
    size_t restarts = 0;
    while (restarts < actions.actions.size() && actions.actions[restarts].type == kScActionRestart) ++restarts;
    if (restarts == 0) return "[Service]\nRestart=no\n";
    // The leading restart actions become systemd's start limit: that many restarts within
    // the reset period, then the unit stays failed (as the final action of none does).
    const bool finiteReset = actions.resetPeriodSeconds != 0xFFFFFFFFu && actions.resetPeriodSeconds != 0;
    const bool limited = restarts < actions.actions.size() && finiteReset;
    text << "[Unit]\n";
    if (limited) {
        text << "StartLimitIntervalSec=" << actions.resetPeriodSeconds << "\nStartLimitBurst=" << restarts << "\n";
    } else {
        text << "StartLimitIntervalSec=0\n";
    }
    const uint32_t delayMs = actions.actions.front().delayMs;
    text << "\n[Service]\nRestart=on-failure\n";
    if (delayMs % 1000 == 0) {
        text << "RestartSec=" << delayMs / 1000 << "\n";
    } else {
        text << "RestartSec=" << delayMs << "ms\n";
    }
    if (actions.forceRestartExitCode != 0) text << "RestartForceExitStatus=" << actions.forceRestartExitCode << "\n";
    return text.str();
}

ErrorCode ServiceManager::SetDescription(const std::string& name, const std::string& description) {
    (void)description;
    return Check(name);
}

std::string SystemdUnitText(const ServiceDefinition& d) {
    const std::vector<std::string> argv = SplitWindowsCommandLine(d.binaryPath);
    if (argv.empty()) return std::string();
    std::ostringstream unit;
    // A notify unit: the service finds NOTIFY_SOCKET, takes its service path and reports
    // its own state (READY, STOPPING, STATUS, EXIT_STATUS), so that a start that fails is
    // reported and ends with exit code 0 rather than as a crash that the failure actions
    // restart. Only the main process may report, as only the service itself reports to a
    // service control manager.
    unit << "[Unit]\nDescription=" << d.displayName << "\n";
    // A dependency starts before the service and is pulled in with it.
    for (const std::string& dependency : d.dependencies) {
        if (ValidName(dependency)) unit << "Wants=" << dependency << ".service\nAfter=" << dependency << ".service\n";
    }
    unit << "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=";
    for (size_t i = 0; i < argv.size(); ++i) unit << (i > 0 ? " " : "") << QuoteWord(argv[i]);
    unit << "\n";
    if (!d.startName.empty() && d.startName != "LocalSystem") unit << "User=" << d.startName << "\n";
    unit << "\n[Install]\nWantedBy=multi-user.target\n";
    return unit.str();
}

namespace {

class SystemdServiceManager final : public ServiceManager {
public:
    ErrorCode Create(const ServiceDefinition& d) override {
        if (!ValidName(d.name)) return Fail(kErrorInvalidName);
        if (!ValidUnitText(d.displayName) || !ValidUnitText(d.binaryPath) || !ValidUnitText(d.startName)) {
            return Fail(kErrorInvalidParameter);
        }
        const std::string path = UnitPath(d.name);
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0) return Fail(kErrorServiceExists);
        const std::string text = SystemdUnitText(d);
        if (text.empty()) return Fail(kErrorInvalidParameter);
        Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.Valid()) return SetLastErrorFromErrno(errno);
        const bool wrote = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
        fd.Reset();
        if (!wrote) {
            ::unlink(path.c_str());
            return Fail(kErrorWriteProtect);
        }
        Systemctl({"daemon-reload"}, nullptr);
        if (d.startType == kServiceAutoStart) Systemctl({"enable", Unit(d.name)}, nullptr);
        return kErrorSuccess;
    }

    ErrorCode Check(const std::string& name) override {
        if (!ValidName(name)) return Fail(kErrorServiceDoesNotExist);
        std::string output;
        if (Systemctl({"show", "-p", "LoadState", Unit(name)}, &output) != 0)
            return Fail(kErrorServiceDoesNotExist);
        const std::string state = ParseProperties(output)["LoadState"];
        return state == "loaded" ? kErrorSuccess : Fail(kErrorServiceDoesNotExist);
    }

    ErrorCode Delete(const std::string& name) override {
        if (const ErrorCode error = Check(name); error != 0) return error;
        Systemctl({"disable", Unit(name)}, nullptr);
        if (::unlink(UnitPath(name).c_str()) != 0) return SetLastErrorFromErrno(errno);
        Systemctl({"daemon-reload"}, nullptr);
        return kErrorSuccess;
    }

    ErrorCode Start(const std::string& name, const std::vector<std::string>& arguments) override {
        (void)arguments;  // systemd passes no start arguments to a unit
        if (const ErrorCode error = Check(name); error != 0) return error;
        ServiceStatusProcess status;
        if (QueryStatus(name, &status) == 0 && status.currentState == kServiceRunning) {
            return Fail(kErrorServiceAlreadyRunning);
        }
        return Systemctl({"start", "--no-block", Unit(name)}, nullptr) == 0 ? kErrorSuccess : Fail(kErrorGenFailure);
    }

    ErrorCode Stop(const std::string& name) override {
        ServiceStatusProcess status;
        if (const ErrorCode error = QueryStatus(name, &status); error != 0) return error;
        if (status.currentState == kServiceStopped) return Fail(kErrorServiceNotActive);
        return Systemctl({"stop", "--no-block", Unit(name)}, nullptr) == 0 ? kErrorSuccess : Fail(kErrorGenFailure);
    }

    ErrorCode QueryStatus(const std::string& name, ServiceStatusProcess* out) override {
        if (out == nullptr) return Fail(kErrorInvalidParameter);
        if (!ValidName(name)) return Fail(kErrorServiceDoesNotExist);
        std::string output;
        Systemctl({"show", "-p", "LoadState,ActiveState,MainPID,ExecMainStatus", Unit(name)}, &output);
        auto properties = ParseProperties(output);
        if (properties["LoadState"] != "loaded") return Fail(kErrorServiceDoesNotExist);
        *out = ServiceStatusProcess();
        out->serviceType = kServiceWin32OwnProcess;
        const std::string& active = properties["ActiveState"];
        out->currentState = active == "active" || active == "reloading" ? kServiceRunning
                            : active == "activating"                    ? kServiceStartPending
                            : active == "deactivating"                  ? kServiceStopPending
                                                                        : kServiceStopped;
        out->processId = static_cast<uint32_t>(std::strtoul(properties["MainPID"].c_str(), nullptr, 10));
        out->win32ExitCode =
            static_cast<uint32_t>(std::strtoul(properties["ExecMainStatus"].c_str(), nullptr, 10));
        if (out->win32ExitCode != 0) out->win32ExitCode = kErrorProcessAborted;
        return kErrorSuccess;
    }

    ErrorCode SetFailureActions(const std::string& name, const ServiceFailureActions& actions) override {
        if (const ErrorCode error = Check(name); error != 0) return error;
        const std::string dir = UnitPath(name) + ".d";
        if (!MakeDirectories(dir, 0755)) return SetLastErrorFromErrno(errno);
        const std::string path = dir + "/failure-actions.conf";
        if (!WriteDropIn(path, FailureActionsText(actions))) return Fail(kErrorWriteProtect);
        Systemctl({"daemon-reload"}, nullptr);
        return kErrorSuccess;
    }

    ErrorCode SetDescription(const std::string& name, const std::string& description) override {
        if (!ValidUnitText(description)) return Fail(kErrorInvalidParameter);
        if (const ErrorCode error = Check(name); error != 0) return error;
        const std::string dir = UnitPath(name) + ".d";
        if (!MakeDirectories(dir, 0755)) return SetLastErrorFromErrno(errno);
        if (!WriteDropIn(dir + "/description.conf", "[Unit]\nDescription=" + description + "\n")) {
            return Fail(kErrorWriteProtect);
        }
        Systemctl({"daemon-reload"}, nullptr);
        return kErrorSuccess;
    }

    ErrorCode QueryFailureActions(const std::string& name, ServiceFailureActions* actions) override {
        if (actions == nullptr) return Fail(kErrorInvalidParameter);
        if (const ErrorCode error = Check(name); error != 0) return error;
        *actions = ServiceFailureActions();
        std::string output;
        Systemctl({"show", "-p", "Restart,RestartUSec", Unit(name)}, &output);
        auto properties = ParseProperties(output);
        if (properties["Restart"] == "on-failure" || properties["Restart"] == "always") {
            actions->actions.push_back({kScActionRestart, 0});
        }
        return kErrorSuccess;
    }

    ErrorCode Enumerate(uint32_t type, uint32_t state, std::vector<ServiceEntry>* entries) override {
        if (entries == nullptr) return Fail(kErrorInvalidParameter);
        entries->clear();
        if ((type & kServiceWin32OwnProcess) == 0) return kErrorSuccess;
        std::string output;
        if (Systemctl({"list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager"},
                      &output) != 0) {
            return Fail(kErrorGenFailure);
        }
        std::istringstream in(output);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string unit;
            words >> unit;
            const std::string suffix = ".service";
            if (unit.size() <= suffix.size() ||
                unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            ServiceEntry entry;
            entry.name = unit.substr(0, unit.size() - suffix.size());
            if (!ValidName(entry.name) || QueryStatus(entry.name, &entry.status) != 0) continue;
            const bool active = entry.status.currentState != kServiceStopped;
            if ((active && (state & kServiceActive) == 0) || (!active && (state & kServiceInactive) == 0))
                continue;
            entries->push_back(std::move(entry));
        }
        std::sort(entries->begin(), entries->end(),
                  [](const ServiceEntry& a, const ServiceEntry& b) { return a.name < b.name; });
        return kErrorSuccess;
    }

    ErrorCode QueryLaunchProtected(const std::string& name, uint32_t* protection) override {
        if (protection != nullptr) *protection = 0;
        if (const ErrorCode error = Check(name); error != 0) return error;
        return Fail(kErrorInvalidLevel);
    }

private:
    static std::string Unit(const std::string& name) { return name + ".service"; }
    static std::string UnitPath(const std::string& name) {
        return UnderRoot("/etc/systemd/system") + "/" + Unit(name);
    }
};

}  // namespace

bool ServiceManager::UsesSystemd() {
    // systemd only sees the machine's own units: under a private root (tests, `make run`)
    // the emulated supervisor keeps everything inside that root.
    if (IsPrivateRoot()) return false;
    struct stat info;
    return ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

void ServiceManager::SetStopGracePeriod(uint32_t milliseconds) {
    g_stopGraceMs.store(milliseconds == 0 ? 10000u : milliseconds);
}

std::unique_ptr<ServiceManager> ServiceManager::Open() {
    if (!UsesSystemd()) return OpenEmulatedServiceManager();
    if (::geteuid() != 0) {
        SetLastError(kErrorAccessDenied);
        return nullptr;
    }
    return std::make_unique<SystemdServiceManager>();
}

}  // namespace gardelin::Platform
