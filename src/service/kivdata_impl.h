// TKivData: the record data service. MakeXMLStr wraps one value in one element;
// GetAllData and GetUserData return the rows of ForwardMail as record list text (and
// EscapedAllData and EscapedUserData the same texts escaped), each call on a data module of
// its own that is freed before the call returns. Holds no state of its own; large texts are
// written into buffers from the pool it is given, if any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text_buffers.h"

namespace kiv {

class TSQLDataSet;

// The forms record list text is made in: as it reads, or escaped as XML character data, the
// form a SOAP string value has on the wire (so the answer is not escaped once more as a whole).
enum class TextForm { kPlain, kXmlEscaped };

// Record list text as it is made: pieces in order, each well below a megabyte unless one
// value alone is larger. None for no record.
using TextPieces = std::vector<TextBuffer>;

class TKivData {
 public:
  // `buffers`: where pieces past the first come from (it must outlive them); null: each is
  // allocated on its own.
  explicit TKivData(TextBufferPool* buffers = nullptr) : buffers_(buffers) {}

  // The fixed pieces of the record list text.
  static constexpr std::string_view kListHeader =
      "<?XML Version=\"1.0\" Standalone=\"YES\"><KivList>";
  static constexpr std::string_view kListFooter = "</KivList>";
  static constexpr std::string_view kFieldOpen = "<KivData>";
  static constexpr std::string_view kFieldClose = "</KivData>";

  // "<" + node + ">" + value + "</" + node + ">", nothing escaped.
  std::string MakeXMLStr(const std::string& node, const std::string& value);
  // All rows of ForwardMail as record list text; "" when there are none.
  std::string GetAllData();
  // The rows whose Name equals `name` (bound as a parameter); "" when none match.
  std::string GetUserData(const std::string& name);
  // The same texts escaped as XML character data, in pieces: what the SOAP answers carry.
  TextPieces EscapedAllData();
  TextPieces EscapedUserData(const std::string& name);

  // Walks an open query to its end and returns its record list text in `form`. Part of the
  // operations; public so the walk can be tested on any query.
  TextPieces RecordListText(TSQLDataSet& query, TextForm form);

 private:
  TextBufferPool* buffers_;
};

// Appends what MakeXMLStr returns to `out`, without a temporary.
void AppendXMLStr(std::string& out, std::string_view node, std::string_view value);

}  // namespace kiv
