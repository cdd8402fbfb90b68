// XmlMemoryStream: a read-only, reference-counted stream over a private copy of bytes, the
// input of the XML reader. It keeps the shape and results of a COM stream (the reader's input
// interface on the original platform): results are HRESULT values, the object answers the
// IUnknown, ISequentialStream and IStream identifiers, and only Read, Seek and Stat do
// anything; every other stream operation answers E_NOTIMPL.
//
// Lifetime: Create hands out an object with a count of 1; AddRef and Release change the count
// atomically and Release destroys the object when it reaches 0. Position and reads are not
// synchronised: one reader at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/Guid.h"
#include "foundation/Status.h"

namespace gardelin {

// The HRESULT values the stream answers.
namespace XmlStreamResult {
inline constexpr int32_t Ok = 0;                                              // S_OK
inline constexpr int32_t False = 1;                                           // S_FALSE
inline constexpr int32_t NotImplemented = static_cast<int32_t>(0x80004001);   // E_NOTIMPL
inline constexpr int32_t NoInterface = static_cast<int32_t>(0x80004002);      // E_NOINTERFACE
inline constexpr int32_t InvalidArgument = static_cast<int32_t>(0x80070057);  // E_INVALIDARG
inline constexpr int32_t InvalidFunction = static_cast<int32_t>(0x80030001);  // STG_E_INVALIDFUNCTION
}  // namespace XmlStreamResult

// Seek origins.
namespace XmlStreamSeek {
inline constexpr uint32_t Set = 0;
inline constexpr uint32_t Current = 1;
inline constexpr uint32_t End = 2;
}  // namespace XmlStreamSeek

// What Stat reports: only the size is filled.
struct XmlStreamStat {
    uint64_t size = 0;
};

class XmlMemoryStream {
public:
    static const Guid kIidUnknown;           // {00000000-0000-0000-C000-000000000046}
    static const Guid kIidSequentialStream;  // {0C733A30-2A1C-11CE-ADE5-00AA0044773A}
    static const Guid kIidStream;            // {0000000C-0000-0000-C000-000000000046}

    // A stream over a copy of the bytes (followed by two zero bytes), position 0, count 1.
    // -2 (InvalidParameter) for a null out or null bytes with a size; -6 (OutOfMemory) without
    // memory.
    static Status Create(const void* bytes, size_t size, XmlMemoryStream** out);

    XmlMemoryStream(const XmlMemoryStream&) = delete;
    XmlMemoryStream& operator=(const XmlMemoryStream&) = delete;

    // The object itself (count raised) for the three identifiers; E_NOINTERFACE (and null)
    // otherwise; E_INVALIDARG (logged) for a null out.
    int32_t QueryInterface(const Guid& iid, void** out);
    // The new count.
    int32_t AddRef();
    int32_t Release();
    // Copies min(count, bytes left) and advances; *read (optional) gets the number copied.
    // S_OK, also at the end; E_INVALIDARG (logged) for a null buffer.
    int32_t Read(void* buffer, uint32_t count, uint32_t* read);
    int32_t Write(const void* buffer, uint32_t count, uint32_t* written);
    // Set: to the offset; Current: position + offset (modulo 2^64); both clamped to the size.
    // End: size - offset, 0 when the offset is at least the size. Another origin:
    // STG_E_INVALIDFUNCTION. *position (optional) gets the new position.
    int32_t Seek(int64_t offset, uint32_t origin, uint64_t* position);
    int32_t SetSize(uint64_t size);
    int32_t CopyTo(XmlMemoryStream* target, uint64_t count, uint64_t* read, uint64_t* written);
    int32_t Commit(uint32_t flags);
    int32_t Revert();
    int32_t LockRegion(uint64_t offset, uint64_t count, uint32_t lockType);
    int32_t UnlockRegion(uint64_t offset, uint64_t count, uint32_t lockType);
    // E_INVALIDARG for a null out.
    int32_t Stat(XmlStreamStat* out, uint32_t flags);
    int32_t Clone(XmlMemoryStream** out);

    uint64_t Size() const noexcept { return size_; }
    uint64_t Position() const noexcept { return position_; }

private:
    XmlMemoryStream() = default;
    ~XmlMemoryStream();

    uint8_t* bytes_ = nullptr;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    std::atomic<int32_t> count_{1};
};

}  // namespace gardelin
