// JsonDeserializer::Validate: whether a text is exactly one JSON value.
#include <cstdint>

#include "datamodel/JsonParser.h"
#include "datamodel/JsonScan.h"
#include "foundation/Logging.h"

namespace gardelin {

using JsonScan::FindQuoteBackslashOrEnd;
using JsonScan::ReadHex4;

Status JsonDeserializer::SkipString() {
    if (data_ == nullptr || data_[cursor_] != '"') return GLOG_FAIL(Status::InvalidInput);
    const char* p = FindQuoteBackslashOrEnd(data_ + cursor_ + 1);
    while (*p == '\\') {
        uint32_t unit = 0;
        switch (p[1]) {
            case '"':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': p += 2; break;
            case 'u':
                if (!ReadHex4(p + 2, &unit)) {
                    GLOG(Logging::Error, "Invalid escape sequence");
                    return GLOG_FAIL(Status::InvalidInput);
                }
                p += 6;
                break;
            default:
                GLOG(Logging::Error, "Invalid escape sequence");
                return GLOG_FAIL(Status::InvalidInput);
        }
        p = FindQuoteBackslashOrEnd(p);
    }
    if (*p != '"') return GLOG_FAIL(Status::InvalidInput);
    cursor_ = static_cast<size_t>(p + 1 - data_);
    return Status::Success;
}

Status JsonDeserializer::ValidateValue(uint32_t depth) {
    Status status = Status::Success;
    switch (Peek()) {
        case JsonTokenKind::ObjectStart:
        case JsonTokenKind::ArrayStart: {
            if (depth >= kMaxDepth) {
                status = Status::InvalidInput;
                break;
            }
            const bool object = Peek() == JsonTokenKind::ObjectStart;
            const JsonTokenKind close = object ? JsonTokenKind::ObjectEnd : JsonTokenKind::ArrayEnd;
            Advance();
            if (Peek() == close) {
                Advance();
                return Status::Success;
            }
            for (;;) {
                if (object) {
                    // Peek moves over the blanks before the key.
                    if (Peek() != JsonTokenKind::String) {
                        status = Status::InvalidInput;
                        break;
                    }
                    status = SkipString();
                    if (status != Status::Success) break;
                    if (Peek() != JsonTokenKind::Colon) {
                        status = Status::InvalidInput;
                        break;
                    }
                    Advance();
                }
                status = ValidateValue(depth + 1);
                if (status != Status::Success) break;
                const JsonTokenKind next = Peek();
                if (next == close) {
                    Advance();
                    return Status::Success;
                }
                if (next != JsonTokenKind::Comma) {
                    status = Status::InvalidInput;
                    break;
                }
                Advance();
            }
            break;
        }
        case JsonTokenKind::String: status = SkipString(); break;
        case JsonTokenKind::Number: status = ReadNumber(nullptr); break;
        case JsonTokenKind::True: status = ExpectLiteral("true", 4); break;
        case JsonTokenKind::False: status = ExpectLiteral("false", 5); break;
        case JsonTokenKind::Null: status = ExpectLiteral("null", 4); break;
        default: status = Status::InvalidInput; break;
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status JsonDeserializer::Validate() {
    if (data_ == nullptr) return GLOG_FAIL(Status::InvalidInput);
    Status status = ValidateValue(0);
    if (status == Status::Success && Peek() != JsonTokenKind::End) status = Status::InvalidInput;
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin
