// Timer signals that interrupt a blocked read or write, for the tests of the
// loops that must go on after EINTR and short transfers. Header-only.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <functional>
#include <thread>

namespace vorn::testsignal {

// While alive, SIGALRM arrives every `micros` microseconds with a handler
// installed without SA_RESTART, so a blocked call returns EINTR; SIGPIPE is
// ignored, so a write to a closed pipe fails rather than ending the test.
// Threads started with Helper() never take the signal: it lands on the
// thread under test.
class Interrupts {
 public:
  explicit Interrupts(long micros) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    ::sigaction(SIGALRM, &sa, &oldAlarm_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe_);
    every_ = {{0, micros}, {0, micros}};
  }
  ~Interrupts() {
    Stop();
    ::sigaction(SIGALRM, &oldAlarm_, nullptr);
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  }
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // A thread running `body` with SIGALRM blocked.
  static std::thread Helper(std::function<void()> body) {
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &saved);
    std::thread t(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return t;
  }

  void Start() { ::setitimer(ITIMER_REAL, &every_, nullptr); }
  void Stop() {
    itimerval stop = {};
    ::setitimer(ITIMER_REAL, &stop, nullptr);
  }

 private:
  struct sigaction oldAlarm_ = {};
  struct sigaction oldPipe_ = {};
  itimerval every_ = {};
};

}  // namespace vorn::testsignal
