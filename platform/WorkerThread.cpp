#include "platform/WorkerThread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <future>
#include <optional>

namespace cv {

namespace {

// Nice value of background threads: under contention they get about a tenth of the share
// of a thread at the default value.
constexpr int kBackgroundNice = 10;

}  // namespace

void SetUpCurrentThread(const std::string& name, bool background) {
  // The name shows in top -H and perf; Linux keeps 15 characters.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  if (background) {
    // A lower share of the CPU for this thread alone; failure leaves the default.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kBackgroundNice);
  }
}

struct WorkerThread::State {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      asio::make_work_guard(io)};
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  std::atomic<std::thread::id> id{};
};

WorkerThread::WorkerThread(std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) {
    requestStop();
    join(std::chrono::seconds(5));
  }
}

asio::io_context& WorkerThread::context() { return state_->io; }

void WorkerThread::start() {
  if (started()) {
    return;
  }
  thread_ = std::thread([state = state_, name = name_, background = background_] {
    state->id.store(std::this_thread::get_id());
    SetUpCurrentThread(name, background);
    for (;;) {
      try {
        state->io.run();
        break;
      } catch (...) {
        // A handler let an exception escape: the loop goes on with the next one.
        if (state->io.stopped()) {
          break;
        }
      }
    }
    state->ended.set_value();
  });
}

void WorkerThread::requestStop(std::function<void()> on_stop) {
  // A plain pointer: the handler runs only inside io.run(), whose thread holds the state, and
  // one posted after the stop would otherwise keep its own io (and itself) alive for good.
  asio::post(state_->io, [state = state_.get(), on_stop = std::move(on_stop)] {
    if (on_stop) {
      on_stop();
    }
    state->guard.reset();
    state->io.stop();
  });
}

bool WorkerThread::join(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) {
    return true;
  }
  if (state_->ended_future.wait_for(limit) != std::future_status::ready) {
    thread_.detach();
    detached_ = true;
    return false;
  }
  thread_.join();
  return true;
}

bool WorkerThread::isCurrentThread() const {
  return std::this_thread::get_id() == state_->id.load();
}

bool WorkerThread::stop(std::function<void()> on_stop, std::chrono::milliseconds limit) {
  if (!started()) {
    return true;
  }
  if (!stop_requested_) {
    stop_requested_ = true;
    requestStop(std::move(on_stop));
  }
  return join(limit);
}

}  // namespace cv
