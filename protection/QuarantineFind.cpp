// The quarantine a file is already in: a malware alert for a file that is no longer at its
// path (a second report of a file quarantined meanwhile) finds the entry that holds it.
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "foundation/Logging.h"
#include "protection/QuarantineManager.h"
#include "protection/QuarantineMetadata.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "QuarantineManager";

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

Status QuarantineManager::FindQuarantined(QuarantineMetadata* entry) {
    if (entry == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string path;
    std::string sha1;
    std::string sha256;
    if (entry->GetOriginalPath(&path) != Status::Success ||
        Map::GetStringByPath(entry->originalAlert, "file.hash.sha1", &sha1) != Status::Success ||
        Map::GetStringByPath(entry->originalAlert, "file.hash.sha256", &sha256) != Status::Success || sha1.empty()) {
        return Status::NotFound;
    }
    // The same content at the same path is stored under the same name, in whichever store
    // took it; its record must name that path and content.
    const std::string name = MakeQuarantineName(sha1, path);
    if (name.empty()) return GLOG_FAIL(Status::ExternalFailure);
    MutexGuard operation(operationLock_);
    for (const std::string& directory : ExistingQuarantineDirectories()) {
        const std::string stored = directory + "/" + name;
        struct stat info {};
        if (::lstat(stored.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        QuarantineMetadata record;
        if (record.Load(stored + QuarantineMetadata::kMetadataSuffix) != Status::Success) continue;
        std::string recordPath;
        FileHashes recordHashes;
        if (record.quarantinePath != stored || record.GetOriginalPath(&recordPath) != Status::Success ||
            recordPath != path || record.GetOriginalHashes(&recordHashes) != Status::Success ||
            !SameText(recordHashes.sha256, sha256)) {
            continue;
        }
        entry->quarantinePath = stored;
        return Status::Success;
    }
    return Status::NotFound;
}

}  // namespace gardelin
