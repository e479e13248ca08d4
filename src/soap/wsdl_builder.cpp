/*
 * Writes the WSDL text in a single forward pass. The root element has to declare every prefix
 * before the first use, so BuildWsdlDocument first collects the complex types of all parameters
 * and results and lets Prefixes assign their prefixes, and only then opens the root. Messages,
 * port type and binding walk the same method list, and a method's index in it ties an operation to
 * its messages.
 */
#include "soap/wsdl_builder.h"

#include <map>

#include "soap/soap_converter.h"

namespace kiv::soap {
namespace {

// Prefixes of the namespaces the document refers to; the fixed ones first, generated
// "ns1", "ns2", ... for the others, in order of need.
class Prefixes {
 public:
  explicit Prefixes(const std::string& target_namespace) {
    fixed_ = {{kXsdNs, "xs"}, {kWsdlSoapNs, "soap"}, {kSoapEncodingNs, "soapenc"},
              {kWsdlMimeNs, "mime"}};
    // emplace leaves an existing entry alone, so a target namespace equal to one of the fixed ones
    // keeps the fixed prefix.
    if (!target_namespace.empty()) fixed_.emplace(target_namespace, "tns");
  }
  // Gives the same namespace the same prefix each time. A namespace first asked for after the root
  // is written would get a prefix that nothing declares.
  std::string Of(const std::string& ns) {
    if (auto it = fixed_.find(ns); it != fixed_.end()) return it->second;
    if (auto it = generated_index_.find(ns); it != generated_index_.end())
      return generated_[it->second].second;
    std::string prefix;
    // The first new namespace gets "ns1"; for the second, "ns1" is in use and the search stops at
    // "ns2".
    for (int n = 1;; ++n) {
      prefix = "ns" + std::to_string(n);
      if (!InUse(prefix)) break;
    }
    // Stored before the append, so the size is the position the new pair will take.
    generated_index_[ns] = generated_.size();
    generated_.emplace_back(ns, prefix);
    return prefix;
  }
  const std::vector<std::pair<std::string, std::string>>& generated() const { return generated_; }

