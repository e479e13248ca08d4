// W3C Trace Context for the access log: the trace a call belongs to and the span that
// stands for it here. A valid incoming `traceparent` is continued (its trace id, a new span
// id, the caller's span as parent); a missing or invalid one starts a new trace, and an
// invalid value is kept apart so that it is never logged as if it were valid.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

struct TraceContext {
  std::string trace_id;   // 32 lower-case hex digits, never all zero
  std::string span_id;    // 16 lower-case hex digits: this call
  std::string parent_id;  // the caller's span; "" when the trace began here
  std::string flags = "00";

  // "00-<trace>-<span>-<flags>": what this call would send onwards.
  std::string Traceparent() const;
};

// Whether `value` is a traceparent header that may be continued: version 00 exactly as
// specified, or a later version (not ff) whose first four fields are well-formed and that
// is longer only after a "-". Only lower-case hex; no all-zero ids.
bool IsValidTraceparent(std::string_view value);

// The context of a call that arrived with `traceparent` ("" when absent).
TraceContext ContinueOrStartTrace(std::string_view traceparent);

// A random id of `hex_digits` lower-case hex digits, never all zero.
std::string RandomHexId(std::size_t hex_digits);

}  // namespace kiv
