/*
 * Runs a request through a recording layer and afterwards turns what was seen into log lines.
 * Observe asks the transport about method, path, caller and trace first, then hands the handler a
 * RecordingAccess that forwards its calls and notes status, bytes and the SOAP call. A closure run
 * from a destructor copies those notes into an AccessRecord, which has to be complete, `slow`
 * included, before a line builder formats it. Envelopes, where asked for, follow as lines of their
 * own: captured raw, then redacted, then bounded.
 */
#include "hosting/access_log.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/call_phases.h"
#include "platform/json_line.h"
#include "platform/log.h"
#include "platform/text.h"
#include "xml/envelope_redaction.h"

namespace kiv::hosting {
namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Text of a caller's cut to `max_bytes` at a character boundary.
std::string Bounded(std::string value, std::size_t max_bytes) {
  if (value.size() <= max_bytes) return value;
  // value[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut lies
  // inside a character, so it moves back to that character's lead byte. With the bytes 61 C3 A9
  // and a limit of 2, value[2] is A9, the cut moves to 1 and the result is "a...". The dots come
  // on top of the limit.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  value.resize(cut);
  return value + "...";
}

// Passes everything through to the transport and keeps what the access line needs: the
// status, the bytes answered, the call the SOAP endpoint ran, and, where asked for, the
// envelopes.
class RecordingAccess : public RequestAccess {
 public:
  // `capture`: keep the envelopes, up to `capture_limit` bytes each.
  RecordingAccess(RequestAccess& inner, bool capture, std::size_t capture_limit)
      : inner_(inner), capture_(capture), capture_limit_(capture_limit) {}

  std::string Variable(int index) override {
    std::string value = inner_.Variable(index);
    // Captured on the first read of this variable, so that a handler asking for it again does not
    // double the text and the total.
    if (index == kVarContent && capture_ && !request_content_read_) {
      request_content_read_ = true;
      Capture(request_text, request_total, value);
    }
    return value;
  }
  std::string Header(std::string_view name) override { return inner_.Header(name); }
  std::string ReadContent(int max_bytes) override {
    std::string piece = inner_.ReadContent(max_bytes);
    if (capture_) Capture(request_text, request_total, piece);
    return piece;
  }
  int WriteContent(std::string_view bytes) override {
    CaptureAnswer(bytes);
    return Counted(inner_.WriteContent(bytes));
  }
  int WriteOwnedContent(std::string bytes) override {
    // Has to come before the next line, which moves the bytes away.
    CaptureAnswer(bytes);
    return Counted(inner_.WriteOwnedContent(std::move(bytes)));
  }
  int WriteContentSource(std::unique_ptr<ContentSource> source) override {
    // Made on demand and read while sent: not read here (only large record lists come so).
    if (capture_) answer_from_source = true;
    return Counted(inner_.WriteContentSource(std::move(source)));
  }
  bool WriteHeaders(int code, std::string_view status_line, std::string_view header_block) override {
    // A code outside 100 to 999 gives way to the first three characters of the status line: code 0
    // with "404 Not Found" is logged as 404. The transport still gets the code as it came.
    status = code >= 100 && code <= 999 ? code
                                        : static_cast<int>(text::ParseInteger(status_line.substr(0, 3), 500));
    return inner_.WriteHeaders(code, status_line, header_block);
  }
  bool IsPathPrefixed() override { return inner_.IsPathPrefixed(); }
  bool IsSecure() override { return inner_.IsSecure(); }
  std::string CallerAddress() override { return inner_.CallerAddress(); }
  void NoteCall(const SoapCallNote& call) override {
    // A later note overwrites an earlier one, so the access line shows the last call noted.
    interface = call.interface;
    operation = call.operation;
    binding = call.binding;
    fault_code = call.fault_code;
    fault_string = call.fault_string;
    inner_.NoteCall(call);
  }

