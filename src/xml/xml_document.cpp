// Reading documents: the parser's events become a compact tree of our own (one array of
// nodes, one of attributes, one of namespace declarations and one text buffer), which is
// kept with its parser for the next document. Names stay in the parser's dictionary.
// Plain documents, which most requests are, are read into the same tree without the
// parser (xml_plain_reader.cpp).
#include "xml/xml.h"
#include "xml/shape_scan.h"
#include "xml/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/text.h"

namespace kiv::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct IconvClose {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// The document's character encoding by the XML rules (byte order mark, the byte pattern
// of "<?" in UTF-16, the encoding declaration, else UTF-8), and the size of its byte
// order mark.
std::pair<std::string, std::size_t> SourceEncoding(std::string_view bytes) {
  const auto starts = [&](std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
  };
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF"sv)) return {"UTF-8", 3};
  if (starts("\xFF\xFE"sv)) return {"UTF-16LE", 2};
  if (starts("\xFE\xFF"sv)) return {"UTF-16BE", 2};
  if (starts("<\0?\0"sv)) return {"UTF-16LE", 0};
  if (starts("\0<\0?"sv)) return {"UTF-16BE", 0};
  if (starts("<?xml"sv)) {
    const std::string_view decl = bytes.substr(0, bytes.find("?>"));
    const std::size_t key = decl.find("encoding");
    const std::size_t quote = key == std::string_view::npos ? key : decl.find_first_of("\"'", key);
    if (quote != std::string_view::npos) {
      const std::size_t close = decl.find(decl[quote], quote + 1);
      if (close != std::string_view::npos)
        return {std::string(decl.substr(quote + 1, close - quote - 1)), 0};
    }
  }
  return {"UTF-8", 0};
}

// The source decoded from `encoding` into UTF-8, as far as the end of line `line`;
// bytes that do not decode become U+FFFD. Nothing when the encoding is unknown here.
std::optional<std::string> DecodeLines(std::string_view bytes, const std::string& encoding,
                                       int line) {
  iconv_t opened = iconv_open("UTF-8", encoding.c_str());
  if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvClose> cd(opened);
  std::string out;
  int lines = 0;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0 && lines < line) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t rc = iconv(static_cast<iconv_t>(cd.get()), &in, &in_left, &to, &to_left);
    lines += static_cast<int>(std::count(buffer, to, '\n'));
    out.append(buffer, to - buffer);
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += kReplacement;  // an invalid or incomplete sequence: skip one byte of it
      ++in;
      --in_left;
    }
  }
  return out;
}

// The first 40 characters of line `line` (1-based) of the source, decoded in the
// document's own encoding.
std::string SourceLine(std::string_view bytes, int line) {
  auto [encoding, bom] = SourceEncoding(bytes);
  bytes.remove_prefix(bom);
  std::optional<std::string> decoded;
  if (!text::EqualsIgnoreAsciiCase(encoding, "UTF-8")) decoded = DecodeLines(bytes, encoding, line);
  std::string_view rest = decoded ? std::string_view(*decoded) : bytes;  // else read as UTF-8
  for (int i = 1; i < line; ++i) {
    const std::size_t next = rest.find('\n');
    if (next == std::string_view::npos) return "";
    rest.remove_prefix(next + 1);
  }
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  // 160 bytes hold at least 40 characters, even when every byte is one that is replaced.
  std::string quoted(rest.substr(0, 160));
  ReplaceNonXmlChars(quoted);
  return std::string(text::Utf8Prefix(quoted, 40));
}

}  // namespace


