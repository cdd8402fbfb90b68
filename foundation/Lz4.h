// Lz4Compressor and Lz4Decompressor: LZ4 frame streams written straight into the document
// log's staging buffers (TLogBuffer).
//
// The compressor produces standard LZ4 frames. Its preferences, when set, are: 64 KiB
// linked blocks, content checksum as asked, unknown content size, no block checksum, the
// given level (0 to 16), no automatic flush: input gathers in the frame context until a
// whole 64 KiB block is there, a Flush or the End of the frame. Without preferences the
// library's defaults apply (also 64 KiB blocks). A frame begins with the first Update,
// Flush or End (or Begin); End closes it and forgets the preferences, so the next frame
// uses preferences set since then, or the defaults.
//
// Output: every call writes into the buffer's free space and commits what it wrote. When
// the library reports that the room is too small, the buffer is grown to the worst-case
// size of the call (BoundFor) and the call is repeated once; the loop is bounded, so a
// library that keeps refusing ends in -5 (ExternalFailure) instead of growing the buffer for
// ever. The buffer's own 100 MiB cap applies (-10 (TooBig)).
//
// The decompressor accepts any sequence of LZ4 frames. Each Update turns as much input
// as fits into the output's free space, commits what was produced and reports how much
// input it consumed; the caller keeps room in the output and calls again with the rest.
// The output a single call can produce is therefore bounded by the free space the caller
// gives it (itself at most 100 MiB). Corrupt input (a bad header, block or checksum) is
// -14 (InvalidFile), after which the decompressor starts over on the next frame.
//
// Failures are logged at trace level (source "Lz4"), library errors at error level with
// the library's error name. Objects are movable, not copyable.
//
// Threads: no lock; one thread at a time per object.
#pragma once

#include <lz4frame.h>

#include <cstddef>
#include <cstdint>

#include "foundation/Status.h"
#include "foundation/TLogBuffer.h"

namespace gardelin {

class Lz4Compressor {
public:
    // Highest level the compressor accepts.
    static constexpr uint32_t kMaxLevel = 16;
    // The block size of every frame this compressor writes.
    static constexpr size_t kBlockSize = 64 * 1024;

    Lz4Compressor() noexcept = default;
    ~Lz4Compressor();
    Lz4Compressor(const Lz4Compressor&) = delete;
    Lz4Compressor& operator=(const Lz4Compressor&) = delete;
    Lz4Compressor(Lz4Compressor&& other) noexcept;
    Lz4Compressor& operator=(Lz4Compressor&& other) noexcept;

    // The preferences of the next frame. -32 (OutOfRange) for a level above 16;
    // -4 (InvalidState) while a frame is open or when preferences are already held.
    Status SetPreferences(uint32_t level, bool contentChecksum) noexcept;

    // Starts a frame and writes its header (4,096 bytes are reserved first when less room
    // is free). -37 (UnexpectedFailure) when a frame is already open; -5 (ExternalFailure)
    // when the library fails; the buffer's failures.
    Status Begin(TLogBuffer* output) noexcept;

    // Compresses (data, length) into the open frame (beginning one when none is open).
    // -2 (InvalidParameter) for null data or output; 0 at once for a zero length.
    Status Update(const void* data, size_t length, TLogBuffer* output) noexcept;

    // Emits the gathered input as a block. With restart the frame is ended first and a
    // new one begun, so the output holds a complete frame followed by a new header.
    Status Flush(TLogBuffer* output, bool restart) noexcept;

    // Ends the frame (beginning one first when none is open, so an unused compressor
    // writes an empty frame) and drops the frame context and the preferences, also when
    // the end fails.
    Status End(TLogBuffer* output) noexcept;

    // Input bytes the open frame holds that are not yet emitted as a block; 0 when no
    // frame is open.
    size_t PendingInput() const noexcept;

    // The worst-case output of compressing `size` more bytes and ending the frame, with
    // the held preferences (the library's defaults without them); 0 when that does not
    // fit in size_t.
    size_t BoundFor(size_t size) const noexcept;

    // True while a frame is open.
    bool IsOpen() const noexcept { return context_ != nullptr; }

private:
    enum class Call { Update, Flush, End };
    // Runs one library call into the output's free space, growing the buffer when the
    // library asks for more room. `data`/`length` only for Update.
    Status WriteLoop(Call call, const void* data, size_t length, TLogBuffer* output) noexcept;
    void DropContext() noexcept;

    LZ4F_cctx* context_ = nullptr;
    bool hasPreferences_ = false;
    uint32_t level_ = 0;
    bool contentChecksum_ = false;
    size_t pending_ = 0;
};

class Lz4Decompressor {
public:
    Lz4Decompressor() noexcept = default;
    ~Lz4Decompressor();
    Lz4Decompressor(const Lz4Decompressor&) = delete;
    Lz4Decompressor& operator=(const Lz4Decompressor&) = delete;
    Lz4Decompressor(Lz4Decompressor&& other) noexcept;
    Lz4Decompressor& operator=(Lz4Decompressor&& other) noexcept;

    // Creates the decompression context. -4 (InvalidState) when it exists;
    // -5 (ExternalFailure) when the library fails.
    Status Begin() noexcept;

    // Decompresses from (data, *length) into the output's free space and commits what was
    // produced; *length becomes the number of input bytes consumed. -4 (InvalidState) without
    // a context; -2 (InvalidParameter) for a missing length or output, or null data with a
    // length; -14 (InvalidFile) for input that is not a valid LZ4 frame ("LZ4 error: %s" at
    // error level).
    Status Update(const void* data, size_t* length, TLogBuffer* output) noexcept;

    // Forgets any partly read frame, so the next input must start a new frame.
    void Reset() noexcept;

    // Releases the context (Begin may be called again).
    void End() noexcept;

    bool IsBegun() const noexcept { return context_ != nullptr; }

private:
    LZ4F_dctx* context_ = nullptr;
};

}  // namespace gardelin
