#include "hosting/block_protocol.h"

#include <cmath>
#include <cstring>

#include "platform/text.h"

namespace kiv::blocks {
namespace {

constexpr char kInvalidPacket[] = "Invalid data packet";
constexpr std::size_t kReadChunk = 64 * 1024;

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Reads fixed-size little-endian fields from a payload, refusing to run past its end.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }

  std::string_view Take(std::size_t n) {
    if (n > data_.size() - pos_) throw EBlockProtocolError(kInvalidPacket);
    auto part = data_.substr(pos_, n);
    pos_ += n;
    return part;
  }

  std::uint64_t Unsigned(std::size_t bytes) {
    auto raw = Take(bytes);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
    }
    return v;
  }

  template <typename T>
  T Signed(std::size_t bytes) {
    return static_cast<T>(Unsigned(bytes));
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

Value ReadValue(PayloadReader& in, int depth) {
  Value v;
  const auto code = static_cast<std::uint32_t>(in.Unsigned(4));
  v.type = static_cast<VarType>(code);
  switch (v.type) {
    case VarType::Empty:
    case VarType::Null:
      break;
    case VarType::Int16: v.integer = in.Signed<std::int16_t>(2); break;
    case VarType::Int32:
    case VarType::ErrorCode: v.integer = in.Signed<std::int32_t>(4); break;
    case VarType::Int8: v.integer = in.Signed<std::int8_t>(1); break;
    case VarType::UInt8: v.integer = static_cast<std::int64_t>(in.Unsigned(1)); break;
    case VarType::UInt16: v.integer = static_cast<std::int64_t>(in.Unsigned(2)); break;
    case VarType::UInt32: v.integer = static_cast<std::int64_t>(in.Unsigned(4)); break;
    case VarType::Bool: v.integer = in.Unsigned(2) != 0 ? 1 : 0; break;
    case VarType::Float32: {
      auto bits = static_cast<std::uint32_t>(in.Unsigned(4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      v.real = f;
      break;
    }
    case VarType::Float64:
    case VarType::Date: {
      std::uint64_t bits = in.Unsigned(8);
      std::memcpy(&v.real, &bits, sizeof v.real);
      break;
    }
    case VarType::Currency:  // a 64-bit integer scaled by 10,000
      v.integer = in.Signed<std::int64_t>(8);
      v.real = static_cast<double>(v.integer) / 10000.0;
      break;
    case VarType::Text16: {
      const std::uint64_t count = in.Unsigned(4);
      auto raw = in.Take(count * 2);  // throws when the count runs past the payload
      std::u16string units(count, u'\0');
      for (std::size_t i = 0; i < count; ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                         (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
      }
      v.text = text::Utf16ToUtf8(units);
      break;
    }
    case VarType::Text8: {
      const std::uint64_t count = in.Unsigned(4);
      v.text = std::string(in.Take(count));
      break;
    }
    case VarType::ByRef: {
      // A reference carries the referenced value whole; one level is all the protocol uses.
      if (depth > 0) throw EBlockProtocolError(kInvalidPacket);
      return ReadValue(in, depth + 1);
    }
    default:
      if (code == 13) throw EBlockProtocolError("Unsupported data type 13 in data packet");
      throw EBlockProtocolError(kInvalidPacket);
  }
  return v;
}

void WriteValue(std::string& out, const Value& v) {
  switch (v.type) {
    case VarType::Empty:
    case VarType::Null:
      PutU32(out, static_cast<std::uint32_t>(v.type));
      break;
    case VarType::Int32:
    case VarType::ErrorCode:
      PutU32(out, static_cast<std::uint32_t>(v.type));
      PutU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v.integer)));
      break;
    case VarType::Bool:
      PutU32(out, static_cast<std::uint32_t>(v.type));
      PutU16(out, v.integer != 0 ? 0xFFFF : 0);
      break;
    case VarType::Text16: {
      const std::u16string units = text::Utf8ToUtf16(v.text);
      PutU32(out, static_cast<std::uint32_t>(v.type));
      PutU32(out, static_cast<std::uint32_t>(units.size()));
      for (char16_t u : units) PutU16(out, u);
      break;
    }
    case VarType::Text8:
      PutU32(out, static_cast<std::uint32_t>(v.type));
      PutU32(out, static_cast<std::uint32_t>(v.text.size()));
      out += v.text;
      break;
    case VarType::Int16:
    case VarType::Int8:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
      // Written as the 32-bit integer they convert to; nobody sends these today.
      PutU32(out, static_cast<std::uint32_t>(VarType::Int32));
      PutU32(out, static_cast<std::uint32_t>(v.integer));
      break;
    default:
      throw EBlockProtocolError("Cannot write a value of type " +
                                std::to_string(static_cast<std::uint32_t>(v.type)));
  }
}

void ReadExactly(ByteStream& stream, char* buffer, std::size_t size, bool at_block_start) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = stream.ReadSome(buffer + done, size - done);
    if (n == 0) {
      if (at_block_start && done == 0) throw EConnectionClosed("Connection closed by peer");
      throw ESocketError("Connection closed in the middle of a block");
    }
    done += n;
  }
}

}  // namespace

