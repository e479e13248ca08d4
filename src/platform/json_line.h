// One JSON object written as one log line. Whatever a value holds (control characters,
// invalid UTF-8, quotes, backslashes from a caller's path, header or fault text), the line
// is valid JSON and stays one line: bytes that are no UTF-8 become U+FFFD, and every
// control character is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// Appends `value` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view value);

class JsonLine {
 public:
  JsonLine() { text_ = "{"; }

  // `key` is the caller's own constant; it is escaped all the same.
  JsonLine& Add(std::string_view key, std::string_view value);
  JsonLine& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonLine& Add(std::string_view key, std::int64_t value);
  JsonLine& Add(std::string_view key, int value) { return Add(key, static_cast<std::int64_t>(value)); }
  // A number of milliseconds with three decimals (microseconds).
  JsonLine& AddMilliseconds(std::string_view key, double ms);
  JsonLine& Add(std::string_view key, bool value);

  // The object, closed, without a line end; the line is left empty.
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string text_;
};

}  // namespace kiv
