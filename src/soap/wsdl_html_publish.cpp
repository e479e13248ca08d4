/*
 * Serves the descriptions of the registered interfaces: an HTML listing, a service page, a
 * WS-Inspection document and the WSDL of a single interface. HandleWsdlRequest picks its answer by
 * the last two segments of the path, WriteServiceInfo by the whole path and the query fields. Both
 * first work out the base URL, on which the links in the answers are built, so that a link from
 * any page leads back to one of these two. Listing, service page and inspection document take
 * their interfaces from PublishedInterfaces and so agree in content and order.
 */
#include "soap/wsdl_html_publish.h"

#include <fstream>
#include <sstream>

#include "platform/text.h"
#include "soap/type_registry.h"
#include "soap/wsdl_publish.h"

namespace kiv::soap {
namespace {

using text::HtmlEscape;

constexpr const char kWsilNs[] = "http://schemas.xmlsoap.org/ws/2001/10/inspection/";
constexpr const char kFonts[] = "font-family: Verdana, Arial, Helvetica, sans-serif";
constexpr const char kForbiddenPage[] =
    "<html><head></head><body><h1>Forbidden (403)</h1><P>Access Forbidden</P></body></html>";

// Pads the selector to 11 columns so that the braces line up: "body" gets seven blanks,
// ".Namespace" one. The size test also keeps the unsigned subtraction from wrapping for longer
// selectors.
std::string StyleRule(std::string_view selector, const std::string& declarations) {
  std::string line(selector);
  if (line.size() < 11) line.append(11 - line.size(), ' ');
  return line + "{ " + declarations + " }\r\n";
}

// The flag changes the body rule alone; error pages go without the margin settings and share all
// other rules.
std::string StyleRules(bool with_margins) {
  const std::string f = kFonts;
  const std::string h = "color: #333333; font-style: normal; font-weight: bold; ";
  std::string body = f + "; font-size: 9pt";
  if (with_margins) body += "; margin-left: 0px; margin-top: 0px; margin-right: 0px";
  return StyleRule("body", body) +
         StyleRule("h1", h + "font-size: 18pt") +
         StyleRule("h2", h + "font-size: 14pt") +
         StyleRule("h3", h + "font-size: 12pt") +
         StyleRule(".h1Style", h + "font-size: 18pt") +
         StyleRule(".TblRow", "color: #333333; " + f + "; font-size: 10pt; font-weight: normal") +
         StyleRule(".TblRow1", "color: #333333; background-color: #f5f5dc; " + f +
                                   "; font-size: 9pt; font-weight: normal") +
         StyleRule(".TblRow0", "color: #333333; background-color: #d9d4aa; " + f +
                                   "; font-size: 9pt; font-weight: normal") +
         StyleRule(".TblHdr", "color: #CCCC99; background-color: #333333; " + f +
                                  "; font-size: 10pt; font-weight: bold; text-align: center") +
         StyleRule(".IntfName", "color: #660000; " + f + "; font-size: 10pt; font-weight: bold") +
         StyleRule(".MethName", "color: #333333; " + f +
                                    "; font-size: 8pt; font-weight: bold; text-decoration: none") +
         StyleRule(".ParmName", "color: #333333; " + f + "; font-size: 8pt; text-decoration: none") +
         StyleRule(".Namespace", "color: #333333; " + f + "; font-size: 9pt; font-style: italic") +
         StyleRule(".WSDL", "color: #990000; " + f + "; font-size: 8pt; font-weight: bold") +
         StyleRule(".MainBkgnd", "background-color: #d9d4aa") +
         StyleRule(".Info", f + "; font-size: 12pt; font-weight: bold") +
         StyleRule(".NavBar", "color: #660000; background-color: #f5f5dc; " + f +
                                  "; font-size: 8pt; font-weight: bold; text-decoration: none") +
         StyleRule(".Off", "color: #A0A0A0") +
         StyleRule(".Tip", "color: #666666; " + f + "; font-weight: normal; font-size: 9pt");
}

// Leaves the body open, so the caller has to append the closing tags. The service page also gets a
// META entry that points inspection tools to inspection.wsil.
std::string PageHead(const std::string& title, bool service_page) {
  return std::string("<html><head>") +
         (service_page ? "<META name=\"serviceInspection\" content=\"inspection.wsil\">" : "") +
         "<title>" + HtmlEscape(title) + "</title><style type=\"text/css\"><!--\r\n" +
         StyleRules(true) + "--></style>\r\n</head><body>";
}

// Ends inside an open h1; the caller adds the message and closes h1, body and html.
std::string ErrorHead() {
  return "<html><head><style type=\"text/css\"><!--\r\n" + StyleRules(false) +
         "--></style>\r\n</head><body><h1>";
}

// The title is escaped but the subtitle goes in as it is, so it has to be text that is already
// valid HTML.
std::string TitleBar(const std::string& title, const char* subtitle) {
  return "<table class=\"MainBkgnd\" border=0 cellpadding=0 cellspacing=0 width=\"100%\">"
         "<tr><td>&nbsp;</td></tr><tr><td class=\"h1Style\" align=\"center\">" +
         HtmlEscape(title) + " - " + subtitle + "</td></tr></table>";
}

// The XML type name without prefix, "????" when the type registry lacks it.
std::string ShownType(const std::string& declared) {
  auto type = LookUpXmlType(declared);
  return type ? type->name : "????";
}

// Builds one table row that reads like a declaration: Add with an Integer result and parameters A
// (Integer) and B (Double) shows as "int Add(int A, double B)". An empty result type shows as
// "void". Parameter modes are not shown, so an Out parameter looks like an In parameter.
std::string MethodRow(const MethodInfo& m) {
  std::string result = m.result_type.empty() ? "void " : ShownType(m.result_type) + " ";
  std::string params;
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    params += "<span class=\"MethName\">" + std::string(i == 0 ? "" : ", ") +
              "</span><span class=\"ParmName\">" + HtmlEscape(ShownType(m.params[i].type)) +
              "</span><span class=\"MethName\">&nbsp;" + HtmlEscape(m.params[i].name) +
              "</span>";
  }
  return "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">" +
         HtmlEscape(result) + "</td><td><span class=\"MethName\">" + HtmlEscape(m.name) +
         "(</span>" + params + "<span class=\"MethName\">)</span></td></tr>\r\n";
}

// A stable number per type for the "Address" column.
unsigned long TypeAddress(const std::string& name) {
  unsigned long hash = 2166136261u;
  // The product is cut to 32 bits at each step, because unsigned long has 64 bits on some
  // platforms and the numbers would differ there. Multiplication binds tighter than &, so the mask
  // applies to the whole product. The unsigned char keeps bytes from 0x80 up from being
  // sign-extended.
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u & 0xFFFFFFFFu;
  return hash;
}

std::string TypesTable() {
  const auto& types = RemotableTypes().types();
  if (types.empty()) return "";
  std::string out =
      "<a name=\"types\"></a><center><h3>Registered Types</h3>"
      "<table cellpadding=2 cellspacing=1 border=0><tr>";
  for (const char* h : {"Type", "XML Name", "Namespace", "Class", "Address", "ExtName"})
    out += std::string("<td class=\"TblHdr\">") + h + "</td>";
  out += "</tr>";
  // Rows alternate between the two background classes, beginning with TblRow1.
  bool odd = true;
  for (const RemotableType& t : types) {
    const std::string cls = odd ? "<td class=\"TblRow1\">" : "<td class=\"TblRow0\">";
    odd = !odd;
    out += "<tr>";
    // The class cell joins class name and kind: a type without a class shows just the kind, as in
    // "(tkInteger)", and a class just its name.
    for (const std::string& cell :
         {t.declared_name, t.xml_name, t.ns, t.class_name + " " + KindName(t.kind),
          std::to_string(TypeAddress(t.declared_name)), t.ext_name})
      out += cls + HtmlEscape(cell) + "</td>";
    out += "</tr>";
  }
  return out + "</table></center>";
}

}  // namespace

