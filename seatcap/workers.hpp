#pragma once
// Blocking work kept off the event loops.

#include "log.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace seatcap {

// Blocking work kept off the event loops: a fixed set of threads taking
// jobs from one bounded queue. post() never waits; false when the queue is
// full or no thread could be had, and the caller answers without the job.
// The threads live for the process.
class Workers {
 public:
  Workers(unsigned threads, std::size_t max) : threads_(threads), max_(max) {}

  // Idempotent; false when not every thread could be had.
  bool start() {
    std::lock_guard lock(mu_);
    for (; started_ < threads_; ++started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
    }
    return true;
  }

  bool post(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (started_ == 0 || jobs_.size() >= max_) return false;
    jobs_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        logPrint(std::string("background job failed: ") + e.what());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  unsigned threads_;
  unsigned started_ = 0;
  std::size_t max_;
};

}  // namespace seatcap
