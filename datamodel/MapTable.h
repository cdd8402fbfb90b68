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
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datamodel/Value.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class MapTable {
public:
    struct Entry {
        std::string key;
        SharedHandle<Base> value;
    };

    static constexpr size_t kFlatLimit = 64;

    MapTable() = default;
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
        return (it != flat_.end() && it->key == key) ? &it->value : nullptr;
    }
    SharedHandle<Base>* Find(std::string_view key) noexcept {
        return const_cast<SharedHandle<Base>*>(static_cast<const MapTable*>(this)->Find(key));
    }

    // Inserts the key or replaces its value (the old handle is released). May throw
    // std::bad_alloc; the table is unchanged then.
    void Set(std::string_view key, SharedHandle<Base> value) {
        if (tree_) {
            auto it = tree_->find(key);
            if (it != tree_->end()) {
                it->second = std::move(value);
            } else {
                tree_->emplace(std::string(key), std::move(value));
            }
            return;
        }
        if (flat_.empty() || std::string_view(flat_.back().key) < key) {
            flat_.push_back(Entry{std::string(key), std::move(value)});
            return;
        }
        auto it = LowerBound(key);
        if (it->key == key) {
            it->value = std::move(value);
            return;
        }
        if (flat_.size() >= kFlatLimit) {
            ConvertToTree();
            tree_->emplace(std::string(key), std::move(value));
            return;
        }
        flat_.insert(it, Entry{std::string(key), std::move(value)});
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
        if (it == flat_.end() || it->key != key) return false;
        flat_.erase(it);
        return true;
    }

    // Releases every value.
    void Clear() noexcept {
        tree_.reset();
        flat_.clear();
    }

    // Calls fn(const std::string& key, const SharedHandle<Base>& value) for every entry in
    // key order; the first status other than 0 stops the walk and is returned. fn must not
    // change this table.
    template <typename Fn>
    Status ForEach(Fn&& fn) const {
        if (tree_) {
            for (const auto& [key, value] : *tree_) {
                const Status status = fn(key, value);
                if (status != Status::Success) return status;
            }
            return Status::Success;
        }
        for (const Entry& entry : flat_) {
            const Status status = fn(entry.key, entry.value);
            if (status != Status::Success) return status;
        }
        return Status::Success;
    }

private:
    std::vector<Entry>::const_iterator LowerBound(std::string_view key) const noexcept {
        return std::lower_bound(flat_.begin(), flat_.end(), key, [](const Entry& entry, std::string_view k) {
            return std::string_view(entry.key) < k;
        });
    }
    std::vector<Entry>::iterator LowerBound(std::string_view key) noexcept {
        return std::lower_bound(flat_.begin(), flat_.end(), key, [](const Entry& entry, std::string_view k) {
            return std::string_view(entry.key) < k;
        });
    }

    void ConvertToTree() {
        auto tree = std::make_unique<std::map<std::string, SharedHandle<Base>, std::less<>>>();
        for (Entry& entry : flat_) tree->emplace_hint(tree->end(), entry.key, entry.value);
        // Only now that nothing can throw any more does the table change form.
        tree_ = std::move(tree);
        flat_.clear();
        flat_.shrink_to_fit();
    }

    std::vector<Entry> flat_;
    std::unique_ptr<std::map<std::string, SharedHandle<Base>, std::less<>>> tree_;
};

}  // namespace gardelin
