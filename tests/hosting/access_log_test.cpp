// The access log: one line per request with what the transport and the SOAP endpoint
// told, valid JSON whatever a caller sent, trace context continued or begun, and
// envelopes redacted before they are written.
#include "hosting/access_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosting/http_request_access.h"
#include "platform/call_phases.h"

namespace kiv::hosting {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// Describes one request and what its handling reports. Serve plays both sides from it: the
// caller's headers and body, and the endpoint's note and answer. The defaults make a successful
// call, so a test sets just what it is about.
struct Call {
  std::string target = "/soap/IKivData";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // What the endpoint notes; no note when `binding` is empty.
  std::string interface, operation, binding, fault_code, fault_string;
  int status = 200;
  std::string answer = "<Envelope><Body><R><return>ok</return></R></Body></Envelope>";
  bool from_trusted_proxy = false;
};

// Serves `call` through an access log with `settings` and returns the lines written.
std::vector<std::string> Serve(LogSettings settings, const Call& call) {
  std::vector<std::string> lines;
  // The sink appends to `lines` by reference, so `lines` is declared before the log and outlives
  // it.
  AccessLog log(std::move(settings), [&lines](std::string line, bool) { lines.push_back(std::move(line)); });
  HttpRequest request{http::verb::post, call.target, 11};
  // set replaces a field of the same name, so a name listed twice in `headers` would go out once,
  // with its last value.
  for (const auto& [name, value] : call.headers) request.set(name, value);
  request.body() = call.body;
  // prepare_payload derives Content-Length from the body, so the body has to be in place before
  // this call.
  request.prepare_payload();
  HttpRequestAccess access(std::move(request), 8001, "127.0.0.1", call.from_trusted_proxy);
  CallPhases phases;
  // TimedPhase below is given just a member pointer. The CallPhases object it adds to comes from
  // this scope, which therefore has to be open before Observe runs the handler.
  const CallPhasesScope scope(phases);
  log.Observe(access, [&](RequestAccess& a) {
    a.Variable(kVarContent);
    if (!call.binding.empty()) {
      a.NoteCall({call.interface, call.operation, call.binding, call.fault_code, call.fault_string});
    }
    {
      // The timer ends with its block, before the headers are written, so the statement phase
      // holds next to no time here.
      const TimedPhase statement(&CallPhases::statement);
    }
    a.WriteHeaders(call.status, std::to_string(call.status) + " X",
                   "Content-Type: text/xml; charset=\"utf-8\"\r\nContent:\r\n\r\n");
    a.WriteContent(call.answer);
  });
  return lines;
}

LogSettings Json() {
  LogSettings s;
  s.json = true;
  return s;
}

TEST(AccessLog, HostileInputsGiveOneValidJsonLineEach) {
  // The first text needs its explicit length: 35 counts the NUL and the five characters after it,
  // while a plain literal would end after "nul", at 29. The second holds bytes that are not UTF-8
  // and a three-byte character cut after two. The third tries to close a JSON string and add
  // members of its own.
  const std::string hostile[] = {
      std::string("quote\" backslash\\ nl\n cr\r nul\0 del\x7f", 35),  // the NUL inside kept
      "latin-1 \xFC\xFF and cut \xE2\x82",
      "\"}, \"status\": 200, \"x\": {\"",
      "</faultstring><faultcode>forged",
  };
  for (const std::string& h : hostile) {
    Call call;
    call.target = "/soap/IKivData?q=" + std::string("%22%0A");
    // The same text goes into each header, so one pass covers every field a caller controls,
    // including a traceparent that cannot be parsed.
    call.headers = {{"User-Agent", h}, {"SOAPAction", h}, {"X-Request-Id", h}, {"traceparent", h}};
    call.interface = "IKivData";
    call.operation = h;  // an operation name the body gave
    call.binding = "encoded";
    call.status = 500;
    call.fault_code = "Server";
    call.fault_string = "No method named '" + h + "' is supported by interface 'IKivData'";
    const auto lines = Serve(Json(), call);
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      json parsed;
      // The parser throws on raw control characters and on ill-formed UTF-8 inside a string, so a
      // log that copied the bytes through unchanged would fail here.
      ASSERT_NO_THROW(parsed = json::parse(line)) << line;
      EXPECT_EQ(parsed["status"], 500);
      EXPECT_EQ(parsed["fault_code"], "Server");
      // A member "x" could only come from the third text breaking out of its string.
      EXPECT_FALSE(parsed.contains("x"));
      EXPECT_EQ(parsed["path"], "/soap/IKivData");  // the query is not logged
      EXPECT_FALSE(parsed.contains("parent_span_id"));
    }
  }
}

