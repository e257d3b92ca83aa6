#include "base/workshare.h"

#include <algorithm>

namespace vorn {

int64_t WorkShare::drain(Batch& b, std::unique_lock<std::mutex>& lock) {
  int64_t ran = 0;
  while (b.next < b.n) {
    const int64_t i = b.next++;
    if (b.next == b.n) open_.remove(&b);  // nothing left to claim
    lock.unlock();
    std::exception_ptr failed;
    try {
      (*b.item)(i);
    } catch (...) {
      // Kept for the batch's caller: a helper's thread has nowhere to
      // report it, and leaving it would end the process.
      failed = std::current_exception();
    }
    lock.lock();
    ++b.done;
    ++ran;
    if (failed && !b.failed) {
      b.failed = std::move(failed);
      // No item starts after a failure: the unclaimed ones count as done.
      if (b.next < b.n) {
        open_.remove(&b);
        b.done += b.n - b.next;
        b.next = b.n;
      }
    }
    finished_.notify_all();
  }
  return ran;
}

void WorkShare::ParallelFor(int64_t n, const std::function<void(int64_t)>& item) {
  if (n <= 0) return;
  if (n == 1) {
    item(0);
    return;
  }
  Batch b{&item, n};
  std::unique_lock lock(mu_);
  open_.push_back(&b);
  work_.notify_all();
  drain(b, lock);
  // Items claimed by helpers may still be running; the batch lives on this
  // stack, so wait until every helper has left it.
  finished_.wait(lock, [&] { return b.done == b.n && b.helpers == 0; });
  if (b.failed) std::rethrow_exception(b.failed);
}

void WorkShare::Help() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopped_ || !open_.empty(); });
    if (stopped_) return;
    Batch& b = *open_.front();
    ++b.helpers;
    drain(b, lock);
    --b.helpers;
    finished_.notify_all();
  }
}

void WorkShare::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  work_.notify_all();
}

namespace {
thread_local WorkShare* current = nullptr;
}

WorkShare* CurrentWorkShare() { return current; }

UseWorkShare::UseWorkShare(WorkShare* share) : previous_(current) { current = share; }
UseWorkShare::~UseWorkShare() { current = previous_; }

void ParallelFor(int64_t n, const std::function<void(int64_t)>& item) {
  if (WorkShare* share = CurrentWorkShare()) {
    share->ParallelFor(n, item);
    return;
  }
  for (int64_t i = 0; i < n; ++i) item(i);
}

}  // namespace vorn
