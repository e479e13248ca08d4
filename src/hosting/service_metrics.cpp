/*
 * Counts every observed request in a table of series that the constructor builds once, and prints
 * that table as Prometheus text. Observe runs the handler through a recording wrapper around the
 * transport; when the run ends, a local object's destructor asks Find for the series that fits
 * what was recorded and adds the outcome and times to it. Exposition walks the same table while
 * requests may be adding to it, which works without a lock because the table keeps its shape and
 * only atomic numbers change. The free functions at the end format figures kept elsewhere, and
 * ProcessMetrics reads its own from /proc.
 */
#include "hosting/service_metrics.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/call_phases.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kiv::hosting {
namespace {

// Each counter stands alone and publishes no other data, so atomicity is enough and no ordering is
// needed. The price is that one scrape may show a request in one figure and not yet in another.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Passes everything through to the transport, and keeps what the request handler read
// and wrote that tells the request's series and outcome.
class RecordingAccess : public RequestAccess {
 public:
  explicit RecordingAccess(RequestAccess& inner) : inner_(inner) {}

  // The first path that is not empty is kept. It is the transport's own text, with any prefix
  // segment still in it, because WebRequest strips the prefix only above this layer.
  std::string Variable(int index) override {
    std::string value = inner_.Variable(index);
    if (index == kVarPathInfo && path.empty()) path = value;
    return value;
  }
  // The same field can be asked for under either of two names; the first answer that is not empty
  // is kept, so a later empty one does not wipe it.
  std::string Header(std::string_view name) override {
    std::string value = inner_.Header(name);
    if (action.empty() && (text::EqualsIgnoreAsciiCase(name, "SOAPAction") ||
                           text::EqualsIgnoreAsciiCase(name, "HTTP_SOAPACTION"))) {
      action = value;
    }
    return value;
  }
  std::string ReadContent(int max_bytes) override { return inner_.ReadContent(max_bytes); }
  int WriteContent(std::string_view bytes) override { return inner_.WriteContent(bytes); }
  int WriteOwnedContent(std::string bytes) override { return inner_.WriteOwnedContent(std::move(bytes)); }
  int WriteContentSource(std::unique_ptr<ContentSource> source) override {
    return inner_.WriteContentSource(std::move(source));
  }
  // A code outside 100 to 999 is replaced, for counting only, by the first three characters of the
  // status line: code 0 with "404 Not Found" counts as 404, and text that is no number as 500. The
  // transport still gets the code it was given.
  bool WriteHeaders(int code, std::string_view status_line, std::string_view header_block) override {
    status = code >= 100 && code <= 999 ? code
                                        : static_cast<int>(text::ParseInteger(status_line.substr(0, 3), 500));
    // Matches the exact spelling that WebResponse::HeaderBlock writes, with or without a charset
    // after it. Observe needs it to tell a SOAP fault from any other answer with status 500.
    xml = header_block.find("Content-Type: text/xml") != std::string_view::npos;
    return inner_.WriteHeaders(code, status_line, header_block);
  }
  bool IsPathPrefixed() override { return inner_.IsPathPrefixed(); }
  bool IsSecure() override { return inner_.IsSecure(); }
  std::string CallerAddress() override { return inner_.CallerAddress(); }
  // The texts are copied because they are read after the run has ended. An empty interface leaves
  // `called` false, which sends Find to the SOAPAction and the path, while a binding noted here
  // still counts.
  void NoteCall(const SoapCallNote& call) override {
    called = !call.interface.empty();
    called_interface = call.interface;
    called_operation = call.operation;
    called_binding = call.binding;
    inner_.NoteCall(call);
  }

  std::string path, action;
  // The interface and operation the SOAP endpoint ran, when it got that far, and the
  // binding that served the request.
  bool called = false;
  std::string called_interface, called_operation, called_binding;
  int status = 200;  // a request without protocol version is answered without a status
  bool xml = false;

