#include "host/Mitigations.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/WindowsVersion.h"

extern char** environ;

namespace gardelin::Mitigations {
namespace {

constexpr char kLogSource[] = "Mitigations";

// Debian 12's headers predate the memory-deny-write-execute switch (Linux 6.3).
constexpr int kPrSetMdwe = 65;
constexpr int kPrGetMdwe = 66;
constexpr unsigned long kMdweRefuseExecGain = 1;
constexpr unsigned long kMdweNoInherit = 2;  // Linux 6.6

// The oldest Windows 10 build with the dynamic-code, signature and image-load policies.
constexpr uint32_t kPolicyBuild = 10586;

struct PolicyRow {
    ProcessPolicy policy;
    const char* key;  // below kKeyPrefix
    bool needsBuild;  // Windows 10 build kPolicyBuild, else Windows 6.2
    uint32_t flags;
    const char* name;  // in the failure line
};

constexpr PolicyRow kPolicies[] = {
    {ProcessPolicy::Dep, "policies.dep", false, 0x1, "DEP"},
    {ProcessPolicy::Aslr, "policies.aslr", false, 0xF, "ASLR"},
    {ProcessPolicy::DynamicCode, "policies.prohibit_dynamic_code", true, 0x1, "Dynamic Code"},
    {ProcessPolicy::StrictHandleCheck, "policies.strict_handle_check", false, 0x3, "Strict Handle Check"},
    {ProcessPolicy::ExtensionPointDisable, "policies.extension_point_disable", false, 0x1,
     "Extension Point Disable"},
    {ProcessPolicy::Signature, "policies.signature", true, 0x1, "Signature"},
    {ProcessPolicy::ImageLoad, "policies.image_load", true, 0x7, "Image Load"},
};

std::atomic<PolicySwitch> g_policySwitch{SwitchProcessPolicy};
std::atomic<bool> g_filterEnabled{true};

// A protection's key: true unless the document holds false there.
bool IsProtectionOn(const Map& document, const char* key) {
    bool value = true;
    if (Map::GetBoolByPath(document, std::string(kKeyPrefix) + key, &value) != Status::Success) return true;
    return value;
}

uint32_t ErrorOf(int error) {
    return Platform::Win32FromErrno(error).Value();
}

// Clears one flag of this process's personality; *wasSet tells whether it was set.
uint32_t ClearPersonalityFlag(unsigned long flag, bool* wasSet) {
    const int persona = ::personality(0xffffffff);
    if (persona == -1) return ErrorOf(errno);
    *wasSet = (static_cast<unsigned long>(persona) & flag) != 0;
    if (*wasSet && ::personality(static_cast<unsigned long>(persona) & ~flag) == -1) return ErrorOf(errno);
    return 0;
}

// Readable memory is executable under the "read implies exec" personality (which the loader
// sets for programs that ask for an executable stack); without it only what is mapped
// executable runs.
uint32_t ClearReadImpliesExec() {
    bool wasSet = false;
    return ClearPersonalityFlag(READ_IMPLIES_EXEC, &wasSet);
}

// Randomisation is decided when a program starts: this process cannot gain it later. The
// switch reports a process that runs without it, and clears the personality flag that would
// pass the lack on to the programs the agent starts.
uint32_t CheckRandomisation() {
    bool wasSet = false;
    const uint32_t error = ClearPersonalityFlag(ADDR_NO_RANDOMIZE, &wasSet);
    if (error != 0) return error;
    bool randomised = !wasSet;
    Platform::Descriptor fd(::open("/proc/sys/kernel/randomize_va_space", O_RDONLY | O_CLOEXEC));
    if (fd.Valid()) {
        char level = '2';
        if (::read(fd.Get(), &level, 1) == 1 && level == '0') randomised = false;
        fd.Reset();
    }
    return randomised ? 0 : Platform::kErrorAccessDenied;
}

// No mapping may be writable and executable at once, and none may gain execute permission:
// code can only come from the files mapped as code. Children start without it, as they do
// without the other policies.
uint32_t RefuseExecGain() {
    const int current = ::prctl(kPrGetMdwe, 0UL, 0UL, 0UL, 0UL);
    if (current < 0) return errno == EINVAL ? Platform::kErrorNotSupported : ErrorOf(errno);
    if ((static_cast<unsigned long>(current) & kMdweRefuseExecGain) != 0) return 0;
    if (::prctl(kPrSetMdwe, kMdweRefuseExecGain | kMdweNoInherit, 0UL, 0UL, 0UL) == 0) return 0;
    // A kernel between 6.3 and 6.6 knows the switch but not "no inherit".
    if (errno == EINVAL && ::prctl(kPrSetMdwe, kMdweRefuseExecGain, 0UL, 0UL, 0UL) == 0) return 0;
    return errno == EINVAL ? Platform::kErrorNotSupported : ErrorOf(errno);
}

// A process that is not dumpable cannot be attached to, nor its memory read or written
// through /proc, by processes of its user without the capability to trace any process.
uint32_t DisableAttach() {
    if (::prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL) != 0) return ErrorOf(errno);
    return 0;
}

// The loader's variables in this process's environment: they decided which libraries the
// agent runs with before any of its code ran.
void ReportLoaderVariables() {
    if (environ == nullptr) return;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_", 3) != 0) continue;
        const char* equals = std::strchr(*entry, '=');
        const std::string name = equals != nullptr ? std::string(*entry, static_cast<size_t>(equals - *entry))
                                                   : std::string(*entry);
        GLOG(Logging::Warning, "Started with the dynamic loader variable %s set", name.c_str());
    }
}

