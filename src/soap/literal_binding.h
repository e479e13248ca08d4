// The document/literal ("wrapped") binding of an interface, published beside its
// rpc/encoded binding for the toolkits that refuse SOAP encoding: its WSDL document, the
// reading of a wrapped request, and the literal response and fault envelopes. Only an
// interface whose operations take and return plain strings has one, so that its schema
// needs no SOAP-encoded type. The operations, their objects and their faults' messages are
// those of the encoded endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "soap/inv_registry.h"
#include "soap/soap_converter.h"

namespace kiv::soap {

// A request that the literal endpoint refuses before any operation runs: answered with a
// fault whose code is "SOAP-ENV:Client".
KIV_DECLARE_EXCEPTION(ELiteralRequestError, Exception);

// Whether every operation of `intf` takes input strings only and returns a string.
bool HasLiteralBinding(const InterfaceEntry& intf);

// The interfaces with an implementing class that have a literal binding, in registration
// order.
std::vector<InterfaceEntry> LiteralInterfaces(const InvokableRegistry& registry);

// The WSDL 1.1 document of the literal binding of `intf`, in the interface's namespace, with
// one port at `address`.
std::string BuildLiteralWsdlDocument(const InterfaceEntry& intf, const std::string& address);

// Reads a wrapped request addressed to `intf`. `soap_action` is the header as received
// (quoted, unquoted or empty); when it names an operation, the wrapper element must be
// that operation's. Throws ELiteralRequestError (or the parser's EXmlParseError) for a
// request it cannot read, ERemotableException for a header entry that must be understood
// (ReadHeaderEntries).
SoapCall ReadLiteralRequest(std::string envelope, const InterfaceEntry& intf,
                            std::string_view soap_action, bool understand_security = false);

// The response envelope: the operation's "...Response" element with "return", in the
// interface's namespace, no encoding style and no xsi:type.
ResponseEnvelope WriteLiteralResponse(const InterfaceEntry& intf, const MethodInfo& method,
                                      Value result);

// A SOAP 1.1 fault: faultcode ("SOAP-ENV:" + `code`) and faultstring, nothing else.
std::string WriteLiteralFault(std::string_view code, std::string_view message);

}  // namespace kiv::soap