namespace {

// A context keeps the names of every document it parsed; past either bound it is dropped,
// so that clients sending ever new or ever longer names cannot grow it without end.
constexpr int kMaxKeptNames = 10000;
constexpr std::size_t kMaxKeptNameBytes = 1 << 20;
// The room for nodes and text a reader keeps for the next document.
constexpr std::size_t kMaxKeptTreeBytes = 64 << 10;

// The parser's input callback: the next bytes of the document it is given.
int ReadPiece(void* context, char* buffer, int size) {
  auto& unread = *static_cast<std::string_view*>(context);
  const std::size_t n = std::min(unread.size(), static_cast<std::size_t>(std::max(size, 0)));
  std::copy_n(unread.data(), n, buffer);
  unread.remove_prefix(n);
  return static_cast<int>(n);
}

// Appends an attribute value as the parser hands it over: each "&" that came from a
// reference is still the reference "&#38;" there, and is turned back into "&".
void AppendAttributeValue(std::string& out, std::string_view value) {
  constexpr std::string_view kAmpersand = "&#38;";
  for (std::size_t at = value.find('&'); at != std::string_view::npos; at = value.find('&')) {
    out.append(value.substr(0, at));
    out += '&';
    value.remove_prefix(value.substr(at).starts_with(kAmpersand) ? at + kAmpersand.size() : at + 1);
  }
  out.append(value);
}

template <typename T>
void Release(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kMaxKeptTreeBytes) std::vector<T>().swap(v);
  v.clear();
}

}  // namespace

Reader::Reader() : parser_(xmlNewParserCtxt()) {
  if (!parser_) throw EXmlError("Out of memory while creating the XML parser");
  xmlSAXHandler& sax = *parser_->sax;
  sax.serror = OnStructuredError;
  sax.error = nullptr;
  sax.warning = nullptr;
  sax.internalSubset = OnInternalSubset;
  sax.startDocument = OnStartDocument;
  sax.endDocument = OnEndDocument;
  sax.startElementNs = OnStartElement;
  sax.endElementNs = OnEndElement;
  sax.characters = OnCharacters;
  sax.ignorableWhitespace = OnCharacters;
  sax.cdataBlock = OnCData;
  sax.comment = OnComment;
  sax.processingInstruction = OnInstruction;
  sax.reference = nullptr;  // only the predefined entities exist, and they arrive as text
}

void Reader::Read(std::string_view bytes) {
  parser_->_private = this;
  // No DTD loading, no entity substitution, no network. The parser reads the bytes through
  // a callback, a piece at a time: a memory input would first copy them whole. Read that
  // way, one text of more than 10,000,000 bytes would be refused unless the parser's size
  // limits are lifted, which they are (XML_PARSE_HUGE): the body limit bounds every size,
  // and the shape scan bounds what the lifted depth limit guarded.
  text_.reserve(bytes.size());  // no text is longer than its document, read as UTF-8
  std::string_view unread = bytes;
  unread_ = &unread;
  xmlDoc* none = xmlCtxtReadIO(parser_.get(), ReadPiece, nullptr, &unread, nullptr, nullptr,
                               XML_PARSE_NONET | XML_PARSE_HUGE);
  xmlFreeDoc(none);  // the events build no library tree; this is null
  unread_ = nullptr;
  parser_->_private = nullptr;
}

// Once the parser holds the whole document and needs no decoding (whether it does is
// settled before the document element starts), its input is marked as having no more to
// read: the parser then stops asking for more at every step, each time through its
// buffer's growth and the input callback. Checked as each element starts, since the rest of
// a long document comes in as it is read.
void Reader::EndInputWhenAllRead() {
  xmlParserInputBuffer* input = parser_->input != nullptr ? parser_->input->buf : nullptr;
  if (unread_ != nullptr && unread_->empty() && input != nullptr && input->encoder == nullptr)
    input->readcallback = nullptr;
}

void Reader::Clear() {
  if (!read_plain_) xmlCtxtReset(parser_.get());  // the document's input goes now
  Release(nodes_);
  Release(attributes_);
  Release(namespaces_);
  if (text_.capacity() > kMaxKeptTreeBytes) std::string().swap(text_);
  text_.clear();
  root_ = open_ = kNoNode;
  names_encoding_ = failed_ = doctype_ = read_plain_ = false;
  message_.clear();
  line_ = 0;
  xml_ids_.clear();
}

