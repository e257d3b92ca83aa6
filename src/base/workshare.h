// Sharing the work of one task with threads that have nothing else to do.
//
// A task splits independent work into items and calls ParallelFor; it runs
// the items itself, and any thread that has called Help (an idle worker)
// takes items too. When no thread helps, ParallelFor is a plain loop on the
// caller. Which thread runs an item never matters to the result: items must
// write disjoint outputs. An item that throws (out of memory, say) ends its
// batch: no further item of it starts, and once the items already running
// have ended, ParallelFor throws the first exception on its caller's thread,
// never on a helper's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>

namespace vorn {

class WorkShare {
 public:
  // Runs item(i) for every i in [0, n) and returns when all have run, or
  // throws what the first failing item threw.
  void ParallelFor(int64_t n, const std::function<void(int64_t)>& item);

  // Runs items of other tasks' ParallelFor calls until Stop is called.
  void Help();
  // Ends every Help call, now and later; ParallelFor keeps working alone.
  void Stop();

 private:
  struct Batch {
    const std::function<void(int64_t)>* item;
    int64_t n;
    int64_t next = 0;  // the next unclaimed item
    int64_t done = 0;  // items finished
    int helpers = 0;   // helping threads still inside the batch
    std::exception_ptr failed = nullptr;  // what the first failing item threw
  };

  // Claims and runs items of b until none is left; returns how many it ran.
  int64_t drain(Batch& b, std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable work_;      // a batch has unclaimed items, or Stop
  std::condition_variable finished_;  // an item of some batch finished
  std::list<Batch*> open_;            // batches with unclaimed items
  bool stopped_ = false;
};

// The work share the calling thread splits its work through: the batch run
// sets one on its workers, whose idle peers help; null elsewhere.
WorkShare* CurrentWorkShare();

// Sets the calling thread's work share for the scope.
class UseWorkShare {
 public:
  explicit UseWorkShare(WorkShare* share);
  ~UseWorkShare();
  UseWorkShare(const UseWorkShare&) = delete;
  UseWorkShare& operator=(const UseWorkShare&) = delete;

 private:
  WorkShare* previous_;
};

// item(i) for every i in [0, n): through the thread's work share when it has
// one, else as a plain loop.
void ParallelFor(int64_t n, const std::function<void(int64_t)>& item);

}  // namespace vorn