 private:
  RequestAccess& inner_;
};

// "/soap/IName/" gives "IName". Without any slash rfind returns npos, and npos + 1 wraps to 0, so
// the whole text is returned.
std::string LastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path.substr(path.rfind('/') + 1));
}

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string Label(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// These texts are both label values and the last part of the lookup key, so a binding reported
// through NoteCall finds its series only if it is spelled the same.
constexpr const char kEncoded[] = "encoded";
constexpr const char kLiteral[] = "literal";

// Nine significant digits without trailing zeros, so the bucket bounds print as they are written:
// 0.0025 and 10. The longest result, with sign and exponent, fits the buffer easily.
std::string Number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  return buffer;
}

}  // namespace

void ServiceMetrics::Histogram::Add(std::int64_t ns) {
  const double seconds = static_cast<double>(ns) / 1e9;
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  // Only one bucket is raised for each time; Write does the adding up, which keeps the work per
  // request small.
  buckets[bucket].fetch_add(1, kRelaxed);
  // The sum is kept in whole nanoseconds, so that adding is a single atomic step and no rounding
  // builds up.
  sum_ns.fetch_add(static_cast<std::uint64_t>(ns), kRelaxed);
}

// Turns the separate buckets into the running totals the format wants: 1, 0, 2 are printed as 1,
// 1, 3. The count is the last running total and not a counter of its own, so it agrees with the
// +Inf bucket even while requests are being added. `labels` must not be empty, as a comma follows
// it.
void ServiceMetrics::Histogram::Write(std::ostream& out, const char* name, const std::string& labels) const {
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b <= kBuckets.size(); ++b) {
    cumulative += buckets[b].load(kRelaxed);
    out << name << "_bucket{" << labels << ",le=\"" << (b < kBuckets.size() ? Number(kBuckets[b]) : "+Inf")
        << "\"} " << cumulative << "\n";
  }
  out << name << "_sum{" << labels << "} " << Number(static_cast<double>(sum_ns.load(kRelaxed)) / 1e9) << "\n";
  out << name << "_count{" << labels << "} " << cumulative << "\n";
}

// The order of the Add calls matters, because Find takes the first series for requests that are no
// SOAP call and the last one as its final fallback. One interface with two operations and both
// bindings makes 9 series: the unlabelled one, then for each binding two operations, the
// interface's "other" and the general "other".
ServiceMetrics::ServiceMetrics(const std::vector<MeteredInterface>& interfaces) {
  Add("", "", "");
  for (const char* binding : {kEncoded, kLiteral}) {
    for (const MeteredInterface& i : interfaces) {
      // An interface without the literal binding gets no literal series, so a literal request that
      // names it is counted under "other" and "other".
      if (std::string_view(binding) == kLiteral && !i.literal) continue;
      for (const std::string& operation : i.operations) Add(i.name, operation, binding);
      Add(i.name, "other", binding);
    }
    Add("other", "other", binding);
  }
  // If two interfaces share a namespace, emplace keeps the first one.
  for (const MeteredInterface& i : interfaces) by_ns_.emplace(i.ns, i.name);
}

// Called by the constructor only, so the maps and the vector can later be read from many threads
// without a lock.
ServiceMetrics::Series& ServiceMetrics::Add(std::string interface, std::string operation,
                                            std::string binding) {
  // Atomics can be neither copied nor moved, so each series lives on the heap. Its address then
  // stays the same when the vector grows, and the pointers in by_name_ remain valid.
  auto series = std::make_unique<Series>();
  series->interface = std::move(interface);
  series->operation = std::move(operation);
  series->binding = std::move(binding);
  Series& s = *series;
  by_name_.emplace(s.interface + "#" + s.operation + "#" + s.binding, &s);
  series_.push_back(std::move(series));
  return s;
}