bool Reader::HoldsTooManyNames() const {
  return xmlDictSize(parser_->dict) > kMaxKeptNames ||
         xmlDictGetUsage(parser_->dict) > kMaxKeptNameBytes;
}

std::size_t Reader::names() const {
  return static_cast<std::size_t>(std::max(xmlDictSize(parser_->dict), 0));
}

std::size_t Reader::name_bytes() const { return xmlDictGetUsage(parser_->dict); }

std::size_t Reader::tree_bytes() const {
  return nodes_.capacity() * sizeof(Node) + attributes_.capacity() * sizeof(Attribute) +
         namespaces_.capacity() * sizeof(Namespace) + text_.capacity();
}

// Keeps the first error (warnings do not fail a document). Namespace errors such as an
// undeclared prefix count too: an envelope must be namespace-well-formed.
void Reader::OnStructuredError(void* ctx, xmlError* error) {
  if (error == nullptr || error->level < XML_ERR_ERROR) return;
  Of(ctx).Fail(error->message ? error->message : "XML parse error", error->line);
}

template <typename F>
void Reader::Guarded(void* ctx, F&& build) noexcept {
  Reader& r = Of(ctx);
  try {
    build(r);
  } catch (const std::exception& e) {
    try {
      r.Fail(std::string("Cannot hold the document: ") + e.what(), r.parser_->input->line);
    } catch (const std::exception&) {
      r.failed_ = true;
    }
    xmlStopParser(r.parser_.get());
  }
}

void Reader::Fail(std::string message, int line) {
  if (failed_) return;
  failed_ = true;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  message_ = std::move(message);
  line_ = line;
}

// A document type declaration ends the parse at once, before any declaration in it is
// read: no entity of it can be defined, expanded or fetched.
void Reader::OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Of(ctx).doctype_ = true;
  xmlStopParser(static_cast<xmlParserCtxt*>(ctx));
}

// The encoding counts as named when the parser holds a name for it at the start or at the
// end of the document: where libxml2's own tree takes its encoding from.
void Reader::OnStartDocument(void* ctx) {
  Of(ctx).names_encoding_ = static_cast<xmlParserCtxt*>(ctx)->encoding != nullptr;
}

void Reader::OnEndDocument(void* ctx) {
  const auto* parser = static_cast<xmlParserCtxt*>(ctx);
  const bool input_named = parser->inputNr > 0 && parser->inputTab[0] != nullptr &&
                           parser->inputTab[0]->encoding != nullptr;
  Of(ctx).names_encoding_ |= parser->encoding != nullptr || input_named;
}

// An element's xml:id must be a name without a colon and may stand on one element only;
// a document that breaks either is refused, like any other error. The value is checked as
// the parser hands it over, each "&" still a reference.
void Reader::CheckXmlId(std::string_view value) {
  const std::string id(value);
  if (xmlValidateNCName(reinterpret_cast<const xmlChar*>(id.c_str()), 1) != 0)
    Fail("xml:id : attribute value " + id + " is not an NCName", parser_->input->line);
  if (!id.empty() && !xml_ids_.insert(id).second)
    Fail("ID " + id + " already defined", parser_->input->line);
}

std::uint32_t Reader::Append(Node node) {
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  node.parent = open_;
  if (open_ != kNoNode) {
    Node& parent = nodes_[open_];
    if (parent.last_child == kNoNode) {
      parent.first_child = index;
    } else {
      nodes_[parent.last_child].next = index;
    }
    parent.last_child = index;
  }
  nodes_.push_back(node);
  return index;
}

