// TLogBuffer: the growable staging buffer of the document log's store pipeline.
//
// A TLogBuffer is a storage Buffer plus a count of the valid bytes at its front (used).
// The bytes between used and the end of the storage are the free space: producers (the
// LZ4 compressor and decompressor, the store cipher) write into the free space first and
// then Commit what they wrote. Reserve sizes the storage to exactly used + n bytes, so a
// producer asks for the room it needs next and nothing is kept beyond it.
//
// The storage never exceeds kMaxSize (100 MiB): a staging buffer that would grow past it
// points at a runaway producer, and the request is refused with -10 (TooBig) rather than let
// the document log take the machine's memory. Sizes are size_t; additions are checked.
//
// Failures are logged at trace level under the source name "TLogStore" (the store owns
// these buffers) and leave the buffer unchanged.
//
// Threads: no lock; one holder at a time (the store serialises its own operations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/Buffer.h"
#include "foundation/Status.h"

namespace gardelin {

class TLogBuffer {
public:
    // Largest storage a staging buffer may reach (104,857,600 bytes).
    static constexpr size_t kMaxSize = 0x6400000;

    TLogBuffer() noexcept = default;
    TLogBuffer(const TLogBuffer&) = delete;
    TLogBuffer& operator=(const TLogBuffer&) = delete;
    TLogBuffer(TLogBuffer&&) noexcept = default;
    TLogBuffer& operator=(TLogBuffer&&) noexcept = default;

    // Makes the storage exactly Used() + n bytes long (new bytes are zero; a storage longer
    // than that is cut back to it). -4 (InvalidState) when the addition overflows,
    // -10 (TooBig) when the length would exceed kMaxSize, -6 (OutOfMemory) without memory.
    Status Reserve(size_t n) noexcept;
    // Reserve for a producer that writes the free space before anything reads it: the new
    // bytes are not zeroed, so a large room costs only the pages the producer writes.
    Status ReserveForOverwrite(size_t n) noexcept;

    // Adds n to the used count: n bytes written into the free space become content.
    // -32 (OutOfRange) when fewer than n bytes are free.
    Status Commit(size_t n) noexcept;

    // Reserves n + 16 bytes when fewer than that are free (a cipher may emit one block
    // more than it was fed); else does nothing. -4 (InvalidState) when n + 16 overflows, and
    // Reserve's failures.
    Status EnsureRoom(size_t n) noexcept;

    // Forgets the content (used becomes 0) and keeps the storage for the next round.
    void Clear() noexcept { used_ = 0; }

    size_t Used() const noexcept { return used_; }
    size_t StorageSize() const noexcept { return storage_.Size(); }
    size_t FreeSpace() const noexcept { return storage_.Size() - used_; }
    bool IsEmpty() const noexcept { return used_ == 0; }

    // The first content byte (the storage's first byte).
    uint8_t* Data() noexcept { return storage_.Data(); }
    const uint8_t* Data() const noexcept { return storage_.Data(); }
    // The first free byte; FreeSpace() bytes may be written there.
    uint8_t* FreeData() noexcept { return storage_.Data() + used_; }
    // The used bytes.
    std::span<const uint8_t> Bytes() const noexcept { return {storage_.Data(), used_}; }

    // The storage itself, for its flags (wipe-on-destroy for plain text).
    Buffer& Storage() noexcept { return storage_; }
    const Buffer& Storage() const noexcept { return storage_; }

private:
    // The storage made used_ + n bytes long, its new bytes zeroed or not.
    Status Resize(size_t n, bool zeroed) noexcept;

    size_t used_ = 0;
    Buffer storage_;
};

}  // namespace gardelin
