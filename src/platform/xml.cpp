#include "platform/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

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

// The parser's input callback: the next bytes of the document it is given.
int ReadPiece(void* context, char* buffer, int size) {
  auto& unread = *static_cast<std::string_view*>(context);
  const std::size_t n = std::min(unread.size(), static_cast<std::size_t>(std::max(size, 0)));
  std::copy_n(unread.data(), n, buffer);
  unread.remove_prefix(n);
  return static_cast<int>(n);
}

// The replacement of an ASCII character that cannot stand as it is, or null.
constexpr const char* EscapeOf(char c, bool attribute) {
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The character at s[i]: how many bytes it takes, and whether XML 1.0 can carry it (any
// scalar value but the C0 controls other than TAB, LF, CR, and U+FFFE, U+FFFF). A byte
// that does not start well-formed UTF-8 counts as one character that cannot be carried.
struct CharAt {
  std::size_t length;
  bool allowed;
};
CharAt XmlCharAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {1, lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r'};
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  if (i + n > s.size() || b(1) < lo || b(1) > hi) return {1, false};
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {1, false};
  }
  const bool nonchar = lead == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF);
  return {n, !nonchar};
}

// What each byte below 0x80 becomes, in character data and in attribute values: itself
// (empty), an entity, or U+FFFD for the C0 controls XML 1.0 cannot carry; and in how many
// bytes (1 for itself).
struct AsciiEscapes {
  std::string_view text[128];
  std::string_view attribute[128];
  std::uint8_t text_size[128] = {};
  std::uint8_t attribute_size[128] = {};
  constexpr AsciiEscapes() {
    for (int c = 0; c < 128; ++c) {
      const char ch = static_cast<char>(c);
      const bool allowed = c >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r';
      const char* t = EscapeOf(ch, false);
      const char* a = EscapeOf(ch, true);
      text[c] = !allowed ? kReplacement : t ? std::string_view(t) : std::string_view();
      attribute[c] = !allowed ? kReplacement : a ? std::string_view(a) : std::string_view();
      text_size[c] = static_cast<std::uint8_t>(text[c].empty() ? 1 : text[c].size());
      attribute_size[c] = static_cast<std::uint8_t>(attribute[c].empty() ? 1 : attribute[c].size());
    }
  }
};
constexpr AsciiEscapes kAsciiEscapes;

// A slice of text escaped into a buffer of kMaxEscapedTextPerByte bytes per byte must fit:
// no ASCII byte grows more, and any other byte becomes at most U+FFFD (3 bytes).
constexpr bool TextEscapesFit() {
  for (const std::uint8_t size : kAsciiEscapes.text_size) {
    if (size > kMaxEscapedTextPerByte) return false;
  }
  return kReplacement.size() <= kMaxEscapedTextPerByte;
}
static_assert(TextEscapesFit());

// The escaped form of `s`: plain bytes as they stand, an entity for each markup character,
// U+FFFD for each character XML 1.0 cannot carry (it has no escape for them) and for each
// byte that is not part of well-formed UTF-8, so whatever a value holds, the document stays
// well-formed. Sizing and writing are two loops of their own, each a byte at a time with
// no call per byte: a record list text has markup to escape every few characters.
std::size_t EscapedSize(std::string_view s, bool attribute) {
  const std::uint8_t* ascii = attribute ? kAsciiEscapes.attribute_size : kAsciiEscapes.text_size;
  std::size_t size = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      size += ascii[byte];
      ++i;
      continue;
    }
    const CharAt ch = XmlCharAt(s, i);
    size += ch.allowed ? ch.length : kReplacement.size();
    i += ch.length;
  }
  return size;
}

// Writes the escaped form of `s` at `p`, which has room for EscapedSize(s) bytes.
char* WriteEscaped(char* p, std::string_view s, bool attribute) {
  const std::string_view* ascii = attribute ? kAsciiEscapes.attribute : kAsciiEscapes.text;
  const std::uint8_t* sizes = attribute ? kAsciiEscapes.attribute_size : kAsciiEscapes.text_size;
  const char* in = s.data();
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (byte < 0x80) {
      if (sizes[byte] == 1) {
        *p++ = static_cast<char>(byte);
      } else {
        p = std::copy(ascii[byte].begin(), ascii[byte].end(), p);
      }
      ++i;
      continue;
    }
    const CharAt ch = XmlCharAt(s, i);
    if (ch.allowed) {
      p = std::copy_n(in + i, ch.length, p);
    } else {
      p = std::copy(kReplacement.begin(), kReplacement.end(), p);
    }
    i += ch.length;
  }
  return p;
}

