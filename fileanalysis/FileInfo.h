// FileInfo: the common base of the analysed-file objects (PE images, macro documents), and
// the file-type values the content detection gives.
//
// A FileInfo holds what every kind shares: the analysed content's size, the path, the
// three digests and the type. Each kind computes the malware model's feature vector of its
// content (GetFeaturesFromBuffer / GetFeaturesFromPath): the float array is allocated with
// Memory::Alloc and handed to the caller, who releases it with Memory::Free.
//
// Objects are shared through SharedHandle<FileInfo> and destroyed through the virtual
// destructor by the last holder. A FileInfo has no lock of its own: its owner guards it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/Buffer.h"
#include "foundation/Hash.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// The kinds of analysed content, as signed 32-bit values. 2 and 3 are not used.
//
// Detection sorts content by its bytes alone, never by name, with four tests in this order
// (the first that holds wins, else Other):
//   Pe           "MZ", then "PE\0\0" at the offset stored at 0x3C, wholly inside the content;
//   OfficeVba    a zip archive whose vbaProject.bin part (any folder, any case, at most
//                100 MiB declared) inflates, or a compound file holding 0x00 "Attribut" 0x00;
//   Mhtml        the MHTML / ActiveMime markers in order, without regard to case;
//   Word2003Xml  "<?xml" at the very start, "<w:docSuppData" and "<w:binData" anywhere.
// A failing test is no failure of detection. Every read is bounded by the content; the
// functions keep no state and may run on any thread (FileType.cpp).
namespace FileType {
inline constexpr int32_t Other = 0;
inline constexpr int32_t Pe = 1;
inline constexpr int32_t OfficeVba = 4;
inline constexpr int32_t Mhtml = 5;
inline constexpr int32_t Word2003Xml = 6;

// Largest file DetectFile reads (1 GiB).
inline constexpr uint32_t kMaxDetectFileSize = 0x40000000;

// The type of the buffer's content into *type (Other when nothing matched).
// -2 (InvalidParameter) when the handle holds no buffer or type is null (type untouched).
Status Detect(const SharedHandle<Buffer>& content, int32_t* type);
// The same for (data, length); data may be null only with length 0.
Status DetectBytes(const uint8_t* data, size_t length, int32_t* type);
// Reads the whole file (at most kMaxDetectFileSize bytes) and detects its type.
// -2 (InvalidParameter) for an empty path; the read's failure as it gave it (-10 (TooBig) too
// big, -9 (InvalidType) not a regular file).
Status DetectFile(const Unicode& path, int32_t* type);
}  // namespace FileType

class FileInfo {
public:
    FileInfo() = default;
    explicit FileInfo(int32_t type) : type_(type) {}
    FileInfo(const FileInfo&) = default;
    FileInfo& operator=(const FileInfo&) = default;
    virtual ~FileInfo() = default;

    // The analysed content's size in bytes.
    virtual uint32_t GetSize() { return size_; }
    // The malware model's feature vector of the content held in the buffer, or of the
    // file at the path: a Memory::Alloc'd float array and its element count.
    virtual Status GetFeaturesFromBuffer(const SharedHandle<Buffer>& content, float** features,
                                         uint32_t* count) = 0;
    virtual Status GetFeaturesFromPath(const Unicode& path, float** features, uint32_t* count) = 0;
    // Writes a feature vector to the log.
    virtual Status LogFeatures(const float* features, uint32_t count) = 0;

    // The analysis object for the buffer's content: a PeInfo for a PE image (no content
    // taken: its features are computed later), a DocInfo holding the content for the three
    // document kinds. An empty handle (logged at trace) when the buffer is missing
    // (-2 (InvalidParameter)), the detection fails, or the content is of no analysed kind
    // (-14 (InvalidFile)). The path stays empty.
    static SharedHandle<FileInfo> CreateFromBuffer(const SharedHandle<Buffer>& content);
    // The same for the file at a path; a DocInfo reads the file when it is parsed. The new
    // object's path is the given path. An empty handle for an empty path
    // (-2 (InvalidParameter)), a detection failure, no analysed kind (-14 (InvalidFile)) or no
    // memory (-37 (UnexpectedFailure)).
    static SharedHandle<FileInfo> CreateFromPath(const Unicode& path);

    bool HasPath() const { return !path_.IsEmpty(); }
    Unicode GetPath() const { return path_; }
    std::string GetMd5() const { return hashes_.md5; }
    std::string GetSha1() const { return hashes_.sha1; }
    std::string GetSha256() const { return hashes_.sha256; }
    void SetPath(const Unicode& path) { path_ = path; }
    void SetType(int32_t type) { type_ = type; }
    int32_t GetType() const { return type_; }

protected:
    uint32_t size_ = 0;
    Unicode path_;
    FileHashes hashes_;
    int32_t type_ = FileType::Other;
};

}  // namespace gardelin
