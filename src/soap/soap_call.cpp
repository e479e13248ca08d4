#include "soap/soap_call.h"

#include <memory>
#include <optional>
#include <utility>

#include "soap/caller_gate.h"

namespace kiv::soap {
namespace {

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

// What a call has come to: the interface and operation once known, and its answer.
struct Outcome {
  InterfaceEntry intf;
  std::string operation;
  std::string fault_code;  // "" when answered
  std::string fault_string;
  ResponseEnvelope envelope;
  std::string user;                // who called, when callers are checked
  std::optional<Verdict> refusal;  // the caller check's, when it refused
};

void Fail(const SoapBinding& binding, Outcome& out, const std::exception& error,
          CallStage stage) {
  auto* remotable = dynamic_cast<const ERemotableException*>(&error);
  out.fault_code = remotable                     ? remotable->fault_code()
                   : stage == CallStage::kRunning ? std::string("Server")
                                                  : std::string(binding.RequestFaultCode());
  out.fault_string = DescribeException(error).second;
  out.envelope = ResponseEnvelope();
  out.envelope.AppendMarkup(binding.WriteFault(error, out.fault_code, stage));
}

void Run(const SoapBinding& binding, const InvokableRegistry& registry,
         web::WebRequest& request, CallerCheck* callers, Outcome& out) {
  CallStage stage = CallStage::kChoosing;
  try {
    const std::string action = SoapActionOf(request);
    std::string envelope = binding.ReadEnvelope(request);
    out.intf = binding.ChooseInterface(registry, request, action);
    stage = CallStage::kReading;
    SoapCall call = binding.ReadRequest(std::move(envelope), out.intf, action, callers != nullptr);
    out.operation = call.method->name;
    if (callers) {
      // Before any object is made, and so before any row is read.
      Verdict verdict = CheckCaller(*callers, request, out.intf.name, &call.token);
      out.user = verdict.user;
      if (!verdict.allowed()) {
        const ERemotableException refusal(verdict.message, verdict.fault_code);
        out.refusal = std::move(verdict);
        throw refusal;
      }
    }

    stage = CallStage::kRunning;
    bool by_factory = false;
    std::shared_ptr<Invokable> object = registry.NewObject(out.intf.implementing_class, &by_factory);
    if (!object) throw Error("No class registered for invokable interface " + out.intf.name);
    Value result = call.method->call(*object, call.args);
    if (by_factory) object.reset();
    out.envelope = binding.WriteAnswer(out.intf, *call.method, std::move(result), call.args);
  } catch (const std::exception& e) {
    Fail(binding, out, e, stage);
  } catch (...) {
    Fail(binding, out, Error("Unknown error"), stage);
  }
}

}  // namespace

std::string SoapBinding::ReadEnvelope(web::WebRequest& request) const {
  return request.ReadWholeContent();
}

std::string SoapActionOf(web::WebRequest& request) {
  std::string action = request.Header("SOAPAction");
  if (action.empty()) action = request.Header("HTTP_SOAPACTION");
  return action;
}

void ServeSoapCall(const SoapBinding& binding, const InvokableRegistry& registry,
                   web::WebRequest& request, web::WebResponse& response,
                   CallerCheck* callers) {
  Outcome out;
  Run(binding, registry, request, callers, out);
  const bool fault = !out.fault_code.empty();
  Answer(response, fault, std::move(out.envelope));
  if (out.refusal) ApplyRefusal(*out.refusal, response);
  // The body decided which operation ran; SOAPAction was only a hint.
  request.NoteCall({out.intf.name, out.operation, binding.Name(), out.fault_code, out.user,
                   out.fault_string});
}

}  // namespace kiv::soap
