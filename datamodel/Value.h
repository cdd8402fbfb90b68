// The dynamic value tree: Base and its scalar classes Null, Bool, U64, S64, Double and String,
// with the borrowed text view StringRef. The containers Vector and Map are in Vector.h and
// Map.h (include "datamodel/Map.h" to get the whole tree).
//
// Where things are defined:
// - Value.cpp: Base, Null, Bool, U64, S64, Double, StringRef, String (getters, conversions,
//   Clone, Clear, Compare, WriteJson through the JSON writer).
// - Vector.cpp, Map.cpp, MapTable.h: the containers (Vector.h, Map.h).
// - RawValue.cpp: the UTF-8 check of the Map string setters; MapStrings.cpp: the setters
//   themselves and the raw-value records.
// - JsonWriter.cpp: the JSON text of every class and the Json:: appenders (JsonWriter.h).
// - MapSerialize.cpp: Map::Serialize/Deserialize and their Buffer forms (they dispatch to
//   the JSON and MessagePack forms below).
// - MapMsgpack.cpp (MessagePack form): Base::WriteMsgpack for every class, Map::ToMsgpack,
//   Map::FromMsgpack and the Deserializer's MessagePack walk.
// - JsonParser.cpp (JSON tokenizer): JsonDeserializer; JsonTreeBuilder.cpp: Map::FromJson,
//   Map::FromJsonBuffer and the Deserializer's JSON walk.
// - DottedPath.cpp (dotted paths): Map::GetStringByPath and Map::GetMapByPath.
//
// Ownership: a value is owned by the SharedHandle<Base>s that point at it; a container owns
// one handle per element. A bare pointer handed out by a lookup adds no reference and stays
// valid while the tree keeps the value.
//
// Threads: values carry no lock; only a SharedHandle's counter is atomic. Every const member
// function writes nothing at all (no storage is created, no String is materialised), so a
// tree that several threads only read needs no lock. Anything that changes a tree (through
// the tree itself, a Map view of it or a pointer into it) needs the owner's exclusive access.
//
// Failures: getters return -9 "Invalid type" for a value of the wrong class and for every
// conversion that would lose information, and write their output only on success. The trace
// line "Function returned error status (%s)" names the refusing class (source `Base` for the
// defaults); Base::GetText of Null, Vector and Map refuses quietly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

// msgpack-c's packer (a context and a write callback); only pointers to it pass here.
struct msgpack_packer;

namespace gardelin {

class Buffer;
class Unicode;

// The class tag of a value, fixed at construction. The order matters: container
// comparisons order values of different classes by it.
enum class ValueType : int32_t {
    Base = 0,  // never seen on a finished value
    Null = 1,
    Bool = 2,
    U64 = 3,
    S64 = 4,
    Double = 5,
    String = 6,
    Vector = 7,
    Map = 8,
};

// The interface of every value. Getters convert between the number and text classes where
// nothing is lost; see each class.
class Base {
public:
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    ValueType Type() const noexcept { return type_; }

    // A new, independent, equal value (containers clone every element); an empty handle
    // when memory runs out.
    virtual SharedHandle<Base> Clone() const = 0;
    // Resets the value to its class's empty value; never fails.
    virtual Status Clear() = 0;
    // -1, 0 or 1; values of different classes compare through each other's getters.
    virtual int Compare(const Base& other) const = 0;
    // Appends the compact JSON text of the value; -37 (UnexpectedFailure) for a null output
    // (containers).
    virtual Status WriteJson(std::string* out) const = 0;

    // 0 exactly when the value is a Null.
    virtual Status GetNull() const;
    virtual Status GetBool(bool* out) const;
    virtual Status GetDouble(double* out) const;
    virtual Status GetU64(uint64_t* out) const;
    virtual Status GetS64(int64_t* out) const;
    // The value's text (replacing *out); -9 (InvalidType) without a log line for Null, Vector
    // and Map.
    virtual Status GetText(std::string* out) const;
    // The bytes a String holds in base64 (replacing *out).
    virtual Status GetBinary(Buffer* out) const;

    bool Equals(const Base& other) const { return Compare(other) == 0; }

