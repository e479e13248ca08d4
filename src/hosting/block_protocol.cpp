/*
 * Encodes typed values into blocks and reads blocks back from a byte stream, all little-endian. On
 * the way in, ReadBlock takes the eight-byte header, gathers the payload and makes a Block, whose
 * constructor steps over the values once to check and count them. Get and Take walk the payload
 * again and decode just the value asked for, relying on that check. On the way out, WriteBlock and
 * EncodeBlock share Pieces, which builds the header and the encoded values, while WriteTextBlock
 * writes its header by hand and streams the text behind it.
 */
#include "hosting/block_protocol.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/text.h"

namespace kiv::blocks {
namespace {

constexpr char kInvalidPacket[] = "Invalid data packet";
constexpr std::size_t kReadChunk = 64 * 1024;
// 8-bit texts of this size and more are written from their value, not copied into a block.
constexpr std::size_t kDirectText = 64 * 1024;

void PutU32(std::string& out, std::uint32_t v) {
  // The lowest byte goes first whatever the host's byte order: 0x00010203 becomes 03 02 01 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

std::uint64_t LittleEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The step through unsigned char keeps a byte such as 0xFF from being sign-extended over the
    // higher bytes. The bytes 01 02 give 0x0201, which is 513. At most eight bytes fit the result.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return v;
}

// Reads fixed-size little-endian fields from a payload, refusing to run past its end.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }

  std::string_view Take(std::uint64_t n) {
    // Compares with what is left instead of adding to pos_, so a huge n cannot wrap around. n has
    // 64 bits for the same reason: a Text16 count of 0x80000000 doubles to 0x100000000 and is
    // refused here, where 32 bits would have made it 0.
    if (n > data_.size() - pos_) throw EBlockProtocolError(kInvalidPacket);
    auto part = data_.substr(pos_, n);
    pos_ += n;
    return part;
  }

  std::uint64_t Unsigned(std::size_t bytes) { return LittleEndian(Take(bytes)); }

