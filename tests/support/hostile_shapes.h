// Request bodies shaped to cost more than their size, each about 1 MB: those the shape scan
// refuses before parsing, and those just inside its limits, which are parsed and answered.
// The endpoint test checks how each is answered; bench/hostile_shapes.cpp compares what each
// costs with an ordinary body of the same size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "xml/xml.h"

namespace kiv::soap::testing {

inline constexpr std::size_t kSize = 1024 * 1024;

inline std::string Envelope(const std::string& body, const std::string& header = "") {
  return "<?xml version=\"1.0\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
         header + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// `unit(i)` repeated until the text reaches kSize.
inline std::string Fill(const std::function<std::string(int)>& unit) {
  std::string out;
  for (int i = 0; out.size() < kSize; ++i) out += unit(i);
  return out;
}

inline std::string Repeat(const std::string& unit) { return Fill([&](int) { return unit; }); }

inline std::string Times(std::size_t n, const std::string& unit) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// `markup` followed by plain text up to kSize.
inline std::string Padded(std::string markup) {
  while (markup.size() < kSize) markup += "plain text ";
  return markup;
}

// ` <prefix>0='<value>0' <prefix>1='<value>1' ...`
inline std::string Attributes(std::size_t n, const std::string& prefix, const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += " " + prefix + std::to_string(i) + "='" + value + std::to_string(i) + "'";
  return out;
}

// A MakeXMLStr call whose Value element holds `content`.
inline std::string ValueCall(const std::string& content) {
  return Envelope("<MakeXMLStr><Node>N</Node><Value>" + content + "</Value></MakeXMLStr>");
}

// A 1 MB MakeXMLStr call whose value is plain text.
inline std::string OrdinaryBody() {
  return ValueCall(Repeat("plain text "));
}

struct HostileShape {
  const char* shape;
  std::string path;
  std::string body;
  int status;  // 500: refused before parsing; 200: parsed and answered
};

inline std::vector<HostileShape> HostileShapes() {
  return {
      {"href chain", "/soap/IAppServerSOAP",
       Envelope("<SAS_DataRequest><ProviderName>p</ProviderName><Data href=\"#r0\"/>"
                "</SAS_DataRequest>" +
                Fill([](int i) {
                  return "<m id=\"r" + std::to_string(i) + "\" href=\"#r" +
                         std::to_string(i + 1) + "\"/>";
                })),
       500},
      {"ids up to the node limit, one href to the last", "/soap/IAppServerSOAP",
       Envelope("<SAS_DataRequest><ProviderName>p</ProviderName><Data href=\"#last\"/>"
                "</SAS_DataRequest><m>" +
                Padded([] {
                  std::string ids;
                  for (std::size_t i = 0; i + 20 < xml::kMaxNodes; ++i)
                    ids += "<m id=\"r" + std::to_string(i) + "\"/>";
                  return ids;
                }()) + "</m><m id=\"last\">v</m>"),
       500},
      {"attributes on one element", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value " +
                Fill([](int i) { return "a" + std::to_string(i) + "=\"\" "; }) +
                ">v</Value></MakeXMLStr>"),
       500},
      {"namespace declarations on one element", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value " +
                Fill([](int i) { return "xmlns:n" + std::to_string(i) + "=\"u\" "; }) +
                ">v</Value></MakeXMLStr>"),
       500},
      {"empty elements", "/soap/IKivData",
       ValueCall(Repeat("<a/>")),
       500},
      {"elements under the operation", "/soap/IKivData",
       Envelope("<MakeXMLStr>" + Repeat("<p/>") + "<Node>N</Node><Value>v</Value></MakeXMLStr>"),
       500},
      {"header entries", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value>v</Value></MakeXMLStr>",
                "<SOAP-ENV:Header>" + Repeat("<h/>") + "</SOAP-ENV:Header>"),
       500},
      {"deep nesting", "/soap/IKivData",
       ValueCall(Repeat("<a>")),
       500},
      {"nesting with a namespace per level", "/soap/IKivData",
       ValueCall(Fill([](int i) { return "<a xmlns:n" + std::to_string(i) + "=\"u\">"; })),
       500},
      // Just inside the limits, then plain text: these are parsed and answered.
      {"elements up to the limit", "/soap/IKivData",
       ValueCall(Padded(Times(xml::kMaxNodes - 10, "<a>x</a>"))),
       200},
      {"64 attributes on elements, up to the limit", "/soap/IKivData",
       ValueCall(
           Padded(Times(xml::kMaxAttributes / 64 - 1, "<e" + Attributes(64, "a", "") + "/>"))),
       200},
      // Each name is looked up through the declarations in scope, nearest first.
      {"250 namespaces in scope, prefixed elements", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><Value><w" + Attributes(60, "xmlns:n", "u") + "><w" +
                Attributes(60, "xmlns:p", "u") + "><w" + Attributes(60, "xmlns:q", "u") + "><w" +
                Attributes(60, "xmlns:r", "u") + ">" +
                Padded(Times(xml::kMaxNodes - 20, "<n0:a/>") + "</w></w></w></w>") +
                "</Value></MakeXMLStr>"),
       200},
      // Text and markup without elements: a comment counts as a node, references and a
      // long name do not.
      {"character references", "/soap/IKivData",
       ValueCall(Repeat("&#60;")),
       200},
      {"comments", "/soap/IKivData",
       ValueCall(Repeat("<!---->")),
       500},
      {"one long name", "/soap/IKivData",
       Envelope("<MakeXMLStr><Node>N</Node><" + Repeat("n") + "/></MakeXMLStr>"),
       200},
  };
}

}  // namespace kiv::soap::testing
