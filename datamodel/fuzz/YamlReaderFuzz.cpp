// Fuzzes the YAML reader: YamlLib::LoadBuffer and the JSON text behind it, and the scalar typing.
//
// The input is the YAML text. The checks:
// - a refused text leaves the target map as it was;
// - the JSON text never grows beyond the budget of the input (alias bombs), whatever the text;
// - every scalar, typed as a value, is JSON the JSON parser accepts (so no text can fail a
//   policy by looking almost like a number), and a number text is a valid JSON number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datamodel/Map.h"
#include "datamodel/RawValue.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/Status.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void LoadIntoMap(const Buffer& text) {
    Map target;
    Check(target.SetU64("before", 1) == Status::Success);
    if (YamlLib::LoadBuffer(text, target) != Status::Success) {
        Check(target.ToJsonString() == R"({"before":1})");
    }
}

void BoundedJson(const Buffer& text) {
    std::string json;
    (void)YamlLib::ParseToJson(text, &json);
    // One scalar may pass the budget's check before it is written: at most six bytes per input
    // byte, plus the punctuation around it.
    const size_t length = text.IsNulTerminated() ? text.Size() - 1 : text.Size();
    Check(json.size() <= YamlLib::JsonBudget(length) + 6 * length + 64);
}

void TypedScalar(std::string_view text) {
    if (text.size() > 512 || !RawValue::IsValidUtf8(text.data(), text.size())) return;
    for (const bool plain : {true, false}) {
        std::string json = "{\"v\":";
        YamlLib::WriteScalar(&json, text, plain, false, false);
        json += "}";
        Map map;
        Check(map.FromJson(json) == Status::Success);
    }
    std::string number;
    if (YamlLib::NumberText(text, &number)) {
        Map map;
        Check(!number.empty());
        Check(map.FromJson("{\"n\":" + number + "}") == Status::Success);
        Check(map.Find("n") != nullptr && map.Find("n")->Type() != ValueType::String);
    }
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const gardelin::Buffer text(data, size);
    gardelin::LoadIntoMap(text);
    gardelin::BoundedJson(text);
    gardelin::TypedScalar(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
