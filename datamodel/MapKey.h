// MapKey: the key of a MapTable entry. Its bytes are held inline when short (up to 15, as a
// std::string would), on the heap when longer, or borrowed: a table the JSON parser filled
// from its arena refers to the keys in the parser's copy of the text, which lives as long as
// the table does (the table is an allocation of that arena). Copies of a borrowed key borrow
// too, so only such a table may hold them; every key that comes from elsewhere is owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace gardelin {

class MapKey {
public:
    MapKey() noexcept = default;
    // An owned copy of the bytes. May throw std::bad_alloc.
    explicit MapKey(std::string_view text) { Assign(text); }
    // For an empty key (as default-constructed), in place: an owned copy of the bytes (may
    // throw std::bad_alloc), or a reference to bytes kept alive by whatever holds the key
    // (see above).
    void AssignInPlace(std::string_view text) { Assign(text); }
    void BorrowInPlace(std::string_view text) noexcept {
        data_ = text.data();
        size_ = text.size();
        kind_ = Kind::Borrowed;
    }

    MapKey(const MapKey& other) {
        if (other.kind_ == Kind::Borrowed) {
            data_ = other.data_;
            size_ = other.size_;
            kind_ = Kind::Borrowed;
        } else {
            Assign(other.View());
        }
    }
    MapKey(MapKey&& other) noexcept { TakeFrom(other); }
    MapKey& operator=(const MapKey& other) {
        if (this != &other) {
            MapKey copy(other);
            Release();
            TakeFrom(copy);
        }
        return *this;
    }
    MapKey& operator=(MapKey&& other) noexcept {
        if (this != &other) {
            Release();
            TakeFrom(other);
        }
        return *this;
    }
    ~MapKey() { Release(); }

    std::string_view View() const noexcept { return std::string_view(data_, size_); }
    size_t Size() const noexcept { return size_; }

private:
    enum class Kind : uint8_t { Inline, Heap, Borrowed };
    static constexpr size_t kInline = 15;

    void Assign(std::string_view text) {
        if (text.size() <= kInline) {
            CopyShort(text.data(), text.size());
            data_ = local_;
            kind_ = Kind::Inline;
        } else {
            char* bytes = new char[text.size()];
            std::memcpy(bytes, text.data(), text.size());
            data_ = bytes;
            kind_ = Kind::Heap;
        }
        size_ = text.size();
    }

    // Up to kInline bytes into local_ in at most two fixed-width copies (overlapping when the
    // size is not the width), without a library call for a size known only at run time.
    void CopyShort(const char* bytes, size_t size) noexcept {
        if (size >= 8) {
            std::memcpy(local_, bytes, 8);
            std::memcpy(local_ + size - 8, bytes + size - 8, 8);
        } else if (size >= 4) {
            std::memcpy(local_, bytes, 4);
            std::memcpy(local_ + size - 4, bytes + size - 4, 4);
        } else {
            for (size_t i = 0; i < size; ++i) local_[i] = bytes[i];
        }
    }

    // Takes over other's bytes and leaves it an empty inline key.
    void TakeFrom(MapKey& other) noexcept {
        size_ = other.size_;
        kind_ = other.kind_;
        if (kind_ == Kind::Inline) {
            std::memcpy(local_, other.local_, kInline);
            data_ = local_;
        } else {
            data_ = other.data_;
        }
        other.data_ = other.local_;
        other.size_ = 0;
        other.kind_ = Kind::Inline;
    }

    void Release() noexcept {
        if (kind_ == Kind::Heap) delete[] data_;
    }

    // 32 bytes, as a std::string.
    const char* data_ = local_;
    size_t size_ = 0;
    char local_[kInline] = {};
    Kind kind_ = Kind::Inline;
};

}  // namespace gardelin
