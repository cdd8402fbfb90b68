// The generator of the event record classes: every class's properties, marks, accessors,
// completion and rendering are expanded from one table per class (EventRecordTables.h), so
// a property's name, type, mark number, accessors and document key are written exactly
// once.
//
// A table row is X(Class, mark, Name, Type, Access, Rule, Path):
// - mark: the property's position in its class's mark set. Rows are in declaration order
//   and marks rise with them; a number a class leaves out stays an unused slot of its set.
// - Type: a single token (aliases below for the containers).
// - Access: which accessors the property has, as a suffix of GARDELIN_ACCESS_ (below):
//   S setter, G guarded getter, H test, C clear, A adder (lists), X indexed setter, U
//   unguarded getter. The base class's tokens start with BASE_: its tests dirty the record.
// - Rule and Path: how rendering writes the property (EventDocument.h): None (not
//   rendered), Field (written when assigned), Time (a FILETIME written as timestamp text
//   when assigned) or Always (an array written in any case); Path is the dotted document
//   key, "[]" after a segment naming a one-element array of objects.
//
// Generated names: the value lives in `prop<Name>_` and its mark number is `kMark<Name>`;
// the base keeps its marks in `baseMarks_`, every record class its own in `ownMarks_`.
//
// Threads: a record is filled by one thread at a time, but the marks and the dirty flag are
// atomic, so a record shared through the process cache can be tested from many threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Status.h"

namespace gardelin {

// Container types of the properties (single tokens for the tables).
using EventStringList = std::vector<std::string>;
using WideStringList = std::vector<std::u16string>;
using WideStringMap = std::unordered_map<std::u16string, std::u16string>;
using ByteVector = std::vector<uint8_t>;

// A fixed set of N assigned marks. Every bit operation is atomic, so marks may be tested
// while another thread sets or clears others.
template <size_t N>
class MarkSet {
    static_assert(N > 0 && N <= 64, "a mark set holds at most 64 marks");

public:
    static constexpr size_t kSize = N;

    bool Test(size_t mark) const noexcept { return (bits_.load(std::memory_order_acquire) >> mark) & 1u; }
    void Set(size_t mark) noexcept { bits_.fetch_or(uint64_t{1} << mark, std::memory_order_acq_rel); }
    void Clear(size_t mark) noexcept { bits_.fetch_and(~(uint64_t{1} << mark), std::memory_order_acq_rel); }
    void ClearAll() noexcept { bits_.store(0, std::memory_order_release); }
    // The marks as bits (mark n is bit n).
    uint64_t Bits() const noexcept { return bits_.load(std::memory_order_acquire); }
    size_t Count() const noexcept { return static_cast<size_t>(__builtin_popcountll(Bits())); }

private:
    std::atomic<uint64_t> bits_{0};
};

namespace EventLib {

// Logs "Accessing [<text>] when unassigned!!!" at warning level and the
// -37 (UnexpectedFailure) failure line at trace level (source `EventLib_Events`); returns
// -37 (UnexpectedFailure). The guarded getters call it with "Class::Property" and ignore the
// result.
Status ReportUnassigned(const char* text);

}  // namespace EventLib

namespace EventRecordGenerator {

// True when the marks of a table rise strictly and stay below the set's size.
template <size_t N>
constexpr bool MarksAreOrdered(const int (&marks)[N], size_t setSize) {
    for (size_t i = 0; i < N; ++i) {
        if (marks[i] < 0 || static_cast<size_t>(marks[i]) >= setSize) return false;
        if (i > 0 && marks[i] <= marks[i - 1]) return false;
    }
    return true;
}

// A value a setter assigns to the property as it is, without making a property value of it
// first: one that converts to the property's type (so the setter took it before) and that the
// property can be assigned from (a text from a literal, a number from another number).
template <typename V, typename T>
concept AssignableInPlace =
    !std::is_same_v<std::remove_cvref_t<V>, T> && std::is_convertible_v<V, T> && std::is_assignable_v<T&, V>;

template <typename T>
inline constexpr bool kIsList = false;
template <typename E>
inline constexpr bool kIsList<std::vector<E>> = true;

// Gives a property of a record that is used again the value of a fresh record. Texts and
// lists keep their storage, so that refilling them costs no allocation, unless it has grown
// past kKeptCapacity elements; every other value is replaced by a new one.
inline constexpr size_t kKeptCapacity = 1024;

template <typename T>
void ResetValue(T& value) noexcept {
    if constexpr (requires { value.capacity(); value.clear(); }) {
        if (value.capacity() > kKeptCapacity) {
            T().swap(value);
        } else {
            value.clear();
        }
    } else {
        static_assert(std::is_nothrow_move_assignable_v<T>, "a property must be replaceable without failing");
        value = T{};
    }
}

}  // namespace EventRecordGenerator
}  // namespace gardelin

