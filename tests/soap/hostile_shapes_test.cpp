// Request bodies shaped to cost more than their size, through the real endpoint with the
// service's registrations. Each 1 MB body must cost at most a few times (here: less than 8
// times) the processor time of an ordinary 1 MB MakeXMLStr call; the test compares the two
// and never reads a clock against a fixed time.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <string>

#include "fake_request.h"
#include "platform/xml.h"
#include "service/registrations.h"
#include "soap/soap_dispatcher.h"

namespace kiv::soap {
namespace {

// Least size of the text that Fill and Padded build. The envelope and fixed elements come on top,
// so the bodies are close in size and the cost ratio reflects their shape rather than their
// length.
constexpr std::size_t kSize = 1024 * 1024;

// Joins the pieces without escaping or checking them, so a caller can pass unclosed tags. `header`
// goes in before the Body and must bring its own Header element; the default leaves none.
std::string Envelope(const std::string& body, const std::string& header = "") {
  return "<?xml version=\"1.0\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
         header + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// `unit(i)` repeated until the text reaches kSize.
std::string Fill(const std::function<std::string(int)>& unit) {
  std::string out;
  // The size is tested before each append, so the result overshoots by less than one unit: 11-byte
  // "plain text " is added 95326 times and gives 1048586 bytes. `unit` must keep returning text,
  // because empty strings would never end the loop.
  for (int i = 0; out.size() < kSize; ++i) out += unit(i);
  return out;
}

// The same text for every index; Fill calls the lambda only before it returns, so capturing `unit`
// by reference is enough.
std::string Repeat(const std::string& unit) { return Fill([&](int) { return unit; }); }

// Counts copies rather than bytes, for the shapes that must stay just below a parser limit.
std::string Times(std::size_t n, const std::string& unit) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// `markup` followed by plain text up to kSize.
std::string Padded(std::string markup) {
  while (markup.size() < kSize) markup += "plain text ";
  return markup;
}

// ` <prefix>0='<value>0' <prefix>1='<value>1' ...`
std::string Attributes(std::size_t n, const std::string& prefix, const std::string& value) {
  // With n = 2, prefix "a" and an empty value this gives ` a0='0' a1='1'`. The leading space lets
  // it follow an element name directly, and the index keeps the names distinct, as XML requires
  // within one element.
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += " " + prefix + std::to_string(i) + "='" + value + std::to_string(i) + "'";
  return out;
}

// Processor time of the calling thread alone: waiting for a busy machine doesn't count, nor would
// work done on another thread.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class HostileShapes : public ::testing::Test {
 protected:
  // Runs before the test body, so the registry is filled before Cost builds a dispatcher on it.
  void SetUp() override { service::InitSoapRegistrations(registry); }

  // The least processor time of a few runs of one request, and its status.
  std::pair<double, int> Cost(const std::string& path, const std::string& body) {
    // Starts above any real run, so the first run replaces it. Interruptions only add time, which
    // makes the minimum the steadiest figure to compare.
    double best = 1e9;
    int status = 0;
    for (int run = 0; run < 5; ++run) {
      // Each run gets a new request and dispatcher, both built before the clock is read, so
      // copying the body into the request isn't measured. Building the request and response
      // objects and sending the answer are, since Run does both.
      testing::FakeRequest access("POST", path, body);
      HTTPSoapDispatcher dispatcher(registry);
      const double start = ThreadCpuSeconds();
      testing::Answer a = testing::Run(access, [&](auto& req, auto& resp) {
        return dispatcher.DispatchRequest(req, resp);
      });
      best = std::min(best, ThreadCpuSeconds() - start);
      status = a.status;
    }
    // The time is from the fastest run, the status from the last.
    return {best, status};
  }

  InvokableRegistry registry;
};

TEST_F(HostileShapes, CostAtMostAFewTimesAnOrdinaryBodyOfTheSameSize) {
  const std::string ordinary =
      Envelope("<MakeXMLStr><Node>N</Node><Value>" + Repeat("plain text ") + "</Value></MakeXMLStr>");
  const auto [base, base_status] = Cost("/soap/IKivData", ordinary);
  // Stops the test here, since a baseline from a refused request would make every ratio below
  // meaningless.
  ASSERT_EQ(base_status, 200);

  // The status of a shape is printed but not checked, so a shape may be refused or answered as
  // long as it is cheap.
  const struct {
    const char* shape;
    std::string path;
    std::string body;
  } cases[] = {
      {"href chain", "/soap/IAppServerSOAP",
       Envelope("<SAS_DataRequest><ProviderName>p</ProviderName><Data href=\"#r0\"/>"
                "</SAS_DataRequest>" +
                Fill([](int i) {
                  // Each element points to the next: i = 0 gives id r0 with href #r1. Data enters
                  // the chain at r0, and the last href names an id that no element has.
                  return "<m id=\"r" + std::to_string(i) + "\" href=\"#r" +
                         std::to_string(i + 1) + "\"/>";
                }))},
      {"ids up to the node limit, one href to the last", "/soap/IAppServerSOAP",
       Envelope("<SAS_DataRequest><ProviderName>p</ProviderName><Data href=\"#last\"/>"
                "</SAS_DataRequest><m>" +
                Padded([] {
                  std::string ids;
                  // Makes kMaxNodes - 20 elements, leaving room under the limit for the envelope
                  // and the operation's own nodes. Adding to `i` avoids the unsigned wraparound
                  // that subtracting from a small limit would risk.
                  for (std::size_t i = 0; i + 20 < xml::kMaxNodes; ++i)
                    ids += "<m id=\"r" + std::to_string(i) + "\"/>";
                  return ids;
                }()) + "</m><m id=\"last\">v</m>")},
      {"attributes on one element", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value " +
                Fill([](int i) { return "a" + std::to_string(i) + "=\"\" "; }) +
                ">v</Value></MakeXMLStr>")},
      {"namespace declarations on one element", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value " +
                Fill([](int i) { return "xmlns:n" + std::to_string(i) + "=\"u\" "; }) +
                ">v</Value></MakeXMLStr>")},
      {"empty elements", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>" + Repeat("<a/>") + "</Value></MakeXMLStr>")},
      {"elements under the operation", "/soap/IKivData",
       Envelope("<MakeXMLStr>" + Repeat("<p/>") + "<Node>N</Node><Value>v</Value></MakeXMLStr>")},
      {"header entries", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>v</Value></MakeXMLStr>",
                "<SOAP-ENV:Header>" + Repeat("<h/>") + "</SOAP-ENV:Header>")},
      {"deep nesting", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>" + Repeat("<a>") + "</Value></MakeXMLStr>")},
      {"nesting with a namespace per level", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>" + Fill([](int i) {
                  // The tags are never closed, so every level adds one more prefix (n0, n1, ...)
                  // to those already in scope, all bound to the same URI.
                  return "<a xmlns:n" + std::to_string(i) + "=\"u\">";
                }) + "</Value></MakeXMLStr>")},
      // Just inside the limits, then plain text: these are parsed and answered.
      {"elements up to the limit", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>" +
                Padded(Times(xml::kMaxNodes - 10, "<a>x</a>")) + "</Value></MakeXMLStr>")},
      {"64 attributes on elements, up to the limit", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>" +
                Padded(Times(xml::kMaxAttributes / 64 - 1, "<e" + Attributes(64, "a", "") + "/>")) +
                "</Value></MakeXMLStr>")},
      // Each name is looked up through the declarations in scope, nearest first.
      {"250 namespaces in scope, prefixed elements", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value><w" + Attributes(60, "xmlns:n", "u") + "><w" +
                Attributes(60, "xmlns:p", "u") + "><w" + Attributes(60, "xmlns:q", "u") + "><w" +
                Attributes(60, "xmlns:r", "u") + ">" +
                Padded(Times(xml::kMaxNodes - 20, "<n0:a/>") + "</w></w></w></w>") +
                "</Value></MakeXMLStr>")},
      {"character references", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>" + Repeat("&#60;") + "</Value></MakeXMLStr>")},
      {"comments", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>" + Repeat("<!---->") + "</Value></MakeXMLStr>")},
      {"one long name", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><" + Repeat("n") + "/></MakeXMLStr>")},
  };
  for (const auto& c : cases) {
    const auto [cost, status] = Cost(c.path, c.body);
    std::printf("%-40s %8zu bytes  status %d  %6.1f x ordinary\n", c.shape, c.body.size(),
                status, cost / base);
    // Relative to the baseline, so the machine's speed cancels out: if the ordinary body takes 10
    // ms, a shape must stay under 80 ms. A failure names its shape and the loop goes on to the
    // others.
    EXPECT_LT(cost, 8 * base) << c.shape;
  }
  std::printf("ordinary MakeXMLStr: %zu bytes, %.1f ms\n", ordinary.size(), base * 1000);
}

}  // namespace
}  // namespace kiv::soap
