// A bounded blocking queue between tasks: Send waits while the queue is
// full, Receive waits while it is empty, and after Close a receiver drains
// what is left and then learns that the queue is closed. Its slots are
// allocated once, up front, so that passing items never allocates: a task
// short of memory can still hand on what it has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity), slots_(capacity_) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room and queues the item. Sending on a closed queue is a
  // programming error; the item is dropped and false returned.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return count_ < capacity_ || closed_; });
    if (closed_) return false;
    slots_[(first_ + count_) % capacity_].emplace(std::move(item));
    ++count_;
    notEmpty_.notify_one();
    return true;
  }

  // The next item, or nothing once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return count_ > 0 || closed_; });
    if (count_ == 0) return std::nullopt;
    std::optional<T> item = std::move(slots_[first_]);
    slots_[first_].reset();
    first_ = (first_ + 1) % capacity_;
    --count_;
    notFull_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::vector<std::optional<T>> slots_;  // a ring: count_ items from first_ on
  size_t first_ = 0, count_ = 0;
  bool closed_ = false;
};

}  // namespace vorn
