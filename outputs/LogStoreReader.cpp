#include "outputs/LogStoreReader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "foundation/Logging.h"
#include "platform/ByteReader.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "TLogStoreReader";

std::atomic<const std::atomic<bool>*> gShutdownFlag{nullptr};

// Lengths no writer produces, and empty records that are not markers, are damage: alike
// whether a record lies whole in one piece of decoded output or is assembled from several,
// so that where the output happens to be cut never decides it.
bool IsDamaged(const LogStoreFormat::RecordHeader& header) {
    return header.length > LogStoreFormat::kMaxRecordBody ||
           (header.length == 0 && header.index != LogStoreFormat::kMarkerIndex);
}

bool ShuttingDown() {
    const std::atomic<bool>* flag = gShutdownFlag.load(std::memory_order_acquire);
    return flag != nullptr && flag->load(std::memory_order_acquire);
}

}  // namespace

void TLogStoreReader::SetShutdownFlag(const std::atomic<bool>* flag) {
    gShutdownFlag.store(flag, std::memory_order_release);
}

TLogStoreReader::~TLogStoreReader() = default;

std::string TLogStoreReader::CorruptionText() const {
    return corruption_;
}

Status TLogStoreReader::Init(const Unicode& path, uint64_t sizeLimit, const LogKeyRecord* keys,
                             const Buffer& tail) {
    if (file_.IsOpen() || cipher_ != nullptr) return GLOG_FAIL(Status::InvalidState);
    Status status =
        file_.Open(path, FileAccess::Read, false, FileShare::Read | FileShare::Write | FileShare::Delete);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (!file_.IsOpen()) return GLOG_FAIL(Status::InvalidFile);
    path_ = path;
    sizeLimit_ = sizeLimit;
    status = file_.Seek(0, FileSeek::Begin);
    if (status == Status::Success) status = CheckHeader();
    if (status == Status::Success && decompressor_.Begin() != Status::Success)
        status = Status::ExternalFailure;
    if (status == Status::Success && keys != nullptr) {
        cipher_ = std::make_unique<TLogCrypto>();
        status = cipher_->InitDecrypt(*keys);
    }
    if (status == Status::Success && !tail.IsEmpty()) status = tail_.Assign(tail.Data(), tail.Size());
    if (status == Status::Success) status = assembly_.Reserve(kAssemblyStart);
    pendingPlain_.Storage().SetWipeOnDestroy(true);
    if (status != Status::Success) {
        file_.Close();
        cipher_.reset();
        decompressor_.End();
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status TLogStoreReader::CheckHeader() {
    uint8_t header[LogStoreFormat::kFileHeaderSize];
    const int32_t got = file_.Read(header, sizeof header, true);
    if (got < 0) return GLOG_FAIL(Status::IoError);
    if (got != static_cast<int32_t>(sizeof header)) return GLOG_FAIL(Status::InvalidFile);
    ByteReader reader(header, sizeof header);
    uint32_t magic = 0;
    uint32_t version = 0;
    if (!LogStoreFormat::ReadBig32(reader, &magic) || !LogStoreFormat::ReadBig32(reader, &version) ||
        magic != LogStoreFormat::kMagic || version != LogStoreFormat::kVersion) {
        return GLOG_FAIL(Status::InvalidFile);
    }
    return Status::Success;
}

void TLogStoreReader::Remember(const uint8_t* data, size_t length) {
    constexpr size_t kKeep = sizeof recent_;
    const ByteReader plain(data, length);
    if (length >= kKeep) {
        std::span<const uint8_t> last;
        if (plain.SpanAt(length - kKeep, kKeep, &last)) std::memcpy(recent_, last.data(), kKeep);
        recentLength_ = kKeep;
        return;
    }
    const size_t old = std::min(recentLength_, kKeep - length);
    std::memmove(recent_, recent_ + recentLength_ - old, old);
    if (length != 0) std::memcpy(recent_ + old, plain.Data(), length);
    recentLength_ = old + length;
}

Status TLogStoreReader::ReadAll(int* stop, RecordCallback callback, void* context) {
    if (!file_.IsOpen() || callback == nullptr || stop == nullptr) return GLOG_FAIL(Status::InvalidState);
    callback_ = callback;
    context_ = context;
    Status status = MakeRoomForFile();
    if (status == Status::Success) status = ReadFile(stop);
    if (status == Status::Success && *stop == 0) status = Finish(stop);
    return Conclude(status);
}

Status TLogStoreReader::ReadMore(uint64_t limit, int* stop, RecordCallback callback, void* context) {
    if (!file_.IsOpen() || callback == nullptr || stop == nullptr || !tail_.IsEmpty())
        return GLOG_FAIL(Status::InvalidState);
    if (finished_) return Status::Success;
    callback_ = callback;
    context_ = context;
    sizeLimit_ = limit;
    Status status = DrainPending(stop);
    if (status != Status::Success || *stop != 0) return Conclude(status);
    if (ended_) {
        finished_ = true;
        return Status::Success;
    }
    // The last read may have fetched bytes past its limit: the file is read again from
    // where the decoding stands.
    status = file_.Seek(static_cast<int64_t>(position_), FileSeek::Begin);
    if (status == Status::Success) status = MakeRoomForFile();
    if (status == Status::Success) status = ReadFile(stop);
    if (status == Status::Success && *stop == 0) {
        if (limit != 0) {
            status = ReleaseHeldBlock(stop);
        } else {
            status = Finish(stop);
            if (status == Status::Success && *stop == 0) finished_ = true;
        }
    }
    return Conclude(status);
}

Status TLogStoreReader::MakeRoomForFile() {
    // The room the whole file and tail can decode to, taken at once; a file that grows
    // while it is read gets more as its bytes arrive.
    uint64_t fileSize = 0;
    if (file_.GetSize(&fileSize) != Status::Success) return Status::Success;
    if (sizeLimit_ != 0) fileSize = std::min(fileSize, sizeLimit_);
    const Status status = MakeDecompressionRoom(fileSize + tail_.Size());
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStoreReader::ReadFile(int* stop) {
    TLogBuffer raw;
    TLogBuffer decrypted;
    decrypted.Storage().SetWipeOnDestroy(true);
    Status status = raw.ReserveForOverwrite(kReadSize);
    if (status == Status::Success && cipher_ != nullptr) {
        status = decrypted.Reserve(kReadSize + 2 * LogStoreFormat::kBlockSize);
    }
    if (status != Status::Success) return GLOG_FAIL(status);

    while (status == Status::Success && *stop == 0 && (sizeLimit_ == 0 || position_ < sizeLimit_)) {
        const int32_t got = file_.Read(raw.FreeData(), kReadSize, true);
        if (got < 0) {
            // A read that fails says nothing about the bytes behind it: not damage, so the
            // records after this point are not given up as "partially corrupted".
            status = GLOG_FAIL(Status::IoError);
            break;
        }
        bool atEnd = static_cast<size_t>(got) < kReadSize;
        size_t usable = static_cast<size_t>(got);
        if (sizeLimit_ != 0 && position_ + usable >= sizeLimit_) {
            // Bytes past the limit belong to appends made after it was taken.
            usable = static_cast<size_t>(sizeLimit_ - position_);
            atEnd = true;
        }
        position_ += usable;
        status = raw.Commit(usable);
        if (status == Status::Success) {
            if (cipher_ != nullptr) {
                status = cipher_->DecryptUpdate(raw.Data(), raw.Used(), &decrypted);
                if (status == Status::Success) {
                    // A released block comes first again: it was decoded already.
                    const size_t drop = std::min(skip_, decrypted.Used());
                    skip_ -= drop;
                    Remember(decrypted.Data() + drop, decrypted.Used() - drop);
                    status = DecodeOrKeep(decrypted.Data() + drop, decrypted.Used() - drop, stop);
                }
            } else {
                status = DecodeOrKeep(raw.Data(), raw.Used(), stop);
            }
        }
        raw.Clear();
        decrypted.Clear();
        if (atEnd) break;
    }
    return status;
}

Status TLogStoreReader::Finish(int* stop) {
    ended_ = true;
    if (cipher_ == nullptr) return Status::Success;
    if (!decompressed_.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
    if (tail_.IsEmpty()) return FinishWithoutTail(stop);
    TLogBuffer decrypted;
    decrypted.Storage().SetWipeOnDestroy(true);
    Status status = cipher_->DecryptUpdate(tail_.Data(), tail_.Size(), &decrypted);
    if (status == Status::Success) status = DecodeOrKeep(decrypted.Data(), decrypted.Used(), stop);
    decrypted.Clear();
    if (status == Status::Success) status = cipher_->DecryptFinal(&decrypted);
    if (status == Status::Success) status = DecodeOrKeep(decrypted.Data(), decrypted.Used(), stop);
    return status;
}

Status TLogStoreReader::ReleaseHeldBlock(int* stop) {
    if (cipher_ == nullptr || skip_ != 0 || cipher_->Held() != LogStoreFormat::kBlockSize) return Status::Success;
    const std::unique_ptr<TLogCrypto> copy = cipher_->Clone();
    if (copy == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    TLogBuffer last;
    last.Storage().SetWipeOnDestroy(true);
    Status status = copy->DecryptFinalRaw(&last);
    if (status != Status::Success) return GLOG_FAIL(status);
    skip_ = last.Used();
    Remember(last.Data(), last.Used());
    status = DecodeOrKeep(last.Data(), last.Used(), stop);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStoreReader::DrainPending(int* stop) {
    if (handedBack_ && decompressed_.IsEmpty()) {
        // A record handed back whole from the assembly: it comes first, even when nothing
        // more arrives.
        size_t parsed = 0;
        const Status status = ParseRecords(assembly_.Data(), 0, stop, &parsed);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (*stop != 0) return Status::Success;
    }
    if (!decompressed_.IsEmpty()) {
        const size_t rest = decompressed_.Used() - parsed_;
        size_t parsed = 0;
        const Status status = ParseRecords(decompressed_.Data() + parsed_, rest, stop, &parsed);
        if (status == Status::Success && *stop != 0 && parsed < rest) {
            parsed_ += parsed;
            return Status::Success;
        }
        decompressed_.Clear();
        parsed_ = 0;
        if (status != Status::Success) return GLOG_FAIL(status);
        if (*stop != 0) return Status::Success;
    }
    if (pendingOffset_ < pendingPlain_.Used()) {
        size_t used = 0;
        const Status status =
            Decode(pendingPlain_.Data() + pendingOffset_, pendingPlain_.Used() - pendingOffset_, stop, &used);
        pendingOffset_ += used;
        if (status != Status::Success || pendingOffset_ >= pendingPlain_.Used()) {
            pendingPlain_.Clear();
            pendingOffset_ = 0;
        }
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status TLogStoreReader::DecodeOrKeep(const uint8_t* data, size_t length, int* stop) {
    size_t used = 0;
    if (decompressed_.IsEmpty() && pendingOffset_ >= pendingPlain_.Used()) {
        pendingPlain_.Clear();
        pendingOffset_ = 0;
        const Status status = Decode(data, length, stop, &used);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (used >= length) return Status::Success;
    }
    // Behind what a stop left: kept, in order, for the next read.
    Status status = pendingPlain_.EnsureRoom(length - used);
    if (status == Status::Success) {
        std::memcpy(pendingPlain_.FreeData(), data + used, length - used);
        status = pendingPlain_.Commit(length - used);
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStoreReader::Conclude(Status status) {
    if (status == Status::Success) return Status::Success;
    GLOG_STATUS(status);
    if (status == Status::InvalidFile && delivered_ > 0) {
        // Nothing after the damage can be read: a follower stops here.
        finished_ = true;
        const std::string path = path_.GetUtf8(true);
        if (corruptionReported_ == nullptr || !corruptionReported_->exchange(true)) {
            GLOG(Logging::Info, "%s appears to be partially corrupted, some documents may not be searchable",
                 path.c_str());
        }
        corruption_ = path + " appears to be partially corrupted, some documents may not be searchable";
        return Status::Success;
    }
    return status;
}

Status TLogStoreReader::FinishWithoutTail(int* stop) {
    TLogBuffer last;
    last.Storage().SetWipeOnDestroy(true);
    Status status = cipher_->DecryptFinalRaw(&last);
    if (status != Status::Success) return GLOG_FAIL(status);
    // A follower decoded this block when it was released at an earlier limit: the store
    // ended there.
    if (skip_ != 0) return Status::Success;
    constexpr size_t kBlock = LogStoreFormat::kBlockSize;
    constexpr size_t kHeader = LogStoreFormat::kLz4FrameHeaderSize;
    size_t keep = kBlock;
    const size_t padding = TLogCrypto::PaddingLength(last.Data());
    if (padding > 0) {
        // Padding is only believed when the header of the frame that Close begins stands
        // right before it; a store that was not closed ends with data that may look like
        // padding by chance, and cutting it would lose the last flushed records.
        std::array<uint8_t, kHeader + kBlock> plain{};
        std::memcpy(plain.data(), recent_, recentLength_);
        std::memcpy(plain.data() + recentLength_, last.Data(), kBlock - padding);
        const size_t length = recentLength_ + kBlock - padding;
        if (length >= kHeader &&
            std::memcmp(plain.data() + length - kHeader, LogStoreFormat::kLz4FrameMagic.data(),
                        LogStoreFormat::kLz4FrameMagic.size()) == 0) {
            keep = kBlock - padding;
        }
    }
    status = DecodeOrKeep(last.Data(), keep, stop);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStoreReader::MakeDecompressionRoom(uint64_t input) {
    // What one call of the decompressor gives back is bounded twice: every byte of LZ4
    // input decodes to at most 255 bytes (a match's length grows by at most 255 per byte),
    // so never more than the expansion of all input offered so far; and a call completes
    // at most one block from input held back by earlier calls (never larger than LZ4's
    // largest block) besides the blocks of the at most kDecodeStep bytes it is given. Room
    // for the smaller of the two is room for everything the call can produce, so it
    // decodes exactly as with the full room, and a small store never pays for the full
    // room.
    constexpr uint64_t kCeiling =
        std::min(uint64_t{kDecompressedSize}, kLargestLz4Block + uint64_t{kDecodeStep} * kMaxExpansion);
    const uint64_t need = input > kCeiling / kMaxExpansion ? kCeiling : input * kMaxExpansion;
    if (decompressed_.StorageSize() >= need) return Status::Success;
    // The room is empty between calls: a fresh one spares copying the old. It is not
    // zeroed: the decompressor writes what is read back, and a room of megabytes for a
    // store of a few records costs only the pages the records fill.
    decompressed_ = TLogBuffer();
    const Status status = decompressed_.ReserveForOverwrite(static_cast<size_t>(need));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStoreReader::Decode(const uint8_t* data, size_t length, int* stop, size_t* used) {
    *used = 0;
    if (!decompressed_.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
    ByteReader input(data, length);
    while (!input.AtEnd() && *stop == 0) {
        // A failing call of the decompressor gives back nothing it produced: small steps
        // keep the records of the blocks before the damage.
        std::span<const uint8_t> step;
        if (!input.SpanAt(input.Offset(), std::min(input.Remaining(), kDecodeStep), &step))
            return GLOG_FAIL(Status::UnexpectedFailure);
        decodedInput_ += step.size();
        Status status = MakeDecompressionRoom(decodedInput_);
        if (status != Status::Success) return GLOG_FAIL(status);
        size_t consumed = step.size();
        status = decompressor_.Update(step.data(), &consumed, &decompressed_);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (consumed > input.Remaining()) return GLOG_FAIL(Status::UnexpectedFailure);
        if (consumed == 0 && decompressed_.IsEmpty()) return GLOG_FAIL(Status::InvalidFile);
        if (!decompressed_.IsEmpty()) {
            size_t parsed = 0;
            status = ParseRecords(decompressed_.Data(), decompressed_.Used(), stop, &parsed);
            if (status == Status::Success && *stop != 0 && parsed < decompressed_.Used()) {
                // A stop: the records after it wait in the output for the next read.
                parsed_ = parsed;
            } else {
                decompressed_.Clear();
            }
            if (status != Status::Success) return GLOG_FAIL(status);
        }
        input.Skip(consumed);
    }
    *used = input.Offset();
    return Status::Success;
}

Status TLogStoreReader::Deliver(ByteReader reader, int* stop) {
    LogStoreFormat::RecordHeader header;
    std::span<const uint8_t> body;
    if (!LogStoreFormat::ReadRecordHeader(reader, &header) || !reader.ReadSpan(header.length, &body)) {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    const Status status =
        callback_(body.data(), header.length, header.index, static_cast<uint32_t>(header.reserved),
                  static_cast<uint32_t>(header.reserved >> 32), header.id, stop, context_);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (header.index != LogStoreFormat::kMarkerIndex && header.length != 0 && *stop != RecordStop::kBefore)
        ++delivered_;
    return Status::Success;
}

Status TLogStoreReader::AppendToAssembly(ByteReader* input, size_t length) {
    std::span<const uint8_t> bytes;
    if (!input->ReadSpan(length, &bytes)) return GLOG_FAIL(Status::UnexpectedFailure);
    if (assembly_.FreeSpace() < length) {
        // Grown with the bytes that actually arrive, never to what a header claims.
        const size_t room = TLogBuffer::kMaxSize - std::min(assembly_.Used(), TLogBuffer::kMaxSize);
        const size_t grow = std::min(std::max(length, assembly_.Used()), room);
        const Status status = assembly_.Reserve(grow);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (assembly_.FreeSpace() < length) return GLOG_FAIL(Status::TooBig);
    }
    if (length != 0) std::memcpy(assembly_.FreeData(), bytes.data(), length);
    const Status status = assembly_.Commit(length);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStoreReader::ParseRecord(ByteReader* input, int* stop) {
    constexpr size_t kHeader = LogStoreFormat::kRecordHeaderSize;
    if (assembly_.Used() < kHeader) {
        const size_t take = std::min(kHeader - assembly_.Used(), input->Remaining());
        Status status = AppendToAssembly(input, take);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (assembly_.Used() < kHeader) return Status::Success;
    }
    ByteReader reader(assembly_.Data(), kHeader);
    LogStoreFormat::RecordHeader header;
    if (!LogStoreFormat::ReadRecordHeader(reader, &header)) return GLOG_FAIL(Status::UnexpectedFailure);
    if (IsDamaged(header)) return GLOG_FAIL(Status::InvalidFile);

    const size_t missing = kHeader + header.length - assembly_.Used();
    if (input->Remaining() < missing) {
        const Status status = AppendToAssembly(input, input->Remaining());
        if (status != Status::Success) return GLOG_FAIL(status);
        return Status::Success;
    }
    Status status = AppendToAssembly(input, missing);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = Deliver(ByteReader(assembly_.Data(), assembly_.Used()), stop);
    // Handed back: the record stays assembled for the next read.
    handedBack_ = status == Status::Success && *stop == RecordStop::kBefore;
    if (!handedBack_) assembly_.Clear();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogStoreReader::ParseRecords(const uint8_t* data, size_t length, int* stop, size_t* parsed) {
    *parsed = 0;
    if (data == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    constexpr size_t kHeader = LogStoreFormat::kRecordHeaderSize;
    ByteReader input(data, length);
    if (!assembly_.IsEmpty()) {
        const Status status = ParseRecord(&input, stop);
        if (status != Status::Success) return GLOG_FAIL(status);
        *parsed = input.Offset();
        if (!assembly_.IsEmpty() || *stop != 0) return Status::Success;
    }
    while (*stop == 0 && input.Remaining() >= kHeader) {
        if (ShuttingDown()) {
            *stop = 1;
            break;
        }
        // The header is read from a view of the rest, so a record not all here yet stays
        // in the input for the assembly.
        ByteReader rest;
        if (!input.SubAt(input.Offset(), input.Remaining(), &rest)) return GLOG_FAIL(Status::UnexpectedFailure);
        LogStoreFormat::RecordHeader header;
        if (!LogStoreFormat::ReadRecordHeader(rest, &header)) return GLOG_FAIL(Status::UnexpectedFailure);
        if (IsDamaged(header)) return GLOG_FAIL(Status::InvalidFile);
        if (!rest.Has(header.length)) break;
        const size_t start = input.Offset();
        ByteReader record;
        if (!input.ReadSub(kHeader + header.length, &record)) return GLOG_FAIL(Status::UnexpectedFailure);
        const Status status = Deliver(record, stop);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (*stop == RecordStop::kBefore) {
            *parsed = start;
            return Status::Success;
        }
    }
    if (!input.AtEnd() && *stop == 0) {
        if (!assembly_.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
        const Status status = AppendToAssembly(&input, input.Remaining());
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    *parsed = input.Offset();
    return Status::Success;
}

}  // namespace gardelin
