#include "platform/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

#include "platform/text.h"

namespace kiv::xml {
namespace {

std::string ToString(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

struct BufferFree {
  void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XmlCharFree {
  void operator()(xmlChar* s) const { xmlFree(s); }
};

// What the parser reported while reading one document.
struct ParseReport {
  bool doctype = false;
  bool failed = false;
  std::string message;
  int line = 0;
};

ParseReport& ReportOf(void* ctx) {
  return *static_cast<ParseReport*>(static_cast<xmlParserCtxt*>(ctx)->_private);
}

// Keeps the first error (warnings do not fail a document). Namespace errors such as an
// undeclared prefix count too: an envelope must be namespace-well-formed.
void OnStructuredError(void* ctx, xmlError* error) {
  if (error == nullptr || error->level < XML_ERR_ERROR) return;
  ParseReport& report = ReportOf(ctx);
  if (report.failed) return;
  report.failed = true;
  report.message = error->message ? error->message : "XML parse error";
  while (!report.message.empty() &&
         (report.message.back() == '\n' || report.message.back() == '\r'))
    report.message.pop_back();
  report.line = error->line;
}

// A document type declaration ends the parse at once, before any declaration in it is
// read: no entity of it can be defined, expanded or fetched.
void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  ReportOf(ctx).doctype = true;
  xmlStopParser(static_cast<xmlParserCtxt*>(ctx));
}

// The first 40 characters of line `line` (1-based) of the source, as valid UTF-8.
std::string SourceLine(std::string_view bytes, int line) {
  std::size_t start = 0;
  for (int i = 1; i < line && start != std::string_view::npos; ++i) {
    start = bytes.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos || start > bytes.size()) return "";
  std::string_view rest = bytes.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  std::string valid = text::IsValidUtf8(rest) ? std::string(rest)
                                              : text::Utf16ToUtf8(text::Utf8ToUtf16(rest));
  return std::string(text::Utf8Prefix(valid, 40));
}

// The one place where the parser's outcome becomes our exception.
void CheckParse(const ParseReport& report, xmlDoc* doc, bool well_formed,
                std::string_view bytes) {
  if (report.doctype)
    throw EXmlParseError("Document type declarations are not allowed in this document");
  if (!report.failed && doc != nullptr && well_formed) return;
  std::string message = report.failed ? report.message : "Document is empty";
  int line = report.failed && report.line > 0 ? report.line : 1;
  throw EXmlParseError(message + "\r\nLine: " + std::to_string(line) + "\r\n" +
                       SourceLine(bytes, line));
}

// The replacement of a character that cannot stand as it is, or null.
const char* EscapeOf(char c, bool attribute) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    case '"': return attribute ? "&quot;" : nullptr;
    case '\n': return attribute ? "&#10;" : nullptr;
    case '\t': return attribute ? "&#9;" : nullptr;
    default: return nullptr;
  }
}

void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  // Runs of plain characters go in with one append each; large values are mostly plain.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const char* escape = EscapeOf(s[i], attribute)) {
      out.append(s.data() + run, i - run);
      out += escape;
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

Element FindByIdUnder(xmlNode* node, std::string_view id) {
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      if (a->ns == nullptr && ToString(a->name) == "id") {
        std::unique_ptr<xmlChar, XmlCharFree> v(xmlNodeListGetString(n->doc, a->children, 1));
        if (ToString(v.get()) == id) return Element(n);
      }
    }
    if (Element found = FindByIdUnder(n->children, id)) return found;
  }
  return Element();
}

}  // namespace

std::string Element::LocalName() const { return ToString(node_->name); }

std::string Element::NamespaceUri() const {
  return node_->ns ? ToString(node_->ns->href) : std::string();
}

bool Element::HasChildNodes() const { return node_->children != nullptr; }

std::vector<Element> Element::ChildElements() const {
  std::vector<Element> result;
  for (xmlNode* n = node_->children; n != nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE) result.emplace_back(n);
  return result;
}