PublisherConfig PublisherConfigForExecutable(const std::string& executable_path,
                                             const std::string& target_namespace) {
  std::string_view path = executable_path;
  std::size_t slash = path.rfind('/');
  // A dot counts as the start of an extension only after the last slash. "/opt/app/server.exe"
  // gives the title "server" and the port file "/opt/app/server_WSDLADMIN.INI"; in
  // "/opt/v1.2/server" the dot belongs to a directory and nothing is cut off.
  std::size_t dot = path.rfind('.');
  std::string_view without_ext =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)
          ? path.substr(0, dot)
          : path;
  PublisherConfig config;
  config.page_title = std::string(
      slash == std::string_view::npos ? without_ext : without_ext.substr(slash + 1));
  config.port_file = std::string(without_ext) + "_WSDLADMIN.INI";
  config.target_namespace =
      target_namespace.empty() ? std::string(kPlaceholderTargetNamespace) : target_namespace;
  return config;
}

// Reads the ports of one interface from the INI section that bears its name, one "port = address"
// entry a line. A port file that is missing or has no entry for the interface is no error: a
// default port takes its place, so the result is never empty.
std::vector<WsdlPort> PortsFor(const std::string& port_file, const std::string& name,
                               const std::string& base_url) {
  std::vector<WsdlPort> ports;
  std::ifstream in(port_file);
  bool in_section = false;
  std::string raw;
  while (in && std::getline(in, raw)) {
    std::string_view line = text::Trim(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (!ports.empty()) break;  // the first non-empty section of that name counts
      std::size_t close = line.find(']');
      // For "[IOrders]" the bracket closes at 8, and the 7 characters from 1 on are the name. A
      // header without a closing bracket matches nothing and ends the section before it.
      in_section = close != std::string_view::npos &&
                   text::EqualsIgnoreAsciiCase(line.substr(1, close - 1), name);
      continue;
    }
    // The line is split at its first "=", so an address may contain further ones. Lines without
    // "=" are skipped.
    std::size_t eq = line.find('=');
    if (in_section && eq != std::string_view::npos)
      ports.push_back({std::string(text::Trim(line.substr(0, eq))), std::string(text::Trim(line.substr(eq + 1)))});
  }
  // For the interface IOrders this is "IOrdersPort" at the base URL followed by "/soap/IOrders".
  if (ports.empty()) ports.push_back({name + "Port", base_url + "/soap/" + name});
  return ports;
}

