// Compares an expected answer with an actual one: status, content type and the other headers,
// then the body byte for byte, else as XML (what a SOAP reader cannot see apart counts as
// equal), and the record list text that the body carries field by field.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compare/exchange.h"

namespace kiv::compare {

// XPath-like patterns for values that are noise: steps split by "/", "//" for any number of
// steps, "*" for any one name, "name[n]" for the n-th of its name, "@name" for an attribute.
// Prefixes in a pattern are ignored: names match by local name.
class NoisePaths {
 public:
  void Add(const std::string& pattern);
  bool Matches(const std::string& path) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<std::vector<std::string>> patterns_;
};

struct CompareOptions {
  std::vector<std::string> ignored_headers;  // any case; added to the default ones
  NoisePaths noise;
  std::size_t max_differences = 50;  // per exchange
};

// The header names never compared: those that a transport sets on its own.
const std::vector<std::string>& DefaultIgnoredHeaders();

struct Comparison {
  Verdict verdict = Verdict::kIdentical;
  std::vector<Difference> differences;
};

// `also_noise` marks further paths as noise (those learned from the old service).
Comparison CompareResponses(const HttpMessage& expected, const HttpMessage& actual,
                            const CompareOptions& options,
                            const std::function<bool(const std::string&)>& also_noise = {});

// One field of a record list text, and the list itself: empty when the text is not one.
struct RecordField {
  std::string name, value;
};
using RecordRow = std::vector<RecordField>;
// Reads a record list text into rows (a row starts where the first field's name comes
// again); false when the text is not a record list.
bool ParseRecordList(const std::string& text, std::vector<RecordRow>& rows);

}  // namespace kiv::compare
