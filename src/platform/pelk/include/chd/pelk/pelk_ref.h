// Counted references to persistent objects.
//
// A Pelk_ref<T> holds one count on an object derived from Pelk_do; the object
// is deleted when its last reference goes. Objects are therefore always built
// with `new` and handed to a reference at once:
//   Pelk_do__Ref r(new Pelk_do("/lib/a"));
// Copying a reference adds a count; comparison is identity of the object. A
// reference to a derived class converts to one of its base; going the other
// way is Pelk_ref_cast<T>(r), which answers the null reference when the object
// is not a T. operator-> and operator* require a non-null reference (test
// null() first); get() and checked(status) are the safe accessors: get()
// answers null, checked() also pushes PELK_NULL_OBJECT onto the status.
// References are not thread-safe, like everything of this layer.
#ifndef PELK_PELK_REF_H
#define PELK_PELK_REF_H

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "chd/core/core_status.h"
#include "chd/pelk/pelk_codes.h"

class Pelk_do;
class Pelk_idable;

template <class T>
class Pelk_ref {
  public:
    Pelk_ref() = default;
    // Takes one count on p (null gives the null reference).
    explicit Pelk_ref(T* p) : p_(p) { acquire(); }
    Pelk_ref(Pelk_ref const& other) : p_(other.p_) { acquire(); }
    Pelk_ref(Pelk_ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    Pelk_ref(Pelk_ref<U> const& other) : p_(other.get()) {
        acquire();
    }
    ~Pelk_ref() { drop(); }

    Pelk_ref& operator=(Pelk_ref const& other) {
        Pelk_ref(other).swap(*this);
        return *this;
    }
    Pelk_ref& operator=(Pelk_ref&& other) noexcept {
        Pelk_ref(std::move(other)).swap(*this);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    Pelk_ref& operator=(Pelk_ref<U> const& other) {
        Pelk_ref(other).swap(*this);
        return *this;
    }

    // Drops the count; the reference becomes null.
    void reset() { Pelk_ref().swap(*this); }
    void swap(Pelk_ref& other) noexcept { std::swap(p_, other.p_); }

    bool null() const { return p_ == nullptr; }
    explicit operator bool() const { return p_ != nullptr; }
    T* get() const { return p_; }
    // The object, or null with PELK_NULL_OBJECT pushed onto status.
    T* checked(Core_status& status) const {
        if (!p_)
            status.push(PELK_NULL_OBJECT, "");
        return p_;
    }
    T* operator->() const { return p_; }  // requires !null()
    T& operator*() const { return *p_; }  // requires !null()

  private:
    void acquire() const;
    void drop();

    T* p_ = nullptr;
};

template <class T, class U>
bool operator==(Pelk_ref<T> const& a, Pelk_ref<U> const& b) {
    return static_cast<void const*>(static_cast<Pelk_do const*>(a.get())) ==
           static_cast<void const*>(static_cast<Pelk_do const*>(b.get()));
}
template <class T, class U>
bool operator!=(Pelk_ref<T> const& a, Pelk_ref<U> const& b) {
    return !(a == b);
}

// A reference of type T to the object of r when that object is a T (or
// derives from it); the null reference otherwise, and for a null r.
template <class T, class U>
Pelk_ref<T> Pelk_ref_cast(Pelk_ref<U> const& r) {
    return Pelk_ref<T>(dynamic_cast<T*>(r.get()));
}

// Hashing by identity, for unordered containers keyed by reference.
namespace std {
template <class T>
struct hash<Pelk_ref<T>> {
    std::size_t operator()(Pelk_ref<T> const& r) const noexcept {
        return std::hash<Pelk_do const*>()(static_cast<Pelk_do const*>(r.get()));
    }
};
}  // namespace std

using Pelk_do__Ref = Pelk_ref<Pelk_do>;
using Pelk_idable__Ref = Pelk_ref<Pelk_idable>;

#endif

// The counting members need the complete Pelk_do.
#include "chd/pelk/pelk_do.h"
