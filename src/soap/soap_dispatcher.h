// The SOAP endpoint of one web module instance: the dispatcher accepts the HTTP request,
// chooses the called interface and writes the HTTP answer; its invoker reads the
// envelope, calls the operation on a new implementing object and writes the response or
// fault envelope. Every request that reaches the dispatcher is answered, faults included.
#pragma once

#include <string>
#include <string_view>

#include "soap/inv_registry.h"
#include "soap/soap_converter.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

// HTTPSoapInvoker1: carries out one call of a chosen interface.
class HTTPSoapInvoker {
 public:
  struct Answer {
    bool fault = false;
    ResponseEnvelope envelope;
    std::string operation;  // the operation the envelope called; "" when it could not be read
  };

  explicit HTTPSoapInvoker(const InvokableRegistry& registry) : registry_(registry) {}

  // Reads `envelope`, calls the operation and returns the response or the invocation fault.
  // The envelope is released once it is parsed (see ReadRequest).
  Answer Invoke(const InterfaceEntry& intf, std::string envelope) const;

 private:
  const InvokableRegistry& registry_;
};

// HTTPSoapDispatcher1.
class HTTPSoapDispatcher : public web::WebDispatchComponent {
 public:
  explicit HTTPSoapDispatcher(const InvokableRegistry& registry)
      : registry_(registry), invoker_(registry) {}

  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override;

 private:
  const InvokableRegistry& registry_;
  HTTPSoapInvoker invoker_;
};

}  // namespace kiv::soap
