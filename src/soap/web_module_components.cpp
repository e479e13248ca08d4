/*
 * Creates the four components, a dispatcher and a publisher for each of the two bindings, and
 * hands them over in one struct; all four get the caller's registry, and the two publishers the
 * configuration as well.
 */
#include "soap/web_module_components.h"

#include <memory>

#include "soap/literal_endpoint.h"
#include "soap/soap_dispatcher.h"

namespace kiv::soap {

web::WebModuleComponents MakeWebModuleComponents(const PublisherConfig& config,
                                                 const InvokableRegistry& registry) {
  web::WebModuleComponents components;
  components.soap_dispatcher = std::make_unique<HTTPSoapDispatcher>(registry);
  components.wsdl_publisher = std::make_unique<WSDLHTMLPublish>(registry, config);
  components.literal_soap_dispatcher = std::make_unique<LiteralSoapDispatcher>(registry);
  components.literal_wsdl_publisher = std::make_unique<LiteralWsdlPublish>(registry, config);
  return components;
}

}  // namespace kiv::soap
