// Fuzzes the agent's own MessagePack stream reader and writer (MsgpackC over a
// MsgpackReadBuffer), the pair the Lua bridge and the field extraction rely on.
//
// The input is read as a stream of object headers, taking each string, binary and
// extension payload through the bounds-checked buffer. Every object read is then written
// back with the writer and the result read again; the checks:
// - a read failure leaves one of the reader's error codes and a non-empty text;
// - the writer never produces a longer form than the one read (shortest form);
// - what was written reads back as the same value, byte for byte;
// - a writer whose sink fails part-way leaves a prefix of the full output and an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackReadBuffer.h"

namespace gardelin {
namespace {

// Enough objects to reach every state; bounds the time a long input takes.
constexpr size_t kMaxObjects = 4096;

void Check(bool condition) {
    if (!condition) std::abort();
}

// One object as read: its header and, for strings, binaries and extensions, its payload.
struct Token {
    MsgpackC::Object object;
    std::string_view payload;
    size_t encodedSize = 0;  // header and payload bytes in the input
};

// Appends to a string, accepting at most `limit` bytes in all.
struct StringSink {
    std::string bytes;
    size_t limit = SIZE_MAX;

    static size_t Write(MsgpackC::Context* context, const void* source, size_t count) {
        auto* self = static_cast<StringSink*>(context->buffer);
        if (count > self->limit - self->bytes.size()) return 0;
        self->bytes.append(static_cast<const char*>(source), count);
        return count;
    }
};

size_t PayloadSize(const MsgpackC::Object& object) {
    if (MsgpackC::IsExt(object)) return object.as.ext.size;
    if (MsgpackC::IsString(object) || MsgpackC::IsBinary(object)) return object.as.size;
    return 0;
}

bool IsUnsignedKind(uint8_t type) {
    return type == MsgpackC::PositiveFixnum || type == MsgpackC::Uint8 || type == MsgpackC::Uint16 ||
           type == MsgpackC::Uint32 || type == MsgpackC::Uint64;
}

// Reads every object of the buffer into tokens until the input ends or is malformed.
std::vector<Token> ReadTokens(MsgpackReadBuffer* buffer, bool* failed, uint8_t* error) {
    MsgpackC::Context context;
    MsgpackC::Init(&context, buffer, &MsgpackReadBuffer::Read, nullptr);
    std::vector<Token> tokens;
    *failed = false;
    while (buffer->Remaining() > 0 && tokens.size() < kMaxObjects) {
        Token token;
        const size_t start = buffer->Position();
        if (!MsgpackC::ReadObject(&context, &token.object)) {
            *failed = true;
            *error = context.error;
            const char* text = MsgpackC::ErrorText(&context);
            Check(text != nullptr && *text != '\0');
            break;
        }
        if (!buffer->Take(PayloadSize(token.object), &token.payload)) {
            *failed = true;
            break;
        }
        token.encodedSize = buffer->Position() - start;
        tokens.push_back(token);
    }
    return tokens;
}

// Writes one token back; false for the kinds the writer has no form for (float, ext).
bool WriteToken(MsgpackC::Context* context, const Token& token, bool* written) {
    const MsgpackC::Object& o = token.object;
    *written = true;
    int64_t integer = 0;
    if (MsgpackC::IntegerValue(o, &integer)) {
        return IsUnsignedKind(o.type) ? MsgpackC::WriteUinteger(context, static_cast<uint64_t>(integer))
                                      : MsgpackC::WriteInteger(context, integer);
    }
    if (MsgpackC::IsString(o)) return MsgpackC::WriteStr(context, token.payload.data(), token.payload.size());
    if (MsgpackC::IsBinary(o)) return MsgpackC::WriteBin(context, token.payload.data(), token.payload.size());
    if (MsgpackC::IsArray(o)) return MsgpackC::WriteArray(context, o.as.size);
    if (MsgpackC::IsMap(o)) return MsgpackC::WriteMap(context, o.as.size);
    switch (o.type) {
        case MsgpackC::Nil: return MsgpackC::WriteNil(context);
        case MsgpackC::Boolean:
            return o.as.boolean ? MsgpackC::WriteTrue(context) : MsgpackC::WriteFalse(context);
        case MsgpackC::Double: return MsgpackC::WriteDouble(context, o.as.dbl);
        default: *written = false; return true;
    }
}

// Same value: integers by their 64-bit pattern and signedness of a negative value, doubles
// by their bits, payload kinds by their bytes, containers by their counts.
bool SameValue(const Token& a, const Token& b) {
    const MsgpackC::Object& x = a.object;
    const MsgpackC::Object& y = b.object;
    int64_t ix = 0;
    int64_t iy = 0;
    if (MsgpackC::IntegerValue(x, &ix)) {
        if (!MsgpackC::IntegerValue(y, &iy) || ix != iy) return false;
        // A negative value read from a signed kind must come back signed, and a large
        // unsigned one unsigned: the bit pattern alone would hide a sign mix-up.
        return ix >= 0 || IsUnsignedKind(x.type) == IsUnsignedKind(y.type);
    }
    if (MsgpackC::IsString(x)) return MsgpackC::IsString(y) && a.payload == b.payload;
    if (MsgpackC::IsBinary(x)) return MsgpackC::IsBinary(y) && a.payload == b.payload;
    if (MsgpackC::IsArray(x)) return MsgpackC::IsArray(y) && x.as.size == y.as.size;
    if (MsgpackC::IsMap(x)) return MsgpackC::IsMap(y) && x.as.size == y.as.size;
    if (x.type != y.type) return false;
    switch (x.type) {
        case MsgpackC::Nil: return true;
        case MsgpackC::Boolean: return x.as.boolean == y.as.boolean;
        case MsgpackC::Double: return std::memcmp(&x.as.dbl, &y.as.dbl, sizeof(double)) == 0;
        default: return false;
    }
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;

    MsgpackReadBuffer input;
    if (!input.Assign(data, size)) return 0;
    bool failed = false;
    uint8_t error = MsgpackC::NoError;
    const std::vector<Token> tokens = ReadTokens(&input, &failed, &error);
    if (failed && error != MsgpackC::NoError) {
        Check(error == MsgpackC::TypeMarkerReading || error == MsgpackC::DataReading ||
              error == MsgpackC::ExtTypeReading || error == MsgpackC::InvalidType ||
              error == MsgpackC::LengthReading);
    }

    // Write every token back, in the shortest form.
    StringSink sink;
    MsgpackC::Context writer;
    MsgpackC::Init(&writer, &sink, nullptr, &StringSink::Write);
    std::vector<const Token*> rewritten;
    for (const Token& token : tokens) {
        const size_t before = sink.bytes.size();
        bool written = false;
        Check(WriteToken(&writer, token, &written));
        Check(writer.error == MsgpackC::NoError);
        if (!written) continue;
        Check(sink.bytes.size() - before <= token.encodedSize);
        rewritten.push_back(&token);
    }

    // Read the written stream back: the same values, and nothing left over.
    MsgpackReadBuffer again;
    Check(again.Assign(sink.bytes.data(), sink.bytes.size()));
    bool againFailed = false;
    uint8_t againError = MsgpackC::NoError;
    const std::vector<Token> reread = ReadTokens(&again, &againFailed, &againError);
    Check(!againFailed);
    Check(reread.size() == rewritten.size());
    for (size_t i = 0; i < reread.size(); ++i) Check(SameValue(*rewritten[i], reread[i]));

    // A sink that gives out part-way: the writer reports the failure, and what it wrote
    // before is a prefix of the full output.
    if (!sink.bytes.empty() && size > 0) {
        StringSink limited;
        limited.limit = data[0] % sink.bytes.size();
        MsgpackC::Context cut;
        MsgpackC::Init(&cut, &limited, nullptr, &StringSink::Write);
        bool sawFailure = false;
        for (const Token* token : rewritten) {
            bool written = false;
            if (!WriteToken(&cut, *token, &written)) {
                sawFailure = true;
                break;
            }
        }
        Check(sawFailure);
        Check(sink.bytes.compare(0, limited.bytes.size(), limited.bytes) == 0);
    }
    return 0;
}
