// Helpers shared by the MessagePack tests: a writer context over a byte vector (with an
// optional limit that makes writes fail or come up short) and a reader over bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackReadBuffer.h"

namespace gardelin::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Collects written bytes; accepts at most `limit` bytes in total, and with `shortWrites`
// reports a partial count instead of 0 when a write does not fit.
class VectorWriter {
public:
    explicit VectorWriter(size_t limit = std::numeric_limits<size_t>::max(), bool shortWrites = false)
        : limit_(limit), shortWrites_(shortWrites) {
        MsgpackC::Init(&context, this, nullptr, &VectorWriter::Write);
    }
    VectorWriter(const VectorWriter&) = delete;
    VectorWriter& operator=(const VectorWriter&) = delete;

    MsgpackC::Context context;
    Bytes bytes;

private:
    static size_t Write(MsgpackC::Context* context, const void* source, size_t count) {
        auto* self = static_cast<VectorWriter*>(context->buffer);
        size_t room = self->limit_ - self->bytes.size();
        if (count > room) {
            if (!self->shortWrites_ || room == 0) return 0;
            count = room;
        }
        const auto* p = static_cast<const uint8_t*>(source);
        self->bytes.insert(self->bytes.end(), p, p + count);
        return count;
    }

    size_t limit_;
    bool shortWrites_;
};

// A reader context over a copy of the bytes.
class BytesReader {
public:
    explicit BytesReader(const Bytes& bytes) {
        buffer.Assign(bytes.data(), bytes.size());
        MsgpackC::Init(&context, &buffer, &MsgpackReadBuffer::Read, nullptr);
    }
    BytesReader(const BytesReader&) = delete;
    BytesReader& operator=(const BytesReader&) = delete;

    MsgpackReadBuffer buffer;
    MsgpackC::Context context;
};

// Writes documents for the extraction tests; every call must succeed.
class Packer {
public:
    Packer& Map(size_t n) { return Check(MsgpackC::WriteMap(&w_.context, n)); }
    Packer& Array(size_t n) { return Check(MsgpackC::WriteArray(&w_.context, n)); }
    Packer& Str(std::string_view s) { return Check(MsgpackC::WriteStr(&w_.context, s.data(), s.size())); }
    Packer& Int(int64_t v) { return Check(MsgpackC::WriteInteger(&w_.context, v)); }
    Packer& Uint(uint64_t v) { return Check(MsgpackC::WriteUinteger(&w_.context, v)); }
    Packer& Bool(bool v) {
        return Check(v ? MsgpackC::WriteTrue(&w_.context) : MsgpackC::WriteFalse(&w_.context));
    }
    Packer& Nil() { return Check(MsgpackC::WriteNil(&w_.context)); }
    Packer& Double(double v) { return Check(MsgpackC::WriteDouble(&w_.context, v)); }
    Packer& Bin(std::string_view s) { return Check(MsgpackC::WriteBin(&w_.context, s.data(), s.size())); }
    Packer& Raw(const Bytes& b) {
        w_.bytes.insert(w_.bytes.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& bytes() const { return w_.bytes; }
    bool failed() const { return failed_; }

private:
    Packer& Check(bool ok) {
        if (!ok) failed_ = true;
        return *this;
    }
    VectorWriter w_;
    bool failed_ = false;
};

}  // namespace gardelin::testing
