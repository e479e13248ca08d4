// The assembly of one web module instance's components from the SOAP layer: the SOAP
// dispatcher with its own invoker and converter, the description publisher, and the routes
// of the document/literal binding. Each instance gets components of its own.
#pragma once

#include "soap/inv_registry.h"
#include "soap/wsdl_html_publish.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

web::WebModuleComponents MakeWebModuleComponents(const PublisherConfig& config,
                                                 const InvokableRegistry& registry = InvRegistry());

}  // namespace kiv::soap