std::vector<InterfaceEntry> PublishedInterfaces(const InvokableRegistry& registry) {
  std::vector<InterfaceEntry> list, last;
  // The entry for IWSDLPublish is moved behind all others, which keep the registry's order. It is
  // recognised by the address of its type description, not by its name.
  for (InterfaceEntry& e : registry.InterfacesWithClass())
    (e.type == &IWSDLPublishType() ? last : list).push_back(std::move(e));
  list.insert(list.end(), last.begin(), last.end());
  return list;
}

std::string BaseUrlFor(const PublisherConfig& config, web::WebRequest& request) {
  // A configured public URL wins outright and the request is not consulted, which suits a server
  // whose callers use another address than the one it sees.
  if (!config.public_base_url.empty()) return config.public_base_url;
  const bool secure = request.IsSecure();
  std::string host = request.Host();
  std::string base = (secure ? "https://" : "http://") + host;
  long long port = request.ServerPort();
  // The port is added only when it is known, is not the scheme's default and is not already part
  // of the host: a secure request on 8443 gets ":8443", one on 443 nothing, and the host
  // "localhost:8080" stays as it is.
  if (port > 0 && port != (secure ? 443 : 80) && host.find(':') == std::string::npos)
    base += ":" + std::to_string(port);
  return base + request.ScriptName();
}

bool WSDLHTMLPublish::DispatchRequest(web::WebRequest& request, web::WebResponse& response) {
  HandleWsdlRequest(request, response);
  // The request counts as handled whatever the path; failures have been turned into an error page
  // by then.
  return true;
}

void WSDLHTMLPublish::ServiceInfo(web::WebRequest& request, web::WebResponse& response,
                                  bool& handled) {
  WriteServiceInfo(request, response, handled);
}

