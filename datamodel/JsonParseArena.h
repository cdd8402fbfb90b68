// The arena of one JSON parse (the tokenizer, the tree builder and the tables it fills): the
// copy of the text and every value the tree builder makes come from a few large blocks instead
// of one heap allocation each.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "datamodel/Value.h"
#include "foundation/SharedHandle.h"

namespace gardelin {

// The memory of one parse: the copy of the text and every value the tree builder makes. Blocks
// are only ever added; nothing is freed before the whole arena goes.
//
// Lifetime: the arena counts its live allocations (each value's control block, and the one
// behind the StringRef owner of the text) plus one reference for the tokenizer. While the
// tokenizer fills it, allocations are counted in a plain field by that one thread, and the
// shared count carries a large bias in their place; Seal trades the bias for the real number
// when the tokenizer lets go. Releases may come from any thread at any time (a value handed out
// by a walker the caller drives itself), and they only ever subtract from the shared count,
// which the bias keeps above zero until the seal.
class JsonParseArena {
public:
    // The first-block size whose arenas are pooled (see FirstBlockPool): ValueArena's.
    static constexpr size_t kPooledFirstBlock = size_t{16} << 10;

    // A new arena whose first block holds `firstBlock` bytes; null when memory runs out.
    static JsonParseArena* Create(size_t firstBlock) noexcept {
        void* memory = firstBlock == kPooledFirstBlock ? FirstBlockPool::Take() : nullptr;
        if (memory == nullptr) memory = std::malloc(sizeof(JsonParseArena) + firstBlock);
        if (memory == nullptr) return nullptr;
        auto* arena = new (memory) JsonParseArena();
        arena->firstBlock_ = firstBlock;
        arena->next_ = reinterpret_cast<char*>(arena + 1);
        arena->end_ = arena->next_ + firstBlock;
        arena->nextBlockSize_ = std::min(firstBlock, kMaxBlock);
        return arena;
    }

    // Bump allocation; only the tokenizer's thread allocates, and only before the seal.
    void* Allocate(size_t size, size_t alignment) {
        void* p = AllocateBytes(size, alignment);
        ++allocations_;
        return p;
    }
    // The same for bytes that are never released on their own: they last as long as the
    // arena, which whoever refers to them keeps alive through a counted allocation (the
    // owner of a text).
    void* AllocateBytes(size_t size, size_t alignment) {
        char* p = AlignUp(next_, alignment);
        if (p + size > end_) p = AddBlock(size, alignment);
        next_ = p + size;
        return p;
    }

    // One allocation is gone.
    void Release() noexcept {
        if (batchArena_ == this) {
            ++batchCount_;
            return;
        }
        if (batchArena_ == nullptr && collecting_) {
            // The first arena released from inside a Collect scope gathers its releases.
            batchArena_ = this;
            batchCount_ = 1;
            return;
        }
        ReleaseMany(1);
    }

    // Destroys an object that lives in this arena. The releases its destruction brings about
    // on this thread (a whole tree below a map) are counted in a thread-local field and given
    // back in one step at the end: a tree goes with one atomic operation instead of one per
    // value. The object's own allocation, released only after this returns, keeps the arena
    // alive meanwhile.
    template <typename U>
    void DestroyObject(U* object) noexcept {
        if (batchArena_ != nullptr) {
            object->~U();
            return;
        }
        batchArena_ = this;
        batchCount_ = 0;
        object->~U();
        // Inside a Collect scope the releases go on gathering until it closes.
        if (!collecting_) GiveBackBatch();
    }

    // Gathers the releases this thread makes while it lives (a whole tree of values let go
    // at once, such as a document emptied), as DestroyObject does below one object: those of
    // the first arena released into are given back in one atomic step when the scope closes,
    // the others one by one as usual. An arena with releases pending stays alive meanwhile,
    // since they are not yet subtracted. Scopes nest (the outermost gives back).
    class Collect {
    public:
        Collect() noexcept : outer_(collecting_) { collecting_ = true; }
        ~Collect() {
            if (outer_) return;
            collecting_ = false;
            GiveBackBatch();
        }
        Collect(const Collect&) = delete;
        Collect& operator=(const Collect&) = delete;

