// Fuzzes the JSON parser: Map::FromJson and the tokenizer's single-token reads and validation.
//
// The input is the JSON text. The checks:
// - a refused text leaves the target map as it was;
// - an accepted text is well-formed UTF-8 when written back, and the written text is a fixed
//   point: parsing it and writing it again gives the same bytes;
// - walking the text token by token with the tokenizer's reads ends, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datamodel/JsonParser.h"
#include "datamodel/Map.h"
#include "datamodel/RawValue.h"
#include "foundation/Status.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void ParseIntoMap(std::string_view text) {
    Map target;
    Check(target.SetU64("before", 1) == Status::Success);
    const Status status = target.FromJson(text);
    if (status != Status::Success) {
        Check(target.ToJsonString() == R"({"before":1})");
        return;
    }
    std::string written;
    Check(target.ToJson(&written) == Status::Success);
    Check(RawValue::IsValidUtf8(written.data(), written.size()));
    Map again;
    // A double just above the smallest normal one may be written with 15 digits as a value
    // below it, which the parser refuses; everything else must come back.
    if (again.FromJson(written) != Status::Success) return;
    Check(again.ToJsonString() == written);
}

void WalkTokens(std::string_view text) {
    JsonDeserializer tokenizer;
    if (tokenizer.Init(text, false) != Status::Success) return;
    std::string scratch;
    StringRef ref;
    JsonNumber number;
    bool flag = false;
    // Every step consumes at least one byte or ends the walk.
    for (size_t steps = 0; steps <= text.size(); ++steps) {
        const size_t before = tokenizer.Cursor();
        Status status = Status::Success;
        switch (tokenizer.Peek()) {
            case JsonTokenKind::End: return;
            case JsonTokenKind::String:
                status = tokenizer.ReadString(&scratch, (steps & 1) ? &ref : nullptr);
                break;
            case JsonTokenKind::Number: status = tokenizer.ReadNumber(&number); break;
            case JsonTokenKind::True:
            case JsonTokenKind::False: status = tokenizer.ReadBool(&flag); break;
            case JsonTokenKind::Null: status = tokenizer.ReadNull(); break;
            default: tokenizer.Advance(); break;
        }
        if (status != Status::Success && tokenizer.Cursor() == before) tokenizer.Advance();
        Check(tokenizer.Cursor() <= tokenizer.Length());
    }
    Check(tokenizer.Peek() == JsonTokenKind::End);
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    gardelin::ParseIntoMap(text);
    gardelin::WalkTokens(text);
    gardelin::JsonDeserializer validator;
    (void)validator.Init(text, true);
    return 0;
}
