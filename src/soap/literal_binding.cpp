/*
 * Decides which interfaces can be offered with plain-string messages, describes them in WSDL,
 * reads their requests into calls and wraps results and faults in envelopes. HasLiteralBinding is
 * the gate: the WSDL builder types its fields xs:string and the reader fills arguments as
 * std::string without looking at the declared types, so both rely on an entry that has passed it.
 * Reading goes from the outside in, from Envelope to Body to operation to parameters, and throws
 * at the first thing it cannot accept. The WSDL and the reader take SOAPActions from the same
 * function, so the actions announced are the ones recognised.
 */
#include "soap/literal_binding.h"

#include "xml/xml.h"
#include "soap/wsdl_builder.h"

namespace kiv::soap {
namespace {

// Declares the SOAP-ENV prefix but no default namespace: a fault's faultcode and faultstring thus
// stay unqualified, as SOAP 1.1 has them, and the response element has to declare its own
// namespace.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body>";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

bool IsInputString(const ParamInfo& p) { return p.mode == ParamMode::In && p.type == kTypeString; }

// For error texts, inherited names first. The separator is added only once the list holds
// something, which gives "GetAllData, GetUserData".
std::string OperationNames(const InterfaceEntry& intf) {
  std::string names;
  for (const MethodInfo* m : intf.type->AllMethods()) names += (names.empty() ? "" : ", ") + m->name;
  return names;
}

// An element's name as a message shows it: {namespace}local, or local alone.
std::string ShownName(const xml::Element& e) {
  const std::string ns = e.NamespaceUri();
  return ns.empty() ? e.LocalName() : "{" + ns + "}" + e.LocalName();
}

// The marks of SOAP encoding: an encoding style anywhere, or a multi-reference value.
void RefuseEncoded(const xml::Element& e, const InterfaceEntry& intf) {
  // Looks at this element alone, not at those below it, so the reader repeats the call at each
  // level it enters.
  const bool encoded = e.Attribute("encodingStyle", kSoapEnvelopeNs).first ||
                       e.Attribute("href", "").first;
  if (encoded)
    throw ELiteralRequestError(
        "SOAP encoding is not accepted here: this endpoint takes document/literal messages. "
        "SOAP-encoded requests of " + intf.name + " go to /soap/" + intf.name);
}

// The operation whose SOAPAction the header names; null for an empty header.
const MethodInfo* OperationOfAction(const InterfaceEntry& intf, std::string_view header) {
  std::string_view action = header;
  // Quotes are removed only as a pair. The length test keeps a single quote character from
  // counting as both ends.
  if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
    action = action.substr(1, action.size() - 2);
  // A header of just two quotes also ends here, and the body alone then chooses the operation.
  if (action.empty()) return nullptr;
  // The whole action is compared, case included. Without a default action, GetUserData in
  // namespace urn:x answers to urn:x#GetUserData. A non-empty action that matches nothing is an
  // error and is not ignored.
  for (const MethodInfo* m : intf.type->AllMethods())
    if (ActionOfOperation(intf, m->name) == action) return m;
  throw ELiteralRequestError("No operation of " + intf.name + " has the SOAPAction '" +
                             std::string(header) + "'");
}

// Names in the interface's namespace; unqualified ones are accepted too.
bool InOurNamespace(const xml::Element& e, const InterfaceEntry& intf) {
  const std::string ns = e.NamespaceUri();
  return ns.empty() || ns == intf.ns;
}

}  // namespace

bool HasLiteralBinding(const InterfaceEntry& intf) {
  if (intf.type == nullptr) return false;
  const std::vector<const MethodInfo*> methods = intf.type->AllMethods();
  // Without this test an interface with no operations would pass the loop unexamined and be
  // published with nothing to call.
  if (methods.empty()) return false;
  for (const MethodInfo* m : methods) {
    // A procedure has an empty result_type and fails here. A method returning EscapedString
    // passes, because it is declared under the same type name as std::string; WriteLiteralResponse
    // handles both.
    if (m->result_type != kTypeString) return false;
    for (const ParamInfo& p : m->params)
      if (!IsInputString(p)) return false;
  }
  return true;
}

std::vector<InterfaceEntry> LiteralInterfaces(const InvokableRegistry& registry) {
  std::vector<InterfaceEntry> list;
  // InterfacesWithClass returns copies, so moving entries out of its result leaves the registry's
  // own untouched.
  for (InterfaceEntry& e : registry.InterfacesWithClass())
    if (HasLiteralBinding(e)) list.push_back(std::move(e));
  return list;
}

// The sections build on one another through tns: names: messages point at schema elements, the
// portType at messages, the binding at the portType and the port at the binding. A name changed in
// one section must change in the one that refers to it.
std::string BuildLiteralWsdlDocument(const InterfaceEntry& intf, const std::string& address) {
  const std::vector<const MethodInfo*> methods = intf.type->AllMethods();
  xml::Writer w("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  w.Open("definitions").Attr("xmlns", kWsdlNs).Attr("xmlns:xs", kXsdNs);
  w.Attr("xmlns:soap", kWsdlSoapNs).Attr("xmlns:tns", intf.ns);
  w.Attr("name", intf.name + "service").Attr("targetNamespace", intf.ns);

  // One wrapper element per request and per response, in the interface's namespace.
  w.Open("types");
  w.Open("xs:schema").Attr("targetNamespace", intf.ns).Attr("elementFormDefault", "qualified");
  // The three closing calls end the sequence, the complexType and the element. An operation
  // without parameters gets an empty sequence.
  auto wrapper = [&w](const std::string& name, const std::vector<std::string>& children) {
    w.Open("xs:element").Attr("name", name);
    w.Open("xs:complexType").Open("xs:sequence");
    for (const std::string& child : children)
      w.Open("xs:element").Attr("name", child).Attr("type", "xs:string").Close();
    w.Close().Close().Close();
  };
  for (const MethodInfo* m : methods) {
    std::vector<std::string> params;
    for (const ParamInfo& p : m->params) params.push_back(p.name);
    wrapper(m->name, params);
    wrapper(m->name + "Response", {"return"});
  }
  w.Close().Close();

  for (const MethodInfo* m : methods) {
    // For GetUserData this gives message GetUserDataRequest with element tns:GetUserData, then
    // message GetUserDataResponse with element tns:GetUserDataResponse. Only the request's message
    // name differs from its element's.
    for (const std::string& name : {m->name, m->name + "Response"}) {
      w.Open("message").Attr("name", name == m->name ? name + "Request" : name);
      w.Open("part").Attr("name", "parameters").Attr("element", "tns:" + name).Close();
      w.Close();
    }
  }

  w.Open("portType").Attr("name", intf.name);
  for (const MethodInfo* m : methods) {
    w.Open("operation").Attr("name", m->name);
    w.Open("input").Attr("message", "tns:" + m->name + "Request").Close();
    w.Open("output").Attr("message", "tns:" + m->name + "Response").Close();
    w.Close();
  }
  w.Close();

  w.Open("binding").Attr("name", intf.name + "binding").Attr("type", "tns:" + intf.name);
  w.Open("soap:binding").Attr("style", "document").Attr("transport", kSoapHttpTransport).Close();
  for (const MethodInfo* m : methods) {
    w.Open("operation").Attr("name", m->name);
    // Must come from the same function as in OperationOfAction, or clients that send the announced
    // action would be refused.
    w.Open("soap:operation").Attr("soapAction", ActionOfOperation(intf, m->name))
        .Attr("style", "document").Close();
    for (const char* direction : {"input", "output"})
      w.Open(direction).Open("soap:body").Attr("use", "literal").Close().Close();
    w.Close();
  }
  w.Close();

  w.Open("service").Attr("name", intf.name + "service");
  // For IKivData the service is IKivDataservice, the port IKivDataPort and the binding reference
  // tns:IKivDatabinding, which has to repeat the binding's name exactly.
  w.Open("port").Attr("name", intf.name + "Port").Attr("binding", "tns:" + intf.name + "binding");
  w.Open("soap:address").Attr("location", address).Close();
  w.Close().Close();
  return w.Finish();
}

SoapCall ReadLiteralRequest(std::string envelope, const InterfaceEntry& intf,
                            std::string_view soap_action) {
  // The same parser and limits as the encoded endpoint: hostile shapes are refused here.
  xml::Document doc = xml::Parse(envelope);
  // Swapping with an empty temporary releases the request text now, so a large message is not held
  // as text through the rest of the reading. Nothing below may use envelope.
  std::string().swap(envelope);
  xml::Element root = doc.Root();
  if (!root || root.LocalName() != "Envelope" || root.NamespaceUri() != kSoapEnvelopeNs)
    throw ELiteralRequestError("Invalid SOAP request: the document element is not a SOAP 1.1 Envelope");
  // Tested before the operation is looked up, so that an encoded message is told which endpoint to
  // use and not merely that its element is unknown.
  RefuseEncoded(root, intf);

  xml::Element body;
  for (xml::Element child = root.FirstChildElement(); child; child = child.NextSiblingElement()) {
    // Children of the Envelope from other namespaces are skipped without an error.
    if (child.NamespaceUri() != kSoapEnvelopeNs) continue;
    if (child.LocalName() == "Header") {
      RefuseMustUnderstandEntries(child);
    } else if (child.LocalName() == "Body") {
      // A default-made Element tests false, so this fires only from the second Body on.
      if (body) throw ELiteralRequestError("Multiple body elements not supported");
      body = child;
    }
  }
  if (!body) throw ELiteralRequestError("Invalid SOAP request: the Envelope has no Body");
  RefuseEncoded(body, intf);

  const xml::Element operation = body.FirstChildElement();
  if (!operation)
    throw ELiteralRequestError("The SOAP Body holds no element: one of " + OperationNames(intf) +
                               " in " + intf.ns + " is expected");
  if (operation.NextSiblingElement())
    throw ELiteralRequestError("The SOAP Body holds more than one element");
  RefuseEncoded(operation, intf);

  // Names are compared exactly, as the schema has them.
  SoapCall call;
  // FindMethod ignores case and would not do here. Inherited methods come first in AllMethods, so
  // they win over an own method of the same name.
  if (InOurNamespace(operation, intf)) {
    const std::string name = operation.LocalName();
    for (const MethodInfo* m : intf.type->AllMethods())
      if (m->name == name) {
        // Points at the MethodInfo held by the interface type, not into the temporary list, so it
        // stays valid after the loop.
        call.method = m;
        break;
      }
  }
  if (call.method == nullptr)
    throw ELiteralRequestError("Unknown element " + ShownName(operation) +
                               " in the SOAP Body: one of " + OperationNames(intf) + " in " +
                               intf.ns + " is expected");
  // The body chooses the operation; the header can only confirm or contradict it.
  if (const MethodInfo* by_action = OperationOfAction(intf, soap_action);
      by_action != nullptr && by_action != call.method)
    throw ELiteralRequestError("The SOAPAction '" + std::string(soap_action) + "' names " +
                               by_action->name + ", but the SOAP Body holds " +
                               call.method->name);

  // Parameters by name in any order; one left out is the empty string, as on the encoded
  // endpoint. An element the operation does not know is refused, since it is most likely a
  // misspelt parameter whose value would otherwise be lost without a word.
  const std::vector<ParamInfo>& params = call.method->params;
  // One slot per parameter, each already holding a std::string: the bound call reads its arguments
  // with std::get, which throws on an empty variant.
  call.args.assign(params.size(), Value(std::string()));
  std::vector<bool> seen(params.size(), false);
  for (xml::Element child = operation.FirstChildElement(); child;
       child = child.NextSiblingElement()) {
    std::size_t i = 0;
    // Stops at the parameter's position or at params.size() when none fits. With the single
    // parameter Name, an element Name gives 0, while name gives 1 and is refused.
    while (i < params.size() && !(params[i].name == child.LocalName() && InOurNamespace(child, intf)))
      ++i;
    if (i == params.size())
      throw ELiteralRequestError("Unknown element " + ShownName(child) + " in " +
                                 call.method->name);
    if (seen[i])
      throw ELiteralRequestError("Element " + params[i].name + " appears twice in " +
                                 call.method->name);
    // Comes before the test for child elements, so an encoded value gets the message about
    // encoding.
    RefuseEncoded(child, intf);
    // Markup sent as a value has to be escaped, which makes it text and lets it through.
    if (child.HasChildElements())
      throw ELiteralRequestError("Element " + params[i].name + " of " + call.method->name +
                                 " holds elements: a string is expected");
    seen[i] = true;
    call.args[i] = child.Text();
  }
  return call;
}

ResponseEnvelope WriteLiteralResponse(const InterfaceEntry& intf, const MethodInfo& method,
                                      Value result) {
  ResponseEnvelope out;
  out.AppendMarkup(kEnvelopeStart);
  // The default namespace declared here also covers the return element, as the schema's
  // elementFormDefault of qualified requires.
  out.AppendMarkup("<" + method.name + "Response xmlns=\"" + xml::EscapeAttribute(intf.ns) +
                   "\"><return>");
  // The two kinds of string result part here: plain text still needs escaping, whereas the pieces
  // of an EscapedString are moved in as markup, since escaping them again would corrupt them. Any
  // other alternative leaves return empty.
  if (auto* s = std::get_if<std::string>(&result)) {
    out.AppendText(std::move(*s));
  } else if (auto* escaped = std::get_if<EscapedString>(&result)) {
    for (TextBuffer& piece : escaped->pieces) out.TakeMarkup(std::move(piece));
  }
  out.AppendMarkup("</return></" + method.name + "Response>");
  out.AppendMarkup(kEnvelopeEnd);
  return out;
}

std::string WriteLiteralFault(std::string_view code, std::string_view message) {
  std::string out(kEnvelopeStart);
  // The code is written as it stands, so it must be a plain name such as Client; only the message
  // is escaped.
  out += "<SOAP-ENV:Fault><faultcode>SOAP-ENV:";
  out += code;
  out += "</faultcode><faultstring>";
  xml::AppendEscapedText(out, message);
  out += "</faultstring></SOAP-ENV:Fault>";
  out += kEnvelopeEnd;
  return out;
}

}  // namespace kiv::soap