    // Packs the value with msgpack-c (defined with the MessagePack form, MapMsgpack.cpp):
    // -5 (ExternalFailure) when the write callback fails, -37 (UnexpectedFailure) for a null
    // packer.
    Status WriteMsgpack(msgpack_packer* packer) const;

protected:
    explicit Base(ValueType type) noexcept : type_(type) {}

private:
    const ValueType type_;
};

class Null final : public Base {
public:
    Null() noexcept : Base(ValueType::Null) {}
    static SharedHandle<Base> Create();

    SharedHandle<Base> Clone() const override;
    Status Clear() override;
    int Compare(const Base& other) const override;
    Status WriteJson(std::string* out) const override;
    Status GetNull() const override;
};

class Bool final : public Base {
public:
    explicit Bool(bool value = false) noexcept : Base(ValueType::Bool), value_(value) {}
    static SharedHandle<Base> Create(bool value);

    bool Value() const noexcept { return value_; }
    void Set(bool value) noexcept { value_ = value; }

    SharedHandle<Base> Clone() const override;
    Status Clear() override;
    // True orders before false.
    int Compare(const Base& other) const override;
    Status WriteJson(std::string* out) const override;
    Status GetBool(bool* out) const override;
    // "true" or "false".
    Status GetText(std::string* out) const override;

private:
    bool value_;
};

class U64 final : public Base {
public:
    explicit U64(uint64_t value = 0) noexcept : Base(ValueType::U64), value_(value) {}
    static SharedHandle<Base> Create(uint64_t value);

    uint64_t Value() const noexcept { return value_; }
    void Set(uint64_t value) noexcept { value_ = value; }

    SharedHandle<Base> Clone() const override;
    Status Clear() override;
    int Compare(const Base& other) const override;
    Status WriteJson(std::string* out) const override;
    // The nearest double.
    Status GetDouble(double* out) const override;
    Status GetU64(uint64_t* out) const override;
    // -9 (InvalidType) from 2^63 up.
    Status GetS64(int64_t* out) const override;
    // Decimal.
    Status GetText(std::string* out) const override;

private:
    uint64_t value_;
};

class S64 final : public Base {
public:
    explicit S64(int64_t value = 0) noexcept : Base(ValueType::S64), value_(value) {}
    static SharedHandle<Base> Create(int64_t value);

    int64_t Value() const noexcept { return value_; }
    void Set(int64_t value) noexcept { value_ = value; }

    SharedHandle<Base> Clone() const override;
    Status Clear() override;
    int Compare(const Base& other) const override;
    Status WriteJson(std::string* out) const override;
    Status GetDouble(double* out) const override;
    // -9 (InvalidType) for a negative value.
    Status GetU64(uint64_t* out) const override;
    Status GetS64(int64_t* out) const override;
    Status GetText(std::string* out) const override;

private:
    int64_t value_;
};

class Double final : public Base {
public:
    explicit Double(double value = 0.0) noexcept : Base(ValueType::Double), value_(value) {}
    static SharedHandle<Base> Create(double value);

    double Value() const noexcept { return value_; }
    void Set(double value) noexcept { value_ = value; }

    SharedHandle<Base> Clone() const override;
    Status Clear() override;
    // A not-a-number value compares equal to every value that yields a double.
    int Compare(const Base& other) const override;
    // The writer's number rule; not-a-number and infinities are written as null (logged).
    Status WriteJson(std::string* out) const override;
    Status GetDouble(double* out) const override;
    // Only an integral value in range: 3.0 gives 3, -0.0 gives 0, 3.5 and -1.0 are refused.
    Status GetU64(uint64_t* out) const override;
    Status GetS64(int64_t* out) const override;
    // "%f" (six decimals).
    Status GetText(std::string* out) const override;

private:
    double value_;
};

// A borrowed view of UTF-8 bytes owned elsewhere. The owner (any shared object, or none for
// static or caller-owned bytes) keeps the bytes alive as long as the reference, or a String
// made from it, lives. Copying shares the owner; moving leaves the source reset.
class StringRef {
public:
    StringRef() noexcept = default;
    // Bytes without an owner: static, or kept alive by the caller.
    StringRef(const char* data, size_t length) noexcept : data_(data), length_(data ? length : 0) {}
    // Bytes kept alive by `owner` (for example the parser's copy of its input).
    template <typename T>
    StringRef(const SharedHandle<T>& owner, const char* data, size_t length) noexcept
        : owner_(owner.Shared()), data_(data), length_(data ? length : 0) {}
    // A NUL-terminated text without an owner; null gives a reference without data.
    static StringRef FromText(const char* text) noexcept;

