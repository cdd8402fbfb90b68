#include "foundation/InstallLayout.h"

#include <mutex>

#include "foundation/AgentVersion.h"
#include "foundation/File.h"
#include "foundation/FileSecurity.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "foundation/Volume.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "InstallLib";

constexpr char kConfigFileName[] = "corvane-gardelin.yaml";
constexpr char kNotificationImage[] = "corvane-gardelin-security.png";
constexpr char kQuarantineDirectoryName[] = ".oquarantine";

enum class Target { Install, Drivers, GlobalArtifacts, Resources };

struct FileRow {
    const char* memberName;
    Target target;
    const char* fileName;
    ArchitectureMask architecture;
};

// The installation file table, in its fixed order.
constexpr FileRow kFileRows[InstallConfig::kFileCount] = {
    {"corvane-gardelin.yaml", Target::Install, "corvane-gardelin.yaml", kArchitectureAll},
    {"32_Bit_Gardelin_Driver_Windows.sys", Target::Drivers, "corvane-gardelin-driver", kArchitectureX86},
    {"64_Bit_Gardelin_Driver_Windows.sys", Target::Drivers, "corvane-gardelin-driver", kArchitectureX64},
    {"64_Bit_CorvaneElam.sys", Target::Drivers, "CorvaneElam.sys", kArchitectureX64},
    {"SecurityProductInformation.ini", Target::Install, "SecurityProductInformation.ini", kArchitectureAll},
    {"32_Bit_Gardelin_Windows.exe", Target::Install, "corvane-gardelin", kArchitectureX86},
    {"64_Bit_Gardelin_Windows.exe", Target::Install, "corvane-gardelin", kArchitectureX64},
    {"gardelinpe-v4-model", Target::GlobalArtifacts, "gardelinpe-v4-model", kArchitectureAll},
    {"gardelinpe-v4-exceptionlist", Target::GlobalArtifacts, "gardelinpe-v4-exceptionlist", kArchitectureAll},
    {"gardelinpe-v4-blocklist", Target::GlobalArtifacts, "gardelinpe-v4-blocklist", kArchitectureAll},
    {"diagnostic-ransomware-v1-windows", Target::GlobalArtifacts, "diagnostic-ransomware-v1-windows",
     kArchitectureAll},
    {"global-exceptionlist-windows", Target::GlobalArtifacts, "global-exceptionlist-windows",
     kArchitectureAll},
    {"global-trustlist-windows-v1", Target::GlobalArtifacts, "global-trustlist-windows-v1", kArchitectureAll},
    {"diagnostic-configuration-v1", Target::GlobalArtifacts, "diagnostic-configuration-v1", kArchitectureAll},
    {"manifest-windows.json", Target::GlobalArtifacts, "manifest.json", kArchitectureAll},
    {"manifest-windows.sig", Target::GlobalArtifacts, "manifest.sig", kArchitectureAll},
    {"corvane-gardelin-security.png", Target::Resources, "corvane-gardelin-security.png", kArchitectureAll},
};

ArchitectureMask HostArchitecture() {
    const Unicode name = Utils::GetOsArchitecture();
    if (name == Unicode("x64")) {
        GLOG(Logging::Info, "Installing 64 bit Corvane Gardelin on 64 bit OS");
        return kArchitectureX64;
    }
    if (name == Unicode("x86")) {
        GLOG(Logging::Info, "Installing 32 bit Corvane Gardelin on 32 bit OS");
        return kArchitectureX86;
    }
    GLOG(Logging::Info, "Unable to determine host architecture when installing");
    return 0;
}

InstallConfig g_config;
std::once_flag g_configOnce;

void BuildProcessWide() {
    GLOG(Logging::Info, "Initializing installation configuration");
    g_config.Build(HostArchitecture());
}

std::string Utf8(const Unicode& text) {
    return text.GetUtf8(true);
}

// GetXDirectory: the directory, created when missing.
Unicode EnsureDirectory(const Unicode& directory) {
    if (!Utils::IsDirectory(directory)) {
        Status status = Internal::CreateProtectedDirectory(directory);
        if (status != Status::Success) GLOG_STATUS(status);
    }
    return directory;
}
}  // namespace

InstallConfig& InstallConfig::Instance() {
    std::call_once(g_configOnce, BuildProcessWide);
    return g_config;
}

void InstallConfig::Initialize() {
    bool built = false;
    std::call_once(g_configOnce, [&built]() {
        BuildProcessWide();
        built = true;
    });
    if (!built) BuildProcessWide();
}

void InstallConfig::Build(ArchitectureMask hostArchitecture) {
    architecture = hostArchitecture;
    const std::string install = Platform::InstallDir() + "/";
    std::string publisher = Platform::InstallDir();
    publisher.erase(publisher.rfind('/') + 1);  // ${root}/opt/Corvane/
    const std::string state = install + "state/";
    const std::string cache = install + "cache/";
    const std::string artifacts = cache + "artifacts/";
    const std::string globalArtifacts = artifacts + "global-artifacts/";
    const std::string resources = cache + "resources/";
    const std::string drivers = install + "drivers/";

    publisherDirectory = Unicode(publisher);
    installDirectory = Unicode(install);
    stateDirectory = Unicode(state);
    cacheDirectory = Unicode(cache);
    // The package carries the version of the program that writes it, so only a program of
    // the same version finds it again.
    rollbackPackagePath = Unicode(state + "CorvaneGardelin-" + Kordex::kAgentVersion + ".zip");
    rollbackCacheDirectory = Unicode(state + "rollback.bak/");
    quarantineDirectoryName = Unicode(kQuarantineDirectoryName);
    artifactsDirectory = Unicode(artifacts);
    globalArtifactsDirectory = Unicode(globalArtifacts);
    resourcesDirectory = Unicode(resources);
    driversDirectory = Unicode(drivers);

    files.clear();
    files.reserve(kFileCount);
    for (const FileRow& row : kFileRows) {
        InstallFile file;
        file.memberName = Unicode(row.memberName);
        switch (row.target) {
            case Target::Install: file.targetDirectory = Unicode(install); break;
            case Target::Drivers: file.targetDirectory = Unicode(drivers); break;
            case Target::GlobalArtifacts: file.targetDirectory = Unicode(globalArtifacts); break;
            case Target::Resources: file.targetDirectory = Unicode(resources); break;
        }
        file.fileName = Unicode(row.fileName);
        file.architecture = row.architecture;
        if (Applies(file)) {
            file.installedPath = file.targetDirectory;
            (void)file.installedPath.Append(file.fileName);
        }
        files.push_back(std::move(file));
    }
}

