#include "host/Installer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/AgentVersion.h"
#include "foundation/Buffer.h"
#include "foundation/ChildProcess.h"
#include "foundation/Compression.h"
#include "foundation/File.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"
#include "host/Main.h"
#include "host/Registration.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "InstallLib";

constexpr char kConfigFile[] = "corvane-gardelin.yaml";
constexpr char kFailureVariable[] = "GARDELIN_TEST_INSTALL_FAILURE";
constexpr char kHelperDirectoryPrefix[] = "upgrade-";

constexpr int kRemoveAttempts = 5;
constexpr uint32_t kHelperPollMs = 100;
constexpr size_t kMaxCollisionCandidates = 100;

std::string Utf8(const Unicode& text) {
    return text.GetUtf8(true);
}


// A failure asked for by a test: "<step>" or "<step>@<version>", the latter only in the
// program of that version (an upgrade runs two versions with one environment). The
// environment is heard only under a private root.
bool InjectedFailure(const char* step) {
    if (!Platform::IsPrivateRoot()) return false;
    const char* variable = std::getenv(kFailureVariable);
    if (variable == nullptr || *variable == '\0') return false;
    std::string wanted = variable;
    const size_t at = wanted.find('@');
    if (at != std::string::npos) {
        if (wanted.compare(at + 1, std::string::npos, Kordex::kAgentVersion) != 0) return false;
        wanted.erase(at);
    }
    if (wanted != step) return false;
    GLOG(Logging::Warning, "Failing the %s step as the test asked", step);
    return true;
}

bool Exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The permissions of an installed file: the programs are executable, the policy may hold
// credentials and is root's alone, everything else is readable.
mode_t InstalledMode(const Unicode& fileName) {
    const std::string name = Utf8(fileName);
    if (name == Util::kAgentProgramName || name == Util::kDriverProgramName) return 0755;
    if (name == kConfigFile) return 0600;
    return 0644;
}

// Writes the content to a new temporary file beside the path, syncs it and renames it into
// place, then syncs the directory, so that the path holds either its old file or the whole
// new one. -75 (CreateFileFailed) when the file cannot be made, -12 (IoError) when writing or
// the rename fails.
Status WriteFileAtomically(const std::string& path, const Buffer& content, mode_t mode) {
    std::string temporary = path + ".tmp-XXXXXX";
    Platform::Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        GLOG(Logging::Error, "Unable to create file %s.", path.c_str());
        return GLOG_FAIL_ERRNO(Status::CreateFileFailed, errno);
    }
    bool written = ::fchmod(fd.Get(), mode) == 0;
    size_t done = 0;
    while (written && done < content.Size()) {
        const ssize_t wrote = ::write(fd.Get(), content.Data() + done, content.Size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            written = false;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    const int error = errno;
    if (written && ::fsync(fd.Get()) != 0) written = false;
    fd.Reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = written ? errno : error;
        ::unlink(temporary.c_str());
        GLOG(Logging::Error, "Failure writing file %s.", path.c_str());
        return GLOG_FAIL_ERRNO(Status::IoError, failure);
    }
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    Platform::Descriptor directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.Valid()) (void)::fsync(directoryFd.Get());
    return Status::Success;
}

void ReleaseContents() {
    for (InstallFile& file : InstallConfig::Instance().files) file.content = SharedHandle<Buffer>();
}

