// Response content whose bytes are made as they are read, so that a large answer need not
// exist as a second finished text beside the data it is made from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::hosting {

class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // The exact number of bytes the source gives, known before any is made.
  virtual std::size_t size() const = 0;
  // The next bytes; empty once all were given. Valid until the next call.
  virtual std::string_view Next() = 0;
};

// All of a source's remaining bytes as one text.
inline std::string ReadAll(ContentSource& source) {
  std::string all;
  all.reserve(source.size());
  for (std::string_view piece = source.Next(); !piece.empty(); piece = source.Next()) all += piece;
  return all;
}

}  // namespace kiv::hosting
