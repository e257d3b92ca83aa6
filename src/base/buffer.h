// Large buffers that are written in full right after they are made.
//
// std::vector zero-fills new elements: for the buffers of a long recording
// that is a wasted pass over gigabytes of memory, and since it runs on one
// thread it also serialises the page faults that the parallel stages would
// otherwise take on every core. Buffer leaves new elements of trivial types
// uninitialised (resize, or the size constructor); give a value (assign,
// resize with a value) where zeros are meant.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  // Default-initialises: leaves trivial types as they are.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

template <class T>
using Buffer = std::vector<T, UninitAllocator<T>>;

}  // namespace vorn