// Sizes the output once, then writes into it: no growth, no call per piece.
void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  const std::size_t at = out.size();
  out.resize(at + EscapedSize(s, attribute));
  WriteEscaped(out.data() + at, s, attribute);
}

struct IconvClose {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// The document's character encoding by the XML rules (byte order mark, the byte pattern
// of "<?" in UTF-16, the encoding declaration, else UTF-8), and the size of its byte
// order mark.
std::pair<std::string, std::size_t> SourceEncoding(std::string_view bytes) {
  const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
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

// Every element id of the document, the first element of each id winning. Walks the
// tree without recursion.
std::unordered_map<std::string, xmlNode*> IndexIds(xmlNode* root) {
  std::unordered_map<std::string, xmlNode*> ids;
  xmlNode* n = root;
  while (n != nullptr) {
    if (n->type == XML_ELEMENT_NODE) {
      for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr || ToString(a->name) != "id") continue;
        std::unique_ptr<xmlChar, XmlCharFree> v(xmlNodeListGetString(n->doc, a->children, 1));
        ids.emplace(ToString(v.get()), n);
      }
      if (n->children != nullptr) {
        n = n->children;
        continue;
      }
    }
    while (n != nullptr && n != root && n->next == nullptr) n = n->parent;
    n = n == nullptr || n == root ? nullptr : n->next;
  }
  return ids;
}

// Counts the shapes that the limits bound, in one pass over the raw bytes, and throws when
// one is exceeded. Markup characters are ASCII in every encoding the parser recognises by
// its first bytes (UTF-8 and the 8-bit sets, UTF-16, UCS-4), so the scan reads code units
// of the detected width without decoding them. Ill-formed markup is left to the parser;
// the scan only has to stay linear and never overrun.
class ShapeScan {
 public:
  explicit ShapeScan(std::string_view bytes) : bytes_(bytes) { DetectUnits(); }

  void Run() {
    std::size_t i = 0;
    while (i < units_) {
      if (At(i) != '<') {
        i = Next(i + 1, '<');
      } else if (Starts(i, "<!--")) {
        CountNode();
        i = After(i + 4, "-->");
      } else if (Starts(i, "<![CDATA[")) {
        CountNode();
        i = After(i + 9, "]]>");
      } else if (Starts(i, "<?")) {
        CountNode();
        i = After(i + 2, "?>");
      } else if (Starts(i, "<!")) {
        return;  // a document type declaration, which the parser refuses
      } else if (Starts(i, "</")) {
        if (!scope_.empty()) {
          in_scope_ -= scope_.back();
          scope_.pop_back();
        }
        i = After(i + 2, ">");
      } else {
        i = StartTag(i + 1);
      }
    }
  }

 private:
  void DetectUnits() {
    auto starts = [&](std::string_view prefix) { return bytes_.starts_with(prefix); };
    using namespace std::string_view_literals;
    if (starts("\0\0\0<"sv) || starts("\0\0\xFE\xFF"sv)) {
      width_ = 4, big_endian_ = true;
    } else if (starts("<\0\0\0"sv) || starts("\xFF\xFE\0\0"sv)) {
      width_ = 4, big_endian_ = false;
    } else if (starts("\xFE\xFF"sv) || starts("\0<\0?"sv)) {
      width_ = 2, big_endian_ = true;
    } else if (starts("\xFF\xFE"sv) || starts("<\0?\0"sv)) {
      width_ = 2, big_endian_ = false;
    }
    units_ = bytes_.size() / width_;
  }

  // The code unit at `i`, or 0 past the end.
  std::uint32_t At(std::size_t i) const {
    if (i >= units_) return 0;
    if (width_ == 1) return static_cast<unsigned char>(bytes_[i]);  // by far the most usual
    std::uint32_t unit = 0;
    for (std::size_t b = 0; b < width_; ++b) {
      const std::size_t at = i * width_ + (big_endian_ ? b : width_ - 1 - b);
      unit = unit << 8 | static_cast<unsigned char>(bytes_[at]);
    }
    return unit;
  }

  bool Starts(std::size_t i, std::string_view ascii) const {
    for (std::size_t k = 0; k < ascii.size(); ++k)
      if (At(i + k) != static_cast<unsigned char>(ascii[k])) return false;
    return true;
  }

