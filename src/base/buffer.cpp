#include "base/buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace vorn {

namespace {
constexpr size_t hugePage = size_t{2} << 20;
}

void* AllocateLarge(size_t bytes) {
  if (bytes > SIZE_MAX - hugePage) throw std::bad_alloc();
  const size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
  void* p = std::aligned_alloc(hugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Only advice: where the kernel has no huge pages to give, ordinary pages
  // serve as before.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void FreeLarge(void* p) noexcept { std::free(p); }

}  // namespace vorn
