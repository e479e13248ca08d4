// The WSDL 1.1 document of one registered interface, described as an rpc-style,
// SOAP-encoded service over HTTP; and the method description and XML type names that the
// service page shows too.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "xml/xml.h"
#include "soap/inv_registry.h"
#include "soap/type_registry.h"

namespace kiv::soap {

inline constexpr const char kWsdlNs[] = "http://schemas.xmlsoap.org/wsdl/";
inline constexpr const char kWsdlSoapNs[] = "http://schemas.xmlsoap.org/wsdl/soap/";
inline constexpr const char kWsdlMimeNs[] = "http://schemas.xmlsoap.org/wsdl/mime/";
inline constexpr const char kSoapHttpTransport[] = "http://schemas.xmlsoap.org/soap/http";

struct WsdlPort {
  std::string name;
  std::string address;
};

// The inherited methods (oldest ancestor first), then the interface's own; the index of
// a method in this list is the one in its message names.
std::vector<const MethodInfo*> DescribeMethods(const InterfaceEntry& intf);

// The XML type of a declared type; nothing when the type registry does not know it.
std::optional<XmlType> LookUpXmlType(const std::string& declared_type);

// The document text, from the registry entry `intf`. An empty target namespace leaves out "targetNamespace" and "tns".
std::string BuildWsdlDocument(const InterfaceEntry& intf, const std::string& target_namespace,
                              const std::vector<WsdlPort>& ports);

// Writes the xs:complexType of an array type; `xs` is the XML Schema prefix.
void WriteArrayTypeDefinition(xml::Writer& w, const RemotableType& type, const std::string& xs);

}  // namespace kiv::soap
