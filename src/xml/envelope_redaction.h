// Envelopes made fit for a log: the text of chosen elements is replaced by a fixed mark
// before anything is written, and the whole is bounded. Works on the text as it was sent
// or answered, well-formed or not (a request that faults may be neither), so it scans
// rather than parses, and when in doubt it hides more, never less.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::xml {

inline constexpr std::string_view kRedactedMark = "[redacted]";
inline constexpr std::string_view kRecordListMark = "[record list redacted]";

struct RedactionRules {
  // Local names (namespace prefixes play no part): the content of such an element, child
  // elements included, and the value of such an attribute, become kRedactedMark. So does
  // the element that one of them refers to by href="#id" (a multi-reference value).
  std::vector<std::string> names;
  // Text that holds a record list ("<KivList>", escaped or in CDATA) becomes kRecordListMark.
  bool record_lists = true;
};

// `envelope` with what the rules name replaced. An element left open at the end (a cut or
// broken envelope) is hidden up to the end.
std::string RedactEnvelope(std::string_view envelope, const RedactionRules& rules);

// `text` cut after at most `max_bytes` (at a character boundary), with the cut marked as
// "...[cut: N of M bytes]".
std::string BoundForLog(std::string_view text, std::size_t max_bytes);

}  // namespace kiv::xml