// ---- Accessor primitives (expanded inside the class body) --------------------------------

// Copies (or moves) the value in, sets the mark and the dirty flag. A copy, a value of another
// type (a literal text) and a braced list of elements are assigned into the storage the
// property already has: setting it again costs no allocation when it fits.
#define GARDELIN_EVENT_SETTER(C, marks, mark, Name, Type)                            \
    void Set##Name(const Type& value) {                                              \
        prop##Name##_ = value;                                                       \
        marks.Set(mark);                                                             \
        MarkDirty();                                                                 \
    }                                                                                \
    void Set##Name(Type&& value) {                                                   \
        prop##Name##_ = std::move(value);                                            \
        marks.Set(mark);                                                             \
        MarkDirty();                                                                 \
    }                                                                                \
    template <typename V>                                                            \
        requires ::gardelin::EventRecordGenerator::AssignableInPlace<V, Type>        \
    void Set##Name(V&& value) {                                                      \
        prop##Name##_ = std::forward<V>(value);                                      \
        marks.Set(mark);                                                             \
        MarkDirty();                                                                 \
    }                                                                                \
    template <typename L = Type>                                                     \
        requires ::gardelin::EventRecordGenerator::kIsList<L>                        \
    void Set##Name(std::initializer_list<typename L::value_type> elements) {         \
        prop##Name##_ = elements;                                                    \
        marks.Set(mark);                                                             \
        MarkDirty();                                                                 \
    }

// Reports an unassigned read, then hands out the stored value either way.
#define GARDELIN_EVENT_GETTER(C, marks, mark, Name, Type)                             \
    const Type& Name() const {                                                        \
        if (!marks.Test(mark)) (void)::gardelin::EventLib::ReportUnassigned(#C "::" #Name); \
        return prop##Name##_;                                                         \
    }

#define GARDELIN_EVENT_UNGUARDED_GETTER(C, marks, mark, Name, Type) \
    const Type& Name() const {                                      \
        return prop##Name##_;                                       \
    }

// The record classes' own tests only read the mark.
#define GARDELIN_EVENT_TEST(C, marks, mark, Name) \
    bool Has##Name() const {                      \
        return marks.Test(mark);                  \
    }

// The base tests mark the record dirty before they read the mark: whoever asks whether a
// base fact is known may be about to change it, and the next document request re-renders.
#define GARDELIN_EVENT_BASE_TEST(C, marks, mark, Name) \
    bool Has##Name() const {                           \
        MarkDirty();                                   \
        return marks.Test(mark);                       \
    }

// Clears the mark, keeps the value, sets the dirty flag.
#define GARDELIN_EVENT_CLEAR(C, marks, mark, Name) \
    void Clear##Name() {                           \
        marks.Clear(mark);                         \
        MarkDirty();                               \
    }