  // The first `ascii` unit at or after `i`, or the end.
  std::size_t Next(std::size_t i, std::uint32_t ascii) const {
    if (width_ == 1) return std::min(bytes_.find(static_cast<char>(ascii), i), units_);
    while (i < units_ && At(i) != ascii) ++i;
    return i;
  }

  // The unit after the first `ascii` at or after `i`, or the end.
  std::size_t After(std::size_t i, std::string_view ascii) const {
    for (; i < units_; ++i)
      if (Starts(i, ascii)) return i + ascii.size();
    return units_;
  }

  static bool IsSpace(std::uint32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // Whether the unit ends a name inside a tag.
  static bool EndsName(std::uint32_t c) { return c == 0 || IsSpace(c) || c == '=' || c == '>' || c == '/'; }

  // Reads a start tag from just after its "<"; returns where the scan goes on.
  // Each element, comment, CDATA section and processing instruction becomes a node of
  // the tree.
  void CountNode() {
    if (++nodes_ > kMaxNodes)
      Refuse("more than " + std::to_string(kMaxNodes) +
             " elements, comments, CDATA sections and processing instructions");
  }

  std::size_t StartTag(std::size_t i) {
    CountNode();
    while (!EndsName(At(i))) ++i;
    std::size_t attributes = 0, namespaces = 0;
    while (i < units_) {
      const std::uint32_t c = At(i);
      if (IsSpace(c) || c == '/') {
        ++i;
      } else if (c == '>') {
        Enter(namespaces, At(i - 1) == '/');
        return i + 1;
      } else {
        const std::size_t name = i;
        while (!EndsName(At(i))) ++i;
        const bool declaration = (i - name == 5 || (i - name > 5 && At(name + 5) == ':')) &&
                                 Starts(name, "xmlns");
        while (IsSpace(At(i))) ++i;
        if (At(i) != '=') {
          if (i == name) ++i;  // a stray "=" or other unit: step over it
          continue;
        }
        ++i;
        while (IsSpace(At(i))) ++i;
        const std::uint32_t quote = At(i);
        if (quote != '"' && quote != '\'') continue;
        i = Next(i + 1, quote) + 1;
        if (++attributes > kMaxAttributesPerElement)
          Refuse("more than " + std::to_string(kMaxAttributesPerElement) +
                 " attributes on one element");
        if (++all_attributes_ > kMaxAttributes)
          Refuse("more than " + std::to_string(kMaxAttributes) + " attributes");
        if (declaration) ++namespaces;
      }
    }
    return i;
  }

  // An element with `namespaces` declarations begins; an empty one ends at once.
  void Enter(std::size_t namespaces, bool empty) {
    if (scope_.size() >= kMaxDepth)
      Refuse("elements nested more than " + std::to_string(kMaxDepth) + " deep");
    if (in_scope_ + namespaces > kMaxNamespacesInScope)
      Refuse("more than " + std::to_string(kMaxNamespacesInScope) +
             " namespace declarations in scope");
    if (empty) return;
    in_scope_ += namespaces;
    scope_.push_back(namespaces);
  }

  [[noreturn]] static void Refuse(const std::string& what) {
    throw EXmlParseError("The document holds " + what + ", more than a request may hold");
  }

  std::string_view bytes_;
  std::size_t width_ = 1;
  bool big_endian_ = false;
  std::size_t units_ = 0;
  std::size_t nodes_ = 0;
  std::size_t all_attributes_ = 0;
  std::size_t in_scope_ = 0;
  std::vector<std::size_t> scope_;  // the namespace declarations of each open element
};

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
  // Text in one piece, as a value mostly is, is copied once, straight from its node.
  const xmlNode* only = node_->children;
  if (only != nullptr && only->next == nullptr &&
      (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE))
    return ToString(only->content);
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
  if (!ids_)
    ids_ = std::make_unique<std::unordered_map<std::string, _xmlNode*>>(
        IndexIds(xmlDocGetRootElement(doc_.get())));
  auto found = ids_->find(std::string(id));
  return found == ids_->end() ? Element() : Element(found->second);
}

