// What the service has answered, counted for the operators' listener (/metrics): requests
// by interface, operation, binding (rpc/encoded or document/literal) and outcome,
// histograms per operation and binding of the time taken and of the time in the
// database, requests in flight. Counting is a few relaxed atomic increments into a table
// fixed at start, and reads only what the request handler asks of the transport anyway
// (no extra trips to the relay).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "hosting/http_server.h"
#include "hosting/listener.h"
#include "hosting/request_handler.h"
#include "platform/text_buffers.h"

namespace kiv::hosting {

// A SOAP interface and its operations: each gets series of its own. Anything else a
// caller names is counted as "other", so callers cannot grow the table.
struct MeteredInterface {
  std::string name;
  std::string ns;  // the SOAPAction's text before "#"
  std::vector<std::string> operations;
  bool literal = false;  // also served by the document/literal binding
};

class ServiceMetrics : public RequestObserver {
 public:
  explicit ServiceMetrics(const std::vector<MeteredInterface>& interfaces);

  void Observe(RequestAccess& access, const std::function<void(RequestAccess&)>& run) override;

  // The series in the Prometheus text exposition format.
  std::string Exposition() const;

  enum Outcome { kSuccess, kSoapFault, kHttpError, kOutcomes };
  static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5,   10};

 private:
  struct Histogram {
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};  // last: +Inf
    std::atomic<std::uint64_t> sum_ns{0};
    void Add(std::int64_t ns);
    void Write(std::ostream& out, const char* name, const std::string& labels) const;
  };
  struct Series {
    std::string interface, operation, binding;  // all "" for requests that are no SOAP call
    std::array<std::atomic<std::uint64_t>, kOutcomes> outcomes{};
    Histogram duration;  // the whole request
    Histogram database;  // its time in the database (CallPhases)
  };
  // The series of a request to `path` with SOAPAction `action`, which ran
  // `called_operation` of `called_interface` (none when the endpoint chose no interface)
  // through `called_binding` ("" when it reached no endpoint).
  Series& Find(const std::string& path, const std::string& action, const std::string* called_interface,
               const std::string& called_operation, const std::string& called_binding);
  Series& Add(std::string interface, std::string operation, std::string binding);
  static std::string Labels(const Series& s);

  std::vector<std::unique_ptr<Series>> series_;
  std::unordered_map<std::string, Series*> by_name_;       // "interface#operation#binding"
  std::unordered_map<std::string, std::string> by_ns_;     // namespace -> interface
  std::atomic<std::int64_t> in_flight_{0};
};

// The standard process_ series of this process (memory, descriptors, start, CPU), read
// from /proc.
std::string ProcessMetrics();

// The relay connections of a relay-hosted process (kivdata_relay_*).
std::string RelayConnectionMetrics(const ConnectionCounts& counts);

// The standalone server's connections and unsent answers (kivdata_http_*).
std::string HttpServerMetrics(const HttpServerCounts& counts);

// The log's own counters (kivdata_log_lines_dropped_total).
std::string LogMetrics();

// The memory kept for large answers (kivdata_answer_buffers_kept_bytes).
std::string AnswerBufferMetrics(const TextBufferPool& pool);

}  // namespace kiv::hosting
