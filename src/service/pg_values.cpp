#include "service/pg_values.h"

#include <charconv>

#include "xml/xml.h"

namespace kiv::service {
namespace {

// The built-in types' object ids (PostgreSQL's pg_type.dat; fixed since they were made).
enum Oid : unsigned {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701,
  kMoney = 790, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184,
  kTimeTz = 1266, kNumeric = 1700, kUuid = 2950,
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in the hex form ("\x00ff"), which the session asks for; nothing for anything else.
bool DecodeHexBytea(std::string_view text, std::string& bytes) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

ValueType PgValueType(unsigned oid) {
  switch (oid) {
    case kBool: return ValueType::Boolean;
    case kBytea: return ValueType::Binary;
    case kInt2:
    case kInt4:
    case kInt8: return ValueType::Integer;
    case kFloat4: return ValueType::Single;
    case kFloat8: return ValueType::Float;
    case kMoney: return ValueType::Currency;
    case kNumeric: return ValueType::Decimal;
    case kDate: return ValueType::Date;
    case kTime: return ValueType::Time;
    case kTimeTz: return ValueType::TimeWithOffset;
    case kTimestamp:
    case kTimestampTz: return ValueType::DateTime;
    case kUuid: return ValueType::Guid;
    default: return ValueType::Text;  // text of every kind, json and the rest
  }
}

bool PgValueText(std::string_view text, ValueType type, const RegionalSettings& regional,
                 std::string& out) {
  switch (type) {
    case ValueType::Text:
      out.assign(text);
      return !xml::ReplaceNonXmlChars(out);
    case ValueType::Integer:
      out.assign(text);
      return true;
    case ValueType::Guid:  // the server writes it in small letters
      out.assign(text);
      for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return true;
    case ValueType::Boolean:
      out = BooleanText(text == "t");
      return true;
    case ValueType::Binary: {
      std::string bytes;
      out = DecodeHexBytea(text, bytes) ? BinaryText(bytes) : std::string(text);
      return !xml::ReplaceNonXmlChars(out);
    }
    case ValueType::Float:
    case ValueType::Single: {
      // The server writes the shortest text that reads back as the same number, and
      // "Infinity", "-Infinity" and "NaN", which from_chars knows.
      double v = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (error != std::errc() || end != text.data() + text.size()) {
        out.assign(text);
      } else {
        // A 4-byte float holds about 7 significant digits; more would show binary noise.
        out = FloatText(v, type == ValueType::Single ? 7 : 15, regional.decimal_separator);
      }
      return !xml::ReplaceNonXmlChars(out);
    }
    default:
      // Decimals, money, dates and times: the server's text, converted as stored text is.
      // "infinity" and "-infinity" stay as they are; a value before year 1 says " BC".
      out = TextAsValue(type, std::string(text), regional);
      return !xml::ReplaceNonXmlChars(out);
  }
}

}  // namespace kiv::service
