// The limits on what one document may hold; part of the interface of xml.h, which
// includes it.
#pragma once

#include <cstddef>

namespace kiv::xml {

// What one document may hold. The parser's cost grows faster than the document for shapes
// beyond these (many attributes on one element, many namespaces in scope, very many
// nodes), so Parse refuses such a document with EXmlParseError before parsing it. Real
// envelopes stay far below every limit.
inline constexpr std::size_t kMaxNodes = 20'000;  // elements, comments, CDATA, PIs
inline constexpr std::size_t kMaxAttributes = 20'000;  // namespace declarations included
inline constexpr std::size_t kMaxAttributesPerElement = 64;
inline constexpr std::size_t kMaxNamespacesInScope = 256;
inline constexpr std::size_t kMaxDepth = 256;

// The limits that a reader of its own trusted documents may raise: how many nodes and
// attributes one document may hold. The others stay: they bound the parser's cost per node.
struct SizeLimits {
  std::size_t nodes = kMaxNodes;
  std::size_t attributes = kMaxAttributes;
};

}  // namespace kiv::xml