Status InstallConfig::FindInstalledPath(const Unicode& name, Unicode* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    for (const InstallFile& file : files) {
        if (Applies(file) && file.fileName == name) {
            *out = file.installedPath;
            return Status::Success;
        }
    }
    GLOG(Logging::Error, "Unable to find gardelin binary path.");
    return Status::NotFound;
}

namespace InstallLib {

Unicode GetInstallDirectory() {
    return InstallConfig::Instance().installDirectory;
}

Unicode GetCacheDirectory() {
    return EnsureDirectory(InstallConfig::Instance().cacheDirectory);
}

Unicode GetStateDirectory() {
    return EnsureDirectory(InstallConfig::Instance().stateDirectory);
}

Unicode GetResourcesDirectory() {
    return EnsureDirectory(InstallConfig::Instance().resourcesDirectory);
}

Unicode GetArtifactsDirectory() {
    const Unicode& directory = InstallConfig::Instance().artifactsDirectory;
    if (!Utils::IsDirectory(directory)) {
        Status status = Internal::CreateProtectedDirectory(directory);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return Unicode();
        }
    }
    return directory;
}

Unicode GetRollbackPackagePath() {
    return InstallConfig::Instance().rollbackPackagePath;
}

Unicode GetQuarantineDirectoryName() {
    return InstallConfig::Instance().quarantineDirectoryName;
}

Unicode GetNotificationImagePath() {
    Unicode path = GetResourcesDirectory();
    (void)path.Append(Unicode(kNotificationImage));
    return path;
}

}  // namespace InstallLib

namespace Internal {

Status FindInstalledPath(const Unicode& name, Unicode* out) {
    return InstallConfig::Instance().FindInstalledPath(name, out);
}

void FindConfigPath(Unicode* out) {
    if (out == nullptr) return;
    if (FindInstalledPath(Unicode(kConfigFileName), out) != Status::Success) return;
    GLOG(Logging::Info, "Found config path [%s]", Utf8(*out).c_str());
}

Status CreateProtectedDirectory(const Unicode& path) {
    const InstallConfig& config = InstallConfig::Instance();
    SecurityAttributes protectedSecurity;
    SecurityAttributes readableSecurity;
    Status status = File::BuildProtectedDirectorySecurity(&protectedSecurity, false);
    if (status == Status::Success) status = File::BuildProtectedDirectorySecurity(&readableSecurity, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    const std::string target = Utf8(path);
    // Paths are never taken relative to the working directory.
    if (target.empty() || target[0] != '/') return GLOG_FAIL(Status::InvalidParameter);
    const std::string publisher = Utf8(config.publisherDirectory);
    const std::string install = Utf8(config.installDirectory);

    std::string prefix = "/";
    size_t start = 1;
    while (start < target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        if (end > start) {
            prefix.append(target, start, end - start);
            prefix.push_back('/');
            const Unicode level(prefix);
            if (!Utils::IsDirectory(level)) {
                // The publisher and installation directories keep what their parent gives;
                // every level below is the agent's alone.
                if (prefix == publisher || prefix == install) {
                    status = File::CreateDirectory(level);
                } else {
                    status = File::CreateDirectoryWithSecurity(level, &protectedSecurity);
                }
                if (status != Status::Success && !Utils::IsDirectory(level)) {
                    GLOG(Logging::Error, "Unable to create directory %s", prefix.c_str());
                    return Status::InstallCreateDirsFailed;
                }
            }
        }
        start = end + 1;
    }

    std::string expanded = target;
    if (expanded.back() != '/') expanded.push_back('/');
    if (expanded == publisher) return Status::Success;
    const bool everyoneRead = expanded == Utf8(config.resourcesDirectory);
    status = File::ProtectDirectory(Unicode(expanded), everyoneRead);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Unable to set directory permission for %s", expanded.c_str());
        return Status::InstallCreateDirsFailed;
    }
    return Status::Success;
}

Status FindQuarantineDirectories(std::vector<Unicode>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<VolumeInfo> volumes;
    Status status = SystemLib::GetVolumes(&volumes);
    if (status != Status::Success) return GLOG_FAIL(status);
    const Unicode name = InstallConfig::Instance().quarantineDirectoryName;
    for (const VolumeInfo& volume : volumes) {
        if (volume.mountPath.empty()) continue;
        Unicode joined;
        if (Utils::JoinPath(Unicode(volume.mountPath), name, &joined) != Status::Success) continue;
        out->push_back(joined);
    }
    return Status::Success;
}

}  // namespace Internal

}  // namespace gardelin