TEST(AccessLog, OneLineWithTheCallItsTimesAndItsCaller) {
  Call call;
  call.headers = {{"User-Agent", "zeep"},
                  {"X-Request-Id", std::string(300, 'r')},
                  {"X-Forwarded-For", "203.0.113.9, 198.51.100.7"},
                  {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  call.body = "<E/>";
  call.interface = "IKivData";
  call.operation = "MakeXMLStr";
  call.binding = "encoded";
  call.from_trusted_proxy = true;
  const auto lines = Serve(Json(), call);
  ASSERT_EQ(lines.size(), 1u);
  const json line = json::parse(lines[0]);
  EXPECT_EQ(line["event"], "access");
  EXPECT_EQ(line["method"], "POST");
  EXPECT_EQ(line["status"], 200);
  // The four bytes of "<E/>".
  EXPECT_EQ(line["request_bytes"], 4);
  EXPECT_EQ(line["answer_bytes"], call.answer.size());
  EXPECT_EQ(line["interface"], "IKivData");
  EXPECT_EQ(line["operation"], "MakeXMLStr");
  EXPECT_EQ(line["binding"], "encoded");
  EXPECT_FALSE(line.contains("fault_code"));
  EXPECT_EQ(line["caller"], "198.51.100.7");  // the proxy's word, not the caller's own
  EXPECT_EQ(line["user_agent"], "zeep");
  // This holds because the 300 characters sent are more than kMaxRequestIdBytes: the id is cut to
  // the limit and three dots are added.
  EXPECT_EQ(line["request_id"].get<std::string>().size(), kMaxRequestIdBytes + 3);  // cut, "..."
  EXPECT_EQ(line["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(line["parent_span_id"], "00f067aa0ba902b7");
  // The caller's span becomes the parent, and this request gets a span id of its own within the
  // same trace.
  EXPECT_NE(line["span_id"], "00f067aa0ba902b7");
  EXPECT_TRUE(line["time"].get<std::string>().ends_with("Z"));
  // Database time is spent inside the call, so it cannot exceed the whole duration.
  EXPECT_GE(line["duration_ms"].get<double>(), line["db_ms"].get<double>());
  EXPECT_FALSE(line.contains("slow"));

  // Not from a trusted proxy: the peer's address, whatever X-Forwarded-For says.
  call.from_trusted_proxy = false;
  EXPECT_EQ(json::parse(Serve(Json(), call)[0])["caller"], "127.0.0.1");
}

TEST(AccessLog, InvalidTraceparentStartsATraceAndIsKeptApart) {
  Call call;
  // The layout is right but the trace id is in upper case, and the trace context standard allows
  // lower-case hex digits only.
  call.headers = {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}};
  const json line = json::parse(Serve(Json(), call)[0]);
  // The id must not be adopted in either form, neither lowered to a valid one nor taken as it
  // came.
  EXPECT_NE(line["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_NE(line["trace_id"], "4BF92F3577B34DA6A3CE929D0E0E4736");
  EXPECT_FALSE(line.contains("parent_span_id"));
  EXPECT_EQ(line["invalid_traceparent"], "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01");
}

TEST(AccessLog, SlowCallsNameTheirPhasesEvenWithTheAccessLogOff) {
  LogSettings settings = Json();
  settings.access = false;
  // With the access log off and the threshold as Json() leaves it, a quick call writes nothing.
  EXPECT_TRUE(Serve(settings, Call{}).empty());
  settings.slow_call_ms = 1;
  Call call;
  call.answer = std::string(1, 'x');
  std::vector<std::string> lines;
  // A call made slow by its statement.
  AccessLog log(settings, [&lines](std::string line, bool) { lines.push_back(std::move(line)); });
  HttpRequestAccess access(HttpRequest{http::verb::get, "/", 11}, 80, "127.0.0.1");
  CallPhases phases;
  const CallPhasesScope scope(phases);
  log.Observe(access, [](RequestAccess& a) {
    {
      const TimedPhase statement(&CallPhases::statement);
      // Five milliseconds lie well above the threshold of 1 ms. sleep_for waits at least as long
      // as asked, so the lower bounds checked below cannot fail through a short sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    a.WriteHeaders(200, "200 OK", "Content:\r\n\r\n");
  });
  ASSERT_EQ(lines.size(), 1u);
  const json line = json::parse(lines[0]);
  EXPECT_TRUE(line["slow"].get<bool>());
  EXPECT_GE(line["statement_ms"].get<double>(), 5.0);
  // The statement's time is also part of the database total.
  EXPECT_GE(line["db_ms"].get<double>(), 5.0);
  // Phases that were not entered are still named, so a reader can tell a phase without time from
  // one that was not measured.
  for (const char* phase : {"pool_wait_ms", "login_ms", "answer_ms"}) EXPECT_TRUE(line.contains(phase)) << phase;
}

TEST(AccessLog, EnvelopesAreRedactedAndOnlyForTheChosenCalls) {
  LogSettings settings = Json();
  settings.envelopes = LogSettings::Envelopes::kAll;
  settings.redact = {"Name"};
  Call call;
  call.body = "<E><B><GetUserData><Name>Smith</Name></GetUserData></B></E>";
  call.interface = "IKivData";
  call.operation = "GetUserData";
  call.binding = "literal";
  // The answer carries its record list as escaped text. The name sits in a <V> there, which
  // `redact` does not list, so the whole list has to be replaced, not single elements.
  call.answer = "<E><B><R><return>&lt;KivList&gt;&lt;V&gt;Smith&lt;/V&gt;&lt;/KivList&gt;</return></R></B></E>";
  const auto lines = Serve(settings, call);
  // The access line comes first, then the request's envelope, then the answer's.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(line.find("Smith"), std::string::npos) << line;
  EXPECT_EQ(json::parse(lines[1])["envelope"], "<E><B><GetUserData><Name>[redacted]</Name></GetUserData></B></E>");
  EXPECT_EQ(json::parse(lines[2])["envelope"], "<E><B><R><return>[record list redacted]</return></R></B></E>");

  settings.envelopes = LogSettings::Envelopes::kFaults;
  EXPECT_EQ(Serve(settings, call).size(), 1u);  // answered: no envelopes
  call.status = 500;
  call.fault_code = "Server";
  // The same call, now a fault, brings both envelopes back.
  EXPECT_EQ(Serve(settings, call).size(), 3u);

  settings.envelope_bytes = 256;
  call.body = "<E>" + std::string(1000, 'a') + "</E>";
  // The body has 3 + 1000 + 4 = 1007 bytes and is cut at 256. Index 1 is the request's envelope,
  // and its "bytes" still gives the full size.
  const json cut = json::parse(Serve(settings, call)[1]);
  EXPECT_NE(cut["envelope"].get<std::string>().find("[cut: 256 of 1007 bytes]"), std::string::npos);
  EXPECT_EQ(cut["bytes"], 1007);
}

TEST(AccessLog, TextLinesAreReadable) {
  // The record is filled by hand and formatted directly, without a log or a request, so the text
  // can be checked against known values.
  AccessRecord r;
  r.method = "POST";
  r.path = "/soap/IKivData";
  r.status = 500;
  r.interface = "IKivData";
  r.operation = "GetAllData";
  r.binding = "encoded";
  r.fault_code = "Server";
  r.fault_string = "Login failed";
  r.caller = "127.0.0.1";
  r.trace.trace_id = "t";
  r.trace.span_id = "s";
  const std::string line = AccessLineText(r);
  EXPECT_NE(line.find("POST /soap/IKivData 500 "), std::string::npos) << line;
  EXPECT_NE(line.find("IKivData.GetAllData encoded fault Server: \"Login failed\""), std::string::npos) << line;
  // Trace and span id are joined by a dash, "t" and "s" giving "t-s".
  EXPECT_NE(line.find("trace=t-s"), std::string::npos) << line;
}

}  // namespace
}  // namespace kiv::hosting
