// SharedHandle<T>: the reference-counted handle through which shared objects are owned.
//
// A handle is two words (the counter and the object); an empty handle holds neither.
// - Copying adds a reference; moving hands the reference over and leaves the source empty;
//   Swap exchanges two handles.
// - Reset releases the reference; the holder that releases the last one destroys the object
//   (through its virtual destructor when T has one, and always with the destructor of the
//   type the object was created as), then frees the counter. Resetting an empty handle does
//   nothing.
// - Handles to derived types convert to handles to their bases; As<U>() (checked) and
//   Cast<U>() (unchecked) go the other way and share the same counter.
//
// Threads: the counter is the only thing made safe here. Distinct handles to one object may
// be copied and released on any threads at once; one handle object itself, and the object it
// points at, need their owner's lock when more than one thread touches them.
//
// Creation never throws for lack of memory: MakeShared and the adopting constructor give an
// empty handle instead (the adopting constructor destroys the object it could not wrap).
// Callers test the handle and report -6 "Out of memory".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace gardelin {

template <typename T>
class SharedHandle {
public:
    using element_type = T;

    constexpr SharedHandle() noexcept = default;
    constexpr SharedHandle(std::nullptr_t) noexcept {}

    // Takes ownership of an object made with new (null gives an empty handle). When the
    // counter cannot be allocated the object is destroyed and the handle stays empty.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    explicit SharedHandle(U* object) noexcept {
        if (object == nullptr) return;
        try {
            pointer_ = std::shared_ptr<T>(object);
        } catch (const std::bad_alloc&) {
            // shared_ptr has already destroyed the object.
            pointer_.reset();
        }
    }

    // Interoperation with code built on std::shared_ptr (enable_shared_from_this and the
    // like); the handle shares the given pointer's counter.
    explicit SharedHandle(std::shared_ptr<T> pointer) noexcept : pointer_(std::move(pointer)) {}

    SharedHandle(const SharedHandle&) noexcept = default;
    SharedHandle(SharedHandle&&) noexcept = default;
    SharedHandle& operator=(const SharedHandle&) noexcept = default;
    SharedHandle& operator=(SharedHandle&&) noexcept = default;
    ~SharedHandle() = default;

    // Upcasts: a handle to a derived class converts to a handle to its base.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedHandle(const SharedHandle<U>& other) noexcept : pointer_(other.pointer_) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedHandle(SharedHandle<U>&& other) noexcept : pointer_(std::move(other.pointer_)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedHandle& operator=(const SharedHandle<U>& other) noexcept {
        pointer_ = other.pointer_;
        return *this;
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedHandle& operator=(SharedHandle<U>&& other) noexcept {
        pointer_ = std::move(other.pointer_);
        return *this;
    }
    SharedHandle& operator=(std::nullptr_t) noexcept {
        pointer_.reset();
        return *this;
    }

    // Releases this handle's reference (destroying the object when it was the last) and
    // leaves the handle empty.
    void Reset() noexcept { pointer_.reset(); }

    void Swap(SharedHandle& other) noexcept { pointer_.swap(other.pointer_); }

    T* Get() const noexcept { return pointer_.get(); }
    T* operator->() const noexcept { return pointer_.get(); }
    T& operator*() const noexcept { return *pointer_; }

    bool IsEmpty() const noexcept { return pointer_ == nullptr; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // Number of handles sharing the object; 0 for an empty handle. Only a hint while other
    // threads hold handles too.
    long UseCount() const noexcept { return pointer_.use_count(); }

    // The object as a U when it is one (dynamic_cast), sharing this handle's counter; an
    // empty handle otherwise.
    template <typename U>
    SharedHandle<U> As() const noexcept {
        return SharedHandle<U>(std::dynamic_pointer_cast<U>(pointer_));
    }

    // The object as a U without a check: only when the caller knows its class (for a
    // value, after testing its type tag).
    template <typename U>
    SharedHandle<U> Cast() const noexcept {
        return SharedHandle<U>(std::static_pointer_cast<U>(pointer_));
    }

    const std::shared_ptr<T>& Shared() const noexcept { return pointer_; }

private:
    template <typename U>
    friend class SharedHandle;

    std::shared_ptr<T> pointer_;
};

// A new T built from the arguments, in a fresh handle (count 1); an empty handle when
// memory runs out. Exceptions of T's own constructor pass through.
template <typename T, typename... Args>
SharedHandle<T> MakeShared(Args&&... args) {
    try {
        return SharedHandle<T>(std::make_shared<T>(std::forward<Args>(args)...));
    } catch (const std::bad_alloc&) {
        return SharedHandle<T>();
    }
}

template <typename T>
void swap(SharedHandle<T>& a, SharedHandle<T>& b) noexcept {
    a.Swap(b);
}

// Handles are equal when they point at the same object (both empty included).
template <typename T, typename U>
bool operator==(const SharedHandle<T>& a, const SharedHandle<U>& b) noexcept {
    return a.Get() == b.Get();
}
template <typename T>
bool operator==(const SharedHandle<T>& a, std::nullptr_t) noexcept {
    return a.IsEmpty();
}

}  // namespace gardelin

template <typename T>
struct std::hash<gardelin::SharedHandle<T>> {
    size_t operator()(const gardelin::SharedHandle<T>& handle) const noexcept {
        return std::hash<T*>()(handle.Get());
    }
};
