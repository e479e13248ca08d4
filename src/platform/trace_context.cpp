#include "platform/trace_context.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace kiv {
namespace {

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool AllZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::string TraceContext::Traceparent() const { return "00-" + trace_id + "-" + span_id + "-" + flags; }

bool IsValidTraceparent(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" trace-flags: 2 + 1 + 32 + 1 + 16 + 1 + 2.
  constexpr std::size_t kLength = 55;
  if (v.size() < kLength || v[2] != '-' || v[35] != '-' || v[52] != '-') return false;
  const std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), parent = v.substr(36, 16),
                         flags = v.substr(53, 2);
  if (!IsLowerHex(version) || version == "ff") return false;
  if (!IsLowerHex(trace) || AllZero(trace) || !IsLowerHex(parent) || AllZero(parent) || !IsLowerHex(flags)) {
    return false;
  }
  // Version 00 has exactly these fields; a later version may add fields after a "-".
  if (version == "00") return v.size() == kLength;
  return v.size() == kLength || v[kLength] == '-';
}

TraceContext ContinueOrStartTrace(std::string_view traceparent) {
  TraceContext context;
  if (IsValidTraceparent(traceparent)) {
    context.trace_id = std::string(traceparent.substr(3, 32));
    context.parent_id = std::string(traceparent.substr(36, 16));
    // Only the sampled flag is known to this version; other bits are not passed on.
    const int flags = std::stoi(std::string(traceparent.substr(53, 2)), nullptr, 16);
    context.flags = (flags & 1) != 0 ? "01" : "00";
  } else {
    context.trace_id = RandomHexId(32);
  }
  context.span_id = RandomHexId(16);
  return context;
}

std::string RandomHexId(std::size_t hex_digits) {
  // One generator per thread, seeded from the system's entropy: ids need to be unique,
  // not secret, and a lock or a system call per id would cost every call.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  do {
    id.clear();
    while (id.size() < hex_digits) {
      std::uint64_t bits = generator();
      for (int i = 0; i < 16 && id.size() < hex_digits; ++i, bits >>= 4) id += kHex[bits & 0xF];
    }
  } while (AllZero(id));
  return id;
}

}  // namespace kiv
