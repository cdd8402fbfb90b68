#include "fileanalysis/ModuleFileAnalyser.h"

#include "fileanalysis/Authenticode.h"
#include "fileanalysis/PeInfo.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin::ModuleFileAnalyser {

namespace {
constexpr char kLogSource[] = "ModuleFileAnalyser";
}  // namespace

Status Analyse(ModuleFile* file) {
    if (file == nullptr || file->path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    file->hasImports = false;
    file->importHash.clear();
    file->signatureResult.clear();

    bool isPe = false;
    Status status = PeInfo::ProbePeFile(file->path, false, &isPe);
    if (status == Status::Success && !isPe) status = Status::InvalidFile;
    if (status != Status::Success) {
        file->loadStatus = status;
        return GLOG_FAIL(status);
    }

    PeInfo info;
    status = PeInfo::ParseFile(file->path, &info, PeParseOptions::Full);
    file->loadStatus = status;
    if (status != Status::Success) return GLOG_FAIL(status);

    file->hasImports = !info.importHashEntries.empty();
    if (file->hasImports) {
        const Status hashStatus = PeInfo::ComputeImpHash(info.importHashEntries, &file->importHash);
        if (hashStatus != Status::Success) GLOG_STATUS(hashStatus);
    }

    std::u16string trust;
    std::u16string catalog;
    (void)Authenticode::VerifyFile(file->path, &trust, &catalog);
    const Status textStatus = Strings::WideToUtf8(trust, &file->signatureResult);
    if (textStatus != Status::Success) GLOG_STATUS(textStatus);
    return Status::Success;
}

void Install() {
    SetFileAnalyser(&Analyse);
}

void Remove() {
    SetFileAnalyser(nullptr);
}

}  // namespace gardelin::ModuleFileAnalyser