    StringRef(const StringRef&) = default;
    StringRef& operator=(const StringRef&) = default;
    StringRef(StringRef&& other) noexcept { MoveIn(other); }
    StringRef& operator=(StringRef&& other) noexcept {
        if (this != &other) {
            Reset();
            MoveIn(other);
        }
        return *this;
    }
    ~StringRef() = default;

    // Releases the owner and clears the data and length.
    void Reset() noexcept {
        owner_.reset();
        data_ = nullptr;
        length_ = 0;
    }

    // Whether the reference points at bytes (an empty text with data counts).
    bool HasData() const noexcept { return data_ != nullptr; }
    const char* Data() const noexcept { return data_; }
    size_t Length() const noexcept { return length_; }
    std::string_view View() const noexcept {
        return data_ ? std::string_view(data_, length_) : std::string_view();
    }
    // The number of holders of the owner, this reference included; 0 without an owner.
    long OwnerUseCount() const noexcept { return owner_.use_count(); }

private:
    void MoveIn(StringRef& other) noexcept {
        owner_ = std::move(other.owner_);
        data_ = other.data_;
        length_ = other.length_;
        other.data_ = nullptr;
        other.length_ = 0;
    }

    std::shared_ptr<const void> owner_;
    const char* data_ = nullptr;
    size_t length_ = 0;
};

// A UTF-8 byte string, or a pending StringRef whose bytes are the content until the value is
// materialised. Readers (getters, Compare, Clone, the JSON and MessagePack writers) read the
// referenced bytes in place and never materialise: a shared tree stays read-only.
class String final : public Base {
public:
    String() noexcept : Base(ValueType::String) {}
    explicit String(std::string text) noexcept : Base(ValueType::String), text_(std::move(text)) {}
    explicit String(StringRef&& ref) noexcept : Base(ValueType::String), ref_(std::move(ref)) {}
    ~String() override = default;

    static SharedHandle<Base> CreateCopy(std::string_view text);
    static SharedHandle<Base> CreateMoved(std::string&& text);
    // The content is the reference; the argument is reset.
    static SharedHandle<Base> CreateFromRef(StringRef&& ref);
    // The text's UTF-8 form up to its first NUL byte (empty when it does not convert).
    static SharedHandle<Base> CreateFromUnicode(const Unicode& text);
    // The base64 text of the bytes; when encoding fails, "Failed to convert data to base64"
    // is logged and the text is empty.
    static SharedHandle<Base> CreateFromBinary(const Buffer& bytes);
    static SharedHandle<Base> CreateFromBinaryBytes(const void* bytes, size_t length);

    // The content, wherever it lies; valid until the value changes or is destroyed.
    std::string_view View() const noexcept { return ref_.HasData() ? ref_.View() : std::string_view(text_); }
    // Whether the content is still a pending reference.
    bool HoldsReference() const noexcept { return ref_.HasData(); }
    const StringRef& Reference() const noexcept { return ref_; }
    // Materialises the content: copies the referenced bytes into the text, releases the
    // reference, and returns the text. This writes the value.
    const std::string& Text();
    // Replaces the content.
    void Set(std::string text) noexcept {
        ref_.Reset();
        text_ = std::move(text);
    }

    SharedHandle<Base> Clone() const override;
    Status Clear() override;
    int Compare(const Base& other) const override;
    // Writes the referenced bytes directly; the reference stays in place.
    Status WriteJson(std::string* out) const override;
    // "true" and "false" exactly.
    Status GetBool(bool* out) const override;
    // Strict JSON number text.
    Status GetDouble(double* out) const override;
    // Decimal, or a JSON number that is an integral value in range ("12.0", "1.2e1").
    Status GetU64(uint64_t* out) const override;
    Status GetS64(int64_t* out) const override;
    Status GetText(std::string* out) const override;
    // The base64-decoded bytes.
    Status GetBinary(Buffer* out) const override;

private:
    std::string text_;
    StringRef ref_;
};

}  // namespace gardelin
