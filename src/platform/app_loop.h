// The main thread's event loop: other threads hand it work and may wait for it.
// Stands in for the application's message loop; Quit() is "closing the main window".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kiv {

class AppLoop {
 public:
  // Runs queued tasks on the calling thread until Quit(); tasks still queued then are
  // dropped, and their waiters are released.
  void Run();
  void Quit();

  // Queues a task; returns false when the loop has already quit.
  bool Post(std::function<void()> task);
  // Queues a task and waits until it has run (true) or the loop quit first (false).
  // Exceptions of the task are swallowed: the waiting caller cannot act on them.
  bool PostAndWait(std::function<void()> task);

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
};

// Makes SIGINT and SIGTERM quit the loop: blocks them in every thread started after
// this call and waits for them on a thread of its own. A second one of them, while the
// process is still ending, calls `on_second_signal` on that thread (the caller ends the
// process there). Call before starting threads.
class QuitOnSignals {
 public:
  QuitOnSignals(AppLoop& loop, std::function<void(int signal)> on_second_signal);
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv
