// Content-type detection and the FileInfo factory (see FileInfo.h).
#include <cstdint>
#include <limits>

#include "fileanalysis/DocInfo.h"
#include "fileanalysis/FileInfo.h"
#include "fileanalysis/PeInfo.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileType";

// The document tests take 32-bit lengths; larger content (never read from a file, whose
// limit is 1 GiB) cannot be a document the readers could take anyway.
bool FitsDocumentTests(size_t length) {
    return length <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

namespace FileType {

Status DetectBytes(const uint8_t* data, size_t length, int32_t* type) {
    if (type == nullptr || (data == nullptr && length != 0)) return GLOG_FAIL(Status::InvalidParameter);
    // A Buffer's storage is never null, but a caller's empty span may be.
    static const uint8_t kEmpty = 0;
    if (data == nullptr) data = &kEmpty;

    // The PE test is the parser's own: "MZ", then "PE\0\0" at the offset stored at 0x3C,
    // wholly inside the content.
    if (PeInfo::IsPeBuffer(data, length, nullptr)) {
        *type = Pe;
        return Status::Success;
    }
    if (FitsDocumentTests(length)) {
        const auto size = static_cast<uint32_t>(length);
        if (DocInfo::IsOfficeVba(data, size)) {
            *type = OfficeVba;
            return Status::Success;
        }
        if (DocInfo::IsMhtml(data, size)) {
            *type = Mhtml;
            return Status::Success;
        }
        if (DocInfo::IsWord2003Xml(data, size)) {
            *type = Word2003Xml;
            return Status::Success;
        }
    }
    *type = Other;
    return Status::Success;
}

Status Detect(const SharedHandle<Buffer>& content, int32_t* type) {
    if (!content || type == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    return DetectBytes(content->Data(), content->Size(), type);
}

Status DetectFile(const Unicode& path, int32_t* type) {
    if (path.IsEmpty() || type == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<Buffer> content = MakeShared<Buffer>();
    if (!content) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = File::ReadFile(path, content.Get(), false, kMaxDetectFileSize);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Detect(content, type);
}

}  // namespace FileType

namespace {

// The document kind a DocInfo is made with for a detected type; false for a type that has
// no analysis object.
bool DocumentKindOf(int32_t type, int32_t* kind) {
    switch (type) {
        case FileType::OfficeVba:
            // DocInfo tells a compound file from an Office Open XML package itself.
            *kind = DocInfo::kKindUnknown;
            return true;
        case FileType::Mhtml: *kind = DocInfo::kKindMhtml; return true;
        case FileType::Word2003Xml: *kind = DocInfo::kKindWord2003Xml; return true;
        default: return false;
    }
}

}  // namespace

namespace {

// The analysis object of a detected type: a PeInfo, or the DocInfo makeDocument builds for
// the document kind. An empty handle (logged) for any other type.
template <typename MakeDocument>
SharedHandle<FileInfo> CreateForType(int32_t type, MakeDocument makeDocument) {
    SharedHandle<FileInfo> info;
    int32_t kind = DocInfo::kKindUnknown;
    if (type == FileType::Pe) {
        info = MakeShared<PeInfo>();
    } else if (DocumentKindOf(type, &kind)) {
        info = makeDocument(kind);
    } else {
        GLOG_STATUS(Status::InvalidFile);
        return {};
    }
    if (!info) GLOG_STATUS(Status::UnexpectedFailure);
    return info;
}

}  // namespace

SharedHandle<FileInfo> FileInfo::CreateFromBuffer(const SharedHandle<Buffer>& content) {
    if (!content) {
        GLOG_STATUS(Status::InvalidParameter);
        return {};
    }
    int32_t type = FileType::Other;
    const Status status = FileType::Detect(content, &type);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    return CreateForType(type, [&](int32_t kind) -> SharedHandle<FileInfo> {
        return MakeShared<DocInfo>(content, kind);
    });
}

SharedHandle<FileInfo> FileInfo::CreateFromPath(const Unicode& path) {
    if (path.IsEmpty()) {
        GLOG_STATUS(Status::InvalidParameter);
        return {};
    }
    int32_t type = FileType::Other;
    const Status status = FileType::DetectFile(path, &type);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    SharedHandle<FileInfo> info = CreateForType(type, [&](int32_t kind) -> SharedHandle<FileInfo> {
        return MakeShared<DocInfo>(path, kind);
    });
    if (info) info->SetPath(path);
    return info;
}

}  // namespace gardelin
