// DocInfo: construction, the parse sequence and the feature entry points of a macro
// document (the container, compound-file, VBA and feature steps live in their own files).
#include "fileanalysis/DocInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Encoding.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "DocInfo";

// The checks every feature entry point makes before it parses anything.
bool FeatureOutputsUsable(float** features, const uint32_t* count) {
    return features != nullptr && *features == nullptr && count != nullptr;
}

}  // namespace

DocInfo::DocInfo() = default;

DocInfo::DocInfo(const SharedHandle<Buffer>& content, int32_t kind) {
    if (content.IsEmpty() || content->Size() > kMaxContentSize) return;
    currentBuffer_ = content;
    data_ = content->Data();
    size_ = static_cast<uint32_t>(content->Size());
    SetKind(kind);
}

DocInfo::DocInfo(const Unicode& path, int32_t kind) {
    SetPath(path);
    SetKind(kind);
}

uint32_t DocInfo::GetSize() {
    return size_ >= padding_ ? size_ - padding_ : 0;
}

void DocInfo::SetKind(int32_t kind) {
    int32_t type = FileType::Other;
    switch (kind) {
        case kKindUnknown: type = FileType::Other; break;
        case kKindOpenXml:
        case kKindCompoundFile: type = FileType::OfficeVba; break;
        case kKindMhtml: type = FileType::Mhtml; break;
        case kKindWord2003Xml: type = FileType::Word2003Xml; break;
        default: GLOG_STATUS(Status::UnexpectedFailure); return;
    }
    features_.documentKind = kind;
    SetType(type);
}

bool DocInfo::HasData() const {
    return data_ != nullptr && size_ != 0;
}

void DocInfo::SetContent(const SharedHandle<Buffer>& content) {
    ReleaseContent();
    // A new content carries no padding of its own yet.
    padding_ = 0;
    size_ = 0;
    if (content.IsEmpty()) return;
    if (content->Size() > UINT32_MAX) {
        GLOG_STATUS(Status::TooBig);
        return;
    }
    currentBuffer_ = content;
    data_ = content->Data();
    size_ = static_cast<uint32_t>(content->Size());
}

void DocInfo::ReleaseContent() {
    currentBuffer_.Reset();
    mappedView_.Reset();
    data_ = nullptr;
}

