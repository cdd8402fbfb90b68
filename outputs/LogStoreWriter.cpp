#include <unistd.h>

#include <cerrno>

#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "outputs/LogStore.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "TLogStore";

// A flush needs at most one marker per byte the cipher can hold; more means the
// compressor stopped emitting what it was fed.
constexpr int kMaxMarkers = 17;

}  // namespace

void TLogStore::ClearStaging() {
    compressed_.Clear();
    encrypted_.Clear();
}

Status TLogStore::Open(const Unicode& path, const LogKeyRecord& keys, uint32_t level, size_t stagingSize) {
    if (file_.IsOpen() || compressor_ != nullptr) return GLOG_FAIL(Status::InvalidState);

    keys_ = keys;
    cipher_ = std::make_unique<TLogCrypto>();
    Status status = cipher_->InitEncrypt(keys_);
    if (status != Status::Success) {
        cipher_.reset();
        keys_.Wipe();
        return GLOG_FAIL(status);
    }
    path_ = path;

    if (Utils::PathExists(path)) {
        // An existing store is only ever read. When it cannot be opened it stays as it is:
        // writing a new header over it would destroy whatever it still holds.
        status =
            file_.Open(path, FileAccess::Read, false, FileShare::Read | FileShare::Write | FileShare::Delete);
        if (status != Status::Success) {
            cipher_.reset();
            keys_.Wipe();
            return GLOG_FAIL(status);
        }
        readOnly_ = true;
        return Status::Success;
    }

    status = Create(path);
    if (status != Status::Success) {
        cipher_.reset();
        keys_.Wipe();
        return GLOG_FAIL(status);
    }
    compressor_ = std::make_unique<Lz4Compressor>();
    status = compressor_->SetPreferences(level, true);
    if (status == Status::Success && stagingSize > 0) status = compressed_.Reserve(stagingSize);
    if (status == Status::Success && stagingSize > 0) status = encrypted_.Reserve(stagingSize);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStore::Create(const Unicode& path) {
    if (file_.IsOpen()) return GLOG_FAIL(Status::UnexpectedFailure);
    if (compressor_ != nullptr) return GLOG_FAIL(Status::InvalidState);
    Status status = file_.CreateNew(path, FileAccess::Write, 0600, FileShare::Read);
    if (status != Status::Success) return GLOG_FAIL(status);
    // The file was made exclusively here, so it is ours to remove: a store without its
    // header (a full disk) would otherwise stay behind, too small to be taken for a store
    // and so never pruned, one more for every attempt.
    status = File::ProtectDirectory(path, false);
    if (status != Status::Success) {
        file_.Close();
        (void)File::Delete(path);
        return GLOG_FAIL(status);
    }
    const auto header = LogStoreFormat::MakeFileHeader();
    const int32_t written = file_.Write(header.data(), header.size(), true);
    if (written != static_cast<int32_t>(header.size())) {
        file_.Close();
        (void)File::Delete(path);
        return GLOG_FAIL(Status::InvalidFile);
    }
    position_ = header.size();
    readOnly_ = false;
    broken_ = false;
    return Status::Success;
}

Status TLogStore::WriteFile(const uint8_t* data, size_t length) {
    if (length == 0) return Status::Success;
    const int32_t written = file_.Write(data, length, true);
    if (written < 0 || static_cast<size_t>(written) != length) {
        // The writer's streams are now ahead of the file; nothing appended later could be
        // read back.
        broken_ = true;
        return GLOG_FAIL(Status::InvalidFile);
    }
    position_ += length;
    return Status::Success;
}

Status TLogStore::WriteStaging() {
    Status status = Status::Success;
    if (!compressed_.IsEmpty()) {
        status = cipher_->EncryptUpdate(compressed_.Data(), compressed_.Used(), &encrypted_);
        if (status != Status::Success) broken_ = true;
    }
    if (status == Status::Success) status = WriteFile(encrypted_.Data(), encrypted_.Used());
    ClearStaging();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStore::Append(const void* body, size_t length, uint32_t index, uint64_t reserved,
                         const std::string& id) {
    if (readOnly_) return GLOG_FAIL(Status::InvalidOperation);
    if (body == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (length == 0) return Status::Success;
    if (compressor_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (id.size() != LogStoreFormat::kIdLength) return GLOG_FAIL(Status::InvalidParameter);
    if (length > LogStoreFormat::kMaxRecordBody) return GLOG_FAIL(Status::TooBig);

    ExclusiveLockGuard guard(lock_);
    if (!compressed_.IsEmpty() || !encrypted_.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
    if (broken_) return GLOG_FAIL(Status::InvalidFile);

    uint8_t header[LogStoreFormat::kRecordHeaderSize];
    LogStoreFormat::WriteRecordHeader(header, static_cast<uint32_t>(length), index, reserved, id.data());
    Status status = compressor_->Update(header, sizeof header, &compressed_);
    if (status == Status::Success) status = compressor_->Update(body, length, &compressed_);
    if (status != Status::Success) {
        // Half a record may sit in the compressor: later records would be read out of step.
        broken_ = true;
        ClearStaging();
        return GLOG_FAIL(status);
    }
    status = WriteStaging();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStore::Flush() {
    ExclusiveLockGuard guard(lock_);
    const Status status = FlushLocked();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStore::FlushLocked() {
    if (compressor_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (!compressed_.IsEmpty() || !encrypted_.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
    if (broken_) return GLOG_FAIL(Status::InvalidFile);

    Status status = compressor_->Flush(&compressed_, false);
    if (status == Status::Success) status = WriteStaging();
    // Markers until the cipher lets go of its partial block: the real records' bytes are
    // then all in the file, only marker bytes stay behind.
    for (int markers = 0; status == Status::Success && cipher_->Held() > 0; ++markers) {
        if (markers == kMaxMarkers) {
            status = Status::UnexpectedFailure;
            break;
        }
        uint8_t marker[LogStoreFormat::kRecordHeaderSize];
        LogStoreFormat::WriteRecordHeader(marker, 0, LogStoreFormat::kMarkerIndex, 0, nullptr);
        status = compressor_->Update(marker, sizeof marker, &compressed_);
        if (status == Status::Success) status = compressor_->Flush(&compressed_, false);
        if (status == Status::Success) {
            status = cipher_->EncryptUpdate(compressed_.Data(), compressed_.Used(), &encrypted_);
        }
        compressed_.Clear();
        if (status == Status::Success && !encrypted_.IsEmpty()) {
            status = WriteStaging();
            break;
        }
    }
    if (status != Status::Success) {
        broken_ = true;
        ClearStaging();
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status TLogStore::Close() {
    ExclusiveLockGuard guard(lock_);
    Status first = Status::Success;
    if (!readOnly_ && compressor_ != nullptr && cipher_ != nullptr && !broken_) {
        ClearStaging();
        // Ending the frame begins a new one whose header follows: a closed store always
        // ends with that header, then the padding.
        Status status = compressor_->Flush(&compressed_, true);
        if (status == Status::Success) {
            status = cipher_->EncryptUpdate(compressed_.Data(), compressed_.Used(), &encrypted_);
        }
        if (status == Status::Success) status = cipher_->EncryptFinal(&encrypted_);
        if (status == Status::Success) status = WriteFile(encrypted_.Data(), encrypted_.Used());
        if (status != Status::Success) first = GLOG_FAIL(status);
    }
    ClearStaging();
    compressor_.reset();
    cipher_.reset();
    keys_.Wipe();
    file_.Close();
    readOnly_ = true;
    return first;
}

Status TLogStore::GetSize(uint64_t* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ExclusiveLockGuard guard(lock_);
    if (!readOnly_ || cachedSize_ == 0) {
        uint64_t size = 0;
        Status status = Status::Success;
        if (file_.IsOpen()) {
            status = file_.GetSize(&size);
        } else {
            FileStat stat;
            status = File::GetStat(path_, &stat);
            size = stat.size > 0 ? static_cast<uint64_t>(stat.size) : 0;
        }
        if (status != Status::Success) return GLOG_FAIL(status);
        cachedSize_ = size;
    }
    *out = cachedSize_;
    return Status::Success;
}

Status TLogStore::MakeTailBlock(Buffer* out) {
    if (cipher_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    std::unique_ptr<TLogCrypto> copy = cipher_->Clone();
    if (copy == nullptr) return GLOG_FAIL(Status::InvalidState);
    static constexpr uint8_t kEndMark[4] = {};
    TLogBuffer tail;
    Status status = copy->EncryptUpdate(kEndMark, sizeof kEndMark, &tail);
    if (status == Status::Success) status = copy->EncryptFinal(&tail);
    if (status == Status::Success) status = out->Assign(tail.Data(), tail.Used());
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStore::OpenReader(std::unique_ptr<TLogStoreReader>* out) {
    if (out == nullptr || *out != nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ExclusiveLockGuard guard(lock_);
    // A closed store has given its keys back; archived stores are opened afresh.
    if (!keys_.IsSet()) return GLOG_FAIL(Status::InvalidState);
    uint64_t limit = 0;
    Buffer tail;
    if (!readOnly_) {
        if (!compressed_.IsEmpty() || !encrypted_.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
        if (!broken_) {
            Status status = compressor_->Flush(&compressed_, false);
            if (status == Status::Success) status = WriteStaging();
            if (status != Status::Success) {
                broken_ = true;
                ClearStaging();
                return GLOG_FAIL(status);
            }
        }
        if (::fsync(file_.GetHandle()) != 0) return GLOG_FAIL_ERRNO(Status::InvalidFile, errno);
        limit = position_;
        // A broken store's cipher no longer matches the file: the reader reads what is there.
        if (!broken_) {
            const Status status = MakeTailBlock(&tail);
            if (status != Status::Success) return GLOG_FAIL(status);
        }
    }
    const Status status = NewReaderLocked(limit, tail, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStore::OpenFollower(std::unique_ptr<TLogStoreReader>* out) {
    if (out == nullptr || *out != nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ExclusiveLockGuard guard(lock_);
    if (!keys_.IsSet()) return GLOG_FAIL(Status::InvalidState);
    const Status status = NewReaderLocked(0, Buffer(), out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStore::NewReaderLocked(uint64_t limit, const Buffer& tail, std::unique_ptr<TLogStoreReader>* out) {
    auto reader = std::make_unique<TLogStoreReader>();
    reader->ShareCorruptionReported(&corruptionReported_);
    const Status status = reader->Init(path_, limit, &keys_, tail);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(reader);
    return Status::Success;
}

Status TLogStore::FollowLimit(uint64_t* limit) {
    if (limit == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ExclusiveLockGuard guard(lock_);
    if (readOnly_) {
        *limit = 0;
        return Status::Success;
    }
    if (!compressed_.IsEmpty() || !encrypted_.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
    // A broken store's cipher no longer matches the file: the reader reads what is there.
    if (!broken_) {
        const Status status = FlushLocked();
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    if (::fsync(file_.GetHandle()) != 0) return GLOG_FAIL_ERRNO(Status::InvalidFile, errno);
    *limit = position_;
    return Status::Success;
}

}  // namespace gardelin
