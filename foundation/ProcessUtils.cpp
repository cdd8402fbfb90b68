#include <linux/capability.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "platform/LastError.h"
#include "platform/Process.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Utils";

constexpr uint32_t kErrorNoToken = 1008;
constexpr uint32_t kErrorNoSuchPrivilege = 1313;
constexpr size_t kTailLimit = 65534;

std::atomic<bool> g_debugEnabled{false};
std::atomic<bool> g_securityEnabled{false};
thread_local uint32_t t_errorMode = 0;

// Stores the system status the platform call left behind and yields `status`, for the
// caller to log with it.
Status KeepLastError(Status status) {
    SystemStatus::Set(Platform::GetLastError());
    return status;
}

// The capability that grants what the privilege grants on Windows.
int CapabilityOf(const std::u16string& name) {
    struct Mapping {
        const char16_t* privilege;
        int capability;
    };
    static constexpr Mapping kMappings[] = {
        {u"SeDebugPrivilege", CAP_SYS_PTRACE},
        {u"SeSecurityPrivilege", CAP_AUDIT_CONTROL},
        {u"SeAuditPrivilege", CAP_AUDIT_WRITE},
        {u"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
        {u"SeRestorePrivilege", CAP_DAC_OVERRIDE},
        {u"SeTakeOwnershipPrivilege", CAP_FOWNER},
        {u"SeShutdownPrivilege", CAP_SYS_BOOT},
        {u"SeLoadDriverPrivilege", CAP_SYS_MODULE},
        {u"SeTcbPrivilege", CAP_SYS_ADMIN},
        {u"SeIncreaseQuotaPrivilege", CAP_SYS_RESOURCE},
        {u"SeAssignPrimaryTokenPrivilege", CAP_SETUID},
        {u"SeImpersonatePrivilege", CAP_SETUID},
        {u"SeSystemtimePrivilege", CAP_SYS_TIME},
        {u"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
        {u"SeLockMemoryPrivilege", CAP_IPC_LOCK},
    };
    for (const auto& mapping : kMappings) {
        if (name == mapping.privilege) return mapping.capability;
    }
    return -1;
}


}  // namespace

namespace ProcessUtils {

std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments) {
    return Strings::JoinCommandLine(arguments);
}

Status GetCommandLine(uint32_t pid, std::u16string* commandLine) {
    ProcessHandle process;
    if (!Platform::OpenProcess(pid, &process)) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    return ReadRemoteCommandLine(&process, commandLine, nullptr, nullptr);
}

Status ReadRemoteCommandLine(const ProcessHandle* process, std::u16string* commandLine, uint8_t* /*peb*/,
                             std::u16string* tail) {
    if (process == nullptr || !process->open || commandLine == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::vector<std::string> arguments;
    Platform::ProcStat stat;
    // The kernel reads the argument area out of the process's memory for us, with the
    // access rules of /proc rather than those of a debugger.
    if (!Platform::ReadCommandLine(process->pid, &arguments) || !Platform::ReadStat(process->pid, &stat) ||
        stat.startTicks != process->startTicks) {
        if (Platform::GetLastError() == 0) Platform::SetLastError(Platform::kErrorInvalidParameter);
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    *commandLine = Strings::ArgumentsToCommandLine(arguments);
    if (tail != nullptr && stat.argEnd != 0) {
        std::vector<uint8_t> bytes;
        if (Processes::ReadRemoteMemory(process, stat.argEnd, &bytes, kTailLimit, false, 0) ==
                Status::Success &&
            !bytes.empty()) {
            const auto end = std::find(bytes.begin(), bytes.end(), 0);
            std::u16string text;
            if (Strings::Utf8ToWideRaw(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<size_t>(end - bytes.begin()), &text) == Status::Success) {
                *tail = std::move(text);
            }
        }
    }
    return Status::Success;
}

Status ReadRemotePeb(const ProcessHandle* process, uint8_t* buffer, uint64_t* /*pebAddress*/) {
    if (process == nullptr || !process->open || buffer == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    return GLOG_FAIL(Status::NotSupported);
}

Status EnablePrivilege(const std::u16string& name) {
    const int capability = CapabilityOf(name);
    if (capability < 0) {
        Platform::SetLastError(kErrorNoSuchPrivilege);
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    if (!Platform::EnableCapability(capability)) {
        // The token lacks the privilege: ERROR_NOT_ALL_ASSIGNED.
        const Status status =
            Platform::GetLastError() == 1300u ? Status::NotPermitted : Status::ExternalFailure;
        return GLOG_FAIL_SYSTEM(KeepLastError(status));
    }
    return Status::Success;
}

Status EnableThreadPrivilege(const std::u16string& /*name*/) {
    Platform::SetLastError(kErrorNoToken);
    return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
}

Status EnableDebugPrivilege() {
    if (g_debugEnabled.load(std::memory_order_acquire)) return Status::Success;
    const Status status = EnablePrivilege(u"SeDebugPrivilege");
    if (status != Status::Success) return GLOG_FAIL(status);
    g_debugEnabled.store(true, std::memory_order_release);
    return Status::Success;
}

Status EnableSecurityPrivilege() {
    if (g_securityEnabled.load(std::memory_order_acquire)) return Status::Success;
    const Status status = EnablePrivilege(u"SeSecurityPrivilege");
    if (status != Status::Success) return GLOG_FAIL(status);
    g_securityEnabled.store(true, std::memory_order_release);
    return Status::Success;
}

Status SplitCommandLine(const Unicode& commandLine, std::vector<std::u16string>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    return SplitCommandLine(commandLine.GetWide(false), out);
}

Status SplitCommandLine(const std::u16string& line, std::vector<std::u16string>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<std::u16string> arguments;
    if (line.empty()) {
        // As the system does: an empty line names the running program.
        std::string self;
        std::u16string wide;
        if (!Platform::GetExecutablePath(&self) || Strings::Utf8ToWide(self, &wide) != Status::Success) {
            return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
        }
        out->assign(1, wide);
        return Status::Success;
    }
    const auto isBlank = [](char16_t unit) { return unit == u' ' || unit == u'\t'; };
    // The program name: up to the first blank, or between quotes, with no escapes.
    const size_t programStart = line[0] == u'"' ? 1 : 0;
    size_t at = programStart;
    if (programStart == 1) {
        while (at < line.size() && line[at] != u'"') ++at;
    } else {
        while (at < line.size() && !isBlank(line[at])) ++at;
    }
    arguments.emplace_back(line, programStart, at - programStart);
    if (programStart == 1 && at < line.size()) ++at;
    for (;;) {
        while (at < line.size() && isBlank(line[at])) ++at;
        if (at >= line.size()) break;
        std::u16string argument;
        bool quoted = false;
        while (at < line.size() && (quoted || !isBlank(line[at]))) {
            if (line[at] == u'\\') {
                size_t backslashes = 0;
                while (at < line.size() && line[at] == u'\\') {
                    ++backslashes;
                    ++at;
                }
                if (at < line.size() && line[at] == u'"') {
                    argument.append(backslashes / 2, u'\\');
                    if (backslashes % 2 == 1) {
                        argument += u'"';
                        ++at;
                    }
                } else {
                    argument.append(backslashes, u'\\');
                }
                continue;
            }
            if (line[at] == u'"') {
                if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
                    argument += u'"';
                    at += 2;
                    continue;
                }
                quoted = !quoted;
                ++at;
                continue;
            }
            // A run of plain characters is taken at once.
            const size_t run = at;
            while (at < line.size() && line[at] != u'\\' && line[at] != u'"' && (quoted || !isBlank(line[at]))) ++at;
            argument.append(line, run, at - run);
        }
        arguments.push_back(std::move(argument));
    }
    *out = std::move(arguments);
    return Status::Success;
}

Status SetThreadErrorMode(uint32_t mode) {
    t_errorMode = mode;
    return Status::Success;
}

uint32_t GetThreadErrorMode() {
    return t_errorMode;
}

}  // namespace ProcessUtils

}  // namespace gardelin
