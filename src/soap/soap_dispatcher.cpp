/*
 * Connects the rpc/encoded format to the common call path. ServeSoapCall drives the binding: it
 * takes the envelope out of the request, chooses the interface, reads the call, and has the answer
 * or a fault written. The binding holds no state of its own; the registry belongs to the caller
 * and must outlive the dispatcher.
 */
#include "soap/soap_dispatcher.h"

#include <utility>

#include "soap/mime.h"

namespace kiv::soap {
namespace {

// A failure while the interface is chosen: answered with the dispatch fault.
KIV_DECLARE_EXCEPTION(EDispatchFault, Exception);

}  // namespace

InterfaceEntry EncodedBinding::ChooseInterface(const InvokableRegistry& registry,
                                               web::WebRequest& request,
                                               std::string_view soap_action) const {
  const std::string path = request.RawPathInfo();
  const std::string action(soap_action);
  // A header holding just two quote characters counts as no action, so the path decides. Once an
  // action is given, the path is not tried, even if the action is unknown.
  const bool by_action = !action.empty() && action != "\"\"";
  auto found = by_action ? registry.FindBySoapAction(action) : registry.FindByPath(path);
  if (!found) {
    throw EDispatchFault(by_action ? "No interface  registered for soap action '" + action + "'"
                                   : "No interface  registered for URL '" + path + "'");
  }
  // An entry can be registered without a class; stopping here means a returned entry always names
  // one for the call path to create.
  if (found->implementing_class.empty()) {
    const std::string intf_name = found->unit.empty() || found->name.empty()
                                      ? "(Unknown)"
                                      : found->unit + "." + found->name;
    throw EDispatchFault("No invokable class registered that implements interface " +
                         intf_name + " of (soap action/path) " + (by_action ? action : path));
  }
  return std::move(*found);
}

std::string EncodedBinding::ReadEnvelope(web::WebRequest& request) const {
  const std::string content_type = request.ContentType();
  std::string envelope = request.ReadWholeContent();
  // The root part comes back as a new string, so assigning it over the text it was cut from is
  // sound.
  if (IsMimePackage(content_type)) envelope = RootPartOfPackage(content_type, envelope);
  return envelope;
}

SoapCall EncodedBinding::ReadRequest(std::string envelope, const InterfaceEntry& intf,
                                     std::string_view /*soap_action: chose the interface*/) const {
  // The soap:: prefix is needed: inside the class the plain name finds this member and hides the
  // free function.
  return soap::ReadRequest(std::move(envelope), intf);
}

ResponseEnvelope EncodedBinding::WriteAnswer(const InterfaceEntry& intf, const MethodInfo& method,
                                             Value result, const std::vector<Value>& args) const {
  return WriteResponse(intf, method, std::move(result), args);
}

std::string EncodedBinding::WriteFault(const std::exception& error, std::string_view /*code*/,
                                       CallStage stage) const {
  // The invocation fault takes its code from the error itself, as `code` was made.
  if (stage == CallStage::kChoosing) return WriteDispatchFault(DescribeException(error).second);
  return WriteInvocationFault(error);
}

bool HTTPSoapDispatcher::DispatchRequest(web::WebRequest& request, web::WebResponse& response) {
  ServeSoapCall(binding_, registry_, request, response);
  // True even when the answer is a fault, since ServeSoapCall has already filled in the response.
  return true;
}

}  // namespace kiv::soap
