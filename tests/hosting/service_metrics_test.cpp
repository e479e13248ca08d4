// The request counts of the operators' listener: series by interface, operation and
// outcome, as read from what the request handler asks of the transport.
#include <gtest/gtest.h>

#include "hosting/http_request_access.h"
#include "hosting/service_metrics.h"

namespace kiv::hosting {
namespace {

namespace http = boost::beast::http;

// Runs one request through `metrics`: the "handler" reads the path and SOAPAction as the
// SOAP endpoint does and answers with `status` and `content_type`.
void Serve(ServiceMetrics& metrics, const std::string& path, const std::string& action, int status,
           const std::string& content_type) {
  HttpRequest request{http::verb::post, path, 11};
  if (!action.empty()) request.set("SOAPAction", action);
  HttpRequestAccess access(std::move(request), 80, "127.0.0.1");
  metrics.Observe(access, [&](RequestAccess& a) {
    a.Variable(kVarPathInfo);
    a.Header("SOAPAction");
    a.WriteHeaders(status, std::to_string(status) + " X", "Content-Type: " + content_type + "\r\nContent:\r\n\r\n");
  });
}

TEST(ServiceMetrics, CountsByInterfaceOperationAndOutcomeWithinAFixedTable) {
  ServiceMetrics metrics({{"IKivData", "urn:KivDataIntf-IKivData", {"GetAllData", "MakeXMLStr"}}});
  Serve(metrics, "/soap/IKivData", "\"urn:KivDataIntf-IKivData#MakeXMLStr\"", 200, "text/xml");
  Serve(metrics, "/soap/anything", "urn:KivDataIntf-IKivData#GetAllData", 500, "text/xml");
  Serve(metrics, "/p.KivData/soap/IKivData", "", 500, "text/html");  // by the path; no operation
  Serve(metrics, "/soap/IKivData", "urn:KivDataIntf-IKivData#Made\"Up\n", 200, "text/xml");
  Serve(metrics, "/soap/INone", "urn:none#Op", 200, "text/xml");
  Serve(metrics, "/wsdl/IKivData", "", 200, "text/xml");
  Serve(metrics, "/", "", 404, "text/html");
  const std::string text = metrics.Exposition();
  for (const char* line : {
           "kivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"GetAllData\",outcome=\"soap_fault\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",outcome=\"http_error\"} 1\n",
           "kivdata_requests_total{interface=\"IKivData\",operation=\"other\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"other\",operation=\"other\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"\",operation=\"\",outcome=\"success\"} 1\n",
           "kivdata_requests_total{interface=\"\",operation=\"\",outcome=\"http_error\"} 1\n",
           "kivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"MakeXMLStr\"} 1\n",
           "kivdata_request_duration_seconds_bucket{interface=\"IKivData\",operation=\"MakeXMLStr\",le=\"+Inf\"} 1\n",
           "kivdata_requests_in_flight 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A caller's names never become series of their own.
  EXPECT_EQ(text.find("Made"), std::string::npos);
  EXPECT_EQ(text.find("INone"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hosting
