#include "foundation/Lz4.h"

#include <cstdint>
#include <utility>

#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Lz4";

// Room made for a frame header when less is free.
constexpr size_t kHeaderRoom = 4096;

// The library's "destination too small" error (error code 11, returned as -11 (LoadFailure)).
constexpr size_t kDestinationTooSmall = static_cast<size_t>(-11);

// One call, one growth to the call's worst case, one more call: the second call cannot
// lack room. A third attempt only guards against a library that misjudges its bound.
constexpr int kWriteAttempts = 3;

// Sizes beyond this have no meaningful bound (and no staging buffer holds them).
constexpr size_t kLargestBoundedInput = SIZE_MAX / 4;

LZ4F_preferences_t MakePreferences(uint32_t level, bool contentChecksum) {
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.blockSizeID = LZ4F_max64KB;
    preferences.frameInfo.blockMode = LZ4F_blockLinked;
    preferences.frameInfo.contentChecksumFlag =
        contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    preferences.frameInfo.frameType = LZ4F_frame;
    preferences.frameInfo.contentSize = 0;
    preferences.frameInfo.dictID = 0;
    preferences.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    preferences.compressionLevel = static_cast<int>(level);
    preferences.autoFlush = 0;
    return preferences;
}

}  // namespace

// ---- Lz4Compressor ---------------------------------------------------------------------

Lz4Compressor::~Lz4Compressor() {
    DropContext();
}