void Reader::OnStartElement(void* ctx, const xmlChar* local, const xmlChar* prefix,
                            const xmlChar* uri, int namespace_count, const xmlChar** namespaces,
                            int attribute_count, int, const xmlChar** attributes) {
  Guarded(ctx, [&](Reader& r) {
    Node element;
    element.local = local;
    element.prefix = prefix;
    element.uri = uri;
    element.first_namespace = static_cast<std::uint32_t>(r.namespaces_.size());
    for (int i = 0; i < namespace_count; ++i)
      r.namespaces_.push_back({namespaces[2 * i], namespaces[2 * i + 1]});
    element.namespaces_end = static_cast<std::uint32_t>(r.namespaces_.size());
    element.first_attribute = static_cast<std::uint32_t>(r.attributes_.size());
    for (int i = 0; i < attribute_count; ++i) {
      const xmlChar** a = attributes + 5 * i;  // local name, prefix, URI, value, value end
      const std::size_t at = r.text_.size();
      const std::string_view value(Chars(a[3]), static_cast<std::size_t>(a[4] - a[3]));
      AppendAttributeValue(r.text_, value);
      r.attributes_.push_back({a[0], a[1], a[2], at, r.text_.size() - at});
      if (Same(a[1], "xml") && Same(a[0], "id")) r.CheckXmlId(value);
    }
    element.attributes_end = static_cast<std::uint32_t>(r.attributes_.size());
    r.EndInputWhenAllRead();
    const std::uint32_t index = r.Append(element);
    if (r.root_ == kNoNode) r.root_ = index;
    r.open_ = index;
  });
}

void Reader::OnEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Reader& r = Of(ctx);
  if (r.open_ != kNoNode) r.open_ = r.nodes_[r.open_].parent;
}

// Text that follows text of the same kind joins it, whether it came in several pieces or
// as several CDATA sections in a row.
void Reader::AppendCharacters(Kind kind, const xmlChar* chars, int size) {
  if (open_ == kNoNode) return;
  const std::uint32_t last = nodes_[open_].last_child;
  if (last != kNoNode && nodes_[last].kind == kind) {
    // The last child's text ends the buffer: whatever came after it would be its sibling.
    text_.append(Chars(chars), static_cast<std::size_t>(size));
    nodes_[last].text_size += static_cast<std::size_t>(size);
    return;
  }
  Node node;
  node.kind = kind;
  node.text_at = text_.size();
  node.text_size = static_cast<std::size_t>(size);
  text_.append(Chars(chars), node.text_size);
  Append(node);
}

void Reader::OnCharacters(void* ctx, const xmlChar* chars, int size) {
  Guarded(ctx, [&](Reader& r) { r.AppendCharacters(Kind::kText, chars, size); });
}

void Reader::OnCData(void* ctx, const xmlChar* chars, int size) {
  Guarded(ctx, [&](Reader& r) { r.AppendCharacters(Kind::kCData, chars, size); });
}

// Comments and instructions outside the document element belong to no element: nothing
// reads them, so they are not kept.
void Reader::OnComment(void* ctx, const xmlChar* value) {
  Guarded(ctx, [&](Reader& r) {
    if (r.open_ == kNoNode) return;
    Node node;
    node.kind = Kind::kComment;
    node.text_at = r.text_.size();
    r.text_ += Chars(value);
    node.text_size = r.text_.size() - node.text_at;
    r.Append(node);
  });
}

void Reader::OnInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  Guarded(ctx, [&](Reader& r) {
    if (r.open_ == kNoNode) return;
    Node node;
    node.kind = Kind::kInstruction;
    node.local = target;
    node.has_data = data != nullptr;
    node.text_at = r.text_.size();
    if (data != nullptr) r.text_ += Chars(data);
    node.text_size = r.text_.size() - node.text_at;
    r.Append(node);
  });
}

namespace {

using Node = Reader::Node;
using Kind = Reader::Kind;

// Markup is written the way libxml2 writes a node of its own tree (xmlNodeDump, no
// formatting), byte for byte: values that hold elements have always reached callers in
// that form.

void AppendHexReference(std::string& out, std::uint32_t code) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[code & 0xF];
    code >>= 4;
  } while (code != 0);
  out += "&#x";
  while (n > 0) out += digits[--n];
  out += ';';
}