// Looks up and never inserts: text sent by a caller can choose among the existing series but
// cannot add one.
ServiceMetrics::Series& ServiceMetrics::Find(const std::string& path, const std::string& action,
                                             const std::string* called_interface,
                                             const std::string& called_operation,
                                             const std::string& called_binding) {
  // WSDL, pages and whatever else has no "/soap" in its path go to the unlabelled series that the
  // constructor made first.
  if (path.find("/soap") == std::string::npos) return *series_.front();
  // A request that reached no endpoint is counted under the binding its path names.
  const std::string binding = !called_binding.empty() ? called_binding
                              : text::LowerAscii(path).find("/literal/soap") != std::string::npos
                                  ? kLiteral
                                  : kEncoded;
  std::string interface;
  if (called_interface) {
    interface = *called_interface;
  } else {
    // The endpoint found no interface: counted under the one it would have chosen, by the
    // SOAPAction's namespace, else by the path's last segment.
    std::string_view a(action);
    // SOAPAction values usually come in double quotes: "urn:x#Op" with its quotes becomes
    // urn:x#Op, whose namespace is urn:x. The size check keeps a lone quote, which is both front
    // and back, from being cut twice.
    if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
    if (const std::size_t hash = a.find('#'); hash != std::string_view::npos) {
      const auto ns = by_ns_.find(std::string(a.substr(0, hash)));
      if (ns != by_ns_.end()) interface = ns->second;
    }
    // Reached without a "#" in the action or with a namespace that no interface has.
    if (interface.empty()) interface = LastSegment(path);
  }
  // The operation is the one that ran, never the SOAPAction's, which is only a hint.
  const std::string operation = called_operation.empty() ? "other" : called_operation;
  // Goes from the exact series to the most general. For an operation without a series in interface
  // I, the keys tried are I#operation, I#other and other#other, each with the binding appended.
  for (const std::string& key : {interface + "#" + operation, interface + "#other", std::string("other#other")})
    if (auto it = by_name_.find(key + "#" + binding); it != by_name_.end()) return *it->second;
  // Reached only when the binding is neither of the two known texts, since other#other exists for
  // both.
  return *series_.back();
}

void ServiceMetrics::Observe(RequestAccess& access, const std::function<void(RequestAccess&)>& run) {
  // Taken back in Done's destructor, so the gauge also falls when the handler throws.
  in_flight_.fetch_add(1, kRelaxed);
  const auto start = std::chrono::steady_clock::now();
  // Declared before `done` and therefore destroyed after it: the destructor of `done` still reads
  // what was recorded here.
  RecordingAccess recording(access);
  struct Done {  // counts also a request whose transport failed
    ServiceMetrics& m;
    RecordingAccess& r;
    std::chrono::steady_clock::time_point start;
    // May be null; then the database histogram gets no entry for this request, and its count stays
    // behind that of the duration.
    const CallPhases* phases;
    ~Done() {
      // The clock is read before the series is looked up, so the lookup is not part of the
      // measured time.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start).count();
      Series& s = m.Find(r.path, r.action, r.called ? &r.called_interface : nullptr, r.called_operation,
                         r.called_binding);
      // Status 302 is a success; 500 is a SOAP fault with a text/xml body and an HTTP error with
      // an HTML one; 404 is an HTTP error whatever its body.
      const Outcome outcome = r.status < 400                 ? kSuccess
                              : r.status == 500 && r.xml     ? kSoapFault
                                                             : kHttpError;
      s.outcomes[outcome].fetch_add(1, kRelaxed);
      s.duration.Add(ns);
      if (phases) s.database.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(phases->database()).count());
      m.in_flight_.fetch_sub(1, kRelaxed);
    }
  } done{*this, recording, start, CurrentCallPhases()};
  // The handler must be given the wrapper and not `access`, or nothing would be recorded.
  run(recording);
}

// Leaves out the braces, so that callers can append a label of their own, "outcome" or "le".
std::string ServiceMetrics::Labels(const Series& s) {
  return "interface=\"" + Label(s.interface) + "\",operation=\"" + Label(s.operation) +
         "\",binding=\"" + Label(s.binding) + "\"";
}

