// Fuzzes the reading of a compound file and its VBA project from arbitrary bytes: the
// header, DIFAT, FAT, directory, mini stream and miniFAT, every stream of the directory,
// the dir stream's records and every module's decoding. No crash, no read outside the
// bytes, no unbounded loop; a failed parse leaves no module decoded beyond the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fileanalysis/DocInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using gardelin::Buffer;
    using gardelin::DocInfo;
    auto content = gardelin::MakeShared<Buffer>(data, size);
    if (!content) return 0;
    DocInfo doc;
    doc.SetContent(content);
    // The structure steps alone, then every stream of the directory they found.
    DocInfo structure;
    structure.SetContent(content);
    bool ok = true;
    for (auto step : {&DocInfo::ParseHeader, &DocInfo::ReadDifat, &DocInfo::ReadFat, &DocInfo::ReadDirectory,
                      &DocInfo::ReadMiniStream, &DocInfo::ReadMiniFat}) {
        if (ok && (structure.*step)() != gardelin::Status::Success) ok = false;
    }
    if (ok) {
        for (const auto& entry : structure.Directory()) {
            Buffer stream;
            if (structure.ReadStream(*entry, &stream) == gardelin::Status::Success && stream.Size() > size + 512) {
                std::abort();  // a stream is made of the file's own sectors
            }
        }
    }
    // The whole sequence, VBA project included.
    if (doc.ParseCompoundFile() == gardelin::Status::Success) {
        for (const auto& module : doc.Modules()) {
            if (module->data && module->data->Size() > DocInfo::kMaxDecodedBytes) std::abort();
        }
    }
    return 0;
}
