#include "platform/DnsMessage.h"

#include <arpa/inet.h>

#include <cstdio>

#include "platform/ByteReader.h"

namespace gardelin::Platform::Dns {
namespace {

constexpr size_t kHeaderSize = 12;

// A refused message leaves nothing behind.
bool Refuse(Message* out) {
    *out = Message{};
    return false;
}

// DNS is big-endian; the reader is little-endian.
bool ReadBig16(ByteReader& reader, uint16_t* value) {
    uint8_t bytes[2];
    if (!reader.ReadBytes(bytes, 2)) return false;
    *value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

bool ReadBig32(ByteReader& reader, uint32_t* value) {
    uint8_t bytes[4];
    if (!reader.ReadBytes(bytes, 4)) return false;
    *value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    return true;
}

void AppendLabel(std::span<const uint8_t> label, std::string* text) {
    for (const uint8_t byte : label) {
        if (byte == '.' || byte == '\\') {
            text->push_back('\\');
            text->push_back(static_cast<char>(byte));
        } else if (byte <= 0x20 || byte >= 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(byte));
            text->append(escaped);
        } else {
            text->push_back(static_cast<char>(byte));
        }
    }
}

// The name at the reader's cursor, which ends past the name's first part (its labels up to
// the first pointer or the root). Pointers are followed over the whole message.
bool ReadName(std::span<const uint8_t> message, ByteReader& reader, std::string* text, std::string* error) {
    text->clear();
    size_t at = reader.Offset();
    size_t wire = 0;
    size_t pointers = 0;
    bool jumped = false;
    // Pointers must go strictly backwards from where the current run of labels began.
    size_t runStart = at;
    for (;;) {
        if (at >= message.size()) {
            *error = "a name runs past the end of the message";
            return false;
        }
        const uint8_t length = message[at];
        if ((length & 0xC0) == 0xC0) {
            if (at + 1 >= message.size()) {
                *error = "a compression pointer is cut";
                return false;
            }
            const size_t target = (static_cast<size_t>(length & 0x3F) << 8) | message[at + 1];
            if (!jumped && !reader.Seek(at + 2)) {
                *error = "a compression pointer is cut";
                return false;
            }
            jumped = true;
            if (++pointers > kMaxPointers) {
                *error = "a name follows too many compression pointers";
                return false;
            }
            if (target >= runStart) {
                *error = "a compression pointer does not point back (a loop or a forward reference)";
                return false;
            }
            at = target;
            runStart = target;
            continue;
        }
        if ((length & 0xC0) != 0) {
            *error = "a label has a reserved type";
            return false;
        }
        wire += 1 + length;
        if (wire > kMaxNameWire) {
            *error = "a name is longer than 255 bytes";
            return false;
        }
        if (length == 0) {
            if (!jumped && !reader.Seek(at + 1)) {
                *error = "a name runs past the end of the message";
                return false;
            }
            if (text->empty()) text->push_back('.');
            return true;
        }
        if (at + 1 + length > message.size()) {
            *error = "a label runs past the end of the message";
            return false;
        }
        if (!text->empty()) text->push_back('.');
        AppendLabel(message.subspan(at + 1, length), text);
        at += 1 + length;
    }
}

bool ReadRecordData(std::span<const uint8_t> message, ByteReader& reader, uint16_t type, uint16_t length,
                    std::string* text, std::string* error) {
    const size_t start = reader.Offset();
    std::span<const uint8_t> data;
    if (!reader.ReadSpan(length, &data)) {
        *error = "a record's data runs past the end of the message";
        return false;
    }
    text->clear();
    switch (type) {
        case kTypeA:
        case kTypeAaaa: {
            const size_t size = type == kTypeA ? 4 : 16;
            if (data.size() != size) {
                *error = type == kTypeA ? "an A record's data is not 4 bytes" : "an AAAA record's data is not 16 bytes";
                return false;
            }
            char address[INET6_ADDRSTRLEN] = {};
            if (::inet_ntop(type == kTypeA ? AF_INET : AF_INET6, data.data(), address, sizeof address) == nullptr) {
                *error = "an address does not format";
                return false;
            }
            text->assign(address);
            return true;
        }
        case kTypeCname:
        case kTypeDname:
        case kTypeNs:
        case kTypePtr: {
            // The name must fill the data exactly; its pointers reach into the whole message.
            ByteReader inner(message.data(), start + length);
            inner.Seek(start);
            if (!ReadName(std::span<const uint8_t>(message.data(), start + length), inner, text, error)) return false;
            if (inner.Offset() != start + length) {
                *error = "a record's name does not fill its data";
                return false;
            }
            return true;
        }
        default:
            return true;
    }
}

}  // namespace

bool Parse(std::span<const uint8_t> bytes, Message* out, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    *out = Message{};
    ByteReader reader(bytes);
    uint16_t counts[4] = {};
    if (bytes.size() < kHeaderSize || !ReadBig16(reader, &out->id) || !ReadBig16(reader, &out->flags) ||
        !ReadBig16(reader, &counts[0]) || !ReadBig16(reader, &counts[1]) || !ReadBig16(reader, &counts[2]) ||
        !ReadBig16(reader, &counts[3])) {
        *error = "the message is shorter than its 12-byte header";
        return Refuse(out);
    }
    // A question takes at least 5 bytes and a record 11: counts that claim more than the
    // bytes left are refused before anything is reserved for them.
    if (size_t{counts[0]} * 5 + size_t{counts[1]} * 11 > reader.Remaining()) {
        *error = "the message's counts claim more records than it holds";
        return Refuse(out);
    }
    Message message = std::move(*out);
    message.questions.reserve(counts[0]);
    message.answers.reserve(counts[1]);
    for (uint16_t i = 0; i < counts[0]; ++i) {
        Question question;
        if (!ReadName(bytes, reader, &question.name, error)) return Refuse(out);
        if (!ReadBig16(reader, &question.type) || !ReadBig16(reader, &question.klass)) {
            *error = "a question is cut";
            return Refuse(out);
        }
        message.questions.push_back(std::move(question));
    }
    for (uint16_t i = 0; i < counts[1]; ++i) {
        Record record;
        uint16_t length = 0;
        if (!ReadName(bytes, reader, &record.name, error)) return Refuse(out);
        if (!ReadBig16(reader, &record.type) || !ReadBig16(reader, &record.klass) || !ReadBig32(reader, &record.ttl) ||
            !ReadBig16(reader, &length)) {
            *error = "an answer record is cut";
            return Refuse(out);
        }
        if (!ReadRecordData(bytes, reader, record.type, length, &record.data, error)) return Refuse(out);
        message.answers.push_back(std::move(record));
    }
    *out = std::move(message);
    return true;
}

bool ParseStream(std::span<const uint8_t> bytes, Message* out, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    ByteReader reader(bytes);
    uint16_t length = 0;
    std::span<const uint8_t> message;
    if (!ReadBig16(reader, &length) || !reader.ReadSpan(length, &message)) {
        *error = "a stream's message is cut (its length prefix claims more than the segment holds)";
        return Refuse(out);
    }
    return Parse(message, out, error);
}

}  // namespace gardelin::Platform::Dns