std::optional<std::string> Value::AsText() const {
  switch (type) {
    case VarType::Empty: return std::string();
    case VarType::Text8:
    case VarType::Text16: return text;
    case VarType::Null: return std::nullopt;
    case VarType::Float32:
    case VarType::Float64: {
      std::string s = std::to_string(real);
      return s;
    }
    case VarType::Bool: return std::string(integer != 0 ? "True" : "False");
    default:
      if (auto i = AsInteger()) return std::to_string(*i);
      return std::nullopt;
  }
}

std::optional<std::int64_t> Value::AsInteger() const {
  switch (type) {
    case VarType::Int8:
    case VarType::UInt8:
    case VarType::Int16:
    case VarType::UInt16:
    case VarType::Int32:
    case VarType::UInt32:
    case VarType::ErrorCode:
      return integer;
    case VarType::Bool: return integer != 0 ? -1 : 0;
    case VarType::Empty: return 0;
    case VarType::Float32:
    case VarType::Float64:
    case VarType::Currency:
      if (std::isfinite(real) && std::fabs(real) < 9.2e18) return std::llround(real);
      return std::nullopt;
    case VarType::Text8:
    case VarType::Text16: {
      const long long sentinel = INT64_MIN;
      long long v = text::ParseInteger(text, sentinel);
      if (v == sentinel) return std::nullopt;
      return v;
    }
    default: return std::nullopt;
  }
}

std::optional<bool> Value::AsBool() const {
  if (type == VarType::Text8 || type == VarType::Text16) {
    if (text::EqualsIgnoreAsciiCase(text, "true")) return true;
    if (text::EqualsIgnoreAsciiCase(text, "false")) return false;
  }
  if (auto i = AsInteger()) return *i != 0;
  return std::nullopt;
}

std::string EncodeBlock(std::uint32_t signature, const std::vector<Value>& values) {
  std::string payload;
  for (const Value& v : values) WriteValue(payload, v);
  std::string block;
  block.reserve(8 + payload.size());
  PutU32(block, signature);
  PutU32(block, static_cast<std::uint32_t>(payload.size()));
  block += payload;
  return block;
}

std::vector<Value> DecodePayload(std::string_view payload) {
  std::vector<Value> values;
  PayloadReader in(payload);
  while (!in.AtEnd()) values.push_back(ReadValue(in, 0));
  return values;
}

Block ReadBlock(ByteStream& stream, std::uint32_t max_payload) {
  char header[8];
  ReadExactly(stream, header, 4, true);
  Block block;
  PayloadReader sig(std::string_view(header, 4));
  block.signature = static_cast<std::uint32_t>(sig.Unsigned(4));
  const std::uint32_t kind = KindOf(block.signature);
  if (kind != kKindCall && kind != kKindReply) throw EBlockProtocolError(kInvalidPacket);
  ReadExactly(stream, header + 4, 4, false);
  PayloadReader len(std::string_view(header + 4, 4));
  const auto length = static_cast<std::uint32_t>(len.Unsigned(4));
  if (length > max_payload) {
    throw EBlockProtocolError("Data packet of " + std::to_string(length) +
                              " bytes exceeds the limit of " + std::to_string(max_payload));
  }
  // Grow the payload as bytes arrive, so a length that is only announced costs nothing.
  std::string payload;
  while (payload.size() < length) {
    const std::size_t want = std::min<std::size_t>(kReadChunk, length - payload.size());
    const std::size_t at = payload.size();
    payload.resize(at + want);
    ReadExactly(stream, payload.data() + at, want, false);
  }
  block.values = DecodePayload(payload);
  return block;
}

void WriteBlock(ByteStream& stream, std::uint32_t signature, const std::vector<Value>& values) {
  stream.WriteAll(EncodeBlock(signature, values));
}

}  // namespace kiv::blocks
