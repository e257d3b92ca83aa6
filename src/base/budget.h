// A byte budget shared by tasks: Acquire waits until the bytes fit beside
// those already held, Release gives them back. A request larger than the
// whole budget is granted once nothing else is held, so it never waits forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorn {

class ByteBudget {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit) {}

  void Acquire(int64_t bytes) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= limit_; });
    held_ += bytes;
  }

  void Release(int64_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    freed_.notify_all();
  }

  int64_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  const int64_t limit_;
  std::mutex mu_;
  std::condition_variable freed_;
  int64_t held_ = 0;
};

}  // namespace vorn
