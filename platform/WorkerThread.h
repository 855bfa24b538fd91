#pragma once

// A standard header first: Asio decides between aligned_alloc and operator new by a macro
// of the standard library, and every file must make the same choice.
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace cv {

// One thread with one Asio event loop: its mailbox. Created, configured, then started;
// work arrives by post() and runs on the thread one handler at a time. Stopped by a stop
// message and joined with a time limit; a thread that does not end in time is detached
// and forgotten (its loop state stays alive until it ends by itself).
// Names the calling thread and, for background work, lowers its share of the CPU.
void SetUpCurrentThread(const std::string& name, bool background);

class WorkerThread {
 public:
  explicit WorkerThread(std::string name);
  ~WorkerThread();

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  const std::string& name() const { return name_; }

  // The loop that owns this thread's sockets and timers.
  asio::io_context& context();

  // Runs the loop on a new thread. Handlers posted before start() wait for it.
  void start();
  // Before start(): the thread does background work (writing logs, statistics, settings)
  // and yields the cores to the routing thread when they are scarce.
  void setBackground() { background_ = true; }
  bool started() const { return thread_.joinable() || detached_; }

  // Queues a handler; it runs on the thread in posting order.
  template <class Handler>
  void post(Handler&& handler) {
    asio::post(context(), std::forward<Handler>(handler));
  }

  // The stop message: runs on_stop on the thread after the work queued before it, then
  // ends the loop.
  void requestStop(std::function<void()> on_stop = {});

  // Waits for the thread's end. Returns false when it did not end within the limit; the
  // thread is then detached and the caller logs it.
  bool join(std::chrono::milliseconds limit);

  // The owner's stop: the stop message once (whatever the number of calls), then join.
  // True when the thread ended within the limit or never started.
  bool stop(std::function<void()> on_stop, std::chrono::milliseconds limit);

  // True on this worker's own thread (for asserts in loop-only code).
  bool isCurrentThread() const;

 private:
  struct State;
  std::string name_;
  std::shared_ptr<State> state_;
  bool background_ = false;
  std::thread thread_;
  bool detached_ = false;
  bool stop_requested_ = false;
};

}  // namespace cv