// What the program's own image says about its binding: found once its headers were read.
struct ImageFacts {
    bool found = false;
    bool bindNow = false;
    bool relro = false;
    std::vector<std::string> needed;
};

// dl_iterate_phdr visits the program itself first.
int ReadProgramImage(dl_phdr_info* info, size_t, void* data) {
    ImageFacts* facts = static_cast<ImageFacts*>(data);
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) facts->relro = true;
    }
    if (dynamic == nullptr) return 1;
    facts->found = true;
    uintptr_t strings = 0;
    size_t stringsSize = 0;
    std::vector<size_t> neededOffsets;
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
            case DT_STRTAB: strings = static_cast<uintptr_t>(entry->d_un.d_ptr); break;
            case DT_STRSZ: stringsSize = static_cast<size_t>(entry->d_un.d_val); break;
            case DT_NEEDED: neededOffsets.push_back(static_cast<size_t>(entry->d_un.d_val)); break;
            case DT_FLAGS:
                if ((entry->d_un.d_val & DF_BIND_NOW) != 0) facts->bindNow = true;
                break;
            case DT_FLAGS_1:
                if ((entry->d_un.d_val & DF_1_NOW) != 0) facts->bindNow = true;
                break;
            default: break;
        }
    }
    // The loader rewrites the program's string-table address to where it was mapped on most
    // architectures; an offset below the load address has not been.
    if (strings != 0 && strings < info->dlpi_addr) strings += info->dlpi_addr;
    if (strings == 0) return 1;
    const char* table = reinterpret_cast<const char*>(strings);
    for (size_t offset : neededOffsets) {
        if (offset >= stringsSize) continue;
        facts->needed.emplace_back(table + offset, ::strnlen(table + offset, stringsSize - offset));
    }
    return 1;
}

}  // namespace

void HardenDllLoading(const Map& document) {
    ReportLoaderVariables();
    g_filterEnabled.store(IsProtectionOn(document, "loadlibrary"), std::memory_order_release);
    ApplyProcessPolicies(document);
    // The libraries the program needs were all loaded by the loader from the system's library
    // directories before main; none is left to load ahead.
    if (ResolveDelayLoadImports() != Status::Success)
        GLOG(Logging::Error, "Failed to resolve all delay-load imports.  Proceeding best-effort.");
}

