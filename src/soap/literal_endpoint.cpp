/*
 * Routes HTTP requests to the document/literal binding. For calls, the dispatcher hands its
 * LiteralBinding to the common call path, whose steps the binding fills in by choosing the
 * interface from the URL and passing the rest to the literal reader and writers. For descriptions,
 * the publisher answers with a listing, one interface's WSDL or a 404 page. Both find interfaces
 * through NamedInterface, so an interface that is described can also be called.
 */
#include "soap/literal_endpoint.h"

#include <memory>
#include <optional>

#include "platform/text.h"
#include "soap/literal_binding.h"

namespace kiv::soap {
namespace {

// Ends in a slash because the interface name follows directly; the WSDL path has none, being the
// listing's own address as well.
constexpr const char kLiteralSoapPath[] = "/literal/soap/";
constexpr const char kLiteralWsdlPath[] = "/literal/wsdl";

// The literal interface that `path` names after `prefix` (ASCII case ignored, as the
// encoded routes do), if any: one lookup, as the encoded endpoint makes.
std::optional<InterfaceEntry> NamedInterface(const InvokableRegistry& registry,
                                             const std::string& path, std::string_view prefix) {
  // A path equal to the prefix names nothing and is turned away too. From "/literal/soap/IKivData"
  // the lookup gets "IKivData"; a further segment would count as part of the name.
  if (path.size() <= prefix.size() ||
      !text::EqualsIgnoreAsciiCase(std::string_view(path).substr(0, prefix.size()), prefix))
    return std::nullopt;
  std::optional<InterfaceEntry> found = registry.FindByName(std::string_view(path).substr(prefix.size()));
  // An interface that exists but has no class, or takes more than strings, is treated like an
  // unknown one.
  if (!found || found->implementing_class.empty() || !HasLiteralBinding(*found)) return std::nullopt;
  return found;
}

}  // namespace

// The path alone decides. The SOAPAction is checked later, against the operation in the body.
InterfaceEntry LiteralBinding::ChooseInterface(const InvokableRegistry& registry,
                                               web::WebRequest& request,
                                               std::string_view /*soap_action*/) const {
  const std::string path = request.PathInfo();
  std::optional<InterfaceEntry> intf = NamedInterface(registry, path, kLiteralSoapPath);
  if (!intf) throw ELiteralRequestError("No document/literal interface at URL '" + path + "'");
  return std::move(*intf);
}

SoapCall LiteralBinding::ReadRequest(std::string envelope, const InterfaceEntry& intf,
                                     std::string_view soap_action) const {
  return ReadLiteralRequest(std::move(envelope), intf, soap_action);
}

ResponseEnvelope LiteralBinding::WriteAnswer(const InterfaceEntry& intf, const MethodInfo& method,
                                             Value result, const std::vector<Value>& /*args*/) const {
  return WriteLiteralResponse(intf, method, std::move(result));
}

// The stage makes no difference here, as a literal fault carries only a code and a text.
std::string LiteralBinding::WriteFault(const std::exception& error, std::string_view code,
                                       CallStage /*stage*/) const {
  return WriteLiteralFault(code, DescribeException(error).second);
}

bool LiteralSoapDispatcher::DispatchRequest(web::WebRequest& request,
                                            web::WebResponse& response) {
  ServeSoapCall(binding_, registry_, request, response);
  return true;
}

bool LiteralWsdlPublish::DispatchRequest(web::WebRequest& request, web::WebResponse& response) {
  std::string path = request.PathInfo();
  // Drops one trailing slash, so "/literal/wsdl/" still reaches the listing.
  if (!path.empty() && path.back() == '/') path.pop_back();
  const std::string base = BaseUrlFor(config_, request);
  // Holds for the listing and the 404 page; the WSDL branch replaces it.
  response.SetContentType(kHtmlContentType);
  if (text::EqualsIgnoreAsciiCase(path, kLiteralWsdlPath)) {
    std::string page = "<html><head><title>" + text::HtmlEscape(config_.page_title) +
                       " - document/literal WSDL</title></head><body><ul>\r\n";
    for (const InterfaceEntry& e : LiteralInterfaces(registry_))
      page += "<li><a href=\"" + text::HtmlEscape(base + kLiteralWsdlPath + "/" + e.name) +
              "\">" + text::HtmlEscape(e.name) + "</a> (" + text::HtmlEscape(e.ns) + ")</li>\r\n";
    response.SetContent(page + "</ul></body></html>\r\n");
    return true;
  }
  const std::string prefix = std::string(kLiteralWsdlPath) + "/";
  if (auto intf = NamedInterface(registry_, path, prefix)) {
    response.SetContentType("text/xml; charset=\"utf-8\"");
    // The address uses the registered spelling of the name, even when the URL asked for it in
    // another case.
    response.SetContent(
        BuildLiteralWsdlDocument(*intf, base + kLiteralSoapPath + intf->name) + "\r\n");
    return true;
  }
  // Returns true like the other branches: the request counts as handled, with this page as its
  // answer.
  response.SetStatusCode(404);
  response.SetContent("<html><head></head><body><h1>Not Found</h1><P>No document/literal "
                      "description at " + text::HtmlEscape(path) + "</P></body></html>\r\n");
  return true;
}

}  // namespace kiv::soap
