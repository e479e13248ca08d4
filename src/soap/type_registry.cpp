/*
 * Answers, for a type name as an interface declares it, which XML name and namespace it travels
 * under. The answers come from one table, built on first use and shared by all callers. Lookups by
 * declared name go through Find, while the namespace list and the schemas walk the table from top
 * to bottom, so the order of its rows shows in the results.
 */
#include "soap/type_registry.h"

#include <algorithm>

#include "xml/xml.h"
#include "soap/inv_registry.h"
#include "soap/soap_converter.h"
#include "soap/wsdl_builder.h"

namespace kiv::soap {

const RemotableTypeRegistry& RemotableTypes() {
  // A function-local static: built once, at the first call, so pointers that Find hands out from
  // it stay valid while the program runs.
  static const RemotableTypeRegistry registry({
      {"Integer", "int", kXsdNs, TypeKind::Integer, "", "", ""},
      {"Int64", "long", kXsdNs, TypeKind::Int64, "", "", ""},
      {"Double", "double", kXsdNs, TypeKind::Float, "", "", ""},
      {kTypeString, "string", kXsdNs, TypeKind::UString, "", "", ""},
      {"WideString", "string", kXsdNs, TypeKind::WString, "", "", ""},
      {"AnsiString", "string", kXsdNs, TypeKind::LString, "", "", ""},
      {kTypeVariant, "anyType", kXsdNs, TypeKind::Variant, "", "", ""},
      {kTypeStringArray, "TWideStringDynArray", kPlatformTypesNamespace, TypeKind::DynArray,
       "WideString", "", ""},
  });
  return registry;
}

// Exact, case-sensitive match; with two rows of one declared name the first wins. The pointer
// leads into types_.
const RemotableType* RemotableTypeRegistry::Find(const std::string& declared_name) const {
  for (const RemotableType& t : types_)
    if (t.declared_name == declared_name) return &t;
  return nullptr;
}

std::optional<XmlType> RemotableTypeRegistry::LookUpXmlType(
    const std::string& declared_name) const {
  if (const RemotableType* t = Find(declared_name)) return XmlType{t->ns, t->xml_name};
  return std::nullopt;
}

bool RemotableTypeRegistry::IsComplex(const RemotableType& type) {
  return type.kind == TypeKind::DynArray || type.kind == TypeKind::Class || type.ns != kXsdNs;
}

StringArray RemotableTypeRegistry::Namespaces() const {
  StringArray result;
  for (const RemotableType& t : types_)
    if (std::find(result.begin(), result.end(), t.ns) == result.end()) result.push_back(t.ns);
  return result;
}

std::string RemotableTypeRegistry::SchemaForNamespace(const std::string& ns) const {
  std::string result;
  for (const RemotableType& t : types_) {
    if (t.ns != ns) continue;
    // Each match gets a fresh schema; the last one is the answer.
    xml::Writer w("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    w.Open("xs:schema").Attr("xmlns:xs", kXsdNs).Attr("targetNamespace", ns);
    if (t.kind == TypeKind::DynArray) {
      // WriteArrayTypeDefinition writes "soapenc:" names without declaring the prefix, so the
      // enclosing schema has to.
      w.Attr("xmlns:soapenc", kSoapEncodingNs);
      WriteArrayTypeDefinition(w, t, "xs");
    } else {
      // Never empty here, since t comes from the same table that the lookup searches. The row
      // "Integer" gives name "int" with base "xs:int".
      auto item = LookUpXmlType(t.declared_name);
      w.Open("xs:simpleType").Attr("name", t.xml_name);
      w.Open("xs:restriction").Attr("base", "xs:" + item->name).Close();
      w.Close();
    }
    result = w.Finish();
  }
  return result;
}

std::string KindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::Integer: return "(tkInteger)";
    case TypeKind::Int64: return "(tkInt64)";
    case TypeKind::Float: return "(tkFloat)";
    case TypeKind::UString: return "(tkUString)";
    case TypeKind::WString: return "(tkWString)";
    case TypeKind::LString: return "(tkLString)";
    case TypeKind::Variant: return "(tkVariant)";
    case TypeKind::DynArray: return "(tkDynArray)";
    case TypeKind::Class: return "";
  }
  // Reached only with a value outside the enumerators.
  return "";
}

}  // namespace kiv::soap
