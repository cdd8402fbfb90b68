#include "foundation/PendingFileOperations.h"

#include <new>

#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/RegistryLib.h"
#include "foundation/SystemStatus.h"
#include "foundation/Utils.h"
#include "platform/ByteReader.h"
#include "platform/Registry.h"

namespace gardelin::PendingFileOperations {
namespace {

constexpr char kLogSource[] = "PendingFileOperations";

constexpr char16_t kSessionManagerKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kValueName[] = u"PendingFileRenameOperations";
constexpr uint32_t kMaxValueBytes = 16384;
// A value of this many bytes or fewer holds no operation worth keeping.
constexpr size_t kMinimalValueBytes = 14;

StandardMutex& EditLock() {
    static StandardMutex lock;
    return lock;
}

std::u16string NativeForm(const Unicode& text) {
    return text.GetUtf16LE(true);
}

// One NUL-terminated UTF-16LE string.
bool WriteString(ByteWriter* writer, const std::u16string& text) {
    for (char16_t unit : text) writer->WriteU16(unit);
    return writer->WriteU16(0);
}

// Appends one operation; false (logged) when it cannot be written.
bool AppendOperation(ByteWriter* writer, const PendingFileOperation& operation) {
    if (WriteString(writer, NativeForm(operation.source)) &&
        WriteString(writer, NativeForm(operation.destination))) {
        return true;
    }
    GLOG(Logging::Error, "Failed to serialize pending file operation for %s",
         operation.source.GetUtf8(true).c_str());
    return false;
}

// The value's bytes with the operations in the given order (files first when asked).
Status SerializeList(Buffer* out, const PendingFileOperationList& list, bool filesFirst) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    (void)out->Assign("", 0);  // emptying allocates nothing
    std::vector<uint8_t> bytes;
    ByteWriter writer(&bytes);
    for (int pass = 0; pass < (filesFirst ? 2 : 1); ++pass) {
        for (const SharedHandle<PendingFileOperation>& operation : list) {
            if (!operation || operation->source.IsEmpty()) continue;
            if (filesFirst && operation->sourceIsDirectory != (pass == 1)) continue;
            if (!AppendOperation(&writer, *operation)) return GLOG_FAIL(Status::OutOfMemory);
        }
    }
    // The closing empty string.
    if (!writer.WriteU16(0) || out->Assign(bytes.data(), bytes.size()) != Status::Success) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

// The units up to the next NUL (which is consumed) or the end of the value; an odd last
// byte is no unit and stays unread.
std::u16string NextString(ByteReader* reader) {
    std::u16string text;
    uint16_t unit = 0;
    while (reader->Has(sizeof(unit)) && reader->ReadU16(&unit) && unit != 0) {
        text.push_back(static_cast<char16_t>(unit));
    }
    return text;
}

bool SourceIsDirectory(const std::u16string& source) {
    std::u16string path = source;
    if (path.compare(0, 4, u"\\??\\") == 0) path.erase(0, 4);
    return !path.empty() && Utils::PathExists(path) && Utils::IsDirectory(path);
}

}  // namespace

Status Parse(PendingFileOperationList* out, const Buffer& value) {
    if (out == nullptr || !out->empty()) return GLOG_FAIL(Status::InvalidParameter);
    try {
        ByteReader reader(value.Bytes());
        std::vector<std::u16string> strings;
        while (reader.Has(sizeof(uint16_t))) strings.push_back(NextString(&reader));
        for (size_t i = 0; i + 1 < strings.size(); i += 2) {
            const std::u16string& source = strings[i];
            const std::u16string& destination = strings[i + 1];
            auto operation = MakeShared<PendingFileOperation>();
            if (!operation) return GLOG_FAIL(Status::OutOfMemory);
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
        return GLOG_FAIL(Status::OutOfMemory);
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
        return GLOG_FAIL(Status::NotPermitted);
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
        // The change counts only once it is on disk: a crash before the flush would bring the
        // cancelled operation back, and it would run at the next boot.
        if (const Platform::ErrorCode flushed = Platform::Registry::FlushKey(key); flushed != 0) {
            SystemStatus::Set(flushed);
            status = Status::PersistFailed;
        }
    } while (false);

    (void)RegistryLib::CloseKey(key);  // the operation's own status is the one reported
    if (found != nullptr) *found = matched;
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void CancelFor(const Unicode& path) {
    Unicode full;
    if (Utils::GetFullPathName(path, &full) != Status::Success) full = path;
    MutexGuard guard(EditLock());
    (void)RemoveOperationsFor(full, nullptr, false);
}

}  // namespace gardelin::PendingFileOperations
