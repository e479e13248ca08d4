/*
 * Connects the caller check to the web module. CheckCaller turns a web request into the check's
 * input, and ApplyRefusal carries a verdict's status and headers to the response.
 * GuardDescriptions puts wrappers around the description handlers, which ask the check first and
 * pass on only admitted requests.
 */
#include "soap/caller_gate.h"

#include <utility>

#include "platform/text.h"

namespace kiv::soap {
namespace {

// Answers with a small HTML page, since descriptions are not SOAP calls and need no fault
// envelope.
void AnswerRefusal(const Verdict& verdict, web::WebResponse& response) {
  ApplyRefusal(verdict, response);
  response.SetContentType("text/html");
  response.SetContent("<html><head></head><body><h1>" + std::to_string(verdict.status) + "</h1><p>" +
                      text::HtmlEscape(verdict.message) + "</p></body></html>\r\n");
}

// Owns the wrapped publisher and guards both of its entry points, so neither gives a way round the
// check.
class GuardedPublisher : public web::ServiceInfoPublisher {
 public:
  GuardedPublisher(std::unique_ptr<web::ServiceInfoPublisher> inner, std::shared_ptr<CallerCheck> check)
      : inner_(std::move(inner)), check_(std::move(check)) {}

  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override {
    // True reports the request as handled: the refusal is already in the response.
    if (!Admitted(request, response)) return true;
    return inner_->DispatchRequest(request, response);
  }
  void ServiceInfo(web::WebRequest& request, web::WebResponse& response, bool& handled) override {
    if (!Admitted(request, response)) {
      handled = true;
      return;
    }
    inner_->ServiceInfo(request, response, handled);
  }

 private:
  bool Admitted(web::WebRequest& request, web::WebResponse& response) {
    // The empty interface name means that any known user passes, whatever the grants.
    const Verdict v = CheckCaller(*check_, request, "");
    if (!v.allowed()) AnswerRefusal(v, response);
    return v.allowed();
  }
  std::unique_ptr<web::ServiceInfoPublisher> inner_;
  std::shared_ptr<CallerCheck> check_;
};

class GuardedComponent : public web::WebDispatchComponent {
 public:
  GuardedComponent(std::unique_ptr<web::WebDispatchComponent> inner, std::shared_ptr<CallerCheck> check)
      : inner_(std::move(inner)), check_(std::move(check)) {}
  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override {
    const Verdict v = CheckCaller(*check_, request, "");
    if (!v.allowed()) {
      AnswerRefusal(v, response);
      return true;
    }
    return inner_->DispatchRequest(request, response);
  }

 private:
  std::unique_ptr<web::WebDispatchComponent> inner_;
  std::shared_ptr<CallerCheck> check_;
};

}  // namespace

Verdict CheckCaller(CallerCheck& check, web::WebRequest& request, std::string_view interface_name,
                    const UsernameToken* token) {
  // CallerRequest holds only views, so both strings are kept in locals that outlive the call to
  // Check.
  const std::string authorization = request.Header("Authorization");
  const std::string address = request.Variable(kVarRemoteAddress);
  return check.Check(CallerRequest{authorization, token, request.IsSecure(), address, interface_name});
}

void ApplyRefusal(const Verdict& verdict, web::WebResponse& response) {
  response.SetStatusCode(verdict.status);
  for (const auto& [name, value] : verdict.headers) response.AddCustomHeader(name, value);
}

// Both wrappers share the check, so failed logins on either route add up per address. Call it
// once: a second call would wrap the wrappers and check each request twice.
void GuardDescriptions(web::WebModuleComponents& components, std::shared_ptr<CallerCheck> check) {
  // An absent handler stays absent, since a wrapper around null would crash on the first admitted
  // request.
  if (components.wsdl_publisher) {
    components.wsdl_publisher = std::make_unique<GuardedPublisher>(std::move(components.wsdl_publisher), check);
  }
  if (components.literal_wsdl_publisher) {
    components.literal_wsdl_publisher =
        std::make_unique<GuardedComponent>(std::move(components.literal_wsdl_publisher), check);
  }
}

}  // namespace kiv::soap
