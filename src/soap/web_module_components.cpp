#include "soap/web_module_components.h"

#include <memory>

#include "soap/caller_gate.h"
#include "soap/literal_endpoint.h"
#include "soap/soap_dispatcher.h"

namespace kiv::soap {

web::WebModuleComponents MakeWebModuleComponents(const PublisherConfig& config,
                                                 const InvokableRegistry& registry,
                                                 std::shared_ptr<CallerCheck> callers) {
  web::WebModuleComponents components;
  components.soap_dispatcher = std::make_unique<HTTPSoapDispatcher>(registry, callers);
  components.wsdl_publisher = std::make_unique<WSDLHTMLPublish>(registry, config);
  components.literal_soap_dispatcher = std::make_unique<LiteralSoapDispatcher>(registry, callers);
  components.literal_wsdl_publisher = std::make_unique<LiteralWsdlPublish>(registry, config);
  if (callers && !callers->settings().public_descriptions) GuardDescriptions(components, callers);
  return components;
}

}  // namespace kiv::soap
