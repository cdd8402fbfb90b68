// MapTable: the ordered key table behind Map (the storage several Map views share).
//
// Keys are byte strings ordered by unsigned byte comparison (a prefix orders first); each
// occurs once. Small tables, and tables filled in key order (every document this system
// writes and reads back), are one sorted contiguous array: lookups are binary searches,
// appends in order are amortised O(1) and walks touch contiguous memory. The first insertion
// out of order into a table that already holds kFlatLimit entries moves it into a balanced
// tree, so input in hostile orders still costs O(log n) per insertion.
//
// Not thread-safe: the Map that owns a handle to the table serialises writers; const members
// write nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "datamodel/JsonParseArena.h"
#include "datamodel/MapKey.h"
#include "datamodel/Value.h"
#include "datamodel/ValueArena.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

// a < b in the table's key order (unsigned bytes, a prefix first): the order of
// std::string_view's operator<, eight bytes per step and without a library call, for the
// short keys with long common prefixes that documents are full of.
inline bool KeyLess(std::string_view a, std::string_view b) noexcept {
    const size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            return x < y;
        }
    }
    for (; i < common; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// a == b without a library call: the bytes in pieces of eight (four below eight bytes), the
// last piece overlapping the one before it.
inline bool KeyEquals(std::string_view a, std::string_view b) noexcept {
    const size_t size = a.size();
    if (size != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    const auto same = [x, y](size_t at, size_t width) noexcept {
        uint64_t u = 0;
        uint64_t v = 0;
        std::memcpy(&u, x + at, width);
        std::memcpy(&v, y + at, width);
        return u == v;
    };
    if (size >= 8) {
        for (size_t at = 0; at + 8 < size; at += 8) {
            if (!same(at, 8)) return false;
        }
        return same(size - 8, 8);
    }
    if (size >= 4) return same(0, 4) && same(size - 4, 4);
    for (size_t at = 0; at < size; ++at) {
        if (x[at] != y[at]) return false;
    }
    return true;
}

// Where a table's array may grow besides the heap: the JSON parser's arena while the parser
// fills a table of that arena (the fill arena), and the arena the table itself was made in
// while that arena is still open on the thread that writes (ValueArena.h, the home arena).
struct MapTableArenas {
    JsonParseArena* fill = nullptr;
    JsonParseArena* home = nullptr;
};

// The allocator of a table's array: the heap, or one of the table's arenas (above), which the
// allocator reads through a pointer to them. Every block starts with the arena it came from
// (null: the heap), so that it goes back where it came from whatever the table does later.
template <typename T>
class MapTableAllocator {
public:
    using value_type = T;

    explicit MapTableAllocator(const MapTableArenas* source) noexcept : source_(source) {}
    template <typename U>
    MapTableAllocator(const MapTableAllocator<U>& other) noexcept : source_(other.source_) {}

    T* allocate(size_t count) {
        if (count > (SIZE_MAX - kHeader) / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = kHeader + count * sizeof(T);
        JsonParseArena* arena = source_->fill;
        if (arena == nullptr && source_->home != nullptr && source_->home == ValueArena::Current()) {
            arena = source_->home;
        }
        void* block = arena != nullptr ? arena->Allocate(bytes, kHeader) : std::malloc(bytes);
        if (block == nullptr) throw std::bad_alloc();
        *static_cast<JsonParseArena**>(block) = arena;
        return reinterpret_cast<T*>(static_cast<char*>(block) + kHeader);
    }
    void deallocate(T* elements, size_t) noexcept {
        char* block = reinterpret_cast<char*>(elements) - kHeader;
        JsonParseArena* arena = *reinterpret_cast<JsonParseArena**>(block);
        if (arena != nullptr) {
            arena->Release();
        } else {
            std::free(block);
        }
    }

    template <typename U>
    bool operator==(const MapTableAllocator<U>& other) const noexcept {
        return source_ == other.source_;
    }

private:
    template <typename U>
    friend class MapTableAllocator;
    static constexpr size_t kHeader = 16;

    const MapTableArenas* source_;
};

class MapTable {
public:
    struct Entry {
        MapKey key;
        SharedHandle<Base> value;
    };

    static constexpr size_t kFlatLimit = 64;
    static constexpr size_t kArenaFirstCapacity = 8;

    MapTable() = default;
    // A table whose keys may be borrowed from the memory of `keyOwner` (BorrowsFrom): the
    // JSON parser's arena, of which the table itself is an allocation.
    explicit MapTable(const void* keyOwner) noexcept : keyOwner_(keyOwner) {}
    MapTable(const MapTable&) = delete;
    MapTable& operator=(const MapTable&) = delete;

    size_t Size() const noexcept { return tree_ ? tree_->size() : flat_.size(); }
    bool IsEmpty() const noexcept { return Size() == 0; }

    // The handle stored under the key, or null.
    const SharedHandle<Base>* Find(std::string_view key) const noexcept {
        if (tree_) {
            auto it = tree_->find(key);
            return it == tree_->end() ? nullptr : &it->second;
        }
        auto it = LowerBound(key);
        return (it != flat_.end() && KeyEquals(it->key.View(), key)) ? &it->value : nullptr;
    }
    SharedHandle<Base>* Find(std::string_view key) noexcept {
        return const_cast<SharedHandle<Base>*>(static_cast<const MapTable*>(this)->Find(key));
    }

    // Inserts the key or replaces its value (the old handle is released), taking the value.
    // May throw std::bad_alloc; the table and the value are unchanged then, so a caller keeps
    // what it meant to store without holding a second handle to it.
    void Set(std::string_view key, SharedHandle<Base>&& value) { (void)Put(key, std::move(value), true); }

    // Inserts the key unless it is there: true when inserted (the value taken); false when
    // the key was present, the table and the value unchanged then. May throw std::bad_alloc;
    // the table and the value are unchanged then.
    bool Add(std::string_view key, SharedHandle<Base>&& value) { return Put(key, std::move(value), false); }

    // The common case of a writer that fills a table in key order: when the key orders after
    // every key held and the array has room, appends the entry and returns true; otherwise
    // returns false and leaves the table and the value as they were (the caller then Sets).
    // May throw std::bad_alloc (for a long key), the table and the value unchanged then.
    bool TryAppendInPlace(std::string_view key, SharedHandle<Base>& value) {
        if (tree_ || flat_.empty() || flat_.size() == flat_.capacity() || !KeyLess(flat_.back().key.View(), key)) {
            return false;
        }
        AppendInOrder(key, std::move(value), false);
        return true;
    }

    // Bulk filling (the parsers): whether entries from `key` on may be appended in order,
    // that is whether the table is one array whose keys all order before `key`.
    bool AppendsAfter(std::string_view key) const noexcept {
        return !tree_ && (flat_.empty() || KeyLess(flat_.back().key.View(), key));
    }
    // Room for `count` more entries appended in order, growing geometrically so that
    // repeated small batches stay amortised O(1). May throw std::bad_alloc (table unchanged).
    void ReserveAppend(size_t count) {
        if (tree_) return;
        const size_t needed = flat_.size() + count;
        if (needed > flat_.capacity()) flat_.reserve(std::max(needed, flat_.capacity() * 2));
    }
    // While the JSON parser fills this table (a table of its arena, BorrowsFrom), the array
    // grows in the arena; null ends that.
    void SetFillArena(JsonParseArena* arena) noexcept { arenas_.fill = arena; }
    // The arena this table was made in (ValueArena::Make): the array grows there too while
    // that arena is open on this thread.
    void SetHomeArena(JsonParseArena* arena) noexcept { arenas_.home = arena; }
    // Whether keys may be borrowed from the memory of `owner` (see the constructor).
    bool BorrowsFrom(const void* owner) const noexcept { return owner != nullptr && owner == keyOwner_; }
    // Appends an entry whose key orders after every key held (AppendsAfter); the key is
    // copied, or borrowed when `borrow` is set (BorrowsFrom). May throw std::bad_alloc; the
    // table is unchanged then.
    // Inlined: it is the body of every insertion in key order.
    [[gnu::always_inline]] void AppendInOrder(std::string_view key, SharedHandle<Base>&& value, bool borrow) {
        // Built in place, without a temporary entry.
        Entry& entry = flat_.emplace_back();
        if (borrow) {
            entry.key.BorrowInPlace(key);
        } else {
            try {
                entry.key.AssignInPlace(key);
            } catch (...) {
                flat_.pop_back();
                throw;
            }
        }
        entry.value = std::move(value);
    }

    // True when the key was there.
    bool Erase(std::string_view key) noexcept {
        if (tree_) {
            auto it = tree_->find(key);
            if (it == tree_->end()) return false;
            tree_->erase(it);
            return true;
        }
        auto it = LowerBound(key);
        if (it == flat_.end() || !KeyEquals(it->key.View(), key)) return false;
        flat_.erase(it);
        return true;
    }

    // Releases every value.
    void Clear() noexcept {
        tree_.reset();
        flat_.clear();
    }

    // Calls fn(key, const SharedHandle<Base>& value) for every entry in key order; the first
    // status other than 0 stops the walk and is returned. fn must not change this table. The
    // key is a std::string_view when fn takes one (the fast form), otherwise a
    // const std::string& (a copy of the key for the duration of the call).
    template <typename Fn>
    Status ForEach(Fn&& fn) const {
        constexpr bool kTakesView = std::is_invocable_v<Fn&, std::string_view, const SharedHandle<Base>&>;
        if (tree_) {
            for (const auto& [key, value] : *tree_) {
                Status status = Status::Success;
                if constexpr (kTakesView) {
                    status = fn(std::string_view(key), value);
                } else {
                    status = fn(key, value);
                }
                if (status != Status::Success) return status;
            }
            return Status::Success;
        }
        for (const Entry& entry : flat_) {
            Status status = Status::Success;
            if constexpr (kTakesView) {
                status = fn(entry.key.View(), entry.value);
            } else {
                const std::string key(entry.key.View());
                status = fn(key, entry.value);
            }
            if (status != Status::Success) return status;
        }
        return Status::Success;
    }

private:
    using Array = std::vector<Entry, MapTableAllocator<Entry>>;

    Array::const_iterator LowerBound(std::string_view key) const noexcept {
        return std::lower_bound(flat_.begin(), flat_.end(), key, [](const Entry& entry, std::string_view k) {
            return KeyLess(entry.key.View(), k);
        });
    }
    Array::iterator LowerBound(std::string_view key) noexcept {
        return std::lower_bound(flat_.begin(), flat_.end(), key, [](const Entry& entry, std::string_view k) {
            return KeyLess(entry.key.View(), k);
        });
    }

    // Set (replace) or Add (not replace).
    bool Put(std::string_view key, SharedHandle<Base>&& value, bool replace) {
        if (tree_) {
            auto it = tree_->find(key);
            if (it != tree_->end()) {
                if (!replace) return false;
                it->second = std::move(value);
            } else {
                tree_->emplace(std::string(key), std::move(value));
            }
            return true;
        }
        if (flat_.empty() || KeyLess(flat_.back().key.View(), key)) {
            ReserveFirst();
            AppendInOrder(key, std::move(value), false);
            return true;
        }
        auto it = LowerBound(key);
        if (KeyEquals(it->key.View(), key)) {
            if (!replace) return false;
            it->value = std::move(value);
            return true;
        }
        if (flat_.size() >= kFlatLimit) {
            ConvertToTree();
            tree_->emplace(std::string(key), std::move(value));
            return true;
        }
        // The room and the key first: the insertion itself then moves entries only.
        if (flat_.size() == flat_.capacity()) {
            const size_t offset = static_cast<size_t>(it - flat_.begin());
            flat_.reserve(flat_.capacity() * 2);
            it = flat_.begin() + static_cast<std::ptrdiff_t>(offset);
        }
        Entry entry{MapKey(key), {}};
        entry.value = std::move(value);
        flat_.insert(it, std::move(entry));
        return true;
    }

    // A table that grows in its open home arena starts with room for a typical group, since
    // every array it outgrows stays behind in the arena; others grow as a vector does.
    void ReserveFirst() {
        if (flat_.capacity() == 0 && arenas_.home != nullptr && arenas_.home == ValueArena::Current()) {
            flat_.reserve(kArenaFirstCapacity);
        }
    }

    void ConvertToTree() {
        auto tree = std::make_unique<std::map<std::string, SharedHandle<Base>, std::less<>>>();
        for (Entry& entry : flat_)
            tree->emplace_hint(tree->end(), std::string(entry.key.View()), entry.value);
        // Only now that nothing can throw any more does the table change form.
        tree_ = std::move(tree);
        flat_.clear();
        flat_.shrink_to_fit();
    }

    // Declared first: the array's allocator reads them.
    MapTableArenas arenas_;
    std::vector<Entry, MapTableAllocator<Entry>> flat_{MapTableAllocator<Entry>(&arenas_)};
    std::unique_ptr<std::map<std::string, SharedHandle<Base>, std::less<>>> tree_;
    const void* keyOwner_ = nullptr;
};

}  // namespace gardelin
