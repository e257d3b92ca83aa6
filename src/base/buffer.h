// Large buffers that are written in full right after they are made.
//
// std::vector zero-fills new elements: for the buffers of a long recording
// that is a wasted pass over gigabytes of memory, and since it runs on one
// thread it also serialises the page faults that the parallel stages would
// otherwise take on every core. Buffer leaves new elements of trivial types
// uninitialised (resize, or the size constructor); give a value (assign,
// resize with a value) where zeros are meant.
//
// Buffers of LargeBufferBytes and more are also placed on huge-page
// boundaries and offered to the kernel's transparent huge pages: the first
// touch of a long recording's buffers then takes one page fault per 2 MiB
// instead of one per 4 KiB, and with many cores faulting at once those
// faults were a quarter of a long file's run.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

inline constexpr size_t LargeBufferBytes = size_t{8} << 20;

// Memory for a buffer of at least LargeBufferBytes, aligned to and rounded
// up to whole huge pages; throws std::bad_alloc. FreeLarge takes it back.
void* AllocateLarge(size_t bytes);
void FreeLarge(void* p) noexcept;

template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    if (n < LargeBufferBytes / sizeof(T)) return std::allocator<T>::allocate(n);
    return static_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n < LargeBufferBytes / sizeof(T)) return std::allocator<T>::deallocate(p, n);
    FreeLarge(p);
  }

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