// An attribute value, escaped as any attribute value is; characters beyond ASCII as
// hexadecimal references unless the document named its encoding. The parser hands over
// well-formed UTF-8 that XML can carry, so the escape never replaces a character.
void AppendAttributeMarkup(std::string& out, std::string_view s, bool names_encoding) {
  if (names_encoding) {
    out += EscapeAttribute(s);
    return;
  }
  while (!s.empty()) {
    const auto beyond_ascii = std::find_if(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80;
    });
    const std::size_t ascii = static_cast<std::size_t>(beyond_ascii - s.begin());
    out += EscapeAttribute(s.substr(0, ascii));
    s.remove_prefix(ascii);
    if (s.empty()) break;
    const auto lead = static_cast<unsigned char>(s.front());
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && k < s.size(); ++k)
      code = code << 6 | (static_cast<unsigned char>(s[k]) & 0x3F);
    AppendHexReference(out, code);
    s.remove_prefix(std::min(length, s.size()));
  }
}

void AppendQualifiedName(std::string& out, const xmlChar* prefix, const xmlChar* local) {
  if (prefix != nullptr) out.append(Chars(prefix)).append(":");
  out += Chars(local);
}

// A CDATA section; "]]>" inside it (from sections that followed each other) splits it.
void AppendCData(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "<![CDATA[]]>";
    return;
  }
  std::size_t start = 0;
  for (std::size_t at = s.find("]]>"); at != std::string_view::npos; at = s.find("]]>", at + 1)) {
    out.append("<![CDATA[").append(s.substr(start, at + 2 - start)).append("]]>");
    start = at + 2;
  }
  if (start < s.size()) out.append("<![CDATA[").append(s.substr(start)).append("]]>");
}

void AppendMarkup(const Reader& reader, std::uint32_t index, std::string& out) {
  const Node& n = reader.node(index);
  switch (n.kind) {
    case Kind::kText:
      AppendEscapedText(out, reader.text(n));
      return;
    case Kind::kCData:
      AppendCData(out, reader.text(n));
      return;
    case Kind::kComment:
      out.append("<!--").append(reader.text(n)).append("-->");
      return;
    case Kind::kInstruction:
      out.append("<?").append(Chars(n.local));
      if (n.has_data) out.append(" ").append(reader.text(n));
      out += "?>";
      return;
    case Kind::kElement:
      break;
  }
  out += '<';
  AppendQualifiedName(out, n.prefix, n.local);
  for (auto* ns = reader.namespaces_begin(n); ns != reader.namespaces_end(n); ++ns) {
    if (Same(ns->prefix, "xml")) continue;
    out += ns->prefix ? " xmlns:" : " xmlns";
    if (ns->prefix) out += Chars(ns->prefix);
    // A namespace name never holds a double quote: the parser refuses it as a URI.
    out.append("=\"").append(Chars(ns->uri)).append("\"");
  }
  for (auto* a = reader.attributes_begin(n); a != reader.attributes_end(n); ++a) {
    out += ' ';
    AppendQualifiedName(out, a->prefix, a->local);
    out += "=\"";
    AppendAttributeMarkup(out, reader.value(*a), reader.names_encoding());
    out += '"';
  }
  if (n.first_child == kNoNode) {
    out += "/>";
    return;
  }
  out += '>';
  for (std::uint32_t c = n.first_child; c != kNoNode; c = reader.node(c).next)
    AppendMarkup(reader, c, out);
  out += "</";
  AppendQualifiedName(out, n.prefix, n.local);
  out += '>';
}

}  // namespace

std::string Element::LocalName() const { return Chars(reader_->node(node_).local); }

std::string Element::NamespaceUri() const {
  const xmlChar* uri = reader_->node(node_).uri;
  return uri ? Chars(uri) : std::string();
}

bool Element::HasChildNodes() const { return reader_->node(node_).first_child != kNoNode; }

std::vector<Element> Element::ChildElements() const {
  std::vector<Element> result;
  for (std::uint32_t c = reader_->node(node_).first_child; c != kNoNode; c = reader_->node(c).next)
    if (reader_->node(c).kind == Kind::kElement) result.push_back(Element(reader_, c));
  return result;
}

