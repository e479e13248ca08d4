// WSDLHTMLPublish1: answers the description requests of the "wsdl*" route (WSDL
// documents, the "WebService Listing" page, the forbidden and not-found pages) and writes
// the "Service Info Page" or the WS-Inspection document for the module's default action.
// Everything is built per request from the invocation registry; every value inserted into
// HTML is HTML-escaped.
#pragma once

#include <string>
#include <vector>

#include "soap/inv_registry.h"
#include "soap/wsdl_builder.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

// Values fixed at start-up.
struct PublisherConfig {
  std::string page_title;  // T: the executable's file name without directory and extension
  std::string port_file;   // the executable's path without extension + "_WSDLADMIN.INI"
  std::string target_namespace = kPlaceholderTargetNamespace;
  std::string public_base_url;  // when set, B for every request
};

// The start-up values for an executable at `executable_path`. An empty target namespace
// becomes the placeholder.
PublisherConfig PublisherConfigForExecutable(const std::string& executable_path,
                                             const std::string& target_namespace);

// The ports for a requested interface name: the port file's section of that name (names
// compared without case; an empty section counts as absent), else one port L + "Port" at
// base_url + "/soap/" + L. The file is only read.
std::vector<WsdlPort> PortsFor(const std::string& port_file, const std::string& name,
                               const std::string& base_url);

// The interfaces the pages show: those with an implementing class, IWSDLPublish last.
std::vector<InterfaceEntry> PublishedInterfaces(const InvokableRegistry& registry);

// B: the configured public base URL; else "http://" ("https://" for a request that came
// over HTTPS), the Host value, ":port" unless the port is the scheme's own (80, 443) or
// Host holds a ":", and the script name.
std::string BaseUrlFor(const PublisherConfig& config, web::WebRequest& request);

inline constexpr const char kHtmlContentType[] = "text/html; charset=\"utf-8\"";

class WSDLHTMLPublish : public web::ServiceInfoPublisher {
 public:
  WSDLHTMLPublish(const InvokableRegistry& registry, PublisherConfig config)
      : registry_(registry), config_(std::move(config)) {}

  // The "wsdl*" route: HandleWsdlRequest; always handled.
  bool DispatchRequest(web::WebRequest& request, web::WebResponse& response) override;
  // The default action: WriteServiceInfo.
  void ServiceInfo(web::WebRequest& request, web::WebResponse& response, bool& handled) override;

  void HandleWsdlRequest(web::WebRequest& request, web::WebResponse& response);
  void WriteServiceInfo(web::WebRequest& request, web::WebResponse& response, bool& handled);

  std::string BaseUrl(web::WebRequest& request) const { return BaseUrlFor(config_, request); }

 private:
  std::string ListingPage(const std::string& page_url) const;
  std::string ServicePage(const std::string& base, const std::string& selection,
                          bool with_types) const;
  std::string InspectionDocument(const std::string& base) const;

  const InvokableRegistry& registry_;
  PublisherConfig config_;
};

}  // namespace kiv::soap
