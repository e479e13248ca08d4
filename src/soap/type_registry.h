// The registry of remotable types: which XML Schema type each declared parameter or
// result type travels as. Its content is fixed; it is read by the WSDL builder, the
// service page and IWSDLPublish.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "soap/invokable.h"

namespace kiv::soap {

enum class TypeKind { Integer, Int64, Float, UString, WString, LString, Variant, DynArray, Class };

struct RemotableType {
  std::string declared_name;
  std::string xml_name;
  std::string ns;
  TypeKind kind;
  std::string item_type;   // declared item type of an array
  std::string class_name;  // for class types
  std::string ext_name;
};

struct XmlType {
  std::string ns;
  std::string name;
};

class RemotableTypeRegistry {
 public:
  explicit RemotableTypeRegistry(std::vector<RemotableType> types) : types_(std::move(types)) {}

  const std::vector<RemotableType>& types() const { return types_; }
  const RemotableType* Find(const std::string& declared_name) const;
  // The XML namespace and name of a declared type; nothing when the registry lacks it.
  std::optional<XmlType> LookUpXmlType(const std::string& declared_name) const;
  // Whether a type must be defined in a types section (arrays, classes, and simple
  // types registered outside the XML Schema namespace).
  static bool IsComplex(const RemotableType& type);

  // The namespaces of the registered types, each once, in order of first registration.
  StringArray Namespaces() const;
  // A schema defining the last registered type of namespace `ns`; empty when none.
  std::string SchemaForNamespace(const std::string& ns) const;

 private:
  std::vector<RemotableType> types_;
};

const RemotableTypeRegistry& RemotableTypes();

// "(tkInteger)", "(tkDynArray)", ...; empty for a class.
std::string KindName(TypeKind kind);

}  // namespace kiv::soap