    private:
        const bool outer_;
    };

    // The tokenizer lets go: from now on only the allocations keep the arena.
    void Seal() noexcept {
        const int64_t delta = allocations_ - kBias;
        if (count_.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) Destroy();
    }

private:
    struct Block {
        Block* next;
        size_t payload;
    };

    // Full-size blocks of finished arenas, kept for the next parses: parsing one large
    // document after another then reuses the same memory, where freeing it would let the C
    // library hand it back to the system at the end of each parse and fault it in afresh at
    // the start of the next. Bounded; any thread may give or take.
    class BlockCache {
    public:
        static Block* Take() noexcept {
            std::lock_guard<std::mutex> lock(mutex_);
            return count_ == 0 ? nullptr : blocks_[--count_];
        }
        static bool Give(Block* block) noexcept {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ == kCachedBlocks) return false;
            blocks_[count_++] = block;
            return true;
        }

    private:
        static constexpr size_t kCachedBlocks = 32;
        static inline std::mutex mutex_;
        static inline Block* blocks_[kCachedBlocks] = {};
        static inline size_t count_ = 0;
    };

    // Arenas whose first block has the pooled size (one arena per rendered document, many a
    // second, each gone soon after it was made) are kept for the next ones: their memory is
    // reused while it is still in the processor's caches, and the C library does not merge
    // and split a large chunk twice per document. Bounded; any thread may give or take.
    // Each thread first keeps one block of its own, without the lock: a thread that renders
    // document after document takes back the block its last document gave.
    class FirstBlockPool {
    public:
        static void* Take() noexcept {
            void* block = local_.block;
            if (block != nullptr) {
                local_.block = nullptr;
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                if (count_ != 0) block = blocks_[--count_];
            }
            if (block != nullptr) Poison(block, false);
            return block;
        }
        // A pooled block is poisoned for the address sanitizer, as freed memory would be.
        static bool Give(void* block) noexcept {
            if (local_.block == nullptr && !local_.gone) {
                Poison(block, true);
                local_.block = block;
                return true;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ == kPooled) return false;
            Poison(block, true);
            blocks_[count_++] = block;
            return true;
        }

    private:
        // A thread's own block, freed when the thread ends; an arena destroyed later in the
        // thread's exit gives its block to the shared pool instead.
        struct Local {
            constexpr Local() noexcept : block(nullptr), gone(false) {}
            Local(const Local&) = delete;
            Local& operator=(const Local&) = delete;
            ~Local() {
                gone = true;
                if (block != nullptr) {
                    Poison(block, false);
                    std::free(block);
                    block = nullptr;
                }
            }
            void* block;
            bool gone;
        };
        static inline thread_local Local local_;

        static void Poison(void* block, bool poison) noexcept {
#if defined(__SANITIZE_ADDRESS__)
            const size_t bytes = sizeof(JsonParseArena) + kPooledFirstBlock;
            if (poison) {
                __asan_poison_memory_region(block, bytes);
            } else {
                __asan_unpoison_memory_region(block, bytes);
            }
#else
            (void)block, (void)poison;
#endif
        }

        static constexpr size_t kPooled = 16;
        static inline std::mutex mutex_;
        static inline void* blocks_[kPooled] = {};
        static inline size_t count_ = 0;
    };

    static constexpr int64_t kBias = int64_t{1} << 62;
    // Blocks after the first stay below the C library's threshold for mapping allocations of
    // their own, so that parse after parse reuses heap memory instead of faulting in fresh
    // pages.
    static constexpr size_t kMaxBlock = size_t{64} << 10;

    JsonParseArena() noexcept = default;

    static char* AlignUp(char* p, size_t alignment) noexcept {
        const uintptr_t value = reinterpret_cast<uintptr_t>(p);
        return reinterpret_cast<char*>((value + alignment - 1) & ~(uintptr_t{alignment} - 1));
    }

    char* AddBlock(size_t size, size_t alignment) {
        nextBlockSize_ = std::min(std::max(nextBlockSize_, size_t{4096}) * 2, kMaxBlock);
        const size_t payload = std::max(nextBlockSize_, size + alignment);
        Block* block = payload == kMaxBlock ? BlockCache::Take() : nullptr;
        if (block == nullptr) block = static_cast<Block*>(std::malloc(sizeof(Block) + payload));
        if (block == nullptr) throw std::bad_alloc();
        block->payload = payload;
        block->next = blocks_;
        blocks_ = block;
        end_ = reinterpret_cast<char*>(block + 1) + payload;
        return AlignUp(reinterpret_cast<char*>(block + 1), alignment);
    }

    // Ends this thread's batch and gives its releases back to their arena.
    static void GiveBackBatch() noexcept {
        JsonParseArena* arena = batchArena_;
        const int64_t count = batchCount_;
        batchArena_ = nullptr;
        batchCount_ = 0;
        if (arena != nullptr && count != 0) arena->ReleaseMany(count);
    }
    void ReleaseMany(int64_t count) noexcept {
        if (count_.fetch_sub(count, std::memory_order_acq_rel) == count) Destroy();
    }

    void Destroy() noexcept {
        for (Block* block = blocks_; block != nullptr;) {
            Block* next = block->next;
            if (block->payload != kMaxBlock || !BlockCache::Give(block)) std::free(block);
            block = next;
        }
        const bool pooled = firstBlock_ == kPooledFirstBlock;
        this->~JsonParseArena();
        if (!pooled || !FirstBlockPool::Give(this)) std::free(this);
    }

    // The arena whose releases this thread is batching (DestroyObject), and their number.
    static inline thread_local JsonParseArena* batchArena_ = nullptr;
    static inline thread_local int64_t batchCount_ = 0;
    // Whether a Collect scope is open on this thread.
    static inline thread_local bool collecting_ = false;

    std::atomic<int64_t> count_{kBias};
    int64_t allocations_ = 0;
    Block* blocks_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    size_t nextBlockSize_ = 0;
    size_t firstBlock_ = 0;
};

namespace JsonArena {

// Hands the arena's memory to allocate_shared: the control block and the object in one piece,
// returned to the arena's count when the last handle and weak reference are gone.
template <typename T>
struct Allocator {
    using value_type = T;

    explicit Allocator(JsonParseArena* owner) noexcept : arena(owner) {}
    template <typename U>
    Allocator(const Allocator<U>& other) noexcept : arena(other.arena) {}

    T* allocate(size_t count) { return static_cast<T*>(arena->Allocate(count * sizeof(T), alignof(T))); }
    void deallocate(T*, size_t) noexcept { arena->Release(); }
    template <typename U>
    void destroy(U* object) noexcept {
        arena->DestroyObject(object);
    }

    template <typename U>
    bool operator==(const Allocator<U>& other) const noexcept {
        return arena == other.arena;
    }

    JsonParseArena* arena;
};

// A new value of class T in the arena; an empty handle when memory runs out. Inlined: a handle
// returned through memory and read back as one 16-byte word stalls the store forwarding.
template <typename T, typename... Args>
[[gnu::always_inline]] inline SharedHandle<Base> NewValue(JsonParseArena* arena, Args&&... args) noexcept {
    try {
        return SharedHandle<Base>(
            std::shared_ptr<Base>(std::allocate_shared<T>(Allocator<T>(arena), std::forward<Args>(args)...)));
    } catch (const std::bad_alloc&) {
        return SharedHandle<Base>();
    }
}

}  // namespace JsonArena
}  // namespace gardelin
