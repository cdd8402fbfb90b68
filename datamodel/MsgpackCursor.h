// MsgpackCursor: the read position over MessagePack bytes that every MsgpackC reader of
// the agent uses (the tree deserializer's pre-check, the owned read buffer of the field
// extraction, the Lua bridge).
//
// It reads through a ByteReader over bytes it does not own (they must outlive it): every
// read, skip and payload view is checked against the bytes left, so a declared length
// from the input can never move the position past the end. A read that does not fit fails
// where it stands and later, shorter reads may still succeed: a MessagePack reader stops at
// its first failure anyway, and the callers decide what a failure means.
//
// Threading: one thread at a time; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "datamodel/MsgpackC.h"
#include "platform/ByteReader.h"

namespace gardelin {

class MsgpackCursor {
public:
    MsgpackCursor() noexcept = default;
    MsgpackCursor(const void* bytes, size_t length) noexcept : reader_(bytes, length) {}
    explicit MsgpackCursor(std::string_view bytes) noexcept : reader_(bytes) {}

    // Makes `context` read from this cursor (no write callback).
    void Attach(MsgpackC::Context* context) noexcept { MsgpackC::Init(context, this, &Read, nullptr); }

    size_t Position() const noexcept { return reader_.Offset(); }
    size_t Size() const noexcept { return reader_.Size(); }
    size_t Remaining() const noexcept { return reader_.Remaining(); }

    // The byte at the position, or null when nothing is left.
    const uint8_t* Current() const noexcept {
        std::span<const uint8_t> next;
        return reader_.SpanAt(reader_.Offset(), 1, &next) ? next.data() : nullptr;
    }
    // Advances by n when at least n bytes are left; otherwise false and the position stays.
    bool Skip(size_t n) noexcept { return n <= Remaining() && reader_.Skip(n); }
    // The next n bytes as a view without moving, when at least n are left.
    bool Peek(size_t n, std::string_view* out) const noexcept {
        std::span<const uint8_t> bytes;
        if (out == nullptr || !reader_.SpanAt(reader_.Offset(), n, &bytes)) return false;
        *out = std::string_view(reinterpret_cast<const char*>(bytes.data()), n);
        return true;
    }
    // The next n bytes as a view, moving past them, when at least n are left.
    bool Take(size_t n, std::string_view* out) noexcept { return Peek(n, out) && reader_.Skip(n); }
    // Copies the next n bytes out and moves past them, when at least n are left.
    bool Copy(void* destination, size_t n) noexcept { return n <= Remaining() && reader_.ReadBytes(destination, n); }

    // The MsgpackC read callback over the context's cursor: false, quietly, for a null
    // context, cursor or destination and when fewer than `count` bytes are left.
    static bool Read(MsgpackC::Context* context, void* destination, size_t count) noexcept {
        auto* cursor = context != nullptr ? static_cast<MsgpackCursor*>(context->buffer) : nullptr;
        return cursor != nullptr && destination != nullptr && cursor->Copy(destination, count);
    }

private:
    ByteReader reader_;
};

}  // namespace gardelin
