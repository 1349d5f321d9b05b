// The loop hand-off: one thread runs an event loop and the state that lives
// on it; other threads reach that state only through execute(), which runs
// their function on the loop thread and waits for it.
#pragma once

#include <kj/async-io.h>

#include <exception>
#include <future>
#include <thread>

namespace rpc {

// `State` is made on the loop thread as State(io, options) and destroyed
// there when the LoopThread goes.
template <class State, class Options>
class LoopThread {
 public:
  explicit LoopThread(const Options& options) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &options, &ready] { run(options, ready); });
    started.get();
  }

  ~LoopThread() {
    executor_->executeSync([this] { stop_->fulfill(); });
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs fn(state) on the loop thread; its exception, of whatever type,
  // passes to the caller.
  template <class Fn>
  void execute(Fn&& fn) {
    std::exception_ptr error;
    executor_->executeSync([&] {
      try {
        fn(*state_);
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  }

 private:
  void run(const Options& options, std::promise<void>& ready) {
    kj::AsyncIoContext io = kj::setupAsyncIo();
    // Without a poll interval kj runs queued events for as long as there are
    // any, and a loaded loop stops noticing new connections and dead peers.
    io.waitScope.setBusyPollInterval(32);
    auto stop = kj::newPromiseAndFulfiller<void>();
    {
      State state(io, options);
      state_ = &state;
      stop_ = stop.fulfiller.get();
      executor_ = &kj::getCurrentThreadExecutor();
      ready.set_value();
      stop.promise.wait(io.waitScope);
      state_ = nullptr;
    }
  }

  std::thread thread_;
  const kj::Executor* executor_ = nullptr;
  kj::PromiseFulfiller<void>* stop_ = nullptr;
  State* state_ = nullptr;
};

}  // namespace rpc
