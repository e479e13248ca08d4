// The access log: one line per request the handler runs, in both transports, to the same
// stream as the rest of the log. It says which call it was (method, path, interface,
// operation, binding), how it ended (status, fault code and text), how long it took and
// how much of that the database had, who called (address, user agent) and how to join it
// with the proxy's line (request id, trace context). Slow calls add their phases; chosen
// calls add their envelopes, redacted and bounded.
#pragma once

#include <functional>
#include <string>

#include "hosting/request_handler.h"
#include "platform/config.h"
#include "platform/trace_context.h"

namespace kiv::hosting {

// What is known of one request once it has been answered.
struct AccessRecord {
  std::string time;  // RFC 3339, UTC, milliseconds: when the request arrived
  std::string method, path, caller, user_agent, request_id;
  TraceContext trace;
  std::string invalid_traceparent;  // a traceparent that was sent but could not be continued
  int status = 200;
  long long request_bytes = 0, answer_bytes = 0;
  std::string interface, operation, binding, fault_code, fault_string;
  double duration_ms = 0, database_ms = 0;
  // Phases, written for slow calls.
  bool slow = false;
  double pool_wait_ms = 0, login_ms = 0, statement_ms = 0, answer_ms = 0;
};

// The access line of `record` as one JSON object, or as readable text.
std::string AccessLineJson(const AccessRecord& record);
std::string AccessLineText(const AccessRecord& record);

// Longest request id and fault text logged; longer ones are cut.
inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxFaultStringBytes = 1024;

class AccessLog : public RequestObserver {
 public:
  // Where lines go: `json` lines as they are, text lines with the log's time stamp.
  using Sink = std::function<void(std::string line, bool json)>;

  // `sink` empty: the process's log.
  explicit AccessLog(LogSettings settings, Sink sink = {});

  // Whether the settings ask for any line at all (access, slow calls or envelopes).
  static bool Wanted(const LogSettings& settings);

  void Observe(RequestAccess& access, const std::function<void(RequestAccess&)>& run) override;

 private:
  void Write(std::string line) const;

  const LogSettings settings_;
  const Sink sink_;
};

}  // namespace kiv::hosting
