// Vector: the ordered list of the value tree (type tag 7), one SharedHandle<Base> per
// element in insertion order. Defined in Vector.cpp.
//
// Appends store what they are given: unlike the Map string setters they run no UTF-8 check.
// Index errors are -32 "Out of range", class errors -9 "Invalid type"; failures are logged
// at trace level under the source `Vector`.
//
// Threads: as every value (Value.h): const members write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datamodel/Value.h"

namespace gardelin {

class Map;

class Vector final : public Base {
public:
    Vector() noexcept : Base(ValueType::Vector) {}
    ~Vector() override = default;

    // An empty vector in a fresh handle (empty handle when memory runs out).
    static SharedHandle<Base> Create();

    size_t Size() const noexcept { return elements_.size(); }
    bool IsEmpty() const noexcept { return elements_.empty(); }
    void Reserve(size_t count) { elements_.reserve(count); }
    // The elements, for walks that need no counted copy.
    const std::vector<SharedHandle<Base>>& Elements() const noexcept { return elements_; }
    // A bare pointer to an element (no reference added); null beyond the end.
    Base* Get(size_t index) const noexcept {
        return index < elements_.size() ? elements_[index].Get() : nullptr;
    }

    // *out is released and becomes a counted copy of the element's handle; -32 (OutOfRange)
    // beyond the end.
    Status At(size_t index, SharedHandle<Base>* out) const;
    Status GetBoolAt(size_t index, bool* out) const;
    Status GetU64At(size_t index, uint64_t* out) const;
    // Base::GetText of the element.
    Status GetStringAt(size_t index, std::string* out) const;
    Status GetWideStringAt(size_t index, std::u16string* out) const;
    Status GetUnicodeAt(size_t index, Unicode* out) const;
    // Makes *out a view of the Map element (filling it fills the tree); -9 (InvalidType) for
    // another class.
    Status GetMapAt(size_t index, Map* out) const;
    // The text of every element in order; the first failure stops the walk and is returned,
    // keeping what was inserted before it.
    Status GetStringSet(std::set<std::string>* out) const;
    Status GetStringList(std::vector<std::string>* out) const;

    // Each appends a new value; -6 (OutOfMemory) only when memory runs out.
    Status AppendNull();
    Status AppendBool(bool value);
    Status AppendDouble(double value);
    Status AppendS64(int64_t value);
    Status AppendU64(uint64_t value);
    Status AppendString(std::string value);
    Status AppendStringCopy(std::string_view value);
    Status AppendStringRef(StringRef&& ref);
    Status AppendUnicode(const Unicode& text);
    // Appends the same value (shared); a null handle is -2 (InvalidParameter).
    Status AppendValue(SharedHandle<Base> value);
    // Appends a new Map that takes over the given map's storage; `map` is left empty.
    Status AppendMap(Map& map);

    SharedHandle<Base> Clone() const override;
    Status Clear() override;
    // A Map orders after a Vector, every other class before; then by size, then element by
    // element.
    int Compare(const Base& other) const override;
    Status WriteJson(std::string* out) const override;

private:
    std::vector<SharedHandle<Base>> elements_;
};

}  // namespace gardelin
