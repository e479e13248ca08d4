#include "soap/literal_endpoint.h"

#include <memory>
#include <optional>

#include "platform/text.h"
#include "xml/xml.h"
#include "soap/literal_binding.h"

namespace kiv::soap {
namespace {

constexpr const char kLiteralSoapPath[] = "/literal/soap/";
constexpr const char kLiteralWsdlPath[] = "/literal/wsdl";

// As on the encoded endpoint: large answers are escaped while they are sent.
constexpr std::size_t kMadeOnDemandFrom = 64 * 1024;

void Answer(web::WebResponse& response, int status, ResponseEnvelope envelope) {
  response.SetStatusCode(status);
  response.SetContentType(kSoapContentType);
  if (envelope.size() >= kMadeOnDemandFrom) {
    response.SetContentSource(std::move(envelope).ToSource());
  } else {
    response.SetContent(envelope.ToString());
  }
}

void AnswerFault(web::WebResponse& response, std::string_view code, std::string_view message) {
  ResponseEnvelope envelope;
  envelope.AppendMarkup(WriteLiteralFault(code, message));
  Answer(response, 500, std::move(envelope));
}

// The literal interface that `path` names after `prefix` (ASCII case ignored, as the
// encoded routes do), if any: one lookup, as the encoded endpoint makes.
std::optional<InterfaceEntry> NamedInterface(const InvokableRegistry& registry,
                                             const std::string& path, std::string_view prefix) {
  if (path.size() <= prefix.size() ||
      !text::EqualsIgnoreAsciiCase(std::string_view(path).substr(0, prefix.size()), prefix))
    return std::nullopt;
  std::optional<InterfaceEntry> found = registry.FindByName(std::string_view(path).substr(prefix.size()));
  if (!found || found->implementing_class.empty() || !HasLiteralBinding(*found)) return std::nullopt;
  return found;
}

}  // namespace

bool LiteralSoapDispatcher::DispatchRequest(web::WebRequest& request,
                                            web::WebResponse& response) {
  const std::string path = request.PathInfo();
  std::string fault_code = "Client";
  try {
    const std::optional<InterfaceEntry> intf = NamedInterface(registry_, path, kLiteralSoapPath);
    if (!intf) {
      throw ELiteralRequestError("No document/literal interface at URL '" + path + "'");
    }
    std::string action = request.Header("SOAPAction");
    if (action.empty()) action = request.Header("HTTP_SOAPACTION");
    SoapCall call = ReadLiteralRequest(request.ReadWholeContent(), *intf, action);
    // From here on a failure is the service's, as on the encoded endpoint.
    fault_code = "Server";
    bool by_factory = false;
    std::shared_ptr<Invokable> object = registry_.NewObject(intf->implementing_class, &by_factory);
    if (!object) throw Error("No class registered for invokable interface " + intf->name);
    Value result = call.method->call(*object, call.args);
    object.reset();
    Answer(response, 200, WriteLiteralResponse(*intf, *call.method, std::move(result)));
  } catch (const ERemotableException& e) {
    AnswerFault(response, e.fault_code(), DescribeException(e).second);
  } catch (const xml::EXmlParseError& e) {
    AnswerFault(response, "Client", DescribeException(e).second);
  } catch (const std::exception& e) {
    AnswerFault(response, fault_code, DescribeException(e).second);
  } catch (...) {
    AnswerFault(response, "Server", "Unknown error");
  }
  return true;
}

bool LiteralWsdlPublish::DispatchRequest(web::WebRequest& request, web::WebResponse& response) {
  std::string path = request.PathInfo();
  if (!path.empty() && path.back() == '/') path.pop_back();
  const std::string base = BaseUrlFor(config_, request);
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
    response.SetContent(
        BuildLiteralWsdlDocument(*intf, base + kLiteralSoapPath + intf->name) + "\r\n");
    return true;
  }
  response.SetStatusCode(404);
  response.SetContent("<html><head></head><body><h1>Not Found</h1><P>No document/literal "
                      "description at " + text::HtmlEscape(path) + "</P></body></html>\r\n");
  return true;
}

}  // namespace kiv::soap