 private:
  std::string_view data_;
  // Never passes data_.size(), because Take checks before it advances; the subtraction there
  // depends on this.
  std::size_t pos_ = 0;
};

// One value where it lies in the payload: its type and the bytes of its contents (a
// text's characters without their count; for a reference, the referenced value).
struct RawValue {
  VarType type;
  std::string_view bytes;
};

// Steps over one value, checking it; nothing is decoded or copied.
RawValue NextValue(PayloadReader& in, int depth = 0) {
  // Every value starts with a four-byte type code, so one to three stray bytes at the end of a
  // payload are refused by this read.
  const auto code = static_cast<std::uint32_t>(in.Unsigned(4));
  const auto type = static_cast<VarType>(code);
  switch (type) {
    case VarType::Empty:
    case VarType::Null: return {type, {}};
    case VarType::Int8:
    case VarType::UInt8: return {type, in.Take(1)};
    case VarType::Int16:
    case VarType::UInt16:
    case VarType::Bool: return {type, in.Take(2)};
    case VarType::Int32:
    case VarType::UInt32:
    case VarType::ErrorCode:
    case VarType::Float32: return {type, in.Take(4)};
    case VarType::Float64:
    case VarType::Date:
    case VarType::Currency: return {type, in.Take(8)};
    // A count that runs past the payload throws in Take.
    case VarType::Text16: return {type, in.Take(in.Unsigned(4) * 2)};
    case VarType::Text8: return {type, in.Take(in.Unsigned(4))};
    case VarType::ByRef:
      // A reference carries the referenced value whole; one level is all the protocol uses.
      if (depth > 0) throw EBlockProtocolError(kInvalidPacket);
      // The result has the referenced value's type, so a reference counts as one value and Decode
      // never meets ByRef.
      return NextValue(in, depth + 1);
    default:
      if (code == 13) throw EBlockProtocolError("Unsupported data type 13 in data packet");
      throw EBlockProtocolError(kInvalidPacket);
  }
}

// The value at `index` of a payload that was checked whole.
RawValue NthValue(std::string_view payload, std::size_t index) {
  // Values differ in length and no offsets are kept, so reaching one means stepping over all those
  // before it. The index must be below the block's count, or the reader throws at the end of the
  // payload.
  PayloadReader in(payload);
  for (std::size_t i = 0; i < index; ++i) NextValue(in);
  return NextValue(in);
}

// Does no length checks of its own: NextValue has already cut raw.bytes to the size the type calls
// for. The Value owns its text, so it may outlive the payload.
Value Decode(RawValue raw) {
  Value v;
  v.type = raw.type;
  const auto bits = [&raw] { return LittleEndian(raw.bytes); };  // for the fixed-size types
  switch (raw.type) {
    // Narrowing to the signed type first restores the sign: the byte 0xFF becomes -1 here, but 255
    // as UInt8.
    case VarType::Int8: v.integer = static_cast<std::int8_t>(bits()); break;
    case VarType::Int16: v.integer = static_cast<std::int16_t>(bits()); break;
    case VarType::Int32:
    case VarType::ErrorCode: v.integer = static_cast<std::int32_t>(bits()); break;
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32: v.integer = static_cast<std::int64_t>(bits()); break;
    case VarType::Bool: v.integer = bits() != 0 ? 1 : 0; break;
    case VarType::Float32: {
      const auto narrow = static_cast<std::uint32_t>(bits());
      float f;
      std::memcpy(&f, &narrow, sizeof f);
      v.real = f;
      break;
    }
    case VarType::Float64:
    case VarType::Date: {
      const std::uint64_t wide = bits();
      std::memcpy(&v.real, &wide, sizeof v.real);
      break;
    }
    case VarType::Currency:  // a 64-bit integer scaled by 10,000
      // Both forms are kept: a raw 12345 leaves 12345 in `integer` and 1.2345 in `real`. AsInteger
      // rounds `real`, so it gives 1.
      v.integer = static_cast<std::int64_t>(bits());
      v.real = static_cast<double>(v.integer) / 10000.0;
      break;
    case VarType::Text16: {
      // The division is exact, since NextValue took twice the unit count. Units are put together
      // from bytes because the payload need not be aligned or match the host's byte order.
      std::u16string units(raw.bytes.size() / 2, u'\0');
      for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(LittleEndian(raw.bytes.substr(2 * i, 2)));
      }
      v.text = text::Utf16ToUtf8(units);
      break;
    }
    case VarType::Text8: v.text = std::string(raw.bytes); break;
    default: break;  // empty, null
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
      // True is held as 1 in a Value but travels as 0xFFFF; Decode accepts any nonzero pattern as
      // true.
      PutU16(out, v.integer != 0 ? 0xFFFF : 0);
      break;
    case VarType::Text16: {
      const std::u16string units = text::Utf8ToUtf16(v.text);
      PutU32(out, static_cast<std::uint32_t>(v.type));
      // The count is in UTF-16 units, not bytes or characters: a character outside the basic plane
      // counts as two. Text8 below counts bytes.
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
      // Reached for the floating types, dates, currency and references. Pieces encodes every value
      // before WriteBlock sends anything, so this leaves the stream untouched.
      throw EBlockProtocolError("Cannot write a value of type " +
                                std::to_string(static_cast<std::uint32_t>(v.type)));
  }
}

// A block's bytes in order: encoded values, each run followed by an 8-bit text that is
// written from its value rather than copied into the block.
struct Piece {
  std::string encoded;
  std::string_view text;
};

// The block as pieces; 8-bit texts of `direct_from` bytes or more become a piece's text.
std::vector<Piece> Pieces(std::uint32_t signature, const std::vector<Value>& values,
                          std::size_t direct_from) {
  std::vector<Piece> pieces(1);
  PutU32(pieces[0].encoded, signature);
  PutU32(pieces[0].encoded, 0);  // the payload's length, set below
  std::uint64_t length = 0;
  for (const Value& v : values) {
    if (v.type == VarType::Text8 && v.text.size() >= direct_from) {
      PutU32(pieces.back().encoded, static_cast<std::uint32_t>(v.type));
      PutU32(pieces.back().encoded, static_cast<std::uint32_t>(v.text.size()));
      // A view into the caller's value, so `values` must outlive the pieces. The fresh piece added
      // next takes whatever follows the text, and stays empty when nothing does.
      pieces.back().text = v.text;
      pieces.emplace_back();
    } else {
      WriteValue(pieces.back().encoded, v);
    }
  }
  for (const Piece& piece : pieces) length += piece.encoded.size() + piece.text.size();
  // The announced length leaves out the header's own eight bytes. A block of one Int32 is 16 bytes
  // encoded, so it announces 8: four for the type code and four for the number.
  length -= 8;
  for (int i = 0; i < 4; ++i) pieces[0].encoded[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return pieces;
}

void ReadExactly(ByteStream& stream, char* buffer, std::size_t size, bool at_block_start) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = stream.ReadSome(buffer + done, size - done);
    if (n == 0) {
      // Only an end before the very first byte is a clean close. If three bytes of a signature
      // arrived, the block was cut off and the socket error below is thrown instead.
      if (at_block_start && done == 0) throw EConnectionClosed("Connection closed by peer");
      throw ESocketError("Connection closed in the middle of a block");
    }
    done += n;
  }
}

}  // namespace

