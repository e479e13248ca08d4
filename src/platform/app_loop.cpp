/*
 * Runs queued tasks one at a time on the thread that calls Run, and lets SIGINT or SIGTERM end
 * that loop. `lock_` guards the queue and `quit_`; Post and Quit change them under it and then
 * wake Run. PostAndWait shares a small record with the task it queues, so the record lives until
 * both sides have let go of it.
 */
#include "platform/app_loop.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <thread>

namespace kiv {

void AppLoop::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return quit_ || !tasks_.empty(); });
    if (quit_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, so the task itself may call Post or Quit.
    guard.unlock();
    task();
    guard.lock();
  }
  tasks_.clear();  // waiters see `quit_` and return
}

void AppLoop::Quit() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool AppLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (quit_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
  return true;
}

bool AppLoop::PostAndWait(std::function<void()> task) {
  struct State {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  const bool queued = Post([task = std::move(task), state] {
    try {
      task();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> g(state->lock);
      state->done = true;
    }
    state->done_cv.notify_all();
  });
  if (!queued) return false;
  // Wait for the task, or for the loop to quit without running it.
  std::unique_lock<std::mutex> g(state->lock);
  for (;;) {
    // Quit signals `wake_`, not `done_cv`, so the wait ends every 50 ms to look at `quit_`; a
    // dropped task would otherwise hold its caller for ever.
    if (state->done_cv.wait_for(g, std::chrono::milliseconds(50), [&] { return state->done; })) {
      return true;
    }
    std::lock_guard<std::mutex> loop_guard(lock_);
    if (quit_) return false;
  }
}

struct QuitOnSignals::Impl {
  sigset_t set;
  std::thread waiter;
};

QuitOnSignals::QuitOnSignals(AppLoop& loop, std::function<void(int)> on_second_signal)
    : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  sigaddset(&impl_->set, SIGUSR1);  // used by the destructor to end the waiter
  // The waiter thread inherits this mask, and sigwait needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
  impl_->waiter = std::thread([this, &loop, on_second = std::move(on_second_signal)] {
    int sig = 0;
    bool quitting = false;
    while (sigwait(&impl_->set, &sig) == 0) {
      if (sig == SIGUSR1) return;
      if (quitting && on_second) on_second(sig);
      quitting = true;
      loop.Quit();
    }
  });
}

QuitOnSignals::~QuitOnSignals() {
  pthread_kill(impl_->waiter.native_handle(), SIGUSR1);
  impl_->waiter.join();
}

}  // namespace kiv
