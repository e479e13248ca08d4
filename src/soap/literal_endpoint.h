// The routes of the document/literal binding, beside the encoded ones: the endpoint at
// "/literal/soap/<interface>" and the descriptions at "/literal/wsdl/<interface>" with the
// listing at "/literal/wsdl". Both answer every request they are given, faults included.
#pragma once

#include "soap/inv_registry.h"
#include "soap/wsdl_html_publish.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

class LiteralSoapDispatcher : public web::WebDispatchComponent {
 public:
  explicit LiteralSoapDispatcher(const InvokableRegistry& registry) : registry_(registry) {}
  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override;

 private:
  const InvokableRegistry& registry_;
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
