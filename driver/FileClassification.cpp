#include "driver/FileClassification.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "driver/FileContexts.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

// The longest extension any class lists ("MHTML"); a longer one matches nothing and is
// never copied.
constexpr size_t kLongestExtension = 5;

constexpr std::string_view kExecutable[] = {"EXE", "DLL", "OCX", "DRV", "SCR", "MUI", "COM", "SYS"};
constexpr std::string_view kDocument[] = {"PDF", "PPT", "PPTX", "RTF", "TXT", "PNG", "JPG",
                                          "GIF", "HTML", "HTM", "CSS", "JS", "XML"};
constexpr std::string_view kOfficeDocument[] = {
    "DOC", "DOCX", "DOCM", "DOT", "DOTM", "DOTX", "MHT", "MHTML", "WIZ", "XLAM", "XLT", "XLTM", "XLS",
    "XLSB", "XLSM", "XLSX", "XML", "PPT", "PPTM", "PPTX", "POT", "POTM", "POTX", "PPS", "PPSM", "PPSX"};
constexpr std::string_view kWatched[] = {
    "OCX", "DRV", "SCR", "MUI", "DLL", "EXE", "COM", "SYS", "DOC", "DOCX", "DOCM", "DOT", "DOTM", "DOTX",
    "MHT", "MHTML", "WIZ", "XLAM", "XLT", "XLTM", "XLS", "XLSB", "XLSM", "XLSX", "XML", "PPT", "PPTM", "PPTX",
    "POT", "POTM", "POTX", "PPS", "PPSM", "PPSX", "PDF", "JS", "BAT", "PY", "PS1", "JAR"};

struct ExtensionClass {
    uint32_t bit;
    std::span<const std::string_view> extensions;
};

// Upper-case ASCII spellings; an extension may sit in several classes (PPT is a document
// and an Office document).
constexpr ExtensionClass kClasses[] = {
    {kTypeExecutable, kExecutable},
    {kTypeDocument, kDocument},
    {kTypeOfficeDocument, kOfficeDocument},
    {kTypeWatched, kWatched},
};

// The header is two bytes: all the driver ever looks at is the "MZ" of an image.
constexpr size_t kHeaderBytes = 2;
constexpr uint64_t kFourGiB = 0x100000000ull;

}  // namespace

bool qvClassifyExtension(std::u16string_view extension, uint32_t* bits) {
    uint32_t result = kTypeAlways;
    bool matched = false;
    // Only ASCII can match: anything else (or anything longer than the longest listed
    // extension) leaves the name unclassified rather than folding it into a false match.
    char upper[kLongestExtension] = {};
    bool comparable = !extension.empty() && extension.size() <= kLongestExtension;
    for (size_t i = 0; comparable && i < extension.size(); ++i) {
        const char16_t c = extension[i];
        if (c >= u'a' && c <= u'z') {
            upper[i] = static_cast<char>(c - u'a' + 'A');
        } else if (c < 0x80 && c != 0) {
            upper[i] = static_cast<char>(c);
        } else {
            comparable = false;
        }
    }
    if (comparable) {
        const std::string_view name(upper, extension.size());
        for (const ExtensionClass& entry : kClasses) {
            for (std::string_view listed : entry.extensions) {
                if (listed == name) {
                    result |= entry.bit;
                    matched = true;
                    break;
                }
            }
        }
    }
    if (bits != nullptr) *bits = result;
    return matched;
}

int32_t qvReadFileHeader(kernel::FilterManager& filters, kernel::Instance* instance, kernel::FileObject* file,
                         uint32_t maxFileSize, uint64_t* size, bool* isExecutable) {
    if (size != nullptr) *size = 0;
    if (isExecutable != nullptr) *isExecutable = false;
    if (instance == nullptr || file == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;

    // First the size alone (the open and the standard-information query): the bytes are
    // read only for a file whose size says it is worth it.
    uint64_t fileSize = 0;
    uint32_t read = 0;
    int32_t status = filters.ReadFile(instance, file, 0, std::span<uint8_t>(), &read, &fileSize);
    if (!NtStatus::IsSuccess(status)) return status;
    if (size != nullptr) *size = fileSize;
    if (fileSize < kHeaderBytes || fileSize >= kFourGiB || fileSize > maxFileSize) return NtStatus::STATUS_SUCCESS;

    uint8_t header[kHeaderBytes] = {};
    size_t have = 0;
    // A read may come back short; go on until both bytes are there or the file ends.
    while (have < kHeaderBytes) {
        read = 0;
        status = filters.ReadFile(instance, file, have, std::span<uint8_t>(header + have, kHeaderBytes - have), &read,
                                  &fileSize);
        if (!NtStatus::IsSuccess(status)) return status;
        if (read == 0) break;
        have += std::min<size_t>(read, kHeaderBytes - have);
    }
    if (have == kHeaderBytes && isExecutable != nullptr) *isExecutable = header[0] == 'M' && header[1] == 'Z';
    return NtStatus::STATUS_SUCCESS;
}

bool qvClassifyFile(kernel::FilterManager& filters, kernel::Instance* instance, kernel::FileObject* file,
                    const kernel::FileNameInformation& name, uint32_t maxFileSize, uint32_t* bits,
                    int32_t* headerStatus, uint64_t* size) {
    uint32_t result = kTypeAlways;
    bool matched = qvClassifyExtension(name.extension, &result);
    if (headerStatus != nullptr) *headerStatus = NtStatus::STATUS_SUCCESS;
    if (size != nullptr) *size = 0;
    // An executable by its name needs no look inside; anything else may still be an image
    // under another name.
    if ((result & kTypeExecutable) == 0) {
        uint64_t fileSize = 0;
        bool mz = false;
        const int32_t status = qvReadFileHeader(filters, instance, file, maxFileSize, &fileSize, &mz);
        if (headerStatus != nullptr) *headerStatus = status;
        if (size != nullptr) *size = fileSize;
        if (NtStatus::IsSuccess(status) && mz) {
            result |= kTypeExecutable | kTypeWatched;
            matched = true;
        }
    }
    if (bits != nullptr) *bits = result;
    return matched;
}

}  // namespace gardelin::driver
