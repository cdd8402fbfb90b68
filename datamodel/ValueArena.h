// The arena a thread makes its values in while it builds one tree in a burst (an event's
// document): while a ValueArena::Scope is open, every Map, table, table array, Vector and
// scalar the value classes create on that thread comes from one arena (JsonParseArena.h)
// instead of one heap allocation each, and the tree goes back in a few frees when its last
// value is released.
//
// Nothing else changes: the values are the same classes with the same handles, counters and
// semantics, shareable and releasable on any thread. A value made in the scope keeps its
// whole arena alive, so a scope is opened only around building a tree that lives and dies as
// one (a value kept beyond it only holds that memory longer). Texts longer than a short
// string's inline room, long keys and Vector element arrays stay on the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "datamodel/JsonParseArena.h"
#include "foundation/SharedHandle.h"

namespace gardelin::ValueArena {

// The arena of this thread's open scope, or null.
inline thread_local JsonParseArena* tOpen = nullptr;

inline JsonParseArena* Current() noexcept {
    return tOpen;
}

// Opens an arena for this thread's new values until it goes away; scopes nest (the inner one
// wins until it closes). Without memory for the arena the values come from the heap as
// usual.
class Scope {
public:
    explicit Scope(size_t firstBlock) noexcept : previous_(tOpen), arena_(JsonParseArena::Create(firstBlock)) {
        if (arena_ != nullptr) tOpen = arena_;
    }
    ~Scope() {
        if (arena_ == nullptr) return;
        tOpen = previous_;
        // From now on only the values made here keep the arena.
        arena_->Seal();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    JsonParseArena* const previous_;
    JsonParseArena* const arena_;
};

// Makes this thread's new values come from the heap until it goes away, inside an open scope:
// for values that outlive the tree being built (a cache filled on the way), which would keep
// the whole arena alive.
class Pause {
public:
    Pause() noexcept : previous_(tOpen) { tOpen = nullptr; }
    ~Pause() { tOpen = previous_; }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

private:
    JsonParseArena* const previous_;
};

// A new T in this thread's open arena, or on the heap without one (as MakeShared): an empty
// handle when memory runs out; exceptions of T's own constructor pass through. Inlined: a
// handle returned through memory and read back as one 16-byte word stalls the store
// forwarding.
template <typename T, typename... Args>
[[gnu::always_inline]] inline SharedHandle<T> Make(Args&&... args) {
    JsonParseArena* arena = tOpen;
    if (arena == nullptr) return MakeShared<T>(std::forward<Args>(args)...);
    try {
        return SharedHandle<T>(std::allocate_shared<T>(JsonArena::Allocator<T>(arena), std::forward<Args>(args)...));
    } catch (const std::bad_alloc&) {
        return SharedHandle<T>();
    }
}

}  // namespace gardelin::ValueArena