void WSDLHTMLPublish::HandleWsdlRequest(web::WebRequest& request, web::WebResponse& response) {
  try {
    const std::string base = BaseUrl(request);
    std::string path = request.PathInfo();
    // One trailing slash is dropped, so "/wsdl/" is treated as "/wsdl".
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::size_t last = path.rfind('/');
    const std::string name = last == std::string::npos ? path : path.substr(last + 1);
    std::string before;
    if (last != std::string::npos) {
      // In "/wsdl/IOrders" the last slash is at 5 and the one before at 0, so name is "IOrders"
      // and before the 4 characters "wsdl". In "/wsdl" the last slash is at 0: there is no segment
      // before it, and last - 1 would wrap.
      std::size_t prev = last == 0 ? std::string::npos : path.rfind('/', last - 1);
      if (prev != std::string::npos) before = path.substr(prev + 1, last - prev - 1);
    }

    int status = 200;
    std::string type = kHtmlContentType, content;
    // The order of the tests matters. Because "admin" is tested before the interface lookup,
    // "/wsdl/admin" is refused even if an interface had that name. These comparisons are
    // case-sensitive.
    if (name == "wsdl") {
      content = ListingPage(base + path);
    } else if (name == "admin" || before == "admin") {
      status = 403;
      content = std::string(kForbiddenPage) + "\r\n";
    } else if (before == "wsdl") {
      if (auto entry = registry_.FindByName(name)) {
        type = "text/xml";
        // The ports are looked up under the name from the path, which also forms the default port
        // when the port file has none.
        content = BuildWsdlDocument(*entry, config_.target_namespace,
                                    PortsFor(config_.port_file, name, base)) + "\r\n";
      } else {
        content = "<html><head></head><body><h1>Error Encountered</h1><P>Interface " +
                  HtmlEscape(name) + " not found</P></body></html>\r\n";
      }
    } else {
      // The path fits none of the forms: content type and body are both left empty.
      type.clear();
    }
    // The response is filled only once the content is complete, so an exception while building it
    // reaches the handlers below with nothing half written.
    response.SetStatusCode(status);
    response.SetContentType(type);
    response.SetContent(std::move(content));
  } catch (const std::exception& e) {
    auto [type_name, message] = DescribeException(e);
    response.SetContentType(kHtmlContentType);
    response.SetContent(ErrorHead() + "Error: " + HtmlEscape(message) + "/" +
                        HtmlEscape(type_name) + "</h1></body></html>");
  } catch (...) {
    response.SetContentType(kHtmlContentType);
    response.SetContent(ErrorHead() + "Unknown Error</h1></body></html>");
  }
}

// page_url is the address of the listing itself, ending in "wsdl" without a slash. Appending "/"
// and an interface name therefore gives a path that HandleWsdlRequest answers with that
// interface's WSDL.
std::string WSDLHTMLPublish::ListingPage(const std::string& page_url) const {
  const std::string crlf = "\r\n";
  std::string out = PageHead(config_.page_title, false) +
                    TitleBar(config_.page_title, "WebService Listing") + crlf;
  out += "<center><br>" + crlf;
  out += "<table border=1 cellspacing=1 cellpadding=2 >" + crlf + "<tr>" + crlf;
  for (const char* h : {"Port Type", "Namespace URI", "Documentation", "WSDL"})
    out += std::string("<td class=\"TblHdr\">") + h + "</td>" + crlf;
  out += "</tr>" + crlf;
  for (const InterfaceEntry& e : PublishedInterfaces(registry_)) {
    const std::string name = HtmlEscape(e.name);
    out += "<tr>" + crlf;
    out += "<td class=\"TblRow\">" + name + "</td>" + crlf;
    out += "<td class=\"TblRow\">" + HtmlEscape(e.ns) + "</td>" + crlf;
    // A no-break space stands in for missing documentation, so that the cell is not empty.
    out += "<td class=\"TblRow\">" +
           (e.documentation.empty() ? std::string("&nbsp;") : HtmlEscape(e.documentation)) +
           "</td>" + crlf;
    out += "<td class=\"TblRow\"><a href=\"" + HtmlEscape(page_url + "/" + e.name) + "\">" +
           name + "</a></td>" + crlf;
    out += "</tr>" + crlf;
  }
  out += "</table>" + crlf + "</center>" + crlf + "</body></html>" + crlf;
  return out;
}

void WSDLHTMLPublish::WriteServiceInfo(web::WebRequest& request, web::WebResponse& response,
                                       bool& handled) {
  const std::string base = BaseUrl(request);
  // Set before any content is built, so the request also counts as handled if building the page
  // throws.
  handled = true;
  // The whole path has to match, in any ASCII case. Any other path gets the service page.
  if (text::EqualsIgnoreAsciiCase(request.PathInfo(), "/inspection.wsil")) {
    response.SetContentType("text/xml");
    response.SetContent(InspectionDocument(base));
    return;
  }
  response.SetContentType(kHtmlContentType);
  response.SetContent(
      ServicePage(base, request.QueryField("intf"), request.QueryField("types") == "1"));
}

