// The shape scan that runs before the parser reads a document: it holds the document to
// the limits of limits.h in one linear pass, so that no shape whose cost grows faster than
// its size reaches the parser. The plain reading counts the same shapes as it reads.
#include "xml/shape_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "xml/xml.h"

namespace kiv::xml {
namespace {

// Counts the shapes that the limits bound, in one pass over the raw bytes, and throws when
// one is exceeded. Markup characters are ASCII in every encoding the parser recognises by
// its first bytes (UTF-8 and the 8-bit sets, UTF-16, UCS-4), so the scan reads code units
// of the detected width without decoding them. Ill-formed markup is left to the parser;
// the scan only has to stay linear and never overrun.
template <std::size_t kWidth>
class ShapeScan {
 public:
  ShapeScan(std::string_view bytes, bool big_endian, const SizeLimits& limits)
      : bytes_(bytes), big_endian_(big_endian), units_(bytes.size() / kWidth), limits_(limits) {}

  void Run() {
    std::size_t i = AfterDeclaration();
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
        if (depth_ > 0) in_scope_ -= scope_[--depth_];
        i = After(i + 2, ">");
      } else {
        i = StartTag(i + 1);
      }
    }
  }

 private:
  // Where the content starts: after the byte order mark and the XML declaration, which the
  // parser reads as no node (the plain reading does not count it either).
  std::size_t AfterDeclaration() const {
    std::size_t i = 0;
    if constexpr (kWidth == 1) {
      if (Starts(0, "\xEF\xBB\xBF")) i = 3;
    } else {
      if (At(0) == 0xFEFF) i = 1;
    }
    return Starts(i, "<?xml") && IsSpace(At(i + 5)) ? After(i + 5, "?>") : i;
  }

  // The code unit at `i`, or 0 past the end.
  std::uint32_t At(std::size_t i) const {
    if (i >= units_) return 0;
    if constexpr (kWidth == 1) return static_cast<unsigned char>(bytes_[i]);
    std::uint32_t unit = 0;
    for (std::size_t b = 0; b < kWidth; ++b) {
      const std::size_t at = i * kWidth + (big_endian_ ? b : kWidth - 1 - b);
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
    if constexpr (kWidth == 1) return std::min(bytes_.find(static_cast<char>(ascii), i), units_);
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
  static bool EndsName(std::uint32_t c) {
    return c == 0 || IsSpace(c) || c == '=' || c == '>' || c == '/';
  }

  // Reads a start tag from just after its "<"; returns where the scan goes on.
  // Each element, comment, CDATA section and processing instruction becomes a node of
  // the tree.
  void CountNode() {
    if (++nodes_ > limits_.nodes)
      Refuse("more than " + std::to_string(limits_.nodes) +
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
        const bool declaration =
            (i - name == 5 || (i - name > 5 && At(name + 5) == ':')) && Starts(name, "xmlns");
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
        if (++all_attributes_ > limits_.attributes)
          Refuse("more than " + std::to_string(limits_.attributes) + " attributes");
        if (declaration) ++namespaces;
      }
    }
    return i;
  }

  // An element with `namespaces` declarations begins; an empty one ends at once.
  void Enter(std::size_t namespaces, bool empty) {
    if (depth_ >= kMaxDepth)
      Refuse("elements nested more than " + std::to_string(kMaxDepth) + " deep");
    if (in_scope_ + namespaces > kMaxNamespacesInScope)
      Refuse("more than " + std::to_string(kMaxNamespacesInScope) +
             " namespace declarations in scope");
    if (empty) return;
    in_scope_ += namespaces;
    scope_[depth_++] = static_cast<std::uint8_t>(namespaces);
  }

  [[noreturn]] static void Refuse(const std::string& what) {
    throw EXmlLimitError("The document holds " + what + ", more than a request may hold");
  }

  std::string_view bytes_;
  bool big_endian_;
  std::size_t units_;
  SizeLimits limits_;
  std::size_t nodes_ = 0;
  std::size_t all_attributes_ = 0;
  std::size_t in_scope_ = 0;
  // The namespace declarations of each open element: at most kMaxAttributesPerElement.
  static_assert(kMaxAttributesPerElement <= UINT8_MAX);
  std::array<std::uint8_t, kMaxDepth> scope_;
  std::size_t depth_ = 0;
};

}  // namespace

// Runs the shape scan in the code units of the document's encoding family, told by its
// first bytes: four or two bytes wide (either byte order) for UCS-4 and UTF-16, else one.
void CheckShapes(std::string_view bytes, const SizeLimits& limits) {
  const auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (starts("\0\0\0<"sv) || starts("\0\0\xFE\xFF"sv)) return ShapeScan<4>(bytes, true, limits).Run();
  if (starts("<\0\0\0"sv) || starts("\xFF\xFE\0\0"sv)) return ShapeScan<4>(bytes, false, limits).Run();
  if (starts("\xFE\xFF"sv) || starts("\0<\0?"sv)) return ShapeScan<2>(bytes, true, limits).Run();
  if (starts("\xFF\xFE"sv) || starts("<\0?\0"sv)) return ShapeScan<2>(bytes, false, limits).Run();
  ShapeScan<1>(bytes, false, limits).Run();  // by far the most usual
}

}  // namespace kiv::xml