 private:
  bool InUse(const std::string& prefix) const {
    for (const auto& [ns, p] : fixed_)
      if (p == prefix) return true;
    for (const auto& [ns, p] : generated_)
      if (p == prefix) return true;
    return false;
  }
  std::map<std::string, std::string> fixed_;
  std::map<std::string, std::size_t> generated_index_;
  // A vector beside the index map, because the root declares these in order of need and a map
  // would sort them by namespace.
  std::vector<std::pair<std::string, std::string>> generated_;
};

// The qualified XML type of a declared type ("xs:anyType" when unknown).
std::string QualifiedType(Prefixes& prefixes, const std::string& declared) {
  // "Integer" becomes "xs:int"; a type of another namespace gets that namespace's own prefix.
  auto type = LookUpXmlType(declared);
  if (!type) return prefixes.Of(kXsdNs) + ":anyType";
  return prefixes.Of(type->ns) + ":" + type->name;
}

}  // namespace

std::vector<const MethodInfo*> DescribeMethods(const InterfaceEntry& intf) {
  return intf.type->AllMethods();
}

std::optional<XmlType> LookUpXmlType(const std::string& declared_type) {
  return RemotableTypes().LookUpXmlType(declared_type);
}

void WriteArrayTypeDefinition(xml::Writer& w, const RemotableType& type,
                              const std::string& xs) {
  // Only items from the XML Schema namespace keep their type: "WideString" items give
  // "xs:string[]", others "xs:anyType[]". The prefix "soapenc" must already be declared by an
  // enclosing element; "n1" is declared on the attribute element itself.
  auto item = LookUpXmlType(type.item_type);
  std::string item_name = item && item->ns == kXsdNs ? xs + ":" + item->name : xs + ":anyType";
  w.Open(xs + ":complexType").Attr("name", type.xml_name);
  w.Open(xs + ":complexContent");
  w.Open(xs + ":restriction").Attr("base", "soapenc:Array");
  w.Open(xs + ":attribute")
      .Attr("ref", "soapenc:arrayType")
      .Attr("n1:arrayType", item_name + "[]")
      .Attr("xmlns:n1", kWsdlNs)
      .Close();
  w.Close().Close().Close();
}

std::string BuildWsdlDocument(const InterfaceEntry& intf, const std::string& target_namespace,
                              const std::vector<WsdlPort>& ports) {
  std::vector<const MethodInfo*> methods = DescribeMethods(intf);
  Prefixes prefixes(target_namespace);
  // Goes before each reference to a message, port type or binding; without a target namespace
  // these references carry no prefix.
  const std::string tns = target_namespace.empty() ? "" : "tns:";

  // The complex types in use, grouped by namespace in order of first use. Their prefixes
  // are generated now, so that the root can declare them.
  std::vector<std::pair<std::string, std::vector<const RemotableType*>>> complex;
  // Records a complex type once. Unknown and plain XML Schema types are passed over, as they need
  // no definition and no generated prefix. Comparing pointers is enough, since Find returns the
  // one row of the shared registry.
  auto note_type = [&](const std::string& declared) {
    const RemotableType* t = RemotableTypes().Find(declared);
    if (t == nullptr || !RemotableTypeRegistry::IsComplex(*t)) return;
    // Called only to reserve the prefix; the result is not needed yet.
    prefixes.Of(t->ns);
    for (auto& [ns, list] : complex) {
      if (ns != t->ns) continue;
      for (const RemotableType* known : list)
        if (known == t) return;
      list.push_back(t);
      return;
    }
    complex.push_back({t->ns, {t}});
  };
  for (const MethodInfo* m : methods) {
    for (const ParamInfo& p : m->params) note_type(p.type);
    if (!m->result_type.empty()) note_type(m->result_type);
  }

  xml::Writer w("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  w.Open("definitions").Attr("xmlns", kWsdlNs).Attr("xmlns:xs", kXsdNs);
  w.Attr("name", intf.name + "service");
  if (!target_namespace.empty())
    w.Attr("targetNamespace", target_namespace).Attr("xmlns:tns", target_namespace);
  w.Attr("xmlns:soap", kWsdlSoapNs).Attr("xmlns:soapenc", kSoapEncodingNs);
  w.Attr("xmlns:mime", kWsdlMimeNs);
  // The list is final here: types outside the XML Schema namespace all count as complex and were
  // noted above, so QualifiedType adds no prefix further down.
  for (const auto& [ns, prefix] : prefixes.generated()) w.Attr("xmlns:" + prefix, ns);

  if (!complex.empty()) {
    w.Open("types");
    for (const auto& [ns, list] : complex) {
      w.Open("xs:schema").Attr("targetNamespace", ns).Attr("xmlns", ns);
      for (const RemotableType* t : list) {
        if (t->kind == TypeKind::DynArray) {
          WriteArrayTypeDefinition(w, *t, "xs");
        } else {
          w.Open("xs:complexType").Attr("name", t->xml_name).Close();
        }
      }
      w.Close();
    }
    w.Close();
  }

  for (std::size_t i = 0; i < methods.size(); ++i) {
    const MethodInfo& m = *methods[i];
    // The index keeps message names distinct for overloads: two methods Add at 0 and 1 give
    // "Add0Request" and "Add1Request".
    std::string base = m.name + std::to_string(i);
    w.Open("message").Attr("name", base + "Request");
    // Out parameters are left out of the request and In parameters out of the response; a
    // parameter of another mode is a part of both.
    for (const ParamInfo& p : m.params)
      if (p.mode != ParamMode::Out)
        w.Open("part").Attr("name", p.name).Attr("type", QualifiedType(prefixes, p.type)).Close();
    w.Close();
    w.Open("message").Attr("name", base + "Response");
    for (const ParamInfo& p : m.params)
      if (p.mode != ParamMode::In)
        w.Open("part").Attr("name", p.name).Attr("type", QualifiedType(prefixes, p.type)).Close();
    // An empty result type marks a method without a result, whose response then has no "return"
    // part.
    if (!m.result_type.empty())
      w.Open("part").Attr("name", "return").Attr("type", QualifiedType(prefixes, m.result_type)).Close();
    w.Close();
  }

  w.Open("portType").Attr("name", intf.name);
  for (std::size_t i = 0; i < methods.size(); ++i) {
    // Must be formed exactly as in the message loop above, or the operations refer to messages
    // that do not exist.
    std::string base = methods[i]->name + std::to_string(i);
    w.Open("operation").Attr("name", methods[i]->name);
    w.Open("input").Attr("message", tns + base + "Request").Close();
    w.Open("output").Attr("message", tns + base + "Response").Close();
    w.Close();
  }
  w.Close();

  w.Open("binding").Attr("name", intf.name + "binding").Attr("type", tns + intf.name);
  w.Open("soap:binding").Attr("style", "rpc").Attr("transport", kSoapHttpTransport).Close();
  for (const MethodInfo* m : methods) {
    w.Open("operation").Attr("name", m->name);
    w.Open("soap:operation").Attr("soapAction", ActionOfOperation(intf, m->name))
        .Attr("style", "rpc").Close();
    for (const char* direction : {"input", "output"}) {
      w.Open(direction);
      // The body's namespace is the interface's own, not the target namespace of the document.
      w.Open("soap:body").Attr("use", "encoded").Attr("encodingStyle", kSoapEncodingNs)
          .Attr("namespace", intf.ns).Close();
      w.Close();
    }
    w.Close();
  }
  w.Close();

  w.Open("service").Attr("name", intf.name + "service");
  // Each port refers to the one binding written above; ports differ in name and address only.
  for (const WsdlPort& port : ports) {
    w.Open("port").Attr("name", port.name).Attr("binding", tns + intf.name + "binding");
    w.Open("soap:address").Attr("location", port.address).Close();
    w.Close();
  }
  w.Close();
  return w.Finish();
}

}  // namespace kiv::soap
