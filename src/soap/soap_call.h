// The one way a SOAP call goes, whichever binding carries it: choose the interface, read
// the request, make the implementing object, call the operation, release the object, turn
// a failure into a fault, answer, and tell the transport what ran. A binding supplies only
// what differs between bindings: how the interface is chosen and the request read, and how
// the answer and a fault are written.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "soap/inv_registry.h"
#include "soap/soap_converter.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

// How far a call got when it failed; a binding may write its faults differently by stage.
enum class CallStage {
  kChoosing,  // taking the request's bytes and choosing the interface
  kReading,   // reading the envelope: no object exists yet
  kRunning,   // making the object, calling the operation, writing the answer
};

class SoapBinding {
 public:
  virtual ~SoapBinding() = default;

  // The binding's name as monitoring shows it: "encoded" or "literal".
  virtual std::string_view Name() const = 0;
  // The fault code of a request the binding cannot route or read: a client's fault, or
  // "Server" where the callers have always been told so.
  virtual std::string_view RequestFaultCode() const = 0;

  // The envelope: the request's body, or the part of it that holds the envelope. Taken
  // before the interface is chosen.
  virtual std::string ReadEnvelope(web::WebRequest& request) const;
  // The called interface, with an implementing class. Throws, with the message the
  // caller's fault carries, when the request names none.
  virtual InterfaceEntry ChooseInterface(const InvokableRegistry& registry,
                                         web::WebRequest& request,
                                         std::string_view soap_action) const = 0;
  // The operation and its parameter values. `soap_action` is the header as received; the
  // body decides the operation, the header is at most checked against it.
  virtual SoapCall ReadRequest(std::string envelope, const InterfaceEntry& intf,
                               std::string_view soap_action) const = 0;

  virtual ResponseEnvelope WriteAnswer(const InterfaceEntry& intf, const MethodInfo& method,
                                       Value result, const std::vector<Value>& args) const = 0;
  // The fault for `error`; `code` is the fault code without prefix ("Client", "Server", or
  // a remotable error's own).
  virtual std::string WriteFault(const std::exception& error, std::string_view code,
                                 CallStage stage) const = 0;
};

// The request's SOAPAction header as received (quoted, unquoted or empty).
std::string SoapActionOf(web::WebRequest& request);

// Serves one request through `binding`: always answers, faults included, with status 200
// or 500 and the SOAP content type, and tells the transport what ran (NoteCall).
//
// Object lifetime, for every binding: the implementing object is made once the request
// has been read, so a request that cannot be read makes none. An object made by a factory
// (a data module, which holds a database connection) is released as soon as its operation
// returns; any other when its answer has been written.
void ServeSoapCall(const SoapBinding& binding, const InvokableRegistry& registry,
                   web::WebRequest& request, web::WebResponse& response);

}  // namespace kiv::soap