// A directory path without its final "/", as rename and the tree walk take it.
std::string Bare(const Unicode& directory) {
    std::string path = Utf8(directory);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Moves one directory over another (which must be absent or empty). 0 when the source is
// absent too.
Status MoveDirectory(const Unicode& from, const Unicode& to) {
    const std::string source = Bare(from);
    if (!Exists(source)) return Status::Success;
    return File::Rename(Unicode(source), Unicode(Bare(to)), true);
}

// After a failed rollback install: the cache it restored goes back to the rollback cache,
// then the installation's files and services go.
void UndoInstall(bool cacheRestored) {
    const InstallConfig& config = InstallConfig::Instance();
    if (cacheRestored) {
        const Status status = MoveDirectory(config.cacheDirectory, config.rollbackCacheDirectory);
        if (status != Status::Success) GLOG_STATUS(status);
    }
    // The state directory (logs, the previous version's rollback package) and every
    // quarantine stay.
    Internal::RemoveInstalledFiles(true);
}

void SleepMs(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string BufferText(const Buffer& buffer, size_t length) {
    return std::string(reinterpret_cast<const char*>(buffer.Data()), std::min(length, buffer.Size()));
}

// Runs a program under a time limit and collects both outputs. A child that ran into its
// limit reports -17 (Timeout) from GetExitCode.
Status RunChild(const Unicode& program, const Unicode& arguments, int64_t limitSeconds, bool* started,
                std::string* out, std::string* err, uint32_t* exitCode) {
    *started = false;
    ChildProcessOptions options;
    options.pollIntervalMs = kHelperPollMs;
    ChildProcess child(options);
    const Status status = child.Start(Unicode("\"" + Utf8(program) + "\""), arguments, limitSeconds, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    *started = true;
    std::string collectedOut;
    std::string collectedErr;
    for (;;) {
        // The captures are taken as they grow, so that the cap applies to what is left.
        const bool running = child.IsRunning();
        size_t length = 0;
        Buffer chunk = child.TakeStdout(&length);
        collectedOut += BufferText(chunk, length);
        chunk = child.TakeStderr(&length);
        collectedErr += BufferText(chunk, length);
        if (!running) break;
        SleepMs(kHelperPollMs);
    }
    *out = std::move(collectedOut);
    *err = std::move(collectedErr);
    return child.GetExitCode(exitCode);
}

}  // namespace

namespace InstallLib {

Status Install(const InstallRequest& request) {
    const InstallConfig& config = InstallConfig::Instance();
    Status status;
    if (request.fromRollback) {
        status = Internal::ExtractInstallFiles(request.zipPath);
    } else {
        GLOG(Logging::Info, "Installing from %s", Utf8(request.zipPath).c_str());
        status = Internal::ExtractInstallFiles(request.zipPath);
    }
    if (status != Status::Success) {
        ReleaseContents();
        return GLOG_FAIL(status);
    }
    status = Internal::PreInstallCheck();
    if (status != Status::Success) {
        ReleaseContents();
        return GLOG_FAIL(status);
    }

    // The cache the previous installation left in the rollback cache comes back before the
    // files are written into it; when it cannot, it stays where it is.
    bool cacheRestored = false;
    if (request.fromRollback && Exists(Bare(config.rollbackCacheDirectory))) {
        status = InjectedFailure("restore-cache") ? Status(Status::IoError)
                                                  : MoveDirectory(config.rollbackCacheDirectory, config.cacheDirectory);
        if (status == Status::Success) {
            cacheRestored = true;
        } else {
            GLOG_STATUS(status);
            GLOG(Logging::Warning, "Restoring the cache from %s failed; the rollback cache is kept.",
                 Utf8(config.rollbackCacheDirectory).c_str());
        }
    }

    status = Internal::WriteInstallFiles();
    if (status != Status::Success) {
        UndoInstall(cacheRestored);
        return GLOG_FAIL(status);
    }
    status = InjectedFailure("services") ? Status(Status::IoError) : Util::CreateServices(request.protectedInstall);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        UndoInstall(cacheRestored);
        return status;
    }
    status = InjectedFailure("start") ? Status(Status::IoError) : Util::StartServices();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        bool rebootNeeded = false;
        (void)Util::UninstallServices(&rebootNeeded);
        if (rebootNeeded) GLOG(Logging::Warning, "System reboot required to finish uninstallation of services");
        UndoInstall(cacheRestored);
        return status;
    }
    return Status::Success;
}

Status Uninstall(bool rollback) {
    if (rollback) {
        // The services stop first, so that the package and the cache are saved as they
        // stand; nothing is removed until both are safe.
        (void)Util::StopServices();
        const Status status = Internal::CreateRollbackArchive();
        if (status != Status::Success) {
            GLOG(Logging::Warning, "Rollback creation failed.  Re-install will not be possible");
            GLOG(Logging::Warning, "The installation is kept as it was");
            const Status started = Util::StartServices();
            if (started != Status::Success) GLOG_STATUS(started);
            return status;
        }
    }
    bool rebootNeeded = false;
    (void)Util::UninstallServices(&rebootNeeded);
    Internal::RemoveInstalledFiles(rollback);
    if (rebootNeeded) {
        GLOG(Logging::Warning, "System reboot required to finish uninstall");
    } else {
        GLOG(Logging::Info, "Uninstall completed");
    }
    return Status::Success;
}

Status CleanupRollback() {
    const InstallConfig& config = InstallConfig::Instance();
    if (File::Delete(config.rollbackPackagePath) != Status::Success) {
        GLOG(Logging::Warning, "Removal of Rollback zip %s failed.", Utf8(config.rollbackPackagePath).c_str());
    }
    if (File::DeleteTree(Unicode(Bare(config.rollbackCacheDirectory))) != Status::Success) {
        GLOG(Logging::Warning, "Removal of Rollback cache %s failed, but failure may be expected.",
             Utf8(config.rollbackCacheDirectory).c_str());
    }
    return Status::Success;
}

Status RunUpgradeHelper(const Unicode& program, const Unicode& arguments) {
    GLOG(Logging::Info, "Running [%s] [%s]", Utf8(program).c_str(), Utf8(arguments).c_str());
    std::string out;
    std::string err;
    uint32_t exitCode = 0;
    bool started = false;
    const Status status = RunChild(program, arguments, kHelperTimeLimitSeconds, &started, &out, &err, &exitCode);
    if (!started) return GLOG_FAIL(status);
    if (status != Status::Success) {
        // A helper that ran into its limit did not finish its work, whatever it printed.
        GLOG(Logging::Error, "Upgrade helper process with arguments %s failed. StdOut: %s StdErr: %s",
             Utf8(arguments).c_str(), out.c_str(), err.c_str());
        return GLOG_FAIL(status);
    }
    if (exitCode != 0) {
        GLOG(Logging::Error, "Upgrade helper process with arguments %s failed. StdOut: %s StdErr: %s",
             Utf8(arguments).c_str(), out.c_str(), err.c_str());
        return GLOG_FAIL(Status::UpgradeHelperFailed);
    }
    GLOG(Logging::Info, "Upgrade helper succeeded with output %s", out.c_str());
    return Status::Success;
}

Status PrepareRollbackHelper(Unicode* helperPath) {
    if (helperPath == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *helperPath = Unicode();
    Unicode installed;
    Status status = Internal::FindInstalledPath(Unicode(Util::kAgentProgramName), &installed);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (!Utils::IsFile(installed)) return GLOG_FAIL(Status::NotFound);
    // A private directory of root's under the root-only state directory: nobody else can
    // put anything where the helper runs from.
    const std::string state = Utf8(InstallLib::GetStateDirectory());
    if (!Utils::IsDirectory(Unicode(state))) return GLOG_FAIL(Status::InstallCreateDirsFailed);
    std::string directory = state + kHelperDirectoryPrefix + "XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) return GLOG_FAIL_ERRNO(Status::InstallCreateDirsFailed, errno);
    const Unicode helper(directory + "/" + Util::kAgentProgramName);
    status = File::Copy(installed, helper, true);
    if (status != Status::Success) {
        (void)::rmdir(directory.c_str());
        return GLOG_FAIL(status);
    }
    *helperPath = helper;
    return RunUpgradeHelper(helper, Unicode("uninstall --rollback --log stdout"));
}

Status RemoveRollbackHelper(const Unicode& helperPath) {
    const std::string helper = Utf8(helperPath);
    const size_t slash = helper.rfind('/');
    if (slash == std::string::npos) return GLOG_FAIL(Status::InvalidParameter);
    Status status = File::Delete(helperPath);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = File::RemoveDirectory(Unicode(helper.substr(0, slash)));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Upgrade(const Unicode& zipPath, bool protectedInstall) {
    if (!protectedInstall) {
        bool isProtected = false;
        if (Util::IsServiceLaunchProtected(&isProtected) == Status::Success && isProtected) {
            GLOG(Logging::Info, "Disallowing upgrade from protected install to unprotected install");
            return Status::ProtectedToUnprotectedUpgrade;
        }
    }
    GLOG(Logging::Info, "Attempting to create a rollback package");
    Unicode helper;
    Status result = Status::Success;
    const Status prepared = PrepareRollbackHelper(&helper);
    if (prepared != Status::Success && !helper.IsEmpty()) {
        // The installed program could not save itself: it is left installed and running,
        // and nothing of the new version is written.
        GLOG(Logging::Error, "Failed to create rollback package, the installation is left as it was");
        result = prepared;
    } else {
        if (prepared != Status::Success) {
            // Nothing installed to save: what is left of an earlier installation goes, the
            // state directory and the quarantines stay.
            GLOG(Logging::Info, "Failed to create rollback package, attempting full uninstall");
            bool rebootNeeded = false;
            (void)Util::UninstallServices(&rebootNeeded);
            Internal::RemoveInstalledFiles(true);
            GLOG(Logging::Info, "Proceeding with install");
        }
        result = Install(InstallRequest{zipPath, false, protectedInstall});
        if (result != Status::Success) {
            if (prepared == Status::Success) {
                GLOG(Logging::Info, "Install failed, rolling back");
                result = RunUpgradeHelper(helper, Unicode("install --rollback --log stdout"));
                if (result != Status::Success) GLOG_STATUS(result);
            } else {
                GLOG(Logging::Info, "Install failed and no rollback package exists");
                GLOG_STATUS(result);
            }
        }
    }
    if (!helper.IsEmpty()) {
        const Status cleaned = RunUpgradeHelper(helper, Unicode("uninstall --cleanup --log stdout"));
        if (cleaned != Status::Success) {
            GLOG_STATUS(cleaned);
            result = cleaned;
        }
        if (RemoveRollbackHelper(helper) != Status::Success) {
            GLOG(Logging::Warning, "Removal of temporary copy of previous install located at '%s' failed.",
                 Utf8(helper).c_str());
        }
    }
    return result;
}

Status Verify() {
    Unicode installed;
    if (Internal::FindInstalledPath(Unicode(Util::kAgentProgramName), &installed) != Status::Success) {
        GLOG(Logging::Error, "Failed to determine where gardelin installs to");
        return Status::InvalidParameter;
    }
    if (!Utils::PathExists(installed)) {
        GLOG(Logging::Info, "Gardelin is not installed");
        return Status::UndefinedError;
    }
    const Unicode arguments("version --log stdout");
    GLOG(Logging::Info, "Running [%s] [%s]", Utf8(installed).c_str(), Utf8(arguments).c_str());
    std::string out;
    std::string err;
    uint32_t exitCode = 0;
    bool started = false;
    const Status status = RunChild(installed, arguments, kVerifyTimeLimitSeconds, &started, &out, &err, &exitCode);
    if (!started) {
        GLOG(Logging::Error, "Unable to start gardelin to check version");
        return Status::InvalidParameter;
    }
    // An empty standard error is what a good run leaves: only the exit code and the text
    // on standard output decide.
    if (status != Status::Success || exitCode != 0) {
        GLOG(Logging::Error, "'gardelin version' failed with exitcode: %d, stdout: [%s], stderr: [%s]",
             static_cast<int>(exitCode), out.c_str(), err.c_str());
        return Status::InvalidParameter;
    }
    std::vector<char> text(out.begin(), out.end());
    text.push_back('\0');
    (void)Strings::TrimInPlace(text.data(), true, true);
    const std::string found = text.data();
    const std::string expected = Main::VersionText();
    if (found != expected) {
        GLOG(Logging::Notice, "Installed gardelin is a different version; found: [%s], expected: [%s]", found.c_str(),
             expected.c_str());
        return Status::InvalidParameter;
    }
    GLOG(Logging::Info, "Installed gardelin is expected version (%s)", expected.c_str());
    return Status::Success;
}

}  // namespace InstallLib

namespace Internal {

Status ExtractInstallFiles(const Unicode& zipPath) {
    GLOG(Logging::Info, "Extracting installation artifacts");
    if (!Utils::IsFile(zipPath)) return GLOG_FAIL(Status::InstallArchiveNotFound);
    InstallConfig& config = InstallConfig::Instance();
    Status remembered = Status::Success;
    for (InstallFile& file : config.files) {
        file.content = SharedHandle<Buffer>();
        if (!config.Applies(file)) continue;
        std::vector<SharedHandle<Buffer>> members;
        const Status status = Compression::ExtractFromZipFile(zipPath, file.memberName, &members, InstallLib::kMaxMemberSize,
                                                              Unicode::CaseMode::IgnoreCase);
        if (status != Status::Success || members.empty()) {
            GLOG(Logging::Error, "Unable to locate %s in install zip", Utf8(file.memberName).c_str());
            return GLOG_FAIL(Status::DecompressFailed);
        }
        if (members.size() > 1) {
            GLOG(Logging::Error, "Multiple files named %s found in install zip", Utf8(file.memberName).c_str());
            return GLOG_FAIL(Status::InstallArchiveInvalid);
        }
        file.content = members.front();
        Unicode path = file.targetDirectory;
        const Status appended = path.Append(file.fileName);
        if (appended != Status::Success) {
            GLOG_STATUS(appended);
            remembered = appended;
            continue;
        }
        file.installedPath = path;
    }
    return remembered;
}

std::vector<Unicode> CollisionCandidates(const Unicode& path) {
    std::vector<Unicode> candidates;
    const std::string base = Utf8(path);
    for (size_t i = 0; i < kMaxCollisionCandidates; ++i) candidates.push_back(Unicode(base + "." + std::to_string(i)));
    return candidates;
}

Status ResolveFileCollision(const Unicode& path) {
    if (!Exists(Utf8(path)) || File::Delete(path) == Status::Success) return Status::Success;
    for (const Unicode& candidate : CollisionCandidates(path)) {
        GLOG(Logging::Debug, "Attempting to resolve file collision on %s with %s", Utf8(path).c_str(),
             Utf8(candidate).c_str());
        if (Exists(Utf8(candidate)) && File::Delete(candidate) != Status::Success) {
            GLOG(Logging::Debug, "Path %s exists and could not be removed", Utf8(candidate).c_str());
            continue;
        }
        if (File::Rename(path, candidate, false) == Status::Success) {
            GLOG(Logging::Debug, "Existing file %s renamed to %s", Utf8(path).c_str(), Utf8(candidate).c_str());
            return Status::Success;
        }
        GLOG(Logging::Debug, "Failed to move %s to %s", Utf8(path).c_str(), Utf8(candidate).c_str());
    }
    return GLOG_FAIL(Status::RenameFailed);
}

Status ResolveInstallCollisions() {
    const InstallConfig& config = InstallConfig::Instance();
    for (const InstallFile& file : config.files) {
        if (!config.Applies(file) || !Exists(Utf8(file.installedPath))) continue;
        if (ResolveFileCollision(file.installedPath) != Status::Success) {
            GLOG(Logging::Error, "Unable to overwrite %s during installation.", Utf8(file.installedPath).c_str());
            return GLOG_FAIL(Status::InstallConflictRemoveFailed);
        }
    }
    return Status::Success;
}

Status PreInstallCheck() {
    Status status = Util::CheckServicesAbsent();
    if (status != Status::Success) return GLOG_FAIL(status);
    status = ResolveInstallCollisions();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status WriteInstallFiles() {
    InstallConfig& config = InstallConfig::Instance();
    for (const Unicode* directory :
         {&config.installDirectory, &config.cacheDirectory, &config.stateDirectory, &config.artifactsDirectory,
          &config.globalArtifactsDirectory, &config.resourcesDirectory, &config.driversDirectory}) {
        const Status status = CreateProtectedDirectory(*directory);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    Status status = Status::Success;
    bool wroteAny = false;
    for (InstallFile& file : config.files) {
        if (!config.Applies(file)) continue;
        if (!file.content) {
            status = GLOG_FAIL(Status::InvalidState);
            break;
        }
        if (wroteAny && InjectedFailure("write")) {
            status = GLOG_FAIL(Status::IoError);
            break;
        }
        const std::string path = Utf8(file.installedPath);
        status = WriteFileAtomically(path, *file.content, InstalledMode(file.fileName));
        if (status != Status::Success) break;
        wroteAny = true;
        GLOG(Logging::Info, "Writing installation file %s", path.c_str());
        file.content = SharedHandle<Buffer>();
    }
    if (status == Status::Success) return Status::Success;
    ReleaseContents();
    for (const InstallFile& file : config.files) {
        if (config.Applies(file) && Exists(Utf8(file.installedPath))) (void)File::Delete(file.installedPath);
    }
    return status;
}

Status CreateRollbackArchive() {
    const InstallConfig& config = InstallConfig::Instance();
    const std::string package = Utf8(config.rollbackPackagePath);
    const Unicode temporary(package + ".tmp");
    if (Exists(Utf8(temporary))) (void)File::Delete(temporary);
    const Status created = CreateProtectedDirectory(config.stateDirectory);
    if (created != Status::Success) return GLOG_FAIL(created);

    // Every addition rewrites the archive, so the large files (the programs) go in last and
    // are written once.
    std::vector<std::pair<uint64_t, const InstallFile*>> bySize;
    for (const InstallFile& file : config.files) {
        if (!config.Applies(file)) continue;
        struct stat info;
        bySize.emplace_back(::lstat(Utf8(file.installedPath).c_str(), &info) == 0 ? info.st_size : 0, &file);
    }
    std::stable_sort(bySize.begin(), bySize.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Status status = InjectedFailure("package") ? Status(Status::IoError) : Status(Status::Success);
    for (const auto& [size, row] : bySize) {
        const InstallFile& file = *row;
        if (status != Status::Success) break;
        if (Compression::AddFileToZip(file.installedPath, temporary, file.memberName, Compression::kDefaultZipLevel,
                                      true) != Status::Success) {
            status = Status::CompressFailed;
        }
    }
    // The package must hold every file once and as it is installed before anything goes.
    for (const InstallFile& file : config.files) {
        if (status != Status::Success) break;
        if (!config.Applies(file)) continue;
        std::vector<SharedHandle<Buffer>> members;
        Buffer installed;
        if (Compression::ExtractFromZipFile(temporary, file.memberName, &members, InstallLib::kMaxMemberSize,
                                            Unicode::CaseMode::IgnoreCase) != Status::Success ||
            members.size() != 1 ||
            File::ReadFile(file.installedPath, &installed, false, static_cast<uint32_t>(InstallLib::kMaxMemberSize)) !=
                Status::Success ||
            members.front()->Size() != installed.Size() ||
            std::memcmp(members.front()->Data(), installed.Data(), installed.Size()) != 0) {
            GLOG(Logging::Error, "Rollback package does not hold %s as installed", Utf8(file.installedPath).c_str());
            status = Status::CompressFailed;
        }
    }
    if (status == Status::Success) {
        Platform::Descriptor fd(::open(Utf8(temporary).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid() || ::fsync(fd.Get()) != 0) status = Status::IoError;
    }
    if (status == Status::Success) status = File::Rename(temporary, config.rollbackPackagePath, true);
    if (status != Status::Success) {
        if (Exists(Utf8(temporary))) (void)File::Delete(temporary);
        return GLOG_FAIL(status == Status::CompressFailed ? status : Status(Status::CompressFailed));
    }

    // A rollback cache left over from an earlier upgrade makes way for this one.
    const std::string rollbackCache = Bare(config.rollbackCacheDirectory);
    if (Exists(rollbackCache)) (void)File::DeleteTree(Unicode(rollbackCache));
    status = MoveDirectory(config.cacheDirectory, config.rollbackCacheDirectory);
    if (status != Status::Success) {
        // Without its cache the package would reinstall less than was there.
        (void)File::Delete(config.rollbackPackagePath);
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status DeleteQuarantineTree(const std::string& volumeRoot, const std::string& quarantinePath) {
    struct stat quarantine;
    if (::lstat(quarantinePath.c_str(), &quarantine) != 0) return Status::NotFound;
    struct stat root;
    if (!S_ISDIR(quarantine.st_mode) || ::lstat(volumeRoot.c_str(), &root) != 0 || !S_ISDIR(root.st_mode) ||
        root.st_dev != quarantine.st_dev) {
        // A link, or another file system mounted where the quarantine would be: not ours
        // to remove.
        GLOG(Logging::Warning, "Not removing quarantine %s: not a directory of its volume", quarantinePath.c_str());
        return GLOG_FAIL(Status::InvalidFile);
    }
    if (quarantine.st_uid != ::geteuid()) {
        // Someone else made a directory of that name (the agent never used it): theirs.
        GLOG(Logging::Warning, "Not removing quarantine %s: not the agent's", quarantinePath.c_str());
        return GLOG_FAIL(Status::InvalidFile);
    }
    // The walk itself neither follows links nor enters other mounts.
    const Status status = File::DeleteTree(Unicode(quarantinePath));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void RemoveInstalledFiles(bool keepState) {
    const InstallConfig& config = InstallConfig::Instance();
    for (const InstallFile& file : config.files) {
        if (!config.Applies(file)) continue;
        for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
            if (!Exists(Utf8(file.installedPath))) break;
            if (File::Delete(file.installedPath) == Status::Success) break;
            if (attempt + 1 < kRemoveAttempts) SleepMs(1000);
        }
        // Files an earlier installation moved out of its way.
        for (const Unicode& candidate : CollisionCandidates(file.installedPath)) {
            if (Exists(Utf8(candidate))) (void)File::Delete(candidate);
        }
    }
    (void)File::DeleteTree(Unicode(Bare(config.cacheDirectory)));
    if (!keepState) {
        (void)File::DeleteTree(Unicode(Bare(config.stateDirectory)));
        std::vector<Unicode> quarantines;
        if (FindQuarantineDirectories(&quarantines) == Status::Success) {
            std::vector<std::string> done;
            for (const Unicode& quarantine : quarantines) {
                std::string path = Utf8(quarantine);
                std::string volume = path.substr(0, path.rfind('/'));
                if (volume.empty()) volume = "/";
                // Under a private root the volumes' quarantines are those below the root.
                if (Platform::IsPrivateRoot()) {
                    path = Platform::UnderRoot(path);
                    volume = Platform::UnderRoot(volume);
                }
                if (std::find(done.begin(), done.end(), path) != done.end()) continue;
                done.push_back(path);
                (void)DeleteQuarantineTree(volume, path);
            }
        }
    }
    (void)File::RemoveDirectory(Unicode(Bare(config.driversDirectory)));
    (void)File::RemoveDirectory(Unicode(Bare(config.installDirectory)));
    (void)File::RemoveDirectory(Unicode(Bare(config.publisherDirectory)));
}

}  // namespace Internal

}  // namespace gardelin
