// The routes of the document/literal binding, beside the encoded ones: the endpoint at
// "/literal/soap/<interface>" and the descriptions at "/literal/wsdl/<interface>" with the
// listing at "/literal/wsdl". Both answer every request they are given, faults included: a
// request the endpoint cannot route or read with "SOAP-ENV:Client", a failing call with
// "SOAP-ENV:Server".
#pragma once

#include "soap/inv_registry.h"
#include "soap/soap_call.h"
#include "soap/wsdl_html_publish.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

// The document/literal binding of the common call path (soap_call.h).
class LiteralBinding : public SoapBinding {
 public:
  std::string_view Name() const override { return "literal"; }
  std::string_view RequestFaultCode() const override { return "Client"; }
  // The interface the path names after "/literal/soap/", if it has a literal binding.
  InterfaceEntry ChooseInterface(const InvokableRegistry& registry, web::WebRequest& request,
                                 std::string_view soap_action) const override;
  SoapCall ReadRequest(std::string envelope, const InterfaceEntry& intf,
                       std::string_view soap_action) const override;
  ResponseEnvelope WriteAnswer(const InterfaceEntry& intf, const MethodInfo& method, Value result,
                               const std::vector<Value>& args) const override;
  std::string WriteFault(const std::exception& error, std::string_view code,
                         CallStage stage) const override;
};

class LiteralSoapDispatcher : public web::WebDispatchComponent {
 public:
  explicit LiteralSoapDispatcher(const InvokableRegistry& registry) : registry_(registry) {}
  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override;

 private:
  const InvokableRegistry& registry_;
  LiteralBinding binding_;
};

class LiteralWsdlPublish : public web::WebDispatchComponent {
 public:
  LiteralWsdlPublish(const InvokableRegistry& registry, PublisherConfig config)
      : registry_(registry), config_(std::move(config)) {}
  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override;

 private:
  const InvokableRegistry& registry_;
  PublisherConfig config_;
};

}  // namespace kiv::soap
