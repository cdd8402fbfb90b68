#include "foundation/FileFactsProvider.h"

#include <atomic>

#include "foundation/Logging.h"
#include "foundation/Unicode.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Processes";

Status NotAnalysed(ModuleFile* file) {
    file->loadStatus = Status::NotSupported;
    file->signatureResult = "not analysed";
    return Status::NotSupported;
}

std::atomic<FileAnalyser> g_analyser{nullptr};

}  // namespace

Status ModuleFile::ComputeHashes() {
    const Status status = Hash::HashFile(Unicode(path), &hashes, true, true, true, 0, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void SetFileAnalyser(FileAnalyser analyser) {
    g_analyser.store(analyser, std::memory_order_release);
}

FileAnalyser InstalledFileAnalyser() {
    return g_analyser.load(std::memory_order_acquire);
}

Status AnalyseModuleFile(ModuleFile* file) {
    if (file == nullptr) return Status::InvalidParameter;
    const FileAnalyser analyser = g_analyser.load(std::memory_order_acquire);
    const Status status = analyser ? analyser(file) : NotAnalysed(file);
    file->loadStatus = status;
    return status;
}

}  // namespace gardelin
