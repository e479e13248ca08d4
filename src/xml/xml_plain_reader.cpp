// Reading the plain documents nearly every request is, straight into the tree and without
// the parser; any other document is left to the parser (xml_document.cpp).
#include <libxml/parser.h>
#include <libxml/uri.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/text.h"
#include "xml/xml.h"
#include "xml/xml_reader.h"

namespace kiv::xml {
namespace {

// What a byte may be where a plain document is read (see PlainScan).
enum ByteClass : std::uint8_t {
  kSpace = 1,
  kNameStart = 2,  // an ASCII letter or "_"
  kNameChar = 4,   // and digits, "-" and "."
  // ASCII that an attribute value holds as it stands: no control character (the parser
  // turns each into a space), no quote, "<" or "&".
  kValueChar = 8,
  // ASCII that text holds as it stands: of the control characters only TAB and LF (the
  // parser turns a CR into LF); no "<", "&" or "]" (which may begin "]]>").
  kTextChar = 16,
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x80; ++b) {
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
    std::uint8_t c = 0;
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') c |= kSpace;
    if (letter) c |= kNameStart | kNameChar;
    if ((b >= '0' && b <= '9') || b == '-' || b == '.') c |= kNameChar;
    if (b >= 0x20 && b != '"' && b != '\'' && b != '<' && b != '&') c |= kValueChar;
    if ((b >= 0x20 || b == '\t' || b == '\n') && b != '<' && b != '&' && b != ']') c |= kTextChar;
    classes[b] = c;
  }
  return classes;
}();

}  // namespace

// Reads, without the parser, the documents that nearly every request is: UTF-8 without a
// byte order mark, an optional declaration of version 1.0 that names UTF-8 or no
// encoding, then one element of elements, attributes and text, with ASCII names,
// namespace declarations the parser accepts, and only the predefined entities and
// character references. For such a document it makes the tree the parser's events make.
// At the first thing beyond that kind (a comment, CDATA section, instruction or document
// type, a raw CR or a reference in text or attribute value where the parser would
// normalise or expand it, a name beyond ASCII, an xml: or reserved name, a shape beyond
// the limits, anything ill-formed) it gives up and leaves the document to the parser,
// which alone describes what is wrong with one. It reads each byte once or twice, and
// bounds what each element costs by the limits before it does any work for it.
class Reader::PlainScan {
 public:
  using Node = Reader::Node;
  using Kind = Reader::Kind;
  using Attribute = Reader::Attribute;

  PlainScan(Reader& reader, std::string_view bytes, const SizeLimits& limits)
      : r_(reader), s_(bytes), limits_(limits) {}

  bool Run() {
    if (s_.starts_with("<?xml") && !Declaration()) return false;
    SkipSpace();
    if (Peek() != '<' || !StartTag()) return false;  // the document element
    while (r_.open_ != kNoNode) {
      if (Peek() != '<') {
        if (!Text()) return false;
      } else if (At(at_ + 1) == '/') {
        if (!EndTag()) return false;
      } else if (At(at_ + 1) == '!' || At(at_ + 1) == '?') {
        return false;
      } else if (!StartTag()) {
        return false;
      }
    }
    SkipSpace();
    return at_ == s_.size();
  }