  int status = 200;  // a request without protocol version is answered without a status
  long long answer_bytes = 0;
  // What the SOAP endpoint ran, when the request reached it.
  std::string interface, operation, binding, fault_code, fault_string;
  // The envelopes as far as captured, and their whole sizes.
  std::string request_text, answer_text;
  std::size_t request_total = 0, answer_total = 0;
  bool answer_from_source = false;

 private:
  int Counted(int n) {
    // Counts what the transport reports as written, not what was offered. Zero and negative
    // results go back to the caller unchanged and leave the sum alone.
    if (n > 0) answer_bytes += n;
    return n;
  }
  void CaptureAnswer(std::string_view bytes) {
    if (capture_) Capture(answer_text, answer_total, bytes);
  }
  void Capture(std::string& into, std::size_t& total, std::string_view bytes) const {
    // The total grows by the whole piece even when the text is full; a text shorter than its total
    // is how Observe knows that something was cut. With a limit of 10, pieces of 8 and 5 bytes
    // leave 10 bytes of text and a total of 13.
    total += bytes.size();
    if (into.size() < capture_limit_) into.append(bytes.substr(0, capture_limit_ - into.size()));
  }

  RequestAccess& inner_;
  const bool capture_;
  const std::size_t capture_limit_;
  bool request_content_read_ = false;
};

// `total` is the size of the envelope itself, not of `text`, which has been redacted and bounded
// by then. The trace and span ids are those of the access line, so the two can be joined.
std::string EnvelopeLine(const AccessRecord& r, std::string_view direction, std::string_view text,
                         std::size_t total, bool json) {
  if (json) {
    JsonLine line;
    line.Add("time", r.time).Add("event", "envelope").Add("direction", direction);
    if (!r.request_id.empty()) line.Add("request_id", r.request_id);
    line.Add("trace_id", r.trace.trace_id).Add("span_id", r.trace.span_id);
    line.Add("bytes", static_cast<std::int64_t>(total)).Add("envelope", text);
    return line.Finish();
  }
  return "envelope " + std::string(direction) + " trace=" + r.trace.trace_id + "-" + r.trace.span_id +
         (r.request_id.empty() ? "" : " id=" + r.request_id) + " " + std::to_string(total) + " bytes: " +
         std::string(text);
}

}  // namespace

// Fields that may have nothing to say are left out when empty, while method, path, caller and user
// agent are written even then. The phases appear for slow calls only.
std::string AccessLineJson(const AccessRecord& r) {
  JsonLine line;
  line.Add("time", r.time).Add("event", "access").Add("method", r.method).Add("path", r.path);
  line.Add("status", r.status);
  line.Add("request_bytes", static_cast<std::int64_t>(r.request_bytes));
  line.Add("answer_bytes", static_cast<std::int64_t>(r.answer_bytes));
  line.AddMilliseconds("duration_ms", r.duration_ms).AddMilliseconds("db_ms", r.database_ms);
  if (!r.interface.empty()) line.Add("interface", r.interface);
  if (!r.operation.empty()) line.Add("operation", r.operation);
  if (!r.binding.empty()) line.Add("binding", r.binding);
  if (!r.fault_code.empty()) line.Add("fault_code", r.fault_code);
  if (!r.fault_string.empty()) line.Add("fault_string", r.fault_string);
  line.Add("caller", r.caller).Add("user_agent", r.user_agent);
  if (!r.request_id.empty()) line.Add("request_id", r.request_id);
  line.Add("trace_id", r.trace.trace_id).Add("span_id", r.trace.span_id);
  if (!r.trace.parent_id.empty()) line.Add("parent_span_id", r.trace.parent_id);
  if (!r.invalid_traceparent.empty()) line.Add("invalid_traceparent", r.invalid_traceparent);
  if (r.slow) {
    line.Add("slow", true)
        .AddMilliseconds("pool_wait_ms", r.pool_wait_ms)
        .AddMilliseconds("login_ms", r.login_ms)
        .AddMilliseconds("statement_ms", r.statement_ms)
        .AddMilliseconds("answer_ms", r.answer_ms);
  }
  return line.Finish();
}