void ApplyProcessPolicies(const Map& document) {
    const PolicySwitch policySwitch = g_policySwitch.load(std::memory_order_acquire);
    for (const PolicyRow& row : kPolicies) {
        const bool versionHasIt =
            row.needsBuild ? IsWindows10BuildOrGreater(kPolicyBuild) : IsWindowsVersionOrGreater(6, 2, 0);
        if (!versionHasIt || !IsProtectionOn(document, row.key)) continue;
        const uint32_t error = policySwitch(row.policy, row.flags);
        if (error != 0 && error != Platform::kErrorNotSupported)
            GLOG(Logging::Warning, "Failed to enable %s Policy process mitigation", row.name);
    }
}

bool IsWindowsVersionOrGreater(uint32_t major, uint32_t minor, uint32_t servicePackMajor) {
    return Platform::IsVersionOrGreater(major, minor, servicePackMajor);
}

bool IsWindows10BuildOrGreater(uint32_t build) {
    const Platform::WindowsVersion version = Platform::GetWindowsVersion();
    if (version.major > 10 || (version.major == 10 && version.buildNumber >= build)) return true;
    (void)GLOG_FAIL(Status::InvalidVersion);
    return false;
}

Status ResolveDelayLoadImports() {
    ImageFacts facts;
    ::dl_iterate_phdr(ReadProgramImage, &facts);
    if (!facts.found) return GLOG_FAIL(Status::ExternalFailure);
    bool complete = true;
    if (!facts.bindNow || !facts.relro) {
        GLOG(Logging::Error, "The program is not linked with immediate binding and read-only relocations");
        complete = false;
    }
    for (const std::string& name : facts.needed) {
        // Loaded already, by the loader: opening it again with immediate binding only confirms
        // that it is there and that every symbol it needs is bound.
        void* handle = LoadLibraryExWHook(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) {
            GLOG(Logging::Error, "Failed to load delay-load DLL: %s", name.c_str());
            complete = false;
            continue;
        }
        ::dlclose(handle);
    }
    if (!complete) return GLOG_FAIL(Status::ExternalFailure);
    return Status::Success;
}

bool IsRefusedLibrary(const char* fileName) {
    if (fileName == nullptr) return false;
    const std::string_view path(fileName);
    // A list of refusals errs on the side of refusing: the part after a backslash counts too.
    const size_t separator = path.find_last_of("/\\");
    const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    for (std::string_view refused : kRefusedLibraries) {
        if (Strings::EqualsNoCase(name, refused)) return true;
    }
    return false;
}

void* LoadLibraryExWHook(const char* fileName, int mode) {
    if (g_filterEnabled.load(std::memory_order_acquire) && IsRefusedLibrary(fileName)) return nullptr;
    return ::dlopen(fileName, mode);
}

bool IsLoadLibraryFilterEnabled() {
    return g_filterEnabled.load(std::memory_order_acquire);
}

void SetPolicySwitchForTesting(PolicySwitch policySwitch) {
    g_policySwitch.store(policySwitch != nullptr ? policySwitch : SwitchProcessPolicy,
                         std::memory_order_release);
}

uint32_t SwitchProcessPolicy(ProcessPolicy policy, uint32_t) {
    switch (policy) {
        case ProcessPolicy::Dep: return ClearReadImpliesExec();
        case ProcessPolicy::Aslr: return CheckRandomisation();
        case ProcessPolicy::DynamicCode: return RefuseExecGain();
        case ProcessPolicy::ExtensionPointDisable: return DisableAttach();
        case ProcessPolicy::StrictHandleCheck:
        case ProcessPolicy::Signature:
        case ProcessPolicy::ImageLoad: break;
    }
    return Platform::kErrorNotSupported;
}

void ResetLoadLibraryFilterForTesting() {
    g_filterEnabled.store(true, std::memory_order_release);
}

}  // namespace gardelin::Mitigations
