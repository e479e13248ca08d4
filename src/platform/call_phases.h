// Where one call's time went in the database: waiting for a pooled connection, logging
// in, running its statements. The request handler sets up a record for each request on
// the thread that runs it; the database code adds to the record of its own thread, so
// no layer hands timings up through the layers between. Without a record (start-up, a
// test without one) the phases cost nothing and go nowhere.
#pragma once

#include <chrono>

namespace kiv {

struct CallPhases {
  using Clock = std::chrono::steady_clock;
  Clock::duration taking{};     // taking a pooled connection, a login included
  Clock::duration login{};      // logging in
  Clock::duration statement{};  // executing statements and fetching their rows
  Clock::time_point last_end{}; // when the last of these ended; zero when none ran

  Clock::duration pool_wait() const { return taking > login ? taking - login : Clock::duration{}; }
  // Time the database had the call: logins and statements.
  Clock::duration database() const { return login + statement; }
};

// Makes `phases` the record of the calling thread while it lives.
class CallPhasesScope {
 public:
  explicit CallPhasesScope(CallPhases& phases);
  ~CallPhasesScope();
  CallPhasesScope(const CallPhasesScope&) = delete;
  CallPhasesScope& operator=(const CallPhasesScope&) = delete;

 private:
  CallPhases* outer_;
};

// The calling thread's record, or nullptr.
CallPhases* CurrentCallPhases();

// Adds the time it lives to one phase of the calling thread's record, if there is one.
class TimedPhase {
 public:
  explicit TimedPhase(CallPhases::Clock::duration CallPhases::*phase)
      : phases_(CurrentCallPhases()), phase_(phase) {
    if (phases_) start_ = CallPhases::Clock::now();
  }
  ~TimedPhase() {
    if (!phases_) return;
    phases_->last_end = CallPhases::Clock::now();
    phases_->*phase_ += phases_->last_end - start_;
  }
  TimedPhase(const TimedPhase&) = delete;
  TimedPhase& operator=(const TimedPhase&) = delete;

 private:
  CallPhases* phases_;
  CallPhases::Clock::duration CallPhases::*phase_;
  CallPhases::Clock::time_point start_;
};

}  // namespace kiv
