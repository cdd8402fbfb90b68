// EventPool<T>: records of one class that are used again rather than freed.
//
// A source takes its records from the pool of their class (Make) instead of making them with
// new. When the last handle to a record goes, on whichever thread that is (the queue thread,
// mostly), the record is emptied there (T::Empty: its texts and lists keep their storage,
// its document goes back to the thread's own heap) and returned to the pool; the next Make,
// on the source's thread, renews it (Event::Renew: a new unique id and the kind) and hands
// it out as a fresh record. A record and its texts are thus made on the source's heap once
// and then refilled in place: the queue thread no longer frees blocks of the source's heap,
// each free of which took that heap's lock while the source was allocating from it.
//
// The record and its handle's counter are one block, so a handle costs no allocation of its
// own either. Each thread keeps a few records of each class to itself and trades them with
// the shared list in batches, so that the shared lock is taken once per batch. The shared
// list keeps at most kLimit records; a record returned beyond that is freed. A class whose
// records are large or long-lived may set smaller bounds (Limit, Batch).
//
// Threads: Make and the release of handles may run on any threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "foundation/SharedHandle.h"

namespace gardelin {

// By default as many records as the events queue holds: a burst that filled the queue is
// refilled from the pool when the next one comes.
template <typename T, size_t Limit = 20000, size_t Batch = 64>
class EventPool {
public:
    static constexpr size_t kLimit = Limit;
    // Records a thread keeps to itself before it hands a batch to the shared list.
    static constexpr size_t kBatch = Batch;

    // A fresh record of class T (recycled when the pool has one); an empty handle when
    // memory runs out. Exceptions of T's constructor pass through.
    static SharedHandle<T> Make() {
        Unit* unit = TakeUnit();
        if (unit == nullptr) {
            unit = new (std::nothrow) Unit();
            if (unit == nullptr) return SharedHandle<T>();
        } else {
            unit->record.Renew();
        }
        // Neither the deleter nor the allocator can fail, so the handle is always made.
        return SharedHandle<T>(std::shared_ptr<T>(&unit->record, Recycle{}, CounterAllocator<T>{unit}));
    }

    // Records waiting in the shared list (for tests).
    static size_t SharedCount() {
        Shared& shared = SharedList();
        std::lock_guard<std::mutex> guard(shared.lock);
        return shared.units.count;
    }

private:
    // Room for the handle's counter (std::shared_ptr's control block with the deleter and the
    // allocator below), checked where it is placed.
    static constexpr size_t kCounterSize = 64;

    struct Unit {
        T record;
        alignas(std::max_align_t) unsigned char counter[kCounterSize];
        Unit* next = nullptr;
    };

    // Empties the record when its last handle goes (on the releasing thread); the unit goes
    // back to the pool once the counter is gone too (CounterAllocator::deallocate).
    struct Recycle {
        void operator()(T* record) const noexcept { record->Empty(); }
    };

    // Places the counter in its unit; freeing the counter returns the unit.
    template <typename U>
    struct CounterAllocator {
        using value_type = U;
        Unit* unit;

        explicit CounterAllocator(Unit* owner) noexcept : unit(owner) {}
        template <typename V>
        CounterAllocator(const CounterAllocator<V>& other) noexcept : unit(other.unit) {}

        U* allocate(size_t n) noexcept {
            static_assert(sizeof(U) <= kCounterSize && alignof(U) <= alignof(std::max_align_t),
                          "the handle's counter must fit its unit");
            (void)n;  // always 1: one counter per unit
            return reinterpret_cast<U*>(unit->counter);
        }
        void deallocate(U*, size_t) noexcept { ReturnUnit(unit); }

        template <typename V>
        bool operator==(const CounterAllocator<V>& other) const noexcept {
            return unit == other.unit;
        }
    };

    // A list of units linked through Unit::next.
    struct List {
        Unit* head = nullptr;
        size_t count = 0;

        void Push(Unit* unit) noexcept {
            unit->next = head;
            head = unit;
            ++count;
        }
        Unit* Pop() noexcept {
            Unit* unit = head;
            if (unit != nullptr) {
                head = unit->next;
                --count;
            }
            return unit;
        }
        // Moves up to n units from the front of this list to `to`.
        void MoveTo(List& to, size_t n) noexcept {
            for (; n > 0 && head != nullptr; --n) to.Push(Pop());
        }
        void FreeAll() noexcept {
            while (Unit* unit = Pop()) delete unit;
        }
    };

    struct Shared {
        std::mutex lock;
        List units;
    };

    // Made once and never destroyed: records may be released by threads that outlive the
    // static destructors.
    static Shared& SharedList() {
        static Shared* shared = new Shared();
        return *shared;
    }

    // A thread's own units; handed back to the shared list when the thread ends. A record
    // released on the thread after that (by a destructor that runs later) is freed.
    struct Stash {
        List units;

        Unit* Take() noexcept {
            if (units.head == nullptr) {
                Shared& shared = SharedList();
                std::lock_guard<std::mutex> guard(shared.lock);
                shared.units.MoveTo(units, kBatch);
            }
            return units.Pop();
        }
        void Return(Unit* unit) noexcept {
            units.Push(unit);
            if (units.count >= 2 * kBatch) Flush(kBatch);
        }
        // Hands n units to the shared list; those beyond its limit are freed.
        void Flush(size_t n) noexcept {
            List excess;
            {
                Shared& shared = SharedList();
                std::lock_guard<std::mutex> guard(shared.lock);
                const size_t held = shared.units.count;
                const size_t room = held < kLimit ? kLimit - held : 0;
                units.MoveTo(shared.units, n < room ? n : room);
                if (n > room) units.MoveTo(excess, n - room);
            }
            excess.FreeAll();
        }
        ~Stash() {
            Flush(units.count);
            Ended() = true;
        }
    };

    // Whether this thread's stash is gone (a plain flag, valid for the thread's whole life).
    static bool& Ended() noexcept {
        thread_local bool ended = false;
        return ended;
    }

    static Stash& Local() {
        thread_local Stash stash;
        return stash;
    }

    static Unit* TakeUnit() noexcept { return Ended() ? nullptr : Local().Take(); }
    static void ReturnUnit(Unit* unit) noexcept {
        if (Ended()) {
            delete unit;
        } else {
            Local().Return(unit);
        }
    }
};

}  // namespace gardelin