Status DocInfo::Parse() {
    // A failed allocation ends this parse with a status, never the agent.
    try {
        return ParseSteps();
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
}

Status DocInfo::ParseSteps() {
    if (!HasPath() && !HasData()) return GLOG_FAIL(Status::UnexpectedFailure);

    // The bytes the container steps read: the data held, or a private view of the file
    // that this call owns until it hands it to the object.
    SharedHandle<MappedFile> mapped;
    const uint8_t* content = data_;
    uint32_t length = GetSize();
    if (!HasData()) {
        mapped = MakeShared<MappedFile>();
        if (mapped.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        const Status status = File::MapReadOnly(path_, &mapped->view, kMaxContentSize);
        if (status != Status::Success) return GLOG_FAIL(status);
        content = static_cast<const uint8_t*>(mapped->view.base);
        length = mapped->view.size;
        if (content == nullptr || length == 0) return GLOG_FAIL(Status::InvalidFile);
    }

    SharedHandle<Buffer> project;
    if (GetKind() == kKindUnknown) DecideKind(content, length, &project);

    Status status = Status::Success;
    switch (GetKind()) {
        case kKindOpenXml:
            if (project.IsEmpty()) {
                status = ExtractProject(content, length, &project);
                if (status != Status::Success) return GLOG_FAIL(status);
            }
            status = SelectProject({project});
            if (status != Status::Success) return GLOG_FAIL(status);
            break;
        case kKindCompoundFile:
            if (!mapped.IsEmpty()) {
                mappedView_ = mapped;
                data_ = content;
                size_ = length;
                padding_ = 0;
            }
            break;
        case kKindMhtml:
        case kKindWord2003Xml: {
            // A fresh buffer: the caller's buffer, which the object may share, is never
            // overwritten with the inflated bytes.
            SharedHandle<Buffer> inflated;
            status = ExtractContainer(content, length, &inflated, GetKind());
            if (status != Status::Success) return GLOG_FAIL(status);
            SetContent(inflated);
            break;
        }
        default: return GLOG_FAIL(Status::UnexpectedFailure);
    }

    status = ParseCompoundFile();
    if (status != Status::Success) return GLOG_FAIL(status);
    Summarise();
    ReleaseContent();
    return Status::Success;
}

Status DocInfo::ParseCompoundFile() {
    if (!HasData()) return GLOG_FAIL(Status::UnexpectedFailure);
    using Step = Status (DocInfo::*)();
    static constexpr Step kSteps[] = {
        &DocInfo::ParseHeader,     &DocInfo::ReadDifat,      &DocInfo::ReadFat,
        &DocInfo::ReadDirectory,   &DocInfo::ReadMiniStream, &DocInfo::ReadMiniFat,
        &DocInfo::ReadDirStream,   &DocInfo::ParseDirStream, &DocInfo::ReadModuleStreams,
        &DocInfo::ComputeMacroHash,
    };
    for (Step step : kSteps) {
        const Status status = (this->*step)();
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status DocInfo::ComputeFeatures(float** features, uint32_t* count) {
    if (!FeatureOutputsUsable(features, count)) return GLOG_FAIL(Status::InvalidParameter);
    if (!HasPath() && !HasData()) return GLOG_FAIL(Status::UnexpectedFailure);
    Status status = Parse();
    if (status != Status::Success) return GLOG_FAIL(status);
    status = BuildFeatureVector(features, count);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status DocInfo::GetFeaturesFromBuffer(const SharedHandle<Buffer>& content, float** features, uint32_t* count) {
    if (!FeatureOutputsUsable(features, count)) return GLOG_FAIL(Status::InvalidParameter);
    SetContent(content);
    Status status = Parse();
    if (status != Status::Success) return GLOG_FAIL(status);
    status = BuildFeatureVector(features, count);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status DocInfo::GetFeaturesFromPath(const Unicode& path, float** features, uint32_t* count) {
    if (!FeatureOutputsUsable(features, count)) return GLOG_FAIL(Status::InvalidParameter);
    SetPath(path);
    Status status = Parse();
    if (status != Status::Success) return GLOG_FAIL(status);
    status = BuildFeatureVector(features, count);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status DocInfo::LogFeatures(const float* features, uint32_t count) {
    if (features == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string text;
    char value[64];
    for (uint32_t i = 0; i < count; ++i) {
        const int written = std::snprintf(value, sizeof(value), "%.0f,", static_cast<double>(features[i]));
        if (written > 0) text.append(value, std::min(static_cast<size_t>(written), sizeof(value) - 1));
    }

    // The decoded sources are the document's own text (attacker text, possibly large):
    // they go to the debug level only.
    for (const auto& module : modules_) {
        if (module.IsEmpty() || module->data.IsEmpty()) continue;
        const std::string name = module->name.GetUtf8(true);
        const auto offset = static_cast<unsigned long>(module->textOffset);
        char* encoded = nullptr;
        size_t encodedLength = 0;
        if (Encoding::Base64Encode(module->data->Data(), module->data->Size(), &encoded, &encodedLength) ==
            Status::Success) {
            GLOG(Logging::Debug, "Stream [name %s] [text offset %lu]: %s", name.c_str(), offset, encoded);
            Memory::Free(encoded);
            continue;
        }
        GLOG(Logging::Info, "Failed to b64-encode stream. Logging as hex.");
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string hex;
        hex.reserve(module->data->Size() * 2);
        for (uint8_t byte : module->data->Bytes()) {
            hex.push_back(kHex[byte >> 4]);
            hex.push_back(kHex[byte & 0x0F]);
        }
        GLOG(Logging::Debug, "Stream [name %s] [text offset %lu]: %s", name.c_str(), offset, hex.c_str());
    }
    GLOG(Logging::Info, "Macro hash: %s", macroHash_.sha256.c_str());
    GLOG(Logging::Info, "Features: %s", text.c_str());
    return Status::Success;
}

}  // namespace gardelin
