// MsgpackReadBuffer: an owned copy of MessagePack bytes with a read position.
//
// The field extraction of API events reads through it: the bytes are copied and then read
// through a MsgpackCursor, so every read, skip and payload view is checked against the
// bytes left and a declared length from the input can never move the position past the
// end. Read is the MsgpackC read callback; the context's buffer pointer must be the
// MsgpackReadBuffer.
//
// Threading: one thread at a time; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackCursor.h"

namespace gardelin {

class MsgpackReadBuffer {
public:
    MsgpackReadBuffer() = default;
    MsgpackReadBuffer(const MsgpackReadBuffer&) = delete;
    MsgpackReadBuffer& operator=(const MsgpackReadBuffer&) = delete;

    // Frees the old bytes and rewinds; then copies the given bytes when both are given.
    // Null bytes or a length of 0 leave the buffer empty. False (buffer empty) when the
    // copy cannot be allocated.
    bool Assign(const void* bytes, size_t length);

    // The byte at the position, or null when nothing is left.
    const uint8_t* Current() const { return cursor_.Current(); }
    // Advances by n when at least n bytes are left; otherwise false and the position stays.
    bool Skip(size_t n) { return cursor_.Skip(n); }
    // The next n bytes as a view without moving, when at least n are left.
    bool Peek(size_t n, std::string_view* out) const { return cursor_.Peek(n, out); }
    // The next n bytes as a view, moving past them, when at least n are left.
    bool Take(size_t n, std::string_view* out) { return cursor_.Take(n, out); }

    size_t Position() const { return cursor_.Position(); }
    size_t Size() const { return cursor_.Size(); }
    size_t Remaining() const { return cursor_.Remaining(); }

    // The MsgpackC read callback. A null context, destination or context buffer, or a
    // buffer with nothing left: -37 (UnexpectedFailure) logged, false. Fewer than n bytes
    // left: false without a log. Otherwise copies n bytes, advances and returns true.
    static bool Read(MsgpackC::Context* context, void* destination, size_t n);

private:
    std::unique_ptr<uint8_t[]> data_;
    MsgpackCursor cursor_;
};

}  // namespace gardelin
