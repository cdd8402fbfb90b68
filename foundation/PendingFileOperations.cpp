#include "foundation/PendingFileOperations.h"

#include <new>

#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/RegistryLib.h"
#include "foundation/Utils.h"
#include "platform/Registry.h"

namespace gardelin::PendingFileOperations {
namespace {

constexpr char kLogSource[] = "PendingFileOperations";

constexpr char16_t kSessionManagerKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kValueName[] = u"PendingFileRenameOperations";
constexpr uint32_t kMaxValueBytes = 16384;
// A value of this many bytes or fewer holds no operation worth keeping.
constexpr size_t kMinimalValueBytes = 14;

Status Fail(Status status) {
    GLOG_STATUS(status);
    return status;
}

StandardMutex& EditLock() {
    static StandardMutex lock;
    return lock;
}

std::u16string NativeForm(const Unicode& text) {
    return text.GetUtf16LE(true);
}

bool AppendUtf16(Buffer* out, const std::u16string& text) {
    std::string bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return out->Append(bytes.data(), bytes.size()) == Status::Success;
}

// Appends one operation; false (logged) when it cannot be written.
bool AppendOperation(Buffer* out, const PendingFileOperation& operation) {
    if (AppendUtf16(out, NativeForm(operation.source)) &&
        AppendUtf16(out, NativeForm(operation.destination))) {
        return true;
    }
    GLOG(Logging::Error, "Failed to serialize pending file operation for %s",
         operation.source.GetUtf8(true).c_str());
    return false;
}

// The value's bytes with the operations in the given order (files first when asked).
Status SerializeList(Buffer* out, const PendingFileOperationList& list, bool filesFirst) {
    if (out == nullptr) return Fail(Status::InvalidParameter);
    out->Assign("", 0);
    for (int pass = 0; pass < (filesFirst ? 2 : 1); ++pass) {
        for (const SharedHandle<PendingFileOperation>& operation : list) {
            if (!operation || operation->source.IsEmpty()) continue;
            if (filesFirst && operation->sourceIsDirectory != (pass == 1)) continue;
            if (!AppendOperation(out, *operation)) return Fail(Status::OutOfMemory);
        }
    }
    const char16_t terminator = 0;
    if (out->Append(&terminator, sizeof(terminator)) != Status::Success) return Fail(Status::OutOfMemory);
    return Status::Success;
}

bool SourceIsDirectory(const std::u16string& source) {
    std::u16string path = source;
    if (path.compare(0, 4, u"\\??\\") == 0) path.erase(0, 4);
    return !path.empty() && Utils::PathExists(path) && Utils::IsDirectory(path);
}

}  // namespace

Status Parse(PendingFileOperationList* out, const Buffer& value) {
    if (out == nullptr || !out->empty()) return Fail(Status::InvalidParameter);
    try {
        const size_t units = value.Size() / 2;
        const uint8_t* bytes = value.Data();
        std::vector<std::u16string> strings;
        for (size_t at = 0; at < units;) {
            std::u16string text;
            size_t end = at;
            while (end < units) {
                const char16_t unit = static_cast<char16_t>(bytes[end * 2] | (bytes[end * 2 + 1] << 8));
                if (unit == 0) break;
                text.push_back(unit);
                ++end;
            }
            strings.push_back(std::move(text));
            at = end + 1;
        }
        for (size_t i = 0; i + 1 < strings.size(); i += 2) {
            const std::u16string& source = strings[i];
            const std::u16string& destination = strings[i + 1];
            auto operation = MakeShared<PendingFileOperation>();
            if (!operation) return Fail(Status::OutOfMemory);
            operation->source = Unicode(source);
            operation->destination = Unicode(destination);
            GLOG(Logging::Trace, "Adding item to Pending File Operations list:");
            GLOG(Logging::Trace, "    Source=\"%s\", %d bytes", operation->source.GetUtf8(true).c_str(),
                 static_cast<int>((source.size() + 1) * 2));
            GLOG(Logging::Trace, "    Destination=\"%s\", %d bytes",
                 operation->destination.GetUtf8(true).c_str(),
                 static_cast<int>((destination.size() + 1) * 2));
            operation->sourceIsDirectory = SourceIsDirectory(source);
            out->push_back(std::move(operation));
        }
    } catch (const std::bad_alloc&) {
        return Fail(Status::OutOfMemory);
    }
    return Status::Success;
}

Status Serialize(Buffer* out, const PendingFileOperationList& list) {
    return SerializeList(out, list, true);
}

Status RemoveOperationsFor(const Unicode& path, bool* found, bool reportOnly) {
    RegistryKey key = 0;
    if (RegistryLib::CreateKey(RegistryLib::kLocalMachine, kSessionManagerKey, &key, nullptr, false) !=
        Status::Success) {
        return Fail(Status::NotPermitted);
    }

    bool matched = false;
    Status status = Status::Success;
    do {
        Buffer value;
        if (value.Resize(kMaxValueBytes) != Status::Success) {
            status = Status::OutOfMemory;
            break;
        }
        uint32_t size = kMaxValueBytes;
        status = RegistryLib::GetValue(key, nullptr, kValueName, value.Data(), &size);
        if (status != Status::Success) {
            if (status != Status::InvalidFile) status = Status::RegistryGetValueFailed;
            break;
        }
        if (value.Resize(size) != Status::Success) {
            status = Status::OutOfMemory;
            break;
        }

        PendingFileOperationList list;
        status = Parse(&list, value);
        if (status != Status::Success) break;

        const std::u16string text = path.GetUtf16LE(true);
        const Unicode comparison(text.compare(0, 4, u"\\??\\") == 0 ? text : u"\\??\\" + text);
        for (auto it = list.begin(); it != list.end();) {
            if (!(*it)->source.Equals(comparison, Unicode::CaseMode::IgnoreCase)) {
                ++it;
                continue;
            }
            matched = true;
            const std::string source = (*it)->source.GetUtf8(true);
            if (reportOnly) {
                GLOG(Logging::Info, "Found pending file operation for %s", source.c_str());
                ++it;
            } else {
                GLOG(Logging::Info, "Removing pending file operation for %s", source.c_str());
                it = list.erase(it);
            }
        }
        // Nothing to change: leave the value exactly as the other programs wrote it.
        if (reportOnly || !matched) break;

        Buffer rewritten;
        status = SerializeList(&rewritten, list, false);
        if (status != Status::Success) break;
        if (rewritten.Size() > kMinimalValueBytes) {
            status = RegistryLib::SetValue(key, kValueName, rewritten.Data(),
                                           static_cast<uint32_t>(rewritten.Size()),
                                           Platform::Registry::kTypeMultiSz);
        } else {
            status = RegistryLib::SetValue(key, kValueName, nullptr, 0, Platform::Registry::kTypeMultiSz);
        }
        if (status != Status::Success) break;
        Platform::Registry::FlushKey(key);
    } while (false);

    RegistryLib::CloseKey(key);
    if (found != nullptr) *found = matched;
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

void CancelFor(const Unicode& path) {
    Unicode full;
    if (Utils::GetFullPathName(path, &full) != Status::Success) full = path;
    MutexGuard guard(EditLock());
    (void)RemoveOperationsFor(full, nullptr, false);
}

}  // namespace gardelin::PendingFileOperations