// Inserts before the element at the position. A position past the end appends: the
// categorisers pass 0, 1, 2, ... and a stray larger position must not write out of bounds.
#define GARDELIN_EVENT_ADDER(C, marks, mark, Name, Type)                                                  \
    void Add##Name(Type::value_type value, size_t position) {                                             \
        if (position > prop##Name##_.size()) position = prop##Name##_.size();                             \
        prop##Name##_.reserve(position + 1);                                                              \
        prop##Name##_.insert(prop##Name##_.begin() + static_cast<ptrdiff_t>(position), std::move(value)); \
        marks.Set(mark);                                                                                  \
        MarkDirty();                                                                                      \
    }

// Replaces the element at the index, or appends when the index is past the end.
#define GARDELIN_EVENT_INDEXED_SETTER(C, marks, mark, Name, Type) \
    void Set##Name(Type::value_type value, size_t index) {        \
        if (index < prop##Name##_.size()) {                       \
            prop##Name##_[index] = std::move(value);              \
        } else {                                                  \
            prop##Name##_.push_back(std::move(value));            \
        }                                                         \
        marks.Set(mark);                                          \
        MarkDirty();                                              \
    }

// ---- Accessor sets (the Access column) ---------------------------------------------------

#define GARDELIN_ACCESS_BASE_SGH(C, marks, mark, Name, Type) \
    GARDELIN_EVENT_SETTER(C, marks, mark, Name, Type)        \
    GARDELIN_EVENT_GETTER(C, marks, mark, Name, Type)        \
    GARDELIN_EVENT_BASE_TEST(C, marks, mark, Name)
#define GARDELIN_ACCESS_BASE_SH(C, marks, mark, Name, Type) \
    GARDELIN_EVENT_SETTER(C, marks, mark, Name, Type)       \
    GARDELIN_EVENT_BASE_TEST(C, marks, mark, Name)
#define GARDELIN_ACCESS_BASE_SGHC(C, marks, mark, Name, Type) \
    GARDELIN_ACCESS_BASE_SGH(C, marks, mark, Name, Type)      \
    GARDELIN_EVENT_CLEAR(C, marks, mark, Name)
#define GARDELIN_ACCESS_BASE_SGHA(C, marks, mark, Name, Type) \
    GARDELIN_ACCESS_BASE_SGH(C, marks, mark, Name, Type)      \
    GARDELIN_EVENT_ADDER(C, marks, mark, Name, Type)

#define GARDELIN_ACCESS_S(C, marks, mark, Name, Type) GARDELIN_EVENT_SETTER(C, marks, mark, Name, Type)
#define GARDELIN_ACCESS_G(C, marks, mark, Name, Type) GARDELIN_EVENT_GETTER(C, marks, mark, Name, Type)
#define GARDELIN_ACCESS_SG(C, marks, mark, Name, Type) \
    GARDELIN_EVENT_SETTER(C, marks, mark, Name, Type)  \
    GARDELIN_EVENT_GETTER(C, marks, mark, Name, Type)
#define GARDELIN_ACCESS_SH(C, marks, mark, Name, Type) \
    GARDELIN_EVENT_SETTER(C, marks, mark, Name, Type)  \
    GARDELIN_EVENT_TEST(C, marks, mark, Name)
#define GARDELIN_ACCESS_GH(C, marks, mark, Name, Type) \
    GARDELIN_EVENT_GETTER(C, marks, mark, Name, Type)  \
    GARDELIN_EVENT_TEST(C, marks, mark, Name)
#define GARDELIN_ACCESS_SGH(C, marks, mark, Name, Type) \
    GARDELIN_ACCESS_SG(C, marks, mark, Name, Type)      \
    GARDELIN_EVENT_TEST(C, marks, mark, Name)
#define GARDELIN_ACCESS_SGHC(C, marks, mark, Name, Type) \
    GARDELIN_ACCESS_SGH(C, marks, mark, Name, Type)      \
    GARDELIN_EVENT_CLEAR(C, marks, mark, Name)
#define GARDELIN_ACCESS_XGH(C, marks, mark, Name, Type)       \
    GARDELIN_EVENT_INDEXED_SETTER(C, marks, mark, Name, Type) \
    GARDELIN_EVENT_GETTER(C, marks, mark, Name, Type)         \
    GARDELIN_EVENT_TEST(C, marks, mark, Name)
