// Reading of the any-type (xs:anyType) parameters of the remote data-access operations from
// a request envelope. A caller may send any content: text, nested elements, a nil value or a
// multi-reference value (href); what cannot be read fails the request with a message that
// names the parameter.
#pragma once

#include <string_view>

#include "xml/xml.h"
#include "soap/invokable.h"

namespace kiv::soap {

// The value of parameter `name` held by `element` of `doc`:
// - an href "#id" stands for the element with that id (followed through further hrefs);
//   an id that is not in the message, a reference that comes back to itself, one that
//   points outside the message, or a chain of more than 64 references fails;
// - xsi:nil "true" or "1" gives the empty value, whatever the element holds;
// - a value typed as an XML Schema number or boolean must be one;
// - the result is the element's text, or the markup of its children when it has child
//   elements.
// Throws ESOAPDomConvertError.
AnyValue ReadAnyValue(const xml::Document& doc, xml::Element element, std::string_view name);

}  // namespace kiv::soap
