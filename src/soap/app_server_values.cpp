/*
 * Turns the element of an any-type parameter into an AnyValue. ReadAnyValue first looks for a nil
 * mark, then follows hrefs to the element that holds the content, looks for nil again, checks the
 * content against its declared type, and finally takes its text or inner markup. The helpers
 * report bad input by throwing ESOAPDomConvertError with a message for the caller. Nothing is kept
 * between calls.
 */
#include "soap/app_server_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "platform/text.h"
#include "soap/soap_converter.h"

namespace kiv::soap {
namespace {

// The XML Schema instance and schema namespaces: 2001 first, then the older drafts that
// callers still send.
constexpr std::array<const char*, 3> kXsiNamespaces = {
    kXsiNs, "http://www.w3.org/1999/XMLSchema-instance",
    "http://www.w3.org/2000/10/XMLSchema-instance"};
constexpr std::array<const char*, 3> kXsdNamespaces = {kXsdNs, "http://www.w3.org/1999/XMLSchema",
                                                       "http://www.w3.org/2000/10/XMLSchema"};

// Comparing a string_view with a const char* compares the characters, not the addresses.
template <std::size_t N>
bool OneOf(std::string_view s, const std::array<const char*, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](const char* item) { return s == item; });
}

// The first namespace in the list that has the attribute wins. The flag is needed because an
// attribute may be present with an empty value.
std::pair<bool, std::string> XsiAttribute(const xml::Element& element, std::string_view local) {
  for (const char* ns : kXsiNamespaces) {
    auto attribute = element.Attribute(local, ns);
    if (attribute.first) return attribute;
  }
  return {false, ""};
}

// Judges the characters alone and computes no number, so a long run of digits cannot overflow. An
// empty text or a lone sign is refused.
bool IsInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNumber(std::string_view s) {
  if (s == "INF" || s == "-INF" || s == "NaN") return true;
  // std::from_chars does not accept a leading plus, so it is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == 'i' || s.front() == 'I' || s.front() == 'n' || s.front() == 'N')
    return false;  // only the spellings above name the special values
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up, which refuses "12abc". A number too large for a double, such
  // as "1e999", is reported as out of range, not as invalid, and still passes.
  return end == s.data() + s.size() && ec != std::errc::invalid_argument;
}

// The namespace URI and local name of the element's xsi:type, resolved in its scope.
std::pair<std::string, std::string> ResolveType(const xml::Element& element,
                                                const std::string& qname,
                                                std::string_view param) {
  // "xsd:int" splits into "xsd" and "int". A name without a colon gets the empty prefix, which
  // looks up the default namespace.
  const std::size_t colon = qname.find(':');
  const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
  const std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
  auto [bound, uri] = element.NamespaceOfPrefix(prefix);
  if (!bound) {
    if (!prefix.empty())
      throw ESOAPDomConvertError("The type '" + qname + "' of parameter '" + std::string(param) +
                                 "' has the undeclared prefix '" + prefix + "'");
    // Without a default namespace the type has no namespace; it then matches no schema list and
    // its value goes unchecked.
    return {"", local};
  }
  return {std::move(uri), local};
}

// A value typed as an XML Schema number or boolean must be one; other types are taken as
// they come.
void CheckSimpleValue(const xml::Element& element, std::string_view param) {
  auto [typed, qname] = XsiAttribute(element, "type");
  if (!typed) return;
  auto [ns, type] = ResolveType(element, qname, param);
  if (!OneOf(ns, kXsdNamespaces)) return;
  static const std::array<std::string_view, 13> kIntegers = {
      "int", "integer", "long", "short", "byte", "unsignedInt", "unsignedLong", "unsignedShort",
      "unsignedByte", "nonNegativeInteger", "positiveInteger", "negativeInteger",
      "nonPositiveInteger"};
  const std::string raw = element.Text();
  // Trimmed for the check only: " 42 " passes as an int, and ReadAnyValue still returns it with
  // its blanks.
  const std::string_view trimmed = text::Trim(raw, text::kXmlSpace);
  auto fail = [&](const char* what) {
    throw ESOAPDomConvertError("''" + std::string(trimmed) + "'' is not a valid " + what + " value");
  };
  if (std::find(kIntegers.begin(), kIntegers.end(), type) != kIntegers.end()) {
    if (!IsInteger(trimmed)) fail("integer");
  } else if (type == "boolean") {
    if (trimmed != "true" && trimmed != "false" && trimmed != "1" && trimmed != "0") fail("boolean");
  } else if (type == "double" || type == "float" || type == "decimal") {
    // IsNumber also takes exponents and the special values, which a decimal may not have, so "1e3"
    // passes as a double but fails as a decimal.
    if (!IsNumber(trimmed) || (type == "decimal" && trimmed.find_first_of("eEIN") != std::string_view::npos))
      fail("floating point");
  }
}

// How many references one value may pass through. Real messages refer once; the bound
// keeps a crafted chain from costing more than its length.
constexpr std::size_t kMaxHrefHops = 64;

// Follows the element's href through the message to the element that holds the value.
xml::Element Dereference(const xml::Document& doc, xml::Element element, std::string_view param) {
  // Starts with the element itself, so a reference straight back to it counts as a loop.
  std::vector<xml::Element> seen{element};
  for (;;) {
    auto [has_href, href] = element.AttributeByLocalName("href");
    if (!has_href) return element;
    const std::string where = "The value of parameter '" + std::string(param) + "' refers to '" + href;
    // Must come before the lookup, which cuts off the first character as the "#".
    if (href.empty() || href.front() != '#')
      throw ESOAPDomConvertError(where + "', which is not in the message");
    // The list holds the start plus each target so far. The 64th reference is met with 64 entries
    // and followed; the 65th is met with 65 and fails.
    if (seen.size() > kMaxHrefHops)
      throw ESOAPDomConvertError(where + "' after " + std::to_string(kMaxHrefHops) +
                                 " references, more than a value may pass through");
    xml::Element target = doc.FindById(std::string_view(href).substr(1));
    if (!target)
      throw ESOAPDomConvertError(where + "', but no element of the message has the id '" +
                                 href.substr(1) + "'");
    if (std::find(seen.begin(), seen.end(), target) != seen.end())
      throw ESOAPDomConvertError(where + "', which leads back to itself");
    seen.push_back(target);
    element = target;
  }
}

}  // namespace

AnyValue ReadAnyValue(const xml::Document& doc, xml::Element element, std::string_view name) {
  auto is_nil = [](const xml::Element& e) {
    auto [present, value] = XsiAttribute(e, "nil");
    return present && (text::Trim(value, text::kXmlSpace) == "true" || text::Trim(value, text::kXmlSpace) == "1");
  };
  // Tested before the href is followed, so a nil element gives the empty value even if its
  // reference leads nowhere.
  if (is_nil(element)) return AnyValue{};
  element = Dereference(doc, element, name);
  // The referenced element can be nil too. This has to precede the type check, where an empty nil
  // element typed as an integer would fail.
  if (is_nil(element)) return AnyValue{};
  // The type that counts is the one on the element finally reached, not one on the element that
  // referred to it.
  CheckSimpleValue(element, name);
  return AnyValue{element.HasChildElements() ? element.InnerXml() : element.Text()};
}

}  // namespace kiv::soap