 private:
  char At(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  char Peek() const { return At(at_); }
  bool Is(std::uint8_t byte_class) const {
    return at_ < s_.size() && (kByteClasses[static_cast<unsigned char>(s_[at_])] & byte_class);
  }
  bool Skip(std::string_view literal) {
    if (s_.compare(at_, literal.size(), literal) != 0) return false;
    at_ += literal.size();
    return true;
  }
  // Whether any white space was skipped.
  bool SkipSpace() {
    const std::size_t from = at_;
    while (Is(kSpace)) ++at_;
    return at_ > from;
  }

  // = and a quoted value, without what the parser would normalise or expand in it.
  bool Value(std::string_view& value) {
    SkipSpace();
    if (!Skip("=")) return false;
    SkipSpace();
    const char quote = Peek();
    if (quote != '"' && quote != '\'') return false;
    const std::size_t from = ++at_;
    bool beyond_ascii = false;
    for (;; ++at_) {
      while (Is(kValueChar)) ++at_;
      const char c = Peek();
      if (c == quote) break;  // never past the end, where Peek gives 0
      if (c == '"' || c == '\'') continue;  // the other quote
      if (static_cast<unsigned char>(c) < 0x80) return false;
      beyond_ascii = true;
    }
    value = s_.substr(from, at_++ - from);
    return !beyond_ascii || IsXmlSafe(value);
  }

  // <?xml version="1.0" encoding="UTF-8"?>, the encoding optional.
  bool Declaration() {
    at_ = 5;
    std::string_view value;
    if (!SkipSpace() || !Skip("version") || !Value(value) || value != "1.0") return false;
    if (SkipSpace() && Skip("encoding")) {
      if (!Value(value) || !text::EqualsIgnoreAsciiCase(value, "UTF-8")) return false;
      r_.names_encoding_ = true;
      SkipSpace();
    }
    return Skip("?>");
  }

  // A name with at most one colon, each part an ASCII name without one.
  bool QName(std::string_view& prefix, std::string_view& local) {
    const auto part = [this](std::string_view& out) {
      const std::size_t from = at_;
      if (!Is(kNameStart)) return false;
      while (Is(kNameChar)) ++at_;
      out = s_.substr(from, at_ - from);
      return true;
    };
    prefix = {};
    if (!part(local)) return false;
    if (Peek() == ':') {
      ++at_;
      prefix = local;
      if (!part(local)) return false;
    }
    return Peek() != ':';
  }

  // The name in the parser's dictionary; null for an empty prefix.
  const xmlChar* Intern(std::string_view name) {
    if (name.empty()) return nullptr;
    const xmlChar* interned = xmlDictLookup(r_.parser_->dict,
                                            reinterpret_cast<const xmlChar*>(name.data()),
                                            static_cast<int>(name.size()));
    if (interned == nullptr) throw EXmlError("Out of memory while reading a document");
    return interned;
  }

  // The namespace bound to `prefix` (null: the default) by the declarations from
  // `first_declaration` on, made by the element being read, or by the open elements.
  const xmlChar* NamespaceOf(const xmlChar* prefix, std::uint32_t first_declaration) const {
    for (std::uint32_t d = first_declaration; d < r_.namespaces_.size(); ++d)
      if (r_.namespaces_[d].prefix == prefix) return r_.namespaces_[d].uri;
    for (std::uint32_t e = r_.open_; e != kNoNode; e = r_.nodes_[e].parent) {
      const Node& n = r_.nodes_[e];
      for (auto* ns = r_.namespaces_begin(n); ns != r_.namespaces_end(n); ++ns)
        if (ns->prefix == prefix) return ns->uri;
    }
    return nullptr;
  }

  // The namespace of a prefix; an unbound prefix, or one the parser binds itself, gives up.
  bool Bind(const xmlChar* prefix, std::uint32_t first_declaration, const xmlChar*& uri) const {
    if (Same(prefix, "xml") || Same(prefix, "xmlns")) return false;
    uri = NamespaceOf(prefix, first_declaration);
    return prefix == nullptr || uri != nullptr;
  }

  // A declaration the parser takes without a word: not of a reserved prefix or name, not
  // empty, and a URI by its own check (remembered, since the same few recur).
  bool Declare(const xmlChar* prefix, std::string_view uri, std::uint32_t first_declaration) {
    if (uri.empty() || uri == "http://www.w3.org/2000/xmlns/" || uri == kXmlNamespace ||
        Same(prefix, "xml") || Same(prefix, "xmlns"))
      return false;
    const xmlChar* name = Intern(uri);
    if (!r_.valid_namespace_names_.contains(name)) {
      xmlURI* parsed = xmlParseURI(Chars(name));
      if (parsed == nullptr) return false;
      xmlFreeURI(parsed);
      r_.valid_namespace_names_.insert(name);
    }
    for (std::uint32_t d = first_declaration; d < r_.namespaces_.size(); ++d)
      if (r_.namespaces_[d].prefix == prefix) return false;  // declared twice
    r_.namespaces_.push_back({prefix, name});
    return true;
  }

  bool StartTag() {
    if (depth_ >= kMaxDepth || ++elements_ > limits_.nodes) return false;
    ++at_;
    std::string_view prefix, local;
    if (!QName(prefix, local)) return false;
    Node element;
    element.first_namespace = static_cast<std::uint32_t>(r_.namespaces_.size());
    element.first_attribute = static_cast<std::uint32_t>(r_.attributes_.size());
    bool empty = false;
    for (std::size_t count = 0;; ++count) {
      const bool space = SkipSpace();
      if (Skip(">")) break;
      if (Skip("/>")) {
        empty = true;
        break;
      }
      if (count == kMaxAttributesPerElement || ++attributes_ > limits_.attributes) return false;
      std::string_view attribute_prefix, attribute_local, value;
      if (!space || !QName(attribute_prefix, attribute_local) || !Value(value)) return false;
      if (attribute_prefix.empty() && attribute_local == "xmlns") {
        if (!Declare(nullptr, value, element.first_namespace)) return false;
      } else if (attribute_prefix == "xmlns") {
        if (!Declare(Intern(attribute_local), value, element.first_namespace)) return false;
      } else {
        r_.attributes_.push_back({Intern(attribute_local), Intern(attribute_prefix), nullptr,
                                  r_.text_.size(), value.size()});
        r_.text_.append(value);
      }
    }
    element.namespaces_end = static_cast<std::uint32_t>(r_.namespaces_.size());
    element.attributes_end = static_cast<std::uint32_t>(r_.attributes_.size());
    const std::size_t declarations = element.namespaces_end - element.first_namespace;
    if (in_scope_ + declarations > kMaxNamespacesInScope) return false;

    element.local = Intern(local);
    element.prefix = Intern(prefix);
    if (!Bind(element.prefix, element.first_namespace, element.uri)) return false;
    for (std::uint32_t a = element.first_attribute; a < element.attributes_end; ++a) {
      Attribute& attribute = r_.attributes_[a];
      // Attributes without a prefix are in no namespace.
      if (attribute.prefix != nullptr &&
          !Bind(attribute.prefix, element.first_namespace, attribute.uri))
        return false;
      for (std::uint32_t b = element.first_attribute; b < a; ++b) {
        const Attribute& other = r_.attributes_[b];
        const bool same_namespace = other.uri != nullptr && other.uri == attribute.uri;
        if (other.local == attribute.local && (other.prefix == attribute.prefix || same_namespace))
          return false;  // the same attribute twice
      }
    }
    const std::uint32_t index = r_.Append(element);
    if (r_.root_ == kNoNode) r_.root_ = index;
    if (!empty) {
      r_.open_ = index;
      ++depth_;
      in_scope_ += declarations;
    }
    return true;
  }

  bool EndTag() {
    at_ += 2;
    std::string_view prefix, local;
    if (!QName(prefix, local)) return false;
    SkipSpace();
    if (!Skip(">")) return false;
    const Node& open = r_.nodes_[r_.open_];
    const std::string_view open_prefix = open.prefix ? Chars(open.prefix) : "";
    if (local != Chars(open.local) || prefix != open_prefix) return false;
    r_.open_ = open.parent;
    --depth_;
    in_scope_ -= open.namespaces_end - open.first_namespace;
    return true;
  }

  // Steps over bytes that text holds as they stand, eight at a time while none of the
  // eight needs a look of its own (a control character, "<", "&", "]" or beyond ASCII):
  // long values are mostly such bytes.
  void SkipTextChars() {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const auto any_below = [](std::uint64_t w, std::uint64_t n) {
      return (w - kOnes * n) & ~w & kHigh;  // for bytes below 0x80 and n up to 0x80
    };
    const auto any_equal = [&](std::uint64_t w, char c) {
      return any_below(w ^ (kOnes * static_cast<unsigned char>(c)), 1);
    };
    for (std::uint64_t w; at_ + 8 <= s_.size(); at_ += 8) {
      std::memcpy(&w, s_.data() + at_, 8);
      if ((w & kHigh) || any_below(w, 0x20) || any_equal(w, '<') || any_equal(w, '&') ||
          any_equal(w, ']'))
        break;
    }
    while (Is(kTextChar)) ++at_;
  }

  // Character data up to the next tag, with its references replaced: one text node.
  bool Text() {
    Node node;
    node.kind = Kind::kText;
    node.text_at = r_.text_.size();
    std::size_t run = at_;  // where the bytes copied as they stand begin
    bool beyond_ascii = false;
    const auto copy_run = [&] {
      const std::string_view piece = s_.substr(run, at_ - run);
      if (beyond_ascii && !IsXmlSafe(piece)) return false;
      r_.text_.append(piece);
      return true;
    };
    for (;;) {
      SkipTextChars();
      if (at_ == s_.size()) return false;  // the document ends inside an element
      const char c = s_[at_];
      if (c == '<') break;
      if (c == ']') {
        if (s_.compare(at_, 3, "]]>") == 0) return false;
        ++at_;
      } else if (c == '&') {
        if (!copy_run() || !Reference()) return false;
        run = at_;
        beyond_ascii = false;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        beyond_ascii = true;
        ++at_;
      } else {
        return false;  // a control character or CR
      }
    }
    if (!copy_run()) return false;
    node.text_size = r_.text_.size() - node.text_at;
    r_.Append(node);
    return true;
  }

  // A predefined entity or a character reference of a character XML can carry.
  bool Reference() {
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [name, c] : kPredefined) {
      if (Skip(name)) {
        r_.text_ += c;
        return true;
      }
    }
    if (!Skip("&#")) return false;
    const bool hex = Skip("x");
    std::uint32_t code = 0;
    std::size_t digits = 0;
    for (;; ++at_, ++digits) {
      const char c = Peek();
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      if (digits == 7) return false;  // beyond every character, or a long run of zeros
      code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (digits == 0 || !Skip(";")) return false;
    const bool carried = code == 0x9 || code == 0xA || code == 0xD ||
                         (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                         (code >= 0x10000 && code <= 0x10FFFF);
    if (!carried) return false;
    AppendUtf8(code);
    return true;
  }

  void AppendUtf8(std::uint32_t code) {
    std::string& t = r_.text_;
    if (code < 0x80) {
      t += static_cast<char>(code);
    } else if (code < 0x800) {
      t += static_cast<char>(0xC0 | code >> 6);
      t += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      t += static_cast<char>(0xE0 | code >> 12);
      t += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      t += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      t += static_cast<char>(0xF0 | code >> 18);
      t += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      t += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      t += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  Reader& r_;
  std::string_view s_;
  SizeLimits limits_;
  std::size_t at_ = 0;
  // The shapes the limits bound: elements and attributes so far (namespace declarations
  // included), open elements and the declarations they make.
  std::size_t elements_ = 0;
  std::size_t attributes_ = 0;
  std::size_t depth_ = 0;
  std::size_t in_scope_ = 0;
};

bool Reader::ReadPlain(std::string_view bytes, const SizeLimits& limits) {
  text_.reserve(bytes.size());  // no text is longer than its document
  if (PlainScan(*this, bytes, limits).Run()) {
    read_plain_ = true;
    return true;
  }
  Clear();  // what was read so far goes; the parser reads the document from the start
  return false;
}

}  // namespace kiv::xml
