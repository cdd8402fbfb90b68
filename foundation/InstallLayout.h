// The installation layout: where the agent lives on disk, the table of the files an
// installation consists of, the lookups that turn a file name into its installed path, and
// the creation of installation directories with protected permissions.
//
// Every path derives from the installation tree Platform::InstallDir()
// (${root}/opt/Corvane/Gardelin), never from the working directory; directory paths end
// with "/". The layout is built once for the process (on first use, or by Initialize at
// start-up and in tests after Platform::SetRoot) and read without locks afterwards; only the
// single-threaded install, upgrade and uninstall commands write a row's content.
//
// Linux names: the agent program is "corvane-gardelin" and its driver program
// "corvane-gardelin-driver"; both drivers go to the "drivers/" directory of the
// installation tree, which stands for the system's drivers directory. The member names of
// the installation zip are those of the published packages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// Bit 1 x86, bit 2 x64; 3 both; 0 unknown (no row applies).
using ArchitectureMask = uint32_t;
inline constexpr ArchitectureMask kArchitectureX86 = 1;
inline constexpr ArchitectureMask kArchitectureX64 = 2;
inline constexpr ArchitectureMask kArchitectureAll = 3;

// One row of the installation file table.
struct InstallFile {
    Unicode memberName;            // member of the installation zip
    Unicode targetDirectory;       // where it is installed (ends with "/")
    Unicode fileName;              // its installed name
    Unicode installedPath;         // target directory + file name; empty when the row does not apply
    SharedHandle<Buffer> content;  // only between extraction and writing during an install
    ArchitectureMask architecture = 0;
};

class InstallConfig {
public:
    static constexpr size_t kFileCount = 17;

    // The process-wide layout, built for the host's architecture on first use.
    static InstallConfig& Instance();

    // Rebuilds the process-wide layout from the current root and the host's architecture.
    // Only while no other thread reads it (start-up, tests).
    static void Initialize();

    // Builds this layout for a given architecture (tests build 32-bit layouts this way).
    void Build(ArchitectureMask architecture);

    // The installed path of the first applicable row whose installed name equals the name
    // exactly (case matters): 0, or -7 (NotFound) with "Unable to find gardelin binary path."
    // (error).
    Status FindInstalledPath(const Unicode& name, Unicode* out) const;

    bool Applies(const InstallFile& file) const { return (file.architecture & architecture) != 0; }

    ArchitectureMask architecture = 0;
    Unicode publisherDirectory;        // ${root}/opt/Corvane/
    Unicode installDirectory;          // ${root}/opt/Corvane/Gardelin/
    Unicode stateDirectory;            // .../state/
    Unicode cacheDirectory;            // .../cache/
    Unicode rollbackPackagePath;       // .../state/CorvaneGardelin-<version>.zip
    Unicode rollbackCacheDirectory;    // .../state/rollback.bak/
    Unicode quarantineDirectoryName;   // ".oquarantine": a name, not a path
    Unicode artifactsDirectory;        // .../cache/artifacts/
    Unicode globalArtifactsDirectory;  // .../cache/artifacts/global-artifacts/
    Unicode resourcesDirectory;        // .../cache/resources/
    Unicode driversDirectory;          // .../drivers/
    std::vector<InstallFile> files;    // the installation file table, kFileCount rows
};

namespace InstallLib {

Unicode GetInstallDirectory();
// The directory, created first with Internal::CreateProtectedDirectory when missing; a
// creation failure is logged at trace and the path returned all the same.
Unicode GetCacheDirectory();
Unicode GetStateDirectory();
Unicode GetResourcesDirectory();
// Created the same way when missing; empty when that fails.
Unicode GetArtifactsDirectory();
Unicode GetRollbackPackagePath();
Unicode GetQuarantineDirectoryName();
// GetResourcesDirectory() + "corvane-gardelin-security.png".
Unicode GetNotificationImagePath();

}  // namespace InstallLib

namespace Internal {

// InstallConfig::Instance().FindInstalledPath.
Status FindInstalledPath(const Unicode& name, Unicode* out);
// The configuration file's installed path, logged as "Found config path [%s]" (info); left
// empty when no row applies.
void FindConfigPath(Unicode* out);
// Creates every missing level of an absolute path and protects it: the publisher and the
// installation directory are made with default permissions, every other new level with the
// protected descriptor (owner only); then the path itself is protected (the resources
// directory readable by everyone), except the publisher directory, which is left as it is.
// 0, or -214 (InstallCreateDirsFailed) at the first level that cannot be made or protected
// (the levels made before it stay). A relative path is refused with -2 (InvalidParameter).
Status CreateProtectedDirectory(const Unicode& path);
// The quarantine directory of every volume, in the order of the volume list.
Status FindQuarantineDirectories(std::vector<Unicode>* out);

}  // namespace Internal

}  // namespace gardelin
