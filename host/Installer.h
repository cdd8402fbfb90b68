// Install, uninstall, upgrade, rollback and verify (log source "InstallLib"): the operations
// behind the console commands `install`, `install --rollback`, `install --upgrade`,
// `uninstall`, `uninstall --rollback`, `uninstall --cleanup` and `verify`.
//
// An installation takes its files from an installation zip: one member per applicable row of
// the installation file table (foundation/InstallLayout.h), found by the last part of its
// name without regard to case, at most 100 MiB each. Every file is written to a temporary
// file beside its place, synced and renamed into place; then the driver program's service
// and the agent's service are created and started (host/Registration.h).
//
// An upgrade is run by the new program. It copies the installed (previous) program into a
// private directory (made with mkdtemp under the root-only state directory) and has that
// copy save the installation: `uninstall --rollback` stops the services, writes the rollback
// package to a temporary file, checks every member against the installed file, renames it
// into place (state/CorvaneGardelin-<version>.zip), moves the cache to state/rollback.bak/,
// and only then removes the services and the installed files, keeping the state directory.
// When saving fails nothing is removed, the services run again and the upgrade stops there.
// Then the new program installs itself; when that fails the copy reinstalls the previous
// version from its package (`install --rollback`, which also puts the cache back), and in
// the end the copy removes its package and rollback cache (`uninstall --cleanup`).
//
// Sound behaviour kept throughout:
// - a failed install keeps the state directory and every quarantine directory; only the
//   installed files, the cache and the services it made go again (a failed rollback install
//   moves the restored cache back to rollback.bak first, so the cache is never lost);
// - a rollback cache that cannot be moved back is kept, never deleted;
// - a helper run that outlives its time limit is a failure, never a success;
// - the quarantine trees are removed only at a full uninstall, without following links and
//   without entering another mount; under a private root (CORVANE_ROOT) only the quarantine
//   directories below that root are touched, never the machine's own.
//
// Threads: every operation runs on the single thread of its command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct InstallRequest {
    Unicode zipPath;            // the installation zip, or the rollback package
    bool fromRollback = false;  // the files come from the rollback package (and the cache from rollback.bak)
    bool protectedInstall = true;
};

namespace InstallLib {

// The largest member of an installation zip that counts (100 MiB).
inline constexpr size_t kMaxMemberSize = 104857600;
// Time limits of the helper runs and of the version check.
inline constexpr int64_t kHelperTimeLimitSeconds = 600;
inline constexpr int64_t kVerifyTimeLimitSeconds = 120;

Status Install(const InstallRequest& request);
// Never fails, except that `uninstall --rollback` fails without removing anything when the
// rollback package or cache cannot be saved (the services are then started again).
Status Uninstall(bool rollback);
// Removes the rollback package and the rollback cache; always 0.
Status CleanupRollback();
Status Upgrade(const Unicode& zipPath, bool protectedInstall);
// 0 same version, -1 (UndefinedError) not installed, -2 (InvalidParameter) anything else.
Status Verify();

// Copies the installed program into a new private directory under the state directory and
// runs it with "uninstall --rollback --log stdout". *helperPath is set as soon as the copy
// exists (the caller runs it again and removes it with RemoveRollbackHelper).
Status PrepareRollbackHelper(Unicode* helperPath);
// Removes the helper copy and its private directory.
Status RemoveRollbackHelper(const Unicode& helperPath);
// Runs the program with the arguments (a Windows-form argument text) for at most
// kHelperTimeLimitSeconds; -231 (UpgradeHelperFailed) for a non-zero exit code, -17 (Timeout)
// at the time limit.
Status RunUpgradeHelper(const Unicode& program, const Unicode& arguments);

// Tests make one step fail with -12 (IoError) through the environment variable
// GARDELIN_TEST_INSTALL_FAILURE: "<step>" or "<step>@<version>" (only the program of that
// version fails, as an upgrade runs two versions with one environment); the steps are
// "write", "services", "start", "package" and "restore-cache". The variable is heard only
// under a private root (CORVANE_ROOT), never on the machine's own.

}  // namespace InstallLib

namespace Internal {

// Extracts the member of every applicable row into the row's content.
// -215 (InstallArchiveNotFound) missing zip, -74 (DecompressFailed) a member absent,
// -216 (InstallArchiveInvalid) a member present more than once (both end it at once).
Status ExtractInstallFiles(const Unicode& zipPath);
// CheckServicesAbsent, then every existing installed file is deleted or renamed away
// (-213 (InstallConflictRemoveFailed) when neither works).
Status PreInstallCheck();
Status ResolveInstallCollisions();
// Deletes the file, or renames it to the first free "<path>.<n>" (n 0 to 99);
// -77 (RenameFailed) when none is free.
Status ResolveFileCollision(const Unicode& path);
std::vector<Unicode> CollisionCandidates(const Unicode& path);
// Creates the directories and writes every row's content (temporary file, fsync, rename).
// On a failure every installed file of the table is removed again.
Status WriteInstallFiles();
// Writes the rollback package (temporary file, checked, renamed into place) and moves the
// cache to the rollback cache. Installed files are not touched.
Status CreateRollbackArchive();
// Removes the installed files and the cache; without keepState also the state directory
// and the quarantine trees. Then the installation and publisher directories when empty.
void RemoveInstalledFiles(bool keepState);
// Removes one quarantine tree: never through a link, never when it lies on another device
// than the volume root it belongs to. 0, -7 (NotFound) when absent, -14 (InvalidFile) when
// refused.
Status DeleteQuarantineTree(const std::string& volumeRoot, const std::string& quarantinePath);

}  // namespace Internal

}  // namespace gardelin