Element Element::FirstChildElement() const {
  for (std::uint32_t c = reader_->node(node_).first_child; c != kNoNode; c = reader_->node(c).next)
    if (reader_->node(c).kind == Kind::kElement) return Element(reader_, c);
  return Element();
}

Element Element::NextSiblingElement() const {
  for (std::uint32_t c = reader_->node(node_).next; c != kNoNode; c = reader_->node(c).next)
    if (reader_->node(c).kind == Kind::kElement) return Element(reader_, c);
  return Element();
}

bool Element::HasChildElements() const { return bool(FirstChildElement()); }

std::pair<bool, std::string> Element::AttributeByLocalName(std::string_view local) const {
  const Node& n = reader_->node(node_);
  for (auto* a = reader_->attributes_begin(n); a != reader_->attributes_end(n); ++a)
    if (Chars(a->local) == local) return {true, std::string(reader_->value(*a))};
  return {false, ""};
}

std::vector<AttributeItem> Element::Attributes() const {
  const Node& n = reader_->node(node_);
  std::vector<AttributeItem> items;
  for (auto* a = reader_->attributes_begin(n); a != reader_->attributes_end(n); ++a)
    items.push_back({Chars(a->local), a->uri ? Chars(a->uri) : "", std::string(reader_->value(*a))});
  return items;
}

std::pair<bool, std::string> Element::Attribute(std::string_view local, std::string_view ns) const {
  const Node& n = reader_->node(node_);
  for (auto* a = reader_->attributes_begin(n); a != reader_->attributes_end(n); ++a) {
    const std::string_view a_ns = a->uri ? Chars(a->uri) : "";
    if (Chars(a->local) == local && a_ns == ns) return {true, std::string(reader_->value(*a))};
  }
  return {false, ""};
}

std::pair<bool, std::string> Element::NamespaceOfPrefix(std::string_view prefix) const {
  if (prefix == "xml") return {true, kXmlNamespace};
  for (std::uint32_t e = node_; e != kNoNode; e = reader_->node(e).parent) {
    const Node& n = reader_->node(e);
    for (auto* ns = reader_->namespaces_begin(n); ns != reader_->namespaces_end(n); ++ns) {
      const bool match = prefix.empty() ? ns->prefix == nullptr : Same(ns->prefix, prefix);
      if (match) return {true, Chars(ns->uri)};
    }
  }
  return {false, ""};
}

std::string Element::Text() const {
  const Node& n = reader_->node(node_);
  // Text in one piece, as a value mostly is, is copied once.
  if (n.first_child != kNoNode && n.first_child == n.last_child) {
    const Node& only = reader_->node(n.first_child);
    if (only.kind == Kind::kText || only.kind == Kind::kCData)
      return std::string(reader_->text(only));
  }
  // Every descendant in document order, without recursion.
  std::string text;
  std::uint32_t c = n.first_child;
  while (c != kNoNode) {
    const Node& d = reader_->node(c);
    if (d.kind == Kind::kText || d.kind == Kind::kCData) text += reader_->text(d);
    if (d.first_child != kNoNode) {
      c = d.first_child;
      continue;
    }
    while (c != node_ && reader_->node(c).next == kNoNode) c = reader_->node(c).parent;
    c = c == node_ ? kNoNode : reader_->node(c).next;
  }
  return text;
}

std::vector<std::string> Element::TextRuns() const {
  std::vector<std::string> runs(1);
  for (std::uint32_t c = reader_->node(node_).first_child; c != kNoNode; c = reader_->node(c).next) {
    const Node& d = reader_->node(c);
    if (d.kind == Kind::kText || d.kind == Kind::kCData) runs.back() += reader_->text(d);
    else if (d.kind == Kind::kElement) runs.emplace_back();
  }
  return runs;
}

std::string Element::InnerXml() const {
  std::string markup;
  for (std::uint32_t c = reader_->node(node_).first_child; c != kNoNode; c = reader_->node(c).next)
    AppendMarkup(*reader_, c, markup);
  return markup;
}