std::string WSDLHTMLPublish::ServicePage(const std::string& base, const std::string& selection,
                                         bool with_types) const {
  std::string types;
  if (with_types) {
    try {
      types = TypesTable();
    } catch (...) {
      // The page goes out without the table.
    }
  }
  std::vector<InterfaceEntry> list = PublishedInterfaces(registry_);
  // Points into list, which must not change from here on. The names are compared case-sensitively;
  // a selection that fits no interface leaves this null, and the page then shows all interfaces as
  // if none had been asked for.
  const InterfaceEntry* selected = nullptr;
  for (const InterfaceEntry& e : list)
    if (e.name == selection) selected = &e;

  std::string part;
  // Without interfaces the page consists of the title bar and, if asked for, the types table.
  if (!list.empty()) {
    const std::string T = HtmlEscape(config_.page_title);
    part = "<br><table width=\"100%\" border=0 cellpadding=1 cellspacing=0>\r\n"
           "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n";
    part += selected ? "<a href=\"" + HtmlEscape(base) + "\">" + T +
                           "</a>&nbsp;&gt;&nbsp;<span class=\"Off\">" +
                           HtmlEscape(selected->name) + "</span>"
                     : T + " - PortTypes:";
    part += "</td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n";
    for (const InterfaceEntry& e : list) {
      // Works by address, since the loop runs over the same list that selected points into.
      if (selected && selected != &e) continue;
      const std::string N = HtmlEscape(e.name);
      part += "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul>";
      // With a selection the name is plain text, followed by the namespace and full method
      // signatures. Without one it links to this same page with "?intf=" and the name, and only
      // method names are listed.
      part += selected ? "<li>\r\n<span class=\"IntfName\">" + N + "</span>\r\n"
                       : "<li>\r\n<a class=\"IntfName\" href=\"" + HtmlEscape(base) + "?intf=" +
                             N + "\">" + N + "</a>\r\n";
      part += "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" +
              HtmlEscape(base + "/wsdl/" + e.name) +
              "\">WSDL</a><span class=\"WSDL\">]</span>\r\n";
      if (selected) part += "&nbsp;<span class=\"Namespace\">(" + HtmlEscape(e.ns) + ")</span>\r\n";
      if (!e.documentation.empty())
        part += "<table><tr><td width=\"2%\">&nbsp;</td><td>\r\n<span class=\"Tip\">" +
                HtmlEscape(e.documentation) + "</span></td></tr></table>\r\n";
      std::vector<const MethodInfo*> methods = DescribeMethods(e);
      if (!methods.empty()) {
        if (selected) {
          part += "<table>\r\n";
          for (const MethodInfo* m : methods) part += MethodRow(*m);
          part += "</table>\r\n";
        } else {
          for (const MethodInfo* m : methods)
            part += "<ul><li><span class=\"MethName\">" + HtmlEscape(m->name) + "</span></li></ul>";
        }
      }
      part += "</li></ul></td></tr>";
    }
    // The link to the inspection document covers all services, so the page of a single interface
    // leaves it out.
    if (!selected) {
      part += "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n"
              "WSIL:&nbsp;&nbsp;<span class=\"Tip\">Link to WS-Inspection document of Services "
              "<a href=\"" + HtmlEscape(base + "/inspection.wsil") + "\">here</a></span>"
              "</td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n";
    }
    part += "</table>";
  }
  return PageHead(config_.page_title, true) + TitleBar(config_.page_title, "Service Info Page") +
         part + types + "</body></html>";
}

// Writes one service entry per published interface. Its location is the base URL with "/wsdl/" and
// the name, the path under which HandleWsdlRequest serves the WSDL. Names and documentation go to
// the XML writer as they are, without HtmlEscape, which is for the HTML pages.
std::string WSDLHTMLPublish::InspectionDocument(const std::string& base) const {
  xml::Writer w("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  w.Open("inspection").Attr("xmlns", kWsilNs);
  for (const InterfaceEntry& e : PublishedInterfaces(registry_)) {
    w.Open("service");
    w.Open("abstract").Text(e.documentation).Close();
    w.Open("name").Text(e.name).Close();
    w.Open("description").Attr("referencedNamespace", kWsdlNs)
        .Attr("location", base + "/wsdl/" + e.name).Close();
    // Closes the service element; the root is still open when Finish is called.
    w.Close();
  }
  return w.Finish();
}

}  // namespace kiv::soap