std::string AccessLineText(const AccessRecord& r) {
  char times[160];
  // The buffer is used again for the phases below; by then its text has been copied into `line`.
  // snprintf cuts at the buffer's size rather than writing past it.
  std::snprintf(times, sizeof times, "%.1f ms (db %.1f ms)", r.duration_ms, r.database_ms);
  std::string line = r.method + " " + r.path + " " + std::to_string(r.status) + " " +
                     std::to_string(r.request_bytes) + "/" + std::to_string(r.answer_bytes) + " bytes " + times;
  if (!r.operation.empty() || !r.interface.empty()) line += " " + r.interface + "." + r.operation + " " + r.binding;
  // The fault text depends on the fault code here, whereas the JSON line writes either one without
  // the other.
  if (!r.fault_code.empty()) line += " fault " + r.fault_code + ": \"" + r.fault_string + "\"";
  if (r.slow) {
    std::snprintf(times, sizeof times, " SLOW: pool wait %.1f ms, login %.1f ms, statement %.1f ms, answer %.1f ms",
                  r.pool_wait_ms, r.login_ms, r.statement_ms, r.answer_ms);
    line += times;
  }
  line += " from " + r.caller;
  if (!r.request_id.empty()) line += " id=" + r.request_id;
  line += " trace=" + r.trace.trace_id + "-" + r.trace.span_id;
  if (!r.trace.parent_id.empty()) line += " parent=" + r.trace.parent_id;
  if (!r.invalid_traceparent.empty()) line += " invalid-traceparent=\"" + r.invalid_traceparent + "\"";
  line += " \"" + r.user_agent + "\"";
  return line;
}

AccessLog::AccessLog(LogSettings settings, Sink sink) : settings_(std::move(settings)), sink_(std::move(sink)) {}

bool AccessLog::Wanted(const LogSettings& s) {
  // A slow_call_ms of 0 or less switches slow lines off, by the same test as in Observe.
  return s.access || s.slow_call_ms > 0 || s.envelopes != LogSettings::Envelopes::kOff;
}

void AccessLog::Write(std::string line) const {
  // A sink that is set takes the line alone; the process's log does not get it as well.
  if (sink_) return sink_(std::move(line), settings_.json);
  if (settings_.json) return LogPreparedLine(std::move(line));
  LogLine(line);
}

