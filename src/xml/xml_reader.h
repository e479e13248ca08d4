// The tree a document is read into, shared by the two ways of reading one: the parser's
// events (xml_document.cpp) and the plain reading that most requests take
// (xml_plain_reader.cpp). Not part of the interface; include xml.h.
#pragma once

#include <libxml/parser.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "xml/limits.h"

namespace kiv::xml {

inline constexpr std::uint32_t kNoNode = UINT32_MAX;
inline constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

inline const char* Chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
inline bool Same(const xmlChar* a, std::string_view b) { return a != nullptr && Chars(a) == b; }

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// The nodes of one document, and the parser that read it (or whose dictionary holds its
// names). A document's elements and its other child nodes share one array; each node links
// to its parent, its first and last child and its next sibling by index.
class Reader {
 public:
  enum class Kind : std::uint8_t { kElement, kText, kCData, kComment, kInstruction };
  struct Node {
    Kind kind = Kind::kElement;
    bool has_data = false;  // an instruction: whether it has data after its target
    std::uint32_t parent = kNoNode;
    std::uint32_t first_child = kNoNode;
    std::uint32_t last_child = kNoNode;
    std::uint32_t next = kNoNode;
    // An element's names, or an instruction's target (then in `local`): the parser's.
    const xmlChar* local = nullptr;
    const xmlChar* prefix = nullptr;
    const xmlChar* uri = nullptr;
    // Character data, a comment or an instruction's data: a piece of `text`.
    std::size_t text_at = 0;
    std::size_t text_size = 0;
    // An element's namespace declarations and attributes: ranges of their arrays.
    std::uint32_t first_namespace = 0, namespaces_end = 0;
    std::uint32_t first_attribute = 0, attributes_end = 0;
  };
  struct Attribute {
    const xmlChar* local;
    const xmlChar* prefix;
    const xmlChar* uri;
    std::size_t text_at;
    std::size_t text_size;
  };
  struct Namespace {
    const xmlChar* prefix;  // null for the default namespace
    const xmlChar* uri;
  };

  Reader();

  // Reads a document of the plain kind nearly every request is straight into the tree,
  // without the parser (see PlainScan); false, with the tree left empty, for any other.
  bool ReadPlain(std::string_view bytes, const SizeLimits& limits);
  // Reads one document into the tree with the parser; the outcome is in well_formed(),
  // failed() and saw_doctype().
  void Read(std::string_view bytes);
  // The parse failed, with the first error's message and line, or was stopped at a
  // document type declaration.
  bool failed() const { return failed_; }
  bool saw_doctype() const { return doctype_; }
  const std::string& message() const { return message_; }
  int line() const { return line_; }
  bool well_formed() const { return read_plain_ || parser_->wellFormed != 0; }

  // Forgets the document; keeps the room it took, up to kMaxKeptTreeBytes.
  void Clear();
  // Whether the names this reader's parser keeps exceed the bounds for keeping it.
  bool HoldsTooManyNames() const;
  std::size_t names() const;
  std::size_t name_bytes() const;
  std::size_t tree_bytes() const;

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  std::uint32_t root() const { return root_; }
  std::string_view text(std::size_t at, std::size_t size) const {
    return std::string_view(text_).substr(at, size);
  }
  std::string_view text(const Node& n) const { return text(n.text_at, n.text_size); }
  std::string_view value(const Attribute& a) const { return text(a.text_at, a.text_size); }
  const Attribute* attributes_begin(const Node& n) const {
    return attributes_.data() + n.first_attribute;
  }
  const Attribute* attributes_end(const Node& n) const {
    return attributes_.data() + n.attributes_end;
  }
  const Namespace* namespaces_begin(const Node& n) const {
    return namespaces_.data() + n.first_namespace;
  }
  const Namespace* namespaces_end(const Node& n) const {
    return namespaces_.data() + n.namespaces_end;
  }
  // Whether the parser reported a name for the document's encoding (its declaration names
  // one): markup copied out of it then keeps characters beyond ASCII in attribute values as
  // they are, else writes them as character references.
  bool names_encoding() const { return names_encoding_; }

 private:
  class PlainScan;

  static Reader& Of(void* ctx) {
    return *static_cast<Reader*>(static_cast<xmlParserCtxt*>(ctx)->_private);
  }
  static void OnStructuredError(void* ctx, xmlError* error);
  static void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*);
  static void OnStartDocument(void* ctx);
  static void OnEndDocument(void* ctx);
  static void OnStartElement(void* ctx, const xmlChar* local, const xmlChar* prefix,
                             const xmlChar* uri, int namespace_count, const xmlChar** namespaces,
                             int attribute_count, int defaulted, const xmlChar** attributes);
  static void OnEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*);
  static void OnCharacters(void* ctx, const xmlChar* chars, int size);
  static void OnCData(void* ctx, const xmlChar* chars, int size);
  static void OnComment(void* ctx, const xmlChar* value);
  static void OnInstruction(void* ctx, const xmlChar* target, const xmlChar* data);

  // Runs what a callback does; a failure (no memory for the tree) ends the parse with it.
  template <typename F>
  static void Guarded(void* ctx, F&& build) noexcept;
  void EndInputWhenAllRead();
  void Fail(std::string message, int line);
  void CheckXmlId(std::string_view value);
  std::uint32_t Append(Node node);
  void AppendCharacters(Kind kind, const xmlChar* chars, int size);

  std::unique_ptr<xmlParserCtxt, CtxtFree> parser_;
  std::vector<Node> nodes_;
  std::vector<Attribute> attributes_;
  std::vector<Namespace> namespaces_;
  std::string text_;
  std::uint32_t root_ = kNoNode;
  std::uint32_t open_ = kNoNode;  // the element being read
  bool names_encoding_ = false;
  bool failed_ = false;
  bool doctype_ = false;
  std::string message_;
  int line_ = 0;
  std::unordered_set<std::string> xml_ids_;
  const std::string_view* unread_ = nullptr;  // what the parser has yet to read, while it reads
  bool read_plain_ = false;  // the document was read without the parser
  // Namespace names (in the parser's dictionary) that passed the parser's own URI check.
  std::unordered_set<const xmlChar*> valid_namespace_names_;
};

}  // namespace kiv::xml