// The format wants all samples of one metric together under its HELP and TYPE lines, hence one
// walk through the table for each metric. Series still at zero are printed too.
std::string ServiceMetrics::Exposition() const {
  // Indexed by Outcome, so the order must follow that enum.
  static constexpr const char* kOutcomeNames[] = {"success", "soap_fault", "http_error"};
  std::ostringstream out;
  out << "# HELP kivdata_requests_total Requests answered, by SOAP interface, operation and "
         "binding (empty for WSDL and pages) and outcome.\n# TYPE kivdata_requests_total counter\n";
  for (const auto& s : series_) {
    for (int o = 0; o < kOutcomes; ++o) {
      out << "kivdata_requests_total{" << Labels(*s) << ",outcome=\"" << kOutcomeNames[o] << "\"} "
          << s->outcomes[o].load(kRelaxed) << "\n";
    }
  }
  out << "# HELP kivdata_request_duration_seconds Time from the request's arrival at the "
         "request handler to its answer.\n# TYPE kivdata_request_duration_seconds histogram\n";
  for (const auto& s : series_) s->duration.Write(out, "kivdata_request_duration_seconds", Labels(*s));
  out << "# HELP kivdata_database_duration_seconds Time a request's data calls had the database "
         "(logins and statements).\n# TYPE kivdata_database_duration_seconds histogram\n";
  for (const auto& s : series_) s->database.Write(out, "kivdata_database_duration_seconds", Labels(*s));
  out << "# HELP kivdata_requests_in_flight Requests being served now.\n"
         "# TYPE kivdata_requests_in_flight gauge\nkivdata_requests_in_flight "
      << in_flight_.load(kRelaxed) << "\n";
  return out.str();
}

// The counters are loaded one after another while connections come and go, so the three figures
// need not describe the same instant.
std::string RelayConnectionMetrics(const ConnectionCounts& counts) {
  std::ostringstream out;
  out << "# HELP kivdata_relay_open_connections Block-protocol connections from the relay being served now.\n"
         "# TYPE kivdata_relay_open_connections gauge\nkivdata_relay_open_connections "
      << counts.open.load(kRelaxed) << "\n"
      << "# HELP kivdata_relay_connections_accepted_total Block-protocol connections from the relay "
         "accepted to be served.\n# TYPE kivdata_relay_connections_accepted_total counter\n"
         "kivdata_relay_connections_accepted_total " << counts.accepted.load(kRelaxed) << "\n"
      << "# HELP kivdata_relay_connections_refused_total Block-protocol connections closed at once "
         "because [listener] connections were open.\n# TYPE kivdata_relay_connections_refused_total counter\n"
         "kivdata_relay_connections_refused_total " << counts.refused.load(kRelaxed) << "\n";
  return out.str();
}

// The start code hands the operators' listener either these counts or the relay's, so one process
// reports only one of the two blocks.
std::string HttpServerMetrics(const HttpServerCounts& counts) {
  std::ostringstream out;
  out << "# HELP kivdata_http_open_connections HTTP connections being served now.\n"
         "# TYPE kivdata_http_open_connections gauge\nkivdata_http_open_connections "
      << counts.connections.open.load(kRelaxed) << "\n"
      << "# HELP kivdata_http_connections_accepted_total HTTP connections accepted to be served.\n"
         "# TYPE kivdata_http_connections_accepted_total counter\nkivdata_http_connections_accepted_total "
      << counts.connections.accepted.load(kRelaxed) << "\n"
      << "# HELP kivdata_http_connections_refused_total HTTP connections answered 503 and closed at once "
         "because [http] max_connections were open.\n"
         "# TYPE kivdata_http_connections_refused_total counter\nkivdata_http_connections_refused_total "
      << counts.connections.refused.load(kRelaxed) << "\n"
      << "# HELP kivdata_http_unsent_answer_bytes Bytes of answers made but not yet taken by their callers.\n"
         "# TYPE kivdata_http_unsent_answer_bytes gauge\nkivdata_http_unsent_answer_bytes "
      << counts.unsent_answer_bytes.load(kRelaxed) << "\n"
      << "# HELP kivdata_http_answers_refused_total Answers replaced by 503 because [http] "
         "unsent_answer_bytes were held for callers that had not read theirs.\n"
         "# TYPE kivdata_http_answers_refused_total counter\nkivdata_http_answers_refused_total "
      << counts.answers_refused.load(kRelaxed) << "\n";
  return out.str();
}

