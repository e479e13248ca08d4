// The XML document model: namespace-aware parsing of untrusted documents (SOAP
// envelopes, port files are not XML) into a read-only tree, and a small writer for the
// documents the service produces. Parsing never loads a DTD, never resolves an entity
// from outside the document and never touches the network or the file system; a
// document that carries a document type declaration is refused.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "xml/limits.h"

namespace kiv::xml {

// A document that does not parse. The message is the parser's description, CR LF,
// "Line: n", CR LF and the first 40 characters of the line at fault.
KIV_DECLARE_EXCEPTION(EXmlParseError, Exception);
// A document refused for its shape, beyond the limits of limits.h. It reports itself as an
// EXmlParseError, as every refused document always has.
class EXmlLimitError : public EXmlParseError {
 public:
  explicit EXmlLimitError(std::string message) : EXmlParseError("EXmlParseError", std::move(message)) {}
};
// Any other failure of the XML library.
KIV_DECLARE_EXCEPTION(EXmlError, Exception);


// The parser and the nodes of one document; kept for the next document once it is freed.
class Reader;

// One attribute of an element, as read (namespace declarations are not attributes).
struct AttributeItem {
  std::string local;
  std::string namespace_uri;  // empty when the attribute has none
  std::string value;
};

// A view of one element of a parsed document; valid while its document lives. Two views
// are equal when they show the same element; views order, so that sets can hold them.
class Element {
 public:
  Element() = default;

  explicit operator bool() const { return reader_ != nullptr; }
  bool operator==(const Element&) const = default;
  auto operator<=>(const Element&) const = default;

  std::string LocalName() const;
  // The namespace URI, empty when the element has none.
  std::string NamespaceUri() const;
  // Whether the element has any child node (element, text, comment, ...).
  bool HasChildNodes() const;
  // The element children, in document order.
  std::vector<Element> ChildElements() const;
  Element FirstChildElement() const;
  // The next element among this element's siblings; empty after the last.
  Element NextSiblingElement() const;

  // The first attribute with this local name, in any namespace or none.
  std::pair<bool, std::string> AttributeByLocalName(std::string_view local) const;
  // Every attribute, in document order.
  std::vector<AttributeItem> Attributes() const;
  // The attribute with this local name in this namespace ("" = no namespace).
  std::pair<bool, std::string> Attribute(std::string_view local, std::string_view ns) const;
  // The namespace URI that `prefix` ("" = the default namespace) is bound to where this
  // element stands; false when no declaration in scope binds it. "xml" is always bound.
  std::pair<bool, std::string> NamespaceOfPrefix(std::string_view prefix) const;

  // The concatenated text of all descendant text nodes.
  std::string Text() const;
  // The element's own text around its child elements: the runs of text (and CDATA) before
  // the first child element, between each two and after the last; one more than there are
  // child elements.
  std::vector<std::string> TextRuns() const;
  // Whether the element holds at least one child element.
  bool HasChildElements() const;
  // The serialised markup of all children, joined in order.
  std::string InnerXml() const;

 private:
  friend class Document;
  Element(const Reader* reader, std::uint32_t node) : reader_(reader), node_(node) {}
  const Reader* reader_ = nullptr;
  std::uint32_t node_ = 0;
};

// An owned, parsed document. It holds the reader that read it, whose parser's dictionary
// holds its names: the reader goes back to be used again once the document is freed.
class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document() = default;

  // The document element; empty when there is none.
  Element Root() const;
  // The first element (in document order) whose attribute "id" (no namespace) has this value.
  // The first call indexes every id of the document, so each call after it is one lookup.
  // Not safe to call from two threads at once on one document.
  Element FindById(std::string_view id) const;

 private:
  struct GiveBack {
    void operator()(Reader* reader) const;
  };
  explicit Document(std::unique_ptr<Reader, GiveBack> reader) : reader_(std::move(reader)) {}
  std::unique_ptr<Reader, GiveBack> reader_;
  mutable std::unique_ptr<std::unordered_map<std::string, std::uint32_t>> ids_;
  friend Document Parse(std::string_view bytes, const SizeLimits& limits);
// The same with other size limits, for documents a program reads of its own accord.
Document Parse(std::string_view bytes, const SizeLimits& limits);
};

// Parses a document. The character encoding follows the XML rules (byte order mark or
// declaration, else UTF-8). Throws EXmlParseError for ill-formed input, for any document
// type declaration and for a document beyond the limits above.
Document Parse(std::string_view bytes);
// The same with other size limits, for documents a program reads of its own accord.
Document Parse(std::string_view bytes, const SizeLimits& limits);

// Parsers are kept for the next document once their document is freed, with the names they
// have read, so that the next one need not store them again; one that holds more than
// 10,000 names or 1 MB of them is dropped instead. The room a kept parser made for its
// document's nodes and text stays too, up to 64 KiB. ParserKeeps tells the most that any
// kept parser holds: names, the bytes they take, and the bytes of that room.
struct Kept {
  std::size_t names = 0;
  std::size_t name_bytes = 0;
  std::size_t tree_bytes = 0;
};
Kept ParserKeeps();

// Escapes character data: & < > and CR (so a CR survives a reader's line-end handling).
// Every escape below also replaces each character that XML 1.0 cannot carry (C0 controls
// other than TAB, LF and CR; U+FFFE, U+FFFF) and each byte that is not well-formed UTF-8
// (lone surrogates included) with U+FFFD, so the document written is always well-formed.
void AppendEscapedText(std::string& out, std::string_view text);
// The length of `text` once escaped as character data.
std::size_t EscapedTextSize(std::string_view text);
// The most bytes that one byte of text becomes when escaped ("&#13;").
inline constexpr std::size_t kMaxEscapedTextPerByte = 5;
// Writes `text` escaped as character data at `out`, which has room for its escaped size
// (EscapedTextSize, or kMaxEscapedTextPerByte per byte), and returns the end.
char* WriteEscapedText(char* out, std::string_view text);
std::string EscapeText(std::string_view text);
// Escapes an attribute value: & < > " and CR, LF, TAB.
std::string EscapeAttribute(std::string_view text);

// Whether `text` is well-formed UTF-8 holding only characters XML 1.0 can carry.
bool IsXmlSafe(std::string_view text);
// Replaces what IsXmlSafe refuses with U+FFFD, as the escapes do; true when it replaced any.
bool ReplaceNonXmlChars(std::string& text);
// `pos`, or the start of the UTF-8 sequence that `pos` falls inside, so text cut there
// is never cut inside a character.
std::size_t Utf8Boundary(std::string_view text, std::size_t pos);

// Writes an indented document element by element. Attributes are added to the element
// opened last until its first child or its end is written.
class Writer {
 public:
  // Starts with the XML declaration `declaration` (written as given, then a line break).
  explicit Writer(std::string declaration);

  Writer& Open(std::string_view name);
  Writer& Attr(std::string_view name, std::string_view value);
  Writer& Text(std::string_view text);
  Writer& Close();
  // Closes every open element and returns the text.
  std::string Finish();

 private:
  void EndStartTag();
  void Indent();

  std::string out_;
  std::vector<std::string> open_;
  bool start_tag_open_ = false;
  bool last_was_text_ = false;
};

}  // namespace kiv::xml