Element Element::FirstChildElement() const {
  for (xmlNode* n = node_->children; n != nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return Element(n);
  return Element();
}

bool Element::HasChildElements() const { return bool(FirstChildElement()); }

std::pair<bool, std::string> Element::AttributeByLocalName(std::string_view local) const {
  for (xmlAttr* a = node_->properties; a != nullptr; a = a->next) {
    if (ToString(a->name) == local) {
      std::unique_ptr<xmlChar, XmlCharFree> v(xmlNodeListGetString(node_->doc, a->children, 1));
      return {true, ToString(v.get())};
    }
  }
  return {false, ""};
}

std::pair<bool, std::string> Element::Attribute(std::string_view local,
                                                std::string_view ns) const {
  for (xmlAttr* a = node_->properties; a != nullptr; a = a->next) {
    std::string_view a_ns = a->ns ? reinterpret_cast<const char*>(a->ns->href) : "";
    if (ToString(a->name) == local && a_ns == ns) {
      std::unique_ptr<xmlChar, XmlCharFree> v(xmlNodeListGetString(node_->doc, a->children, 1));
      return {true, ToString(v.get())};
    }
  }
  return {false, ""};
}

std::string Element::Text() const {
  std::unique_ptr<xmlChar, XmlCharFree> content(xmlNodeGetContent(node_));
  return ToString(content.get());
}

std::string Element::InnerXml() const {
  std::unique_ptr<xmlBuffer, BufferFree> buffer(xmlBufferCreate());
  if (!buffer) throw EXmlError("Out of memory while writing XML");
  for (xmlNode* n = node_->children; n != nullptr; n = n->next) {
    if (xmlNodeDump(buffer.get(), node_->doc, n, 0, 0) < 0)
      throw EXmlError("Cannot write the markup of element " + LocalName());
  }
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     xmlBufferLength(buffer.get()));
}

void Document::Free::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

Element Document::Root() const { return Element(xmlDocGetRootElement(doc_.get())); }

Element Document::FindById(std::string_view id) const {
  return FindByIdUnder(xmlDocGetRootElement(doc_.get()), id);
}

Document Parse(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    throw EXmlParseError("The document is too large to be parsed");
  // The library's one-time set-up is not safe to race; request threads parse in parallel.
  static std::once_flag initialised;
  std::call_once(initialised, xmlInitParser);
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw EXmlError("Out of memory while creating the XML parser");
  ParseReport report;
  ctxt->_private = &report;
  ctxt->sax->serror = OnStructuredError;
  ctxt->sax->error = nullptr;
  ctxt->sax->warning = nullptr;
  ctxt->sax->internalSubset = OnInternalSubset;
  // No DTD loading, no entity substitution, no network: only XML_PARSE_NONET is set.
  const char* data = bytes.data() ? bytes.data() : "";
  Document doc(xmlCtxtReadMemory(ctxt.get(), data, static_cast<int>(bytes.size()), nullptr,
                                 nullptr, XML_PARSE_NONET));
  CheckParse(report, doc.doc_.get(), ctxt->wellFormed != 0, bytes);
  return doc;
}

std::size_t EscapedTextSize(std::string_view text) {
  std::size_t size = text.size();
  for (char c : text) {
    if (const char* escape = EscapeOf(c, false)) size += std::char_traits<char>::length(escape) - 1;
  }
  return size;
}

void AppendEscapedText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, false);
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, true);
  return out;
}

Writer::Writer(std::string declaration) : out_(std::move(declaration)) { out_ += "\n"; }

void Writer::EndStartTag() {
  if (start_tag_open_) out_ += ">";
  start_tag_open_ = false;
}

void Writer::Indent() {
  if (!out_.empty() && out_.back() != '\n') out_ += "\n";
  out_.append(open_.size() * 2, ' ');
}

Writer& Writer::Open(std::string_view name) {
  EndStartTag();
  Indent();
  out_ += "<";
  out_ += name;
  open_.emplace_back(name);
  start_tag_open_ = true;
  last_was_text_ = false;
  return *this;
}

Writer& Writer::Attr(std::string_view name, std::string_view value) {
  out_ += " ";
  out_ += name;
  out_ += "=\"";
  AppendEscaped(out_, value, true);
  out_ += "\"";
  return *this;
}

Writer& Writer::Text(std::string_view text) {
  EndStartTag();
  AppendEscaped(out_, text, false);
  last_was_text_ = true;
  return *this;
}

Writer& Writer::Close() {
  std::string name = std::move(open_.back());
  open_.pop_back();
  if (start_tag_open_) {
    out_ += "/>";
    start_tag_open_ = false;
  } else {
    if (!last_was_text_) {
      out_ += "\n";
      out_.append(open_.size() * 2, ' ');
    }
    out_ += "</" + name + ">";
  }
  last_was_text_ = false;
  return *this;
}

std::string Writer::Finish() {
  while (!open_.empty()) Close();
  out_ += "\n";
  return std::move(out_);
}

}  // namespace kiv::xml
