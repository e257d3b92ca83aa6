#include "base/cpu.h"

#include <atomic>

namespace vorn::cpu {
namespace {

std::atomic<bool> plainForced{false};

}  // namespace

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  // __builtin_cpu_supports also checks that the operating system saves the
  // AVX registers.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
#else
  return false;
#endif
}

bool UseAvx2() { return HasAvx2() && !plainForced.load(std::memory_order_relaxed); }

void ForcePlain(bool plain) { plainForced.store(plain, std::memory_order_relaxed); }

}  // namespace vorn::cpu