std::optional<std::string> Value::AsText() const& {
  switch (type) {
    case VarType::Empty: return std::string();
    case VarType::Text8:
    case VarType::Text16: return text;
    case VarType::Null: return std::nullopt;
    case VarType::Float32:
    case VarType::Float64: {
      // Gives six decimals, so 1.5 becomes "1.500000".
      std::string s = std::to_string(real);
      return s;
    }
    case VarType::Bool: return std::string(integer != 0 ? "True" : "False");
    default:
      // Covers integers, error codes and currency, the last rounded to a whole number; a date has
      // no integer form and gives nullopt.
      if (auto i = AsInteger()) return std::to_string(*i);
      return std::nullopt;
  }
}

std::optional<std::string> Value::AsText() && {
  if (type == VarType::Text8 || type == VarType::Text16) return std::move(text);
  // Inside this function *this is an lvalue, so the call picks the const& overload and does not
  // recurse.
  return AsText();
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
    // True is -1, as the wire's 0xFFFF reads when taken as a signed 16-bit number.
    case VarType::Bool: return integer != 0 ? -1 : 0;
    case VarType::Empty: return 0;
    case VarType::Float32:
    case VarType::Float64:
    case VarType::Currency:
      // llround has no defined result for NaN, infinities or numbers outside 64 bits; the bound
      // lies just under 2^63, about 9.22e18.
      if (std::isfinite(real) && std::fabs(real) < 9.2e18) return std::llround(real);
      return std::nullopt;
    case VarType::Text8:
    case VarType::Text16: {
      const long long sentinel = INT64_MIN;
      long long v = text::ParseInteger(text, sentinel);
      // The fallback marks text that is no integer, so a text spelling INT64_MIN itself also gives
      // nullopt.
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
  // Other texts count as numbers: "0" is false, "-1" is true, and "yes" gives nullopt. Empty is
  // false, while Null has no answer.
  if (auto i = AsInteger()) return *i != 0;
  return std::nullopt;
}

std::string EncodeBlock(std::uint32_t signature, const std::vector<Value>& values) {
  // No text reaches a threshold of SIZE_MAX, so everything lands in the first piece and that piece
  // is the whole block.
  return std::move(Pieces(signature, values, SIZE_MAX).front().encoded);
}

std::vector<Value> DecodePayload(std::string_view payload) {
  std::vector<Value> values;
  PayloadReader in(payload);
  while (!in.AtEnd()) values.push_back(Decode(NextValue(in)));
  return values;
}

Block::Block(std::uint32_t signature, std::string payload)
    : signature_(signature), payload_(std::move(payload)) {
  // A broken value throws out of the constructor, so no Block with an unchecked payload comes to
  // exist.
  for (PayloadReader in(payload_); !in.AtEnd(); ++count_) NextValue(in);
}

std::optional<Value> Block::Get(std::size_t index) const {
  if (index >= count_) return std::nullopt;
  return Decode(NthValue(payload_, index));
}

std::optional<Value> Block::Take(std::size_t index) && {
  if (index >= count_) return std::nullopt;
  const RawValue raw = NthValue(payload_, index);
  if (raw.type != VarType::Text8) {
    // Decoded before the block is cleared, because `raw` points into payload_.
    Value value = Decode(raw);
    *this = Block();
    return value;
  }
  // The text's bytes move to the front of the payload's own buffer, which becomes the value.
  const auto start = static_cast<std::size_t>(raw.bytes.data() - payload_.data());
  // `start` had to be worked out first: moving the string can leave raw.bytes pointing at nothing,
  // and only its size is used from here on. With an Int32 ahead of the text "abc", start is 8 + 8
  // = 16, so 16 bytes are erased and the rest is cut to 3.
  std::string text = std::exchange(payload_, {});
  count_ = 0;
  text.erase(0, start);
  text.resize(raw.bytes.size());
  return Value::Text8(std::move(text));
}

std::vector<Value> Block::Values() const { return DecodePayload(payload_); }

Block ReadBlock(ByteStream& stream, std::uint32_t max_payload) {
  char header[8];
  ReadExactly(stream, header, 4, true);
  const auto signature = static_cast<std::uint32_t>(LittleEndian(std::string_view(header, 4)));
  const std::uint32_t kind = KindOf(signature);
  // Checked before the length is read, so a peer speaking something else is refused after four
  // bytes instead of being waited on for more.
  if (kind != kKindCall && kind != kKindReply) throw EBlockProtocolError(kInvalidPacket);
  ReadExactly(stream, header + 4, 4, false);
  const auto length = static_cast<std::uint32_t>(LittleEndian(std::string_view(header + 4, 4)));
  if (length > max_payload) {
    throw EBlockProtocolError("Data packet of " + std::to_string(length) +
                              " bytes exceeds the limit of " + std::to_string(max_payload));
  }
  // Grow the payload as bytes arrive, so a length that is only announced costs nothing.
  std::string payload;
  while (payload.size() < length) {
    // A payload of 150,000 bytes is read in steps of 65,536, 65,536 and 18,928. A length of 0
    // skips the loop and gives a block without values.
    const std::size_t want = std::min<std::size_t>(kReadChunk, length - payload.size());
    const std::size_t at = payload.size();
    ReserveAsArrived(payload, want, length);
    payload.resize(at + want);
    ReadExactly(stream, payload.data() + at, want, false);
  }
  return Block(signature, std::move(payload));
}

void WriteBlock(ByteStream& stream, std::uint32_t signature, const std::vector<Value>& values) {
  for (const Piece& piece : Pieces(signature, values, kDirectText)) {
    // Empty parts are skipped, such as the last piece after a block that ends in a directly
    // written text.
    if (!piece.encoded.empty()) stream.WriteAll(piece.encoded);
    if (!piece.text.empty()) stream.WriteAll(piece.text);
  }
}

void WriteTextBlock(ByteStream& stream, std::uint32_t signature, std::size_t size,
                    const std::function<std::string_view()>& next) {
  // The payload is the text plus eight bytes for its type code and count, and that sum must fit
  // the 32-bit length field.
  if (size > UINT32_MAX - 8) {
    throw EBlockProtocolError("A text of " + std::to_string(size) + " bytes does not fit a block");
  }
  std::string head;
  PutU32(head, signature);
  PutU32(head, static_cast<std::uint32_t>(8 + size));
  PutU32(head, static_cast<std::uint32_t>(VarType::Text8));
  PutU32(head, static_cast<std::uint32_t>(size));
  stream.WriteAll(head);
  std::size_t written = 0;
  for (std::string_view piece = next(); !piece.empty() && written < size; piece = next()) {
    // Cuts a piece that would pass the announced size, since the reader would take the surplus for
    // the start of the next block. Each piece is written before `next` is called again, so its
    // view need only last until then.
    piece = piece.substr(0, size - written);
    stream.WriteAll(piece);
    written += piece.size();
  }
  // Too few bytes came, and the header with the larger size is already sent: the reader would
  // still be waiting for the rest, so the connection cannot carry another block.
  if (written != size) {
    throw EBlockProtocolError("A text announced with " + std::to_string(size) + " bytes gave " +
                              std::to_string(written));
  }
}

}  // namespace kiv::blocks
