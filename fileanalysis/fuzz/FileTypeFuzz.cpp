// Fuzzes content-type detection and the factory over it: no crash, no read outside the
// input, a type from the table only, and an analysis object exactly for the analysed kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fileanalysis/FileInfo.h"
#include "foundation/Buffer.h"

using gardelin::Buffer;
using gardelin::FileInfo;
using gardelin::SharedHandle;
namespace FileType = gardelin::FileType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Files are detected from at most 1 GiB; inputs far below that cover every test.
    if (size > 0x1000000) return 0;
    SharedHandle<Buffer> content = gardelin::MakeShared<Buffer>(data, size);
    if (!content) return 0;
    int32_t type = -1;
    if (FileType::Detect(content, &type) != 0) std::abort();
    if (type != FileType::Other && type != FileType::Pe && type != FileType::OfficeVba &&
        type != FileType::Mhtml && type != FileType::Word2003Xml) {
        std::abort();
    }
    SharedHandle<FileInfo> info = FileInfo::CreateFromBuffer(content);
    if (static_cast<bool>(info) != (type != FileType::Other)) std::abort();
    return 0;
}