#define GARDELIN_ACCESS_SU(C, marks, mark, Name, Type) \
    GARDELIN_EVENT_SETTER(C, marks, mark, Name, Type)  \
    GARDELIN_EVENT_UNGUARDED_GETTER(C, marks, mark, Name, Type)

// ---- Row expanders (the X of a table) ------------------------------------------------------

#define GARDELIN_EVENT_FIELD(C, mark, Name, Type, Access, Rule, Path) Type prop##Name##_{};
#define GARDELIN_EVENT_RESET(C, mark, Name, Type, Access, Rule, Path) \
    ::gardelin::EventRecordGenerator::ResetValue(prop##Name##_);
#define GARDELIN_EVENT_MARK(C, mark, Name, Type, Access, Rule, Path) mark,
#define GARDELIN_EVENT_MARK_CONSTANT(C, mark, Name, Type, Access, Rule, Path) \
    static constexpr size_t kMark##Name = mark;
#define GARDELIN_EVENT_BASE_ACCESSORS(C, mark, Name, Type, Access, Rule, Path) \
    GARDELIN_ACCESS_##Access(C, baseMarks_, mark, Name, Type)
#define GARDELIN_EVENT_OWN_ACCESSORS(C, mark, Name, Type, Access, Rule, Path) \
    GARDELIN_ACCESS_##Access(C, ownMarks_, mark, Name, Type)

// The members a record class generates from its table: its accessors (public), its values
// and its mark set of `count` marks (protected, so the renderer and the completion reach
// them), and a compile-time check of the table's marks.
#define GARDELIN_EVENT_RECORD_PROPERTIES(C, TABLE, count)                                  \
public:                                                                                    \
    static constexpr size_t kMarkCount = count;                                            \
    TABLE(GARDELIN_EVENT_MARK_CONSTANT)                                                    \
    TABLE(GARDELIN_EVENT_OWN_ACCESSORS)                                                    \
                                                                                           \
protected:                                                                                 \
    TABLE(GARDELIN_EVENT_FIELD)                                                            \
    ::gardelin::MarkSet<count> ownMarks_;                                                  \
    static constexpr int kOwnMarks[] = {TABLE(GARDELIN_EVENT_MARK)};                       \
    static_assert(::gardelin::EventRecordGenerator::MarksAreOrdered(kOwnMarks, count),     \
                  #C ": marks must rise in declaration order and fit the mark set");       \
                                                                                           \
public:                                                                                    \
    /* Whether the class's own mark is set (tests the mark only, whatever accessors the */ \
    /* property has). */                                                                   \
    bool IsOwnAssigned(size_t mark) const noexcept {                                       \
        return ownMarks_.Test(mark);                                                       \
    }                                                                                      \
    size_t OwnAssignedCount() const noexcept {                                             \
        return ownMarks_.Count();                                                          \
    }                                                                                      \
                                                                                           \
protected:                                                                                 \
    /* Gives every own property its default and clears the own marks (the class's Empty). */ \
    void EmptyOwnProperties() noexcept {                                                   \
        TABLE(GARDELIN_EVENT_RESET)                                                        \
        ownMarks_.ClearAll();                                                              \
    }                                                                                      \
                                                                                           \
public:

// The virtual operations every constructible record class shares (Event.h).
#define GARDELIN_EVENT_RECORD_OPERATIONS()                                               \
public:                                                                                  \
    ::gardelin::Status SerializeMsgpack(uint8_t** bytes, uint32_t* byteCount) override { \
        return SerializeRendered(bytes, byteCount);                                      \
    }                                                                                    \
    ::gardelin::Status ToJson(std::string* out) override {                               \
        return RenderedJson(out);                                                        \
    }                                                                                    \
    ::gardelin::Map& GetDocument() override {                                            \
        return RenderedDocument();                                                       \
    }                                                                                    \
    ::gardelin::Status Render() override;
