// The SOAP endpoint of one web module instance (HTTPSoapDispatcher1, with its invoker and
// converter): the rpc/encoded binding of the common call path (soap_call.h). It chooses the
// called interface by SOAPAction, else by the path's last segment, and reads and writes
// SOAP-encoded envelopes. Every request that reaches it is answered, faults included.
#pragma once

#include "soap/inv_registry.h"
#include "soap/soap_call.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

// The rpc/encoded binding.
class EncodedBinding : public SoapBinding {
 public:
  std::string_view Name() const override { return "encoded"; }
  // The encoded endpoint's callers have always been told "Server" for every fault.
  std::string_view RequestFaultCode() const override { return "Server"; }
  InterfaceEntry ChooseInterface(const InvokableRegistry& registry, web::WebRequest& request,
                                 std::string_view soap_action) const override;
  // The root part of a SOAP message package; the body itself otherwise.
  std::string ReadEnvelope(web::WebRequest& request) const override;
  SoapCall ReadRequest(std::string envelope, const InterfaceEntry& intf,
                       std::string_view soap_action) const override;
  ResponseEnvelope WriteAnswer(const InterfaceEntry& intf, const MethodInfo& method, Value result,
                               const std::vector<Value>& args) const override;
  // Before the interface is chosen the dispatch fault, after it the invocation fault.
  std::string WriteFault(const std::exception& error, std::string_view code,
                         CallStage stage) const override;
};

// HTTPSoapDispatcher1.
class HTTPSoapDispatcher : public web::WebDispatchComponent {
 public:
  explicit HTTPSoapDispatcher(const InvokableRegistry& registry) : registry_(registry) {}

  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override;

 private:
  const InvokableRegistry& registry_;
  EncodedBinding binding_;
};

}  // namespace kiv::soap
