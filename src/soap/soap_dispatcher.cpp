#include "soap/soap_dispatcher.h"

#include <memory>
#include <utility>

#include "soap/mime.h"
#include "soap/soap_converter.h"

namespace kiv::soap {
namespace {

// A failure before or while the interface is chosen: answered with the dispatch fault.
KIV_DECLARE_EXCEPTION(EDispatchFault, Exception);

// Answers this large and larger are escaped while they are sent (where the transport
// sends later) rather than held twice.
constexpr std::size_t kMadeOnDemandFrom = 64 * 1024;

void Answer(web::WebResponse& response, bool fault, ResponseEnvelope envelope) {
  response.SetContentType(kSoapContentType);
  if (fault) response.SetStatusCode(500);
  if (envelope.size() >= kMadeOnDemandFrom) {
    response.SetContentSource(std::move(envelope).ToSource());
  } else {
    response.SetContent(envelope.ToString());
  }
}

ResponseEnvelope Markup(std::string envelope) {
  ResponseEnvelope out;
  out.AppendMarkup(envelope);
  return out;
}

std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return DescribeException(e).second;
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

HTTPSoapInvoker::Answer HTTPSoapInvoker::Invoke(const InterfaceEntry& intf,
                                                std::string envelope) const {
  std::string operation;
  try {
    // Reading comes first: a request that cannot be read creates no object.
    SoapCall call = ReadRequest(std::move(envelope), intf);
    operation = call.method->name;
    bool by_factory = false;
    std::shared_ptr<Invokable> object = registry_.NewObject(intf.implementing_class, &by_factory);
    if (!object) throw Error("No class registered for invokable interface " + intf.name);
    Value result = call.method->call(*object, call.args);
    // A data module lives only as long as its operation; a plain implementing object
    // until its response is built.
    if (by_factory) object.reset();
    Answer answer{false, WriteResponse(intf, *call.method, std::move(result), call.args), operation};
    object.reset();
    return answer;
  } catch (const std::exception& e) {
    return Answer{true, Markup(WriteInvocationFault(e)), operation};
  } catch (...) {
    return Answer{true, Markup(WriteInvocationFault(Error("Unknown error"))), operation};
  }
}

bool HTTPSoapDispatcher::DispatchRequest(web::WebRequest& request,
                                         web::WebResponse& response) {
  std::string envelope;
  InterfaceEntry intf;
  try {
    std::string path = request.RawPathInfo();
    std::string action = request.Header("SOAPAction");
    if (action.empty()) action = request.Header("HTTP_SOAPACTION");
    std::string content_type = request.ContentType();
    envelope = request.ReadWholeContent();
    if (IsMimePackage(content_type)) envelope = RootPartOfPackage(content_type, envelope);

    bool by_action = !action.empty() && action != "\"\"";
    auto found = by_action ? registry_.FindBySoapAction(action) : registry_.FindByPath(path);
    if (!found) {
      throw EDispatchFault(by_action
                               ? "No interface  registered for soap action '" + action + "'"
                               : "No interface  registered for URL '" + path + "'");
    }
    if (found->implementing_class.empty()) {
      std::string intf_name = found->unit.empty() || found->name.empty()
                                  ? "(Unknown)"
                                  : found->unit + "." + found->name;
      throw EDispatchFault("No invokable class registered that implements interface " +
                           intf_name + " of (soap action/path) " + (by_action ? action : path));
    }
    intf = std::move(*found);
  } catch (...) {
    Answer(response, true, Markup(WriteDispatchFault(MessageOf(std::current_exception()))));
    return true;
  }
  HTTPSoapInvoker::Answer answer = invoker_.Invoke(intf, std::move(envelope));
  // The body decides which operation ran; SOAPAction was only a hint.
  request.NoteCall(intf.name, answer.operation);
  Answer(response, answer.fault, std::move(answer.envelope));
  return true;
}

}  // namespace kiv::soap
