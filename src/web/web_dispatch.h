// The components that a web module instance owns and routes requests to. The SOAP layer
// provides the real ones; tests provide their own.
#pragma once

#include <functional>
#include <memory>

#include "hosting/web_request.h"

namespace kiv::web {

using hosting::MethodType;
using hosting::WebRequest;
using hosting::WebResponse;

// A component that is asked for requests whose method and path match its dispatch
// settings (the module holds those settings). Returns whether it handled the request.
class WebDispatchComponent {
 public:
  virtual ~WebDispatchComponent() = default;
  virtual bool DispatchRequest(WebRequest& request, WebResponse& response) = 0;
};

// The description publisher: answers "wsdl*" requests itself and writes the service
// information page (or the inspection document) for the module's default action.
class ServiceInfoPublisher : public WebDispatchComponent {
 public:
  virtual void ServiceInfo(WebRequest& request, WebResponse& response, bool& handled) = 0;
};

// The components of one web module instance, built fresh for each instance.
struct WebModuleComponents {
  std::unique_ptr<WebDispatchComponent> soap_dispatcher;  // HTTPSoapDispatcher1, with its invoker
  std::unique_ptr<ServiceInfoPublisher> wsdl_publisher;   // WSDLHTMLPublish1
  // Beside the described routes: the document/literal binding's endpoint and descriptions.
  std::unique_ptr<WebDispatchComponent> literal_soap_dispatcher;
  std::unique_ptr<WebDispatchComponent> literal_wsdl_publisher;
};

using WebModuleComponentFactory = std::function<WebModuleComponents()>;

}  // namespace kiv::web
