// zlib-format compression and decompression of whole buffers.
#include "foundation/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin::Compression {

namespace {

constexpr char kLogSource[] = "Compression";

// Expected sizes from here up are refused before anything else is looked at.
constexpr size_t kSignedLimit = 0x80000000;

// First output block of an inflation: enough for most payloads in one go, small enough
// that a forged expected size costs nothing.
constexpr size_t kFirstInflateBlock = 64 * 1024;

// Inflates into a block that grows with the output, never past `limit` bytes. Returns
// the zlib status in the manner of uncompress(): Z_OK when the stream ended, Z_BUF_ERROR
// when it needs more than `limit` bytes, Z_DATA_ERROR when it is corrupt or cut short
// (also when the cut falls right after the last output byte), Z_MEM_ERROR when the
// library's own state cannot be allocated. An allocation failure of the output block
// sets *outOfMemory and returns Z_MEM_ERROR.
int InflateBounded(const uint8_t* data, size_t length, size_t limit, uint8_t** block, size_t* produced,
                   bool* outOfMemory) {
    *block = nullptr;
    *produced = 0;
    *outOfMemory = false;

    // At least one byte, so the output pointer is never null (zlib insists on it).
    size_t capacity = length >= limit / 4 ? limit : std::min(limit, std::max(kFirstInflateBlock, length * 4));
    capacity = std::max(capacity, size_t{1});
    uint8_t* output = static_cast<uint8_t*>(Memory::Alloc(capacity));
    if (output == nullptr) {
        *outOfMemory = true;
        return Z_MEM_ERROR;
    }

    z_stream stream{};
    int result = inflateInit(&stream);
    if (result != Z_OK) {
        Memory::Free(output);
        return result == Z_MEM_ERROR ? Z_MEM_ERROR : Z_STREAM_ERROR;
    }

    size_t consumed = 0;
    size_t done = 0;
    for (;;) {
        if (done == capacity && capacity < limit) {
            const size_t grown = capacity > limit / 2 ? limit : capacity * 2;
            auto* bigger = static_cast<uint8_t*>(Memory::Realloc(output, grown));
            if (bigger == nullptr) {
                *outOfMemory = true;
                result = Z_MEM_ERROR;
                break;
            }
            output = bigger;
            capacity = grown;
        }
        // zlib counts in 32 bits: hand it the input and the room in slices. At the limit
        // the room is 0: inflate can still read a final empty block and the trailer, so a
        // stream that fits exactly succeeds.
        const size_t inSlice = std::min<size_t>(length - consumed, UINT_MAX);
        const size_t outSlice = std::min<size_t>(std::min(capacity, limit) - done, UINT_MAX);
        stream.next_in = const_cast<Bytef*>(data + consumed);
        stream.avail_in = static_cast<uInt>(inSlice);
        stream.next_out = output + done;
        stream.avail_out = static_cast<uInt>(outSlice);

        const int step = inflate(&stream, Z_NO_FLUSH);
        consumed += inSlice - stream.avail_in;
        done += outSlice - stream.avail_out;

        if (step == Z_STREAM_END) {
            result = Z_OK;
            break;
        }
        if (step == Z_NEED_DICT || step == Z_DATA_ERROR) {
            result = Z_DATA_ERROR;
            break;
        }
        if (step != Z_OK && step != Z_BUF_ERROR) {
            result = step == Z_MEM_ERROR ? Z_MEM_ERROR : Z_STREAM_ERROR;
            break;
        }
        if (step == Z_BUF_ERROR) {
            // No progress was possible: either the input is used up before the stream's
            // end (cut short, whatever room is left), or the output is at its limit.
            result = consumed == length ? Z_DATA_ERROR : Z_BUF_ERROR;
            break;
        }
        // Z_OK always means progress, and progress is bounded by the input and the limit.
    }
    inflateEnd(&stream);

    if (result != Z_OK) {
        Memory::Free(output);
        return result;
    }
    *block = output;
    *produced = done;
    return Z_OK;
}

}  // namespace

Status Compress(const void* data, size_t length, uint8_t** out, size_t* outLength) {
    if (data == nullptr || length == 0 || out == nullptr || *out != nullptr || outLength == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const uLong bound = compressBound(static_cast<uLong>(length));
    if (bound < length) return GLOG_FAIL(Status::OutOfMemory);  // the bound wrapped around
    auto* output = static_cast<uint8_t*>(Memory::Alloc(std::max<size_t>(bound, 1)));
    if (output == nullptr) return GLOG_FAIL(Status::OutOfMemory);

    uLongf compressedLength = bound;
    const int result = compress2(output, &compressedLength, static_cast<const Bytef*>(data),
                                 static_cast<uLong>(length), Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) {
        Memory::Free(output);
        return GLOG_FAIL(Status::CompressFailed);
    }
    *out = output;
    *outLength = compressedLength;
    return Status::Success;
}

Status Uncompress(const void* data, size_t length, size_t expectedSize, uint8_t** out, size_t* outLength,
                  int* libraryStatus) {
    if (libraryStatus != nullptr) *libraryStatus = Z_OK;
    if (data == nullptr || length == 0 || out == nullptr || *out != nullptr || outLength == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (expectedSize >= kSignedLimit) return GLOG_FAIL(Status::OutOfMemory);
    if (expectedSize > kMaxUncompressedSize) {
        GLOG(Logging::Error, "Refusing to decompress to %zu bytes", expectedSize);
        return GLOG_FAIL(Status::OutOfMemory);
    }

    uint8_t* output = nullptr;
    size_t produced = 0;
    bool outOfMemory = false;
    const int result = InflateBounded(static_cast<const uint8_t*>(data), length, expectedSize, &output,
                                      &produced, &outOfMemory);
    if (outOfMemory) return GLOG_FAIL(Status::OutOfMemory);
    if (libraryStatus != nullptr) *libraryStatus = result;
    if (result != Z_OK) {
        GLOG(Logging::Info, "Decompression failed with status: [%d]", result);
        return GLOG_FAIL(Status::DecompressFailed);
    }
    *out = output;
    *outLength = produced;
    return Status::Success;
}

Status UncompressBuffer(const Buffer& input, size_t expectedSize, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint8_t* bytes = nullptr;
    size_t length = 0;
    Status status = Uncompress(input.Data(), input.Size(), expectedSize, &bytes, &length);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = out->Assign(bytes, length);
    Memory::Free(bytes);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void Free(void* bytes) noexcept {
    Memory::Free(bytes);
}

}  // namespace gardelin::Compression
