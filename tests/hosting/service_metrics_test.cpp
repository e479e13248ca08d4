// The request counts of the operators' listener: series by interface, operation and
// outcome, as read from what the request handler asks of the transport.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "hosting/http_request_access.h"
#include "hosting/service_metrics.h"

namespace kiv::hosting {
namespace {

namespace http = boost::beast::http;

// One request as the handler runs it: the path and SOAPAction read as the SOAP endpoint
// reads them, the operation it then ran (when it chose an interface), and the answer.
struct Request {
  std::string path, action;
  std::optional<std::pair<std::string, std::string>> called;  // interface, operation ("": unread)
  int status;
  std::string content_type;
};

void Serve(ServiceMetrics& metrics, const Request& r) {
  HttpRequest request{http::verb::post, r.path, 11};
  if (!r.action.empty()) request.set("SOAPAction", r.action);
  HttpRequestAccess access(std::move(request), 80, "127.0.0.1");
  metrics.Observe(access, [&](RequestAccess& a) {
    a.Variable(kVarPathInfo);
    a.Header("SOAPAction");
    if (r.called) a.NoteCall(r.called->first, r.called->second);
    a.WriteHeaders(r.status, std::to_string(r.status) + " X", "Content-Type: " + r.content_type + "\r\nContent:\r\n\r\n");
  });
}

// Series are those of the operation that ran, whatever SOAPAction named: it is a hint only.
TEST(ServiceMetrics, CountsByInterfaceOperationAndOutcomeWithinAFixedTable) {
  ServiceMetrics metrics({{"IKivData", "urn:KivDataIntf-IKivData", {"GetAllData", "MakeXMLStr"}}});
  using Call = std::pair<std::string, std::string>;
  const std::vector<Request> requests = {
      {"/soap/IKivData", "\"urn:KivDataIntf-IKivData#MakeXMLStr\"", Call{"IKivData", "MakeXMLStr"}, 200, "text/xml"},
      {"/soap/IKivData", "\"\"", Call{"IKivData", "MakeXMLStr"}, 200, "text/xml"},
      {"/soap/IKivData", "", Call{"IKivData", "MakeXMLStr"}, 200, "text/xml"},
      {"/soap/anything", "urn:KivDataIntf-IKivData#GetAllData", Call{"IKivData", "MakeXMLStr"}, 500, "text/xml"},
      // Chosen by the path; the envelope could not be read.
      {"/p.KivData/soap/IKivData", "", Call{"IKivData", ""}, 500, "text/html"},
      {"/soap/IKivData", "urn:KivDataIntf-IKivData#Made\"Up\n", Call{"IKivData", "Made\"Up\n"}, 200, "text/xml"},
      // No interface chosen: counted under the one SOAPAction or the path names, no operation.
      {"/soap/IKivData", "urn:KivDataIntf-IKivData#GetAllData", std::nullopt, 500, "text/xml"},
      {"/soap/INone", "urn:none#Op", std::nullopt, 200, "text/xml"},
      {"/wsdl/IKivData", "", std::nullopt, 200, "text/xml"},
      {"/", "", std::nullopt, 404, "text/html"},
  };
  for (const Request& r : requests) Serve(metrics, r);
  const std::string text = metrics.Exposition();
  for (const char* line : {
           "kivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",outcome=\"success\"} 3\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",outcome=\"soap_fault\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"GetAllData\",outcome=\"soap_fault\"} 0\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",outcome=\"http_error\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",outcome=\"soap_fault\"} 1\n",
           "kivdata_requests_total{interface=\"other\",operation=\"other\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"\",operation=\"\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"\",operation=\"\",outcome=\"http_error\"} 1\n",
           "kivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"MakeXMLStr\"} 4\n",
           "kivdata_request_duration_seconds_bucket{interface=\"IKivData\",operation=\"MakeXMLStr\",le=\"+Inf\"} 4\n",
           "kivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"GetAllData\"} 0\n",
           "kivdata_requests_in_flight 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A caller's names never become series of their own.
  EXPECT_EQ(text.find("Made"), std::string::npos);
  EXPECT_EQ(text.find("INone"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hosting