void AccessLog::Observe(RequestAccess& access, const std::function<void(RequestAccess&)>& run) {
  // Durations come from the steady clock, which changes to the system time do not disturb; the
  // time of day is taken separately for the record.
  const auto start = Clock::now();
  AccessRecord r;
  r.time = UtcTimestamp();
  // What the transport tells of the request, asked before it runs.
  r.method = access.Variable(kVarMethod);
  r.path = access.Variable(kVarUrl);
  if (r.path.empty()) r.path = access.Variable(kVarPathInfo);
  r.caller = access.CallerAddress();
  r.user_agent = Bounded(access.Header("User-Agent"), 512);
  r.request_id = Bounded(access.Header("X-Request-Id"), kMaxRequestIdBytes);
  const std::string traceparent = access.Header("traceparent");
  r.trace = ContinueOrStartTrace(traceparent);
  if (!traceparent.empty() && r.trace.parent_id.empty()) r.invalid_traceparent = Bounded(traceparent, 64);
  try {
    // A negative length counts as 0, and a refused one leaves the record's initial 0.
    r.request_bytes = std::max(0LL, text::ParseInteger(access.Variable(kVarContentLength), 0));
  } catch (const std::exception&) {
    // The transport refuses the length (a body over the limit): the handler meets the same
    // refusal and answers it, and the line logs what it answered.
  }

  const bool envelopes = settings_.envelopes != LogSettings::Envelopes::kOff;
  // Captured beyond the bound, so that redaction, which may shorten the text, sees whole
  // elements; what is cut off is hidden either way.
  const std::size_t capture_limit = static_cast<std::size_t>(settings_.envelope_bytes) * 4;
  RecordingAccess recording(access, envelopes, capture_limit);
  CallPhases* phases = CurrentCallPhases();

  // Reads `recording` and `phases` by reference when it runs, so it must not run before the
  // handler is done.
  const auto finish = [&] {
    const auto end = Clock::now();
    r.status = recording.status;
    r.answer_bytes = recording.answer_bytes;
    r.duration_ms = Milliseconds(end - start);
    r.interface = recording.interface;
    r.operation = recording.operation;
    r.binding = recording.binding;
    r.fault_code = recording.fault_code;
    r.fault_string = Bounded(recording.fault_string, kMaxFaultStringBytes);
    const bool soap = !r.binding.empty();
    const bool fault = !r.fault_code.empty();
    // Without phases the database times stay 0, as does the answer time when no database call has
    // set last_end.
    if (phases) {
      r.database_ms = Milliseconds(phases->database());
      r.pool_wait_ms = Milliseconds(phases->pool_wait());
      r.login_ms = Milliseconds(phases->login);
      r.statement_ms = Milliseconds(phases->statement);
      // From the last answer of the database to the end: building and writing the answer.
      if (phases->last_end != Clock::time_point{}) r.answer_ms = Milliseconds(end - phases->last_end);
    }
    // The threshold itself counts as slow: with 500 set, a call of 500.0 ms is slow. Such a call
    // gets its line even when access lines are off.
    r.slow = settings_.slow_call_ms > 0 && r.duration_ms >= settings_.slow_call_ms;
    if (settings_.access || r.slow) Write(settings_.json ? AccessLineJson(r) : AccessLineText(r));

    // Envelopes of SOAP calls only: pages and WSDL documents are the service's own.
    const bool log_envelopes = soap && (settings_.envelopes == LogSettings::Envelopes::kAll ||
                                        (settings_.envelopes == LogSettings::Envelopes::kFaults && fault));
    if (!log_envelopes) return;
    const xml::RedactionRules rules{settings_.redact, settings_.redact_records};
    const auto envelope = [&](const std::string& captured, std::size_t total) {
      std::string text = xml::RedactEnvelope(captured, rules);
      // The note is added before the bounding, so it counts towards envelope_bytes too. With
      // envelope_bytes at 1000, capture stops at 4000, and an envelope of 5000 bytes gets the
      // note.
      if (captured.size() < total) text += "...[cut: the envelope has " + std::to_string(total) + " bytes]";
      return xml::BoundForLog(text, static_cast<std::size_t>(settings_.envelope_bytes));
    };
    Write(EnvelopeLine(r, "request", envelope(recording.request_text, recording.request_total),
                       recording.request_total, settings_.json));
    const std::string answer = recording.answer_from_source
                                   ? std::string("[made on demand, not logged]")
                                   : envelope(recording.answer_text, recording.answer_total);
    // Takes the bytes the transport counted, because an answer made on demand never passes through
    // the capture and its answer_total would stay 0.
    Write(EnvelopeLine(r, "answer", answer, static_cast<std::size_t>(recording.answer_bytes), settings_.json));
  };
  // Declared after `recording` and `finish`, so it is destroyed before them and both are still
  // alive when it runs. Its destructor catches everything because an exception leaving a
  // destructor would end the process.
  struct Done {  // writes also the line of a request whose transport failed
    const decltype(finish)& run_finish;
    ~Done() {
      try {
        run_finish();
      } catch (...) {
        // The log never fails a request.
      }
    }
  } done{finish};
  // The handler gets the recording layer in place of `access`; what bypassed it would be missing
  // from the line. An exception from the handler still reaches the caller, after the lines are
  // written.
  run(recording);
}

}  // namespace kiv::hosting