Lz4Compressor::Lz4Compressor(Lz4Compressor&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      hasPreferences_(std::exchange(other.hasPreferences_, false)),
      level_(std::exchange(other.level_, 0)),
      contentChecksum_(std::exchange(other.contentChecksum_, false)),
      pending_(std::exchange(other.pending_, 0)) {}

Lz4Compressor& Lz4Compressor::operator=(Lz4Compressor&& other) noexcept {
    if (this != &other) {
        DropContext();
        context_ = std::exchange(other.context_, nullptr);
        hasPreferences_ = std::exchange(other.hasPreferences_, false);
        level_ = std::exchange(other.level_, 0);
        contentChecksum_ = std::exchange(other.contentChecksum_, false);
        pending_ = std::exchange(other.pending_, 0);
    }
    return *this;
}

void Lz4Compressor::DropContext() noexcept {
    if (context_ != nullptr) LZ4F_freeCompressionContext(context_);
    context_ = nullptr;
    hasPreferences_ = false;
    level_ = 0;
    contentChecksum_ = false;
    pending_ = 0;
}

Status Lz4Compressor::SetPreferences(uint32_t level, bool contentChecksum) noexcept {
    if (level > kMaxLevel) return GLOG_FAIL(Status::OutOfRange);
    if (context_ != nullptr || hasPreferences_) return GLOG_FAIL(Status::InvalidState);
    hasPreferences_ = true;
    level_ = level;
    contentChecksum_ = contentChecksum;
    return Status::Success;
}

size_t Lz4Compressor::BoundFor(size_t size) const noexcept {
    if (size > kLargestBoundedInput) return 0;
    if (!hasPreferences_) return LZ4F_compressBound(size, nullptr);
    const LZ4F_preferences_t preferences = MakePreferences(level_, contentChecksum_);
    return LZ4F_compressBound(size, &preferences);
}

size_t Lz4Compressor::PendingInput() const noexcept {
    return context_ != nullptr ? pending_ : 0;
}

Status Lz4Compressor::Begin(TLogBuffer* output) noexcept {
    if (output == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (context_ != nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (LZ4F_isError(LZ4F_createCompressionContext(&context_, LZ4F_VERSION))) {
        context_ = nullptr;
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (output->FreeSpace() < kHeaderRoom) {
        const Status status = output->Reserve(kHeaderRoom);
        if (status != Status::Success) {
            LZ4F_freeCompressionContext(context_);
            context_ = nullptr;
            return GLOG_FAIL(status);
        }
    }
    const LZ4F_preferences_t preferences = MakePreferences(level_, contentChecksum_);
    const size_t written = LZ4F_compressBegin(context_, output->FreeData(), output->FreeSpace(),
                                              hasPreferences_ ? &preferences : nullptr);
    if (LZ4F_isError(written)) {
        GLOG(Logging::Error, "LZ4 Error: %s", LZ4F_getErrorName(written));
        LZ4F_freeCompressionContext(context_);
        context_ = nullptr;
        return GLOG_FAIL(Status::ExternalFailure);
    }
    pending_ = 0;
    const Status status = output->Commit(written);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Lz4Compressor::WriteLoop(Call call, const void* data, size_t length, TLogBuffer* output) noexcept {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        size_t result = 0;
        switch (call) {
            case Call::Update:
                result = LZ4F_compressUpdate(context_, output->FreeData(), output->FreeSpace(), data, length,
                                             nullptr);
                break;
            case Call::Flush:
                result = LZ4F_flush(context_, output->FreeData(), output->FreeSpace(), nullptr);
                break;
            case Call::End:
                result = LZ4F_compressEnd(context_, output->FreeData(), output->FreeSpace(), nullptr);
                break;
        }
        if (!LZ4F_isError(result)) {
            const Status status = output->Commit(result);
            if (status != Status::Success) return GLOG_FAIL(status);
            return Status::Success;
        }
        if (result != kDestinationTooSmall) {
            GLOG(Logging::Error, "LZ4 Error: %s", LZ4F_getErrorName(result));
            return GLOG_FAIL(Status::ExternalFailure);
        }
        // The library checks its room before it writes anything, so the call can simply
        // be repeated once the buffer has grown to the call's worst case.
        const size_t bound = BoundFor(call == Call::Update ? length : output->FreeSpace());
        if (bound == 0) return GLOG_FAIL(Status::TooBig);
        const Status status = output->Reserve(bound);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    return GLOG_FAIL(Status::ExternalFailure);
}

Status Lz4Compressor::Update(const void* data, size_t length, TLogBuffer* output) noexcept {
    if (data == nullptr || output == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (length == 0) return Status::Success;
    if (context_ == nullptr) {
        const Status status = Begin(output);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    const Status status = WriteLoop(Call::Update, data, length, output);
    if (status != Status::Success) return GLOG_FAIL(status);
    // The frame context keeps the input that does not fill a whole block.
    pending_ = static_cast<size_t>((static_cast<uint64_t>(pending_) + length) % kBlockSize);
    return Status::Success;
}

Status Lz4Compressor::Flush(TLogBuffer* output, bool restart) noexcept {
    if (output == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (restart) {
        const Status status = End(output);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    if (context_ == nullptr) {
        const Status status = Begin(output);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    const Status status = WriteLoop(Call::Flush, nullptr, 0, output);
    if (status != Status::Success) return GLOG_FAIL(status);
    pending_ = 0;
    return Status::Success;
}

Status Lz4Compressor::End(TLogBuffer* output) noexcept {
    if (output == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Status status = Status::Success;
    if (context_ == nullptr) status = Begin(output);
    // The gathered input is flushed on its own first: the library's end call writes the
    // last block before it checks its room for the end mark, and a failure there would
    // leave that block uncommitted in the free space, to be overwritten by the retry.
    if (status == Status::Success) status = WriteLoop(Call::Flush, nullptr, 0, output);
    if (status == Status::Success) status = WriteLoop(Call::End, nullptr, 0, output);
    DropContext();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// ---- Lz4Decompressor -------------------------------------------------------------------

Lz4Decompressor::~Lz4Decompressor() {
    End();
}

Lz4Decompressor::Lz4Decompressor(Lz4Decompressor&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

Lz4Decompressor& Lz4Decompressor::operator=(Lz4Decompressor&& other) noexcept {
    if (this != &other) {
        End();
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

Status Lz4Decompressor::Begin() noexcept {
    if (context_ != nullptr) return GLOG_FAIL(Status::InvalidState);
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION))) {
        context_ = nullptr;
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
}

Status Lz4Decompressor::Update(const void* data, size_t* length, TLogBuffer* output) noexcept {
    if (context_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (length == nullptr || output == nullptr || (data == nullptr && *length != 0)) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    size_t produced = output->FreeSpace();
    size_t consumed = *length;
    const size_t result = LZ4F_decompress(context_, output->FreeData(), &produced, data, &consumed, nullptr);
    if (LZ4F_isError(result)) {
        GLOG(Logging::Error, "LZ4 error: %s", LZ4F_getErrorName(result));
        // The context is left in an undefined state by a failure: start clean.
        LZ4F_resetDecompressionContext(context_);
        return GLOG_FAIL(Status::InvalidFile);
    }
    const Status status = output->Commit(produced);
    if (status != Status::Success) return GLOG_FAIL(status);
    *length = consumed;
    return Status::Success;
}

void Lz4Decompressor::Reset() noexcept {
    if (context_ != nullptr) LZ4F_resetDecompressionContext(context_);
}

void Lz4Decompressor::End() noexcept {
    if (context_ != nullptr) LZ4F_freeDecompressionContext(context_);
    context_ = nullptr;
}

}  // namespace gardelin