// The operators' page joins the blocks without a separator, so each must end with a line feed or
// the next "# HELP" would run into its last value.
std::string LogMetrics() {
  return "# HELP kivdata_log_lines_dropped_total Log lines dropped because the log stream took none "
         "(the writer never makes a request wait).\n"
         "# TYPE kivdata_log_lines_dropped_total counter\nkivdata_log_lines_dropped_total " +
         std::to_string(DroppedLogLines()) + "\n";
}

std::string AnswerBufferMetrics(const TextBufferPool& pool) {
  return "# HELP kivdata_answer_buffers_kept_bytes Memory of large answers kept for the next "
         "answers ([http] keep_answer_bytes).\n"
         "# TYPE kivdata_answer_buffers_kept_bytes gauge\nkivdata_answer_buffers_kept_bytes " +
         std::to_string(pool.kept_bytes()) + "\n";
}

// Reads everything afresh on each call and keeps no state between calls.
std::string ProcessMetrics() {
  std::ostringstream out;
  // /proc/self/stat: fields after the command's closing parenthesis; utime and stime are
  // fields 14 and 15, starttime 22 (clock ticks since boot), vsize 23, rss 24 (pages).
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so the cut is made at the last
  // ")": "42 (a) b) S 1" leaves "S 1". The 2 steps over the parenthesis and the space after it.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{"", "", ""};  // fields 1 and 2 are before the cut; index = field number
  for (std::string word; fields >> word;) f.push_back(word);
  // The highest index used below is 24; with fewer fields the whole block is left out.
  if (f.size() < 25) return {};
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Start time is kept as ticks since boot, so the boot time from /proc/stat is added to it:
  // 1000000 s plus 5000 ticks at 100 per second gives 1000050.
  double boot_time = 0;
  std::ifstream proc_stat("/proc/stat");
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.rfind("btime ", 0) == 0) boot_time = std::stod(line.substr(6));
  }
  // Listing the directory opens a descriptor that appears in the listing, so one is taken off when
  // printing. If the directory can't be read, the error code ends the loop without a throw and the
  // result is 0.
  std::size_t fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  long long max_fds = 0;
  std::ifstream limits("/proc/self/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // 14 is the length of "Max open files". The first number after it is the soft limit, the one
      // in force; the word "unlimited" is no number and leaves 0.
      std::istringstream words(line.substr(14));
      words >> max_fds;
    }
  }
  // CPU time adds user and system ticks: 250 and 50 at 100 per second give 3 s. Resident memory
  // comes in pages and is multiplied by the page size, while virtual memory is already in bytes
  // and is printed as read.
  out << "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
         "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total "
      << Number((std::stod(f[14]) + std::stod(f[15])) / ticks) << "\n"
      << "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
         "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes "
      << Number(std::stod(f[24]) * page) << "\n"
      << "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
         "# TYPE process_virtual_memory_bytes gauge\nprocess_virtual_memory_bytes " << f[23] << "\n"
      << "# HELP process_open_fds Number of open file descriptors.\n"
         "# TYPE process_open_fds gauge\nprocess_open_fds " << (fds > 0 ? fds - 1 : 0) << "\n"
      << "# HELP process_max_fds Maximum number of open file descriptors.\n"
         "# TYPE process_max_fds gauge\nprocess_max_fds " << max_fds << "\n"
      << "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
         "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds "
      << Number(boot_time + std::stod(f[22]) / ticks) << "\n";
  return out.str();
}

}  // namespace kiv::hosting