namespace {

// A context keeps the names of every document it parsed; past either bound it is dropped,
// so that clients sending ever new or ever longer names cannot grow it without end.
constexpr int kMaxKeptNames = 10000;
constexpr std::size_t kMaxKeptNameBytes = 1 << 20;
// More idle contexts than documents are read at once are of no use; past this many they go.
constexpr std::size_t kMaxIdleParsers = 64;

bool HoldsTooMuch(xmlParserCtxt& ctxt) {
  return xmlDictSize(ctxt.dict) > kMaxKeptNames || xmlDictGetUsage(ctxt.dict) > kMaxKeptNameBytes;
}

// Parser contexts between documents, for whichever thread parses next: making one costs a
// dozen allocations and a new name dictionary. A context comes back only once its document
// is freed, since the document's names live in its dictionary, which a parse extends.
class ParserPool {
 public:
  std::unique_ptr<xmlParserCtxt, CtxtFree> Take() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!idle_.empty()) {
        auto ctxt = std::move(idle_.back());
        idle_.pop_back();
        return ctxt;
      }
    }
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw EXmlError("Out of memory while creating the XML parser");
    xmlSAXHandler& sax = *ctxt->sax;
    sax.serror = OnStructuredError;
    sax.error = nullptr;
    sax.warning = nullptr;
    sax.internalSubset = OnInternalSubset;
    return ctxt;
  }

  void GiveBack(std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt) {
    xmlCtxtReset(ctxt.get());  // the document's input goes now
    if (HoldsTooMuch(*ctxt)) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() < kMaxIdleParsers) idle_.push_back(std::move(ctxt));
  }

  KeptNames Keeps() const {
    std::lock_guard<std::mutex> guard(lock_);
    KeptNames most;
    for (const auto& ctxt : idle_) {
      const auto names = static_cast<std::size_t>(std::max(xmlDictSize(ctxt->dict), 0));
      most.names = std::max(most.names, names);
      most.bytes = std::max(most.bytes, xmlDictGetUsage(ctxt->dict));
    }
    return most;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<xmlParserCtxt, CtxtFree>> idle_;
};

// Never destroyed: libxml2 cleans up at exit, and a thread still ending then must not find
// the pool gone or free a context against that cleanup.
ParserPool& Parsers() {
  static ParserPool* const pool = new ParserPool;
  return *pool;
}

}  // namespace

void Document::GiveBack::operator()(_xmlParserCtxt* parser) const {
  Parsers().GiveBack(std::unique_ptr<xmlParserCtxt, CtxtFree>(parser));
}

Document Parse(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    throw EXmlParseError("The document is too large to be parsed");
  ShapeScan(bytes).Run();
  // The library's one-time set-up is not safe to race; request threads parse in parallel.
  static std::once_flag initialised;
  std::call_once(initialised, xmlInitParser);
  Document::Parser parser(Parsers().Take().release());
  ParseReport report;
  parser->_private = &report;
  // No DTD loading, no entity substitution, no network. The parser reads the bytes through
  // a callback, a piece at a time: a memory input would first copy them whole. Read that
  // way, one text of more than 10,000,000 bytes would be refused unless the parser's size
  // limits are lifted, which they are (XML_PARSE_HUGE): the body limit bounds every size,
  // and the shape scan above bounds what the lifted depth limit guarded. The tree is never
  // changed, so short texts may live inside their nodes (XML_PARSE_COMPACT) instead of in
  // allocations of their own.
  std::string_view unread = bytes;
  xmlDoc* read = xmlCtxtReadIO(parser.get(), ReadPiece, nullptr, &unread, nullptr, nullptr,
                               XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_COMPACT);
  const bool well_formed = parser->wellFormed != 0;
  parser->_private = nullptr;  // the report ends with this call; the parser lives on
  Document doc(read, std::move(parser));
  CheckParse(report, doc.doc_.get(), well_formed, bytes);
  return doc;
}

KeptNames ParserKeeps() { return Parsers().Keeps(); }

std::size_t EscapedTextSize(std::string_view text) { return EscapedSize(text, false); }

bool IsXmlSafe(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CharAt ch = XmlCharAt(text, i);
    if (!ch.allowed) return false;
    i += ch.length;
  }
  return true;
}

bool ReplaceNonXmlChars(std::string& text) {
  if (IsXmlSafe(text)) return false;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const CharAt ch = XmlCharAt(text, i);
    out += ch.allowed ? std::string_view(text).substr(i, ch.length) : kReplacement;
    i += ch.length;
  }
  text = std::move(out);
  return true;
}

std::size_t Utf8Boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  // Back over continuation bytes (at most three) to the start of the character.
  std::size_t p = pos;
  while (p > 0 && pos - p < 3 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 ? pos : p;
}

void AppendEscapedText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, false);
}

char* WriteEscapedText(char* out, std::string_view text) { return WriteEscaped(out, text, false); }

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
