// The request counts of the operators' listener: series by interface, operation, binding
// and outcome, as read from what the request handler asks of the transport.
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
  struct Called {
    std::string interface, operation, binding = "encoded";  // operation "": unread
  };
  std::optional<Called> called;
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
    if (r.called) a.NoteCall({r.called->interface, r.called->operation, r.called->binding, ""});
    a.WriteHeaders(r.status, std::to_string(r.status) + " X", "Content-Type: " + r.content_type + "\r\nContent:\r\n\r\n");
  });
}

// Series are those of the operation that ran, whatever SOAPAction named: it is a hint only.
TEST(ServiceMetrics, CountsByInterfaceOperationBindingAndOutcomeWithinAFixedTable) {
  ServiceMetrics metrics({{"IKivData", "urn:KivDataIntf-IKivData", {"GetAllData", "MakeXMLStr"}, true},
                          {"IOther", "urn:Other", {"Op"}, false}});
  using Call = Request::Called;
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
      // The literal binding: counted apart, under the operation that ran.
      {"/literal/soap/IKivData", "", Call{"IKivData", "MakeXMLStr", "literal"}, 200, "text/xml"},
      {"/literal/soap/IKivData", "", Call{"IKivData", "", "literal"}, 500, "text/xml"},
      {"/literal/soap/INone", "", Call{"", "", "literal"}, 500, "text/xml"},
      // An interface without a literal binding has no literal series.
      {"/literal/soap/IOther", "", Call{"IOther", "Op", "literal"}, 200, "text/xml"},
      {"/wsdl/IKivData", "", std::nullopt, 200, "text/xml"},
      {"/", "", std::nullopt, 404, "text/html"},
  };
  for (const Request& r : requests) Serve(metrics, r);
  const std::string text = metrics.Exposition();
  for (const char* line : {
           "kivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"encoded\",outcome=\"success\"} 3\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"encoded\",outcome=\"soap_fault\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"GetAllData\",binding=\"encoded\",outcome=\"soap_fault\"} 0\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",binding=\"encoded\",outcome=\"http_error\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",binding=\"encoded\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",binding=\"encoded\",outcome=\"soap_fault\"} 1\n",
           "kivdata_requests_total{interface=\"other\",operation=\"other\",binding=\"encoded\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"literal\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",binding=\"literal\",outcome=\"soap_fault\"} 1\n",
           "kivdata_requests_total{interface=\"other\",operation=\"other\",binding=\"literal\",outcome=\"soap_fault\"} 1\n",
           "kivdata_requests_total{interface=\"other\",operation=\"other\",binding=\"literal\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"IOther\",operation=\"Op\",binding=\"encoded\",outcome=\"success\"} 0\n",
           "kivdata_requests_total{interface=\"\",operation=\"\",binding=\"\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"\",operation=\"\",binding=\"\",outcome=\"http_error\"} 1\n",
           "kivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"encoded\"} 4\n",
           "kivdata_request_duration_seconds_bucket{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"encoded\",le=\"+Inf\"} 4\n",
           "kivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"literal\"} 1\n",
           "kivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"GetAllData\",binding=\"encoded\"} 0\n",
           "kivdata_requests_in_flight 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A caller's names never become series of their own.
  EXPECT_EQ(text.find("Made"), std::string::npos);
  EXPECT_EQ(text.find("INone"), std::string::npos);
  EXPECT_EQ(text.find("interface=\"IOther\",operation=\"Op\",binding=\"literal\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::hosting
