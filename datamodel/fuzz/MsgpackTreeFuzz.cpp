// Fuzzes the MessagePack form of the value tree (Map::FromMsgpack over msgpack-c, and the
// writer behind Map::ToMsgpack).
//
// The input is read into a map that already holds an entry. The checks:
// - the status is one the reader documents, and a refused input leaves the map as it was;
// - an accepted tree packs, reads back equal, and packs again to the same bytes (a tree
//   deeper than the reader's limit may be refused on the way back, nothing else);
// - the JSON writer and the dotted-path lookups take any tree the reader builds;
// - the direct JSON text of the bytes (Deserializer::MsgpackToJson) is the text and status
//   of a fresh tree read from them, and of the packed tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datamodel/Map.h"
#include "datamodel/MapMsgpack.h"
#include "datamodel/Vector.h"
#include "foundation/Status.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Levels of maps and arrays in the value, the value itself included.
size_t Depth(const Base& value) {
    size_t deepest = 0;
    if (value.Type() == ValueType::Map) {
        (void)static_cast<const Map&>(value).ForEach(
            [&deepest](const std::string&, const SharedHandle<Base>& element) {
                const size_t depth = Depth(*element);
                if (depth > deepest) deepest = depth;
                return Status(Status::Success);
            });
        return deepest + 1;
    }
    if (value.Type() == ValueType::Vector) {
        for (const SharedHandle<Base>& element : static_cast<const Vector&>(value).Elements()) {
            const size_t depth = Depth(*element);
            if (depth > deepest) deepest = depth;
        }
        return deepest + 1;
    }
    return 0;
}

// A dotted path through the first key of each level (first element of an array).
std::string FirstPath(const Map& map) {
    std::string path;
    const Map* at = &map;
    Map view;
    for (int level = 0; level < 8; ++level) {
        std::string key;
        ValueType type = ValueType::Base;
        (void)at->ForEach([&](const std::string& k, const SharedHandle<Base>& value) {
            key = k;
            type = value->Type();
            return Status(Status::InvalidState);  // stop after the first entry
        });
        if (!path.empty()) path += '.';
        path += key;
        Map next;
        if (type == ValueType::Vector) {
            path += "[0]";
            if (at->GetMapAt(key, 0, &next) != Status::Success) break;
        } else if (type != ValueType::Map || at->GetMap(key, &next) != Status::Success) {
            break;
        }
        view.MoveFrom(next);
        at = &view;
    }
    return path;
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    {
        Map fresh;
        std::string expected;
        const Status freshStatus = fresh.FromMsgpack(input);
        if (freshStatus == Status::Success) Check(fresh.ToJson(&expected) == Status::Success);
        std::string direct;
        Check(Deserializer::MsgpackToJson(input, &direct) == freshStatus);
        Check(direct == expected);
    }
    Map map;
    Check(map.SetString("pre", "existing") == Status::Success);
    const Status status = map.FromMsgpack(input);
    // InvalidType: an array under a key that already holds a value of another class.
    Check(status == Status::Success || status == Status::InvalidInput || status == Status::InvalidType ||
          status == Status::UnexpectedFailure);
    if (status != Status::Success) {
        Check(map.Size() == 1);
        std::string text;
        Check(map.GetString("pre", &text) == Status::Success && text == "existing");
        return 0;
    }

    std::string packed;
    Check(map.ToMsgpack(&packed) == Status::Success);
    Map back;
    const Status backStatus = back.FromMsgpack(packed);
    if (backStatus == Status::InvalidInput) {
        // Raw-value records sit a level or two below the text they describe.
        Check(Depth(map) > Deserializer::kMaxMsgpackDepth - 2);
    } else {
        Check(backStatus == Status::Success);
        Check(back.Compare(map) == 0 && map.Compare(back) == 0);
        std::string again;
        Check(back.ToMsgpack(&again) == Status::Success);
        Check(again == packed);
    }

    std::string json;
    Check(map.ToJson(&json) == Status::Success);
    if (backStatus == Status::Success) {
        std::string direct;
        Check(Deserializer::MsgpackToJson(packed, &direct) == Status::Success);
        Check(direct == json);
    }

    const std::string path = FirstPath(map);
    std::string text;
    (void)Map::GetStringByPath(map, path, &text);
    Map view;
    (void)Map::GetMapByPath(map, path, &view);
    return 0;
}