Element Document::Root() const {
  const std::uint32_t root = reader_->root();
  return root == kNoNode ? Element() : Element(reader_.get(), root);
}

Element Document::FindById(std::string_view id) const {
  if (!ids_) {
    // Every element id of the document, the first element of each id winning.
    // Every element id of the document, the first element of each id winning: nodes are
    // stored in document order.
    ids_ = std::make_unique<std::unordered_map<std::string, std::uint32_t>>();
    for (std::uint32_t e = 0; e < reader_->node_count(); ++e) {
      const Node& n = reader_->node(e);
      for (auto* a = reader_->attributes_begin(n); a != reader_->attributes_end(n); ++a)
        if (a->uri == nullptr && Same(a->local, "id")) ids_->emplace(reader_->value(*a), e);
    }
  }
  auto found = ids_->find(std::string(id));
  return found == ids_->end() ? Element() : Element(reader_.get(), found->second);
}

namespace {

// More idle readers than documents are read at once are of no use; past this many they go.
constexpr std::size_t kMaxIdleReaders = 64;

// Readers between documents, for whichever thread parses next: making one costs a dozen
// allocations and a new name dictionary, and its arrays keep their room. A reader comes
// back only once its document is freed, since the document's names live in its parser's
// dictionary, which a parse extends.
class ReaderPool {
 public:
  std::unique_ptr<Reader> Take() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!idle_.empty()) {
        auto reader = std::move(idle_.back());
        idle_.pop_back();
        return reader;
      }
    }
    return std::make_unique<Reader>();
  }

  void GiveBack(std::unique_ptr<Reader> reader) {
    reader->Clear();
    if (reader->HoldsTooManyNames()) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() < kMaxIdleReaders) idle_.push_back(std::move(reader));
  }

  Kept Keeps() const {
    std::lock_guard<std::mutex> guard(lock_);
    Kept most;
    for (const auto& reader : idle_) {
      most.names = std::max(most.names, reader->names());
      most.name_bytes = std::max(most.name_bytes, reader->name_bytes());
      most.tree_bytes = std::max(most.tree_bytes, reader->tree_bytes());
    }
    return most;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Reader>> idle_;
};

// Never destroyed: libxml2 cleans up at exit, and a thread still ending then must not find
// the pool gone or free a parser against that cleanup.
ReaderPool& Readers() {
  static ReaderPool* const pool = new ReaderPool;
  return *pool;
}

// The one place where the parser's outcome becomes our exception.
void CheckParse(const Reader& reader, std::string_view bytes) {
  if (reader.saw_doctype())
    throw EXmlParseError("Document type declarations are not allowed in this document");
  if (!reader.failed() && reader.well_formed() && reader.root() != kNoNode) return;
  std::string message = reader.failed() ? reader.message() : "Document is empty";
  int line = reader.failed() && reader.line() > 0 ? reader.line() : 1;
  throw EXmlParseError(message + "\r\nLine: " + std::to_string(line) + "\r\n" +
                       SourceLine(bytes, line));
}

}  // namespace

void Document::GiveBack::operator()(Reader* reader) const {
  Readers().GiveBack(std::unique_ptr<Reader>(reader));
}

Document Parse(std::string_view bytes) { return Parse(bytes, SizeLimits{}); }

Document Parse(std::string_view bytes, const SizeLimits& limits) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    throw EXmlParseError("The document is too large to be parsed");
  // The library's one-time set-up is not safe to race; request threads parse in parallel.
  static std::once_flag initialised;
  std::call_once(initialised, xmlInitParser);
  std::unique_ptr<Reader, Document::GiveBack> reader(Readers().Take().release());
  if (!reader->ReadPlain(bytes, limits)) {
    CheckShapes(bytes, limits);
    reader->Read(bytes);
  }
  CheckParse(*reader, bytes);
  return Document(std::move(reader));
}

Kept ParserKeeps() { return Readers().Keeps(); }

}  // namespace kiv::xml
