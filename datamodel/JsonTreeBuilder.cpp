// The JSON parser's tree builder: Deserializer::JsonToMap and its walkers (JsonParser.h), and
// Map::FromJson. Members of an object are collected first and stored in key order in one
// piece; array elements likewise; every value, map table included, comes from the parse's
// arena.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datamodel/JsonParseArena.h"
#include "datamodel/JsonParser.h"
#include "datamodel/Map.h"
#include "datamodel/MapTable.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {

// Map::FromJson's own failure line.
constexpr char kLogSource[] = "Map";

}  // namespace

// ---- Tree builder ---------------------------------------------------------------------------

// The parser's access to the insides of the maps it makes: their tables come from the arena
// and are filled in bulk.
class JsonTreeBuilder {
public:
    // Gives a map without a table one from the arena, which may borrow its keys from the
    // arena's copy of the text; false when memory runs out.
    static bool GiveArenaTable(Map& map, JsonParseArena* arena) noexcept {
        try {
            map.storage_ = SharedHandle<MapTable>(std::allocate_shared<MapTable>(
                JsonArena::Allocator<MapTable>(arena), static_cast<const void*>(arena)));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // A new Map with its table, both from the arena; an empty handle when memory runs out.
    static SharedHandle<Base> NewMap(JsonParseArena* arena) noexcept {
        SharedHandle<Base> map = JsonArena::NewValue<Map>(arena);
        if (map && !GiveArenaTable(static_cast<Map&>(*map), arena)) map.Reset();
        return map;
    }
    // The map's table, created when missing; null when memory runs out.
    static MapTable* Table(Map& map) { return map.WritableTable(); }
    // The map's table when it is one of the arena's (made by the two above), else null.
    static MapTable* ArenaTable(Map& map, JsonParseArena* arena) noexcept {
        MapTable* table = map.storage_.Get();
        return table != nullptr && table->BorrowsFrom(arena) ? table : nullptr;
    }
};

namespace Deserializer {

namespace {

constexpr char kLogSource[] = "Deserializer";

// A new value for a number, by the class that fits it.
SharedHandle<Base> NumberValue(JsonParseArena* arena, const JsonNumber& number) noexcept {
    if (!number.is_integer) return JsonArena::NewValue<Double>(arena, number.AsDouble());
    if (number.is_negative) return JsonArena::NewValue<S64>(arena, number.AsS64());
    return JsonArena::NewValue<U64>(arena, number.AsU64());
}

// Reads the scalar at the cursor (string, number or literal) into a new value. The whole text
// was checked as strict UTF-8 and escapes decode to scalar values only, so a string is
// well-formed UTF-8 and the Map setters' check would find nothing to escape in it.
Status ReadScalar(JsonDeserializer& tokenizer, JsonTokenKind kind, SharedHandle<Base>* out) {
    JsonParseArena* arena = tokenizer.Arena();
    switch (kind) {
        case JsonTokenKind::String: {
            std::string_view text;
            const Status status = tokenizer.ReadStringView(&text);
            if (status != Status::Success) return status;
            *out = JsonArena::NewValue<String>(arena, tokenizer.MakeReference(text));
            break;
        }
        case JsonTokenKind::Number: {
            JsonNumber number;
            const Status status = tokenizer.ReadNumber(&number);
            if (status != Status::Success) return status;
            *out = NumberValue(arena, number);
            break;
        }
        case JsonTokenKind::True:
        case JsonTokenKind::False: {
            bool value = false;
            const Status status = tokenizer.ReadBool(&value);
            if (status != Status::Success) return status;
            *out = JsonArena::NewValue<Bool>(arena, value);
            break;
        }
        case JsonTokenKind::Null: {
            const Status status = tokenizer.ReadNull();
            if (status != Status::Success) return status;
            *out = JsonArena::NewValue<Null>(arena);
            break;
        }
        default: return Status::UnexpectedFailure;
    }
    if (!*out) return GLOG_FAIL(Status::OutOfMemory);
    return Status::Success;
}

// Reads the object at the cursor into a new Map.
Status ReadNestedObject(JsonDeserializer& tokenizer, SharedHandle<Base>* out) {
    SharedHandle<Base> nested = JsonTreeBuilder::NewMap(tokenizer.Arena());
    if (!nested) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = JsonObjectToMap(static_cast<Map&>(*nested), tokenizer);
    if (status != Status::Success) return status;
    *out = std::move(nested);
    return Status::Success;
}

// Reads one value of any kind but an array.
Status ReadValue(JsonDeserializer& tokenizer, JsonTokenKind kind, SharedHandle<Base>* out) {
    if (kind == JsonTokenKind::ObjectStart) return ReadNestedObject(tokenizer, out);
    return ReadScalar(tokenizer, kind, out);
}

// Stores the pending members from `base` on in the target, in key order, and drops them. Equal
// keys keep their order of appearance, so the later value replaces the earlier one exactly as
// storing them one by one would. Members whose keys all order after the table's (a fresh
// object: the rule) are appended in one piece, with room made once; others are stored one by
// one. `more` tells that members follow (an array comes next): room is made for a few of them.
// A table of the tokenizer's arena borrows the keys from the text instead of copying them.
Status StorePending(Map& target, JsonDeserializer& tokenizer, size_t base, bool more) {
    std::vector<JsonDeserializer::PendingMember>& pending = tokenizer.Pending();
    const auto first = pending.begin() + static_cast<ptrdiff_t>(base);
    if (first == pending.end()) return Status::Success;  // (an array first: its Set makes room)
    const auto byKey = [](const JsonDeserializer::PendingMember& a,
                          const JsonDeserializer::PendingMember& b) { return KeyLess(a.key, b.key); };
    // Keys in strictly increasing order (the rule: writers emit sorted keys) need no sorting
    // and hold no repeats.
    const auto firstOutOfOrder = std::adjacent_find(
        first, pending.end(), [](const auto& a, const auto& b) { return !KeyLess(a.key, b.key); });
    const bool strictlyOrdered = firstOutOfOrder == pending.end();
    if (!strictlyOrdered && !std::is_sorted(firstOutOfOrder, pending.end(), byKey)) {
        if (pending.end() - first <= 32) {
            // Insertion sort: stable, and no buffer for the small objects that are the rule.
            for (auto it = first + 1; it != pending.end(); ++it) {
                for (auto back = it; back != first && byKey(*back, *(back - 1)); --back)
                    std::iter_swap(back, back - 1);
            }
        } else {
            std::stable_sort(first, pending.end(), byKey);
        }
    }
    // Sorted: a member is followed by one with an equal key exactly when that one is not
    // greater; the later value wins.
    const auto superseded = [&pending,
                             strictlyOrdered](std::vector<JsonDeserializer::PendingMember>::iterator it) {
        return !strictlyOrdered && it + 1 != pending.end() && !KeyLess(it->key, (it + 1)->key);
    };
    Status status = Status::Success;
    MapTable* table = JsonTreeBuilder::Table(target);
    if (table == nullptr) {
        status = Status::OutOfMemory;
    } else if (table->AppendsAfter(first->key)) {
        const bool borrow = table->BorrowsFrom(tokenizer.Arena());
        size_t count = static_cast<size_t>(pending.end() - first);
        if (!strictlyOrdered) {
            for (auto it = first; it != pending.end(); ++it) count -= superseded(it) ? 1 : 0;
        }
        try {
            table->ReserveAppend(more ? count + 4 : count);
            for (auto it = first; it != pending.end(); ++it) {
                if (!superseded(it)) table->AppendInOrder(it->key, std::move(it->value), borrow);
            }
        } catch (const std::bad_alloc&) {
            status = Status::OutOfMemory;
        }
    } else {
        for (auto it = first; it != pending.end() && status == Status::Success; ++it) {
            if (!superseded(it)) status = target.SetValue(it->key, std::move(it->value));
        }
    }
    pending.erase(first, pending.end());
    return status;
}

Status ReadObjectMembers(Map& target, JsonDeserializer& tokenizer, size_t base) {
    std::vector<JsonDeserializer::PendingMember>& pending = tokenizer.Pending();
    tokenizer.Advance();
    JsonTokenKind kind = tokenizer.Peek();
    if (kind == JsonTokenKind::ObjectEnd) {
        tokenizer.Advance();
        return Status::Success;
    }
    for (;;) {
        if (kind != JsonTokenKind::String) return Status::InvalidInput;
        std::string_view key;
        Status status = tokenizer.ReadStringView(&key);
        if (status != Status::Success) return status;
        if (tokenizer.Peek() != JsonTokenKind::Colon) return Status::InvalidInput;
        tokenizer.Advance();
        kind = tokenizer.Peek();
        if (kind == JsonTokenKind::ArrayStart) {
            // An array may append to what an earlier member stored under its key: everything
            // before it goes into the target first.
            status = StorePending(target, tokenizer, base, true);
            if (status == Status::Success) status = JsonArrayToKey(target, tokenizer, key);
        } else if (kind == JsonTokenKind::ObjectStart) {
            SharedHandle<Base> value;
            status = ReadNestedObject(tokenizer, &value);
            if (status == Status::Success) pending.push_back({key, std::move(value)});
        } else {
            // A scalar goes straight into its slot; a refused one goes with the other pending
            // members of the object.
            pending.push_back({key, SharedHandle<Base>()});
            status = ReadScalar(tokenizer, kind, &pending.back().value);
        }
        if (status != Status::Success) return status;
        kind = tokenizer.Peek();
        if (kind == JsonTokenKind::ObjectEnd) {
            tokenizer.Advance();
            return StorePending(target, tokenizer, base, false);
        }
        if (kind != JsonTokenKind::Comma) return Status::InvalidInput;
        tokenizer.Advance();
        kind = tokenizer.Peek();
    }
}

// Where the elements of an array go: the Vector under the key, made when the key is absent.
// A key that holds another class has no Vector: the first element is then refused the way a
// Map append refuses it (-9 (InvalidType)).
Status ArrayDestination(Map& target, JsonDeserializer& tokenizer, std::string_view key, Vector** out) {
    Base* existing = target.Find(key);
    if (existing != nullptr) {
        *out = existing->Type() == ValueType::Vector ? static_cast<Vector*>(existing) : nullptr;
        return Status::Success;
    }
    SharedHandle<Base> vector = JsonArena::NewValue<Vector>(tokenizer.Arena());
    if (!vector) return GLOG_FAIL(Status::OutOfMemory);
    *out = static_cast<Vector*>(vector.Get());
    return target.SetValue(key, std::move(vector));
}

// Appends the pending elements from `base` on to the vector (null: drops them), room made at
// once for a fresh vector.
Status AppendElements(Vector* vector, std::vector<SharedHandle<Base>>& elements, size_t base) {
    Status status = Status::Success;
    if (vector != nullptr && elements.size() > base) {
        if (vector->IsEmpty()) {
            try {
                vector->Reserve(elements.size() - base);
            } catch (const std::bad_alloc&) {
                // The appends below grow it as far as memory allows.
            }
        }
        for (size_t i = base; i < elements.size() && status == Status::Success; ++i) {
            status = vector->AppendValue(std::move(elements[i]));
        }
    }
    elements.resize(base);
    return status;
}

// Reads the elements into the pending stack; a vector of null means the key holds another
// class, whose append refuses the first element.
Status ReadElements(Map& target, JsonDeserializer& tokenizer, std::string_view key, Vector* vector,
                    JsonTokenKind kind) {
    std::vector<SharedHandle<Base>>& elements = tokenizer.PendingElements();
    for (;;) {
        // An array directly inside an array, a comma before the closing bracket, anything that
        // is no value: refused.
        switch (kind) {
            case JsonTokenKind::ObjectStart:
            case JsonTokenKind::String:
            case JsonTokenKind::Number:
            case JsonTokenKind::True:
            case JsonTokenKind::False:
            case JsonTokenKind::Null: break;
            default: return Status::InvalidInput;
        }
        SharedHandle<Base> value;
        Status status = ReadValue(tokenizer, kind, &value);
        if (status != Status::Success) return status;
        if (vector == nullptr) {
            status = target.AppendValue(key, std::move(value));
            if (status != Status::Success) return status;
        } else {
            try {
                elements.push_back(std::move(value));
            } catch (const std::bad_alloc&) {
                return Status::OutOfMemory;
            }
        }
        kind = tokenizer.Peek();
        if (kind == JsonTokenKind::ArrayEnd) {
            tokenizer.Advance();
            return Status::Success;
        }
        if (kind != JsonTokenKind::Comma) return Status::InvalidInput;
        tokenizer.Advance();
        kind = tokenizer.Peek();
    }
}

Status ReadArrayElements(Map& target, JsonDeserializer& tokenizer, std::string_view key) {
    tokenizer.Advance();
    const JsonTokenKind kind = tokenizer.Peek();
    if (kind == JsonTokenKind::ArrayEnd) {
        tokenizer.Advance();
        return target.EnsureVector(key);
    }
    Vector* vector = nullptr;
    const Status status = ArrayDestination(target, tokenizer, key, &vector);
    if (status != Status::Success) return status;
    // The elements read go into the vector even when a later one is refused, as appending
    // them one by one would leave it.
    const size_t base = tokenizer.PendingElements().size();
    const Status read = ReadElements(target, tokenizer, key, vector, kind);
    const Status stored = AppendElements(vector, tokenizer.PendingElements(), base);
    return read != Status::Success ? read : stored;
}

}  // namespace

Status JsonObjectToMap(Map& target, JsonDeserializer& tokenizer) {
    if (tokenizer.Peek() != JsonTokenKind::ObjectStart) return GLOG_FAIL(Status::UnexpectedFailure);
    Status status = Status::InvalidInput;
    const size_t base = tokenizer.Pending().size();
    // A table of the arena grows in the arena while it is filled here, and on the heap after.
    MapTable* arenaTable = JsonTreeBuilder::ArenaTable(target, tokenizer.Arena());
    if (arenaTable != nullptr) arenaTable->SetFillArena(tokenizer.Arena());
    try {
        if (tokenizer.EnterNesting()) status = ReadObjectMembers(target, tokenizer, base);
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    }
    if (arenaTable != nullptr) arenaTable->SetFillArena(nullptr);
    // A refused object leaves its pending members behind.
    tokenizer.Pending().resize(base);
    tokenizer.LeaveNesting();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status JsonArrayToKey(Map& target, JsonDeserializer& tokenizer, std::string_view key) {
    if (tokenizer.Peek() != JsonTokenKind::ArrayStart) return GLOG_FAIL(Status::UnexpectedFailure);
    Status status = Status::InvalidInput;
    if (tokenizer.EnterNesting()) status = ReadArrayElements(target, tokenizer, key);
    tokenizer.LeaveNesting();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status JsonToMap(std::string_view text, Map& target) {
    try {
        JsonDeserializer tokenizer;
        // Room for the members and elements of a typical document's open objects and arrays,
        // instead of growing the stacks step by step in every parse.
        tokenizer.Pending().reserve(64);
        tokenizer.PendingElements().reserve(32);
        Status status = tokenizer.Init(text, false);
        if (status == Status::Success && tokenizer.Peek() != JsonTokenKind::ObjectStart) {
            status = Status::InvalidInput;
        }
        // The object is read into a map of its own, so that refused text leaves the target
        // as it was.
        Map parsed;
        if (status == Status::Success && !JsonTreeBuilder::GiveArenaTable(parsed, tokenizer.Arena())) {
            status = Status::OutOfMemory;
        }
        if (status == Status::Success) status = JsonObjectToMap(parsed, tokenizer);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (target.Table() == nullptr) {
            // No table means no views: the parsed table simply becomes the target's.
            target.MoveFrom(parsed);
            return Status::Success;
        }
        // Views share the target's table: its content is replaced in place.
        (void)target.Clear();  // never fails
        status = parsed.ForEach([&target](std::string_view key, const SharedHandle<Base>& value) {
            return target.SetValue(key, value);
        });
        if (status != Status::Success) return GLOG_FAIL(status);
        return Status::Success;
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
}

}  // namespace Deserializer

// ---- Map entry points -----------------------------------------------------------------------

Status Map::FromJson(std::string_view text) {
    const Status status = Deserializer::JsonToMap(text, *this);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Map::FromJsonBuffer(const Buffer& text) {
    return FromJson(text.View());
}

}  // namespace gardelin
