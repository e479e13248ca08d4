// The binary block protocol spoken between the relay and the service: blocks of typed
// values, little-endian. This file is the codec; both ends use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/errors.h"

namespace kiv::blocks {

// Raised for a block or value that breaks the protocol ("Invalid data packet", ...).
KIV_DECLARE_EXCEPTION(EBlockProtocolError, Exception);
// The peer closed the connection cleanly between blocks.
KIV_DECLARE_EXCEPTION(EConnectionClosed, Exception);

enum class VarType : std::uint32_t {
  Empty = 0,
  Null = 1,
  Int16 = 2,
  Int32 = 3,
  Float32 = 4,
  Float64 = 5,
  Currency = 6,
  Date = 7,
  Text16 = 8,  // UTF-16 text
  ErrorCode = 10,
  Bool = 11,
  Int8 = 16,
  UInt8 = 17,
  UInt16 = 18,
  UInt32 = 19,
  Text8 = 256,  // 8-bit text in the system ANSI code page
  ByRef = 0x4000,
};

// Kinds (bits 8..15 of the signature).
constexpr std::uint32_t kKindCall = 0xD8;
constexpr std::uint32_t kKindReply = 0xD4;

// Actions (bits 0..7 of the signature).
enum Action : std::uint32_t {
  kActionError = 1,
  kActionRunRequest = 2,
  kActionHeader = 3,
  kActionReadContent = 4,
  kActionReadContentText = 5,
  kActionTranslateUri = 6,
  kActionWriteContent = 7,
  kActionWriteHeaders = 8,
  kActionIsPrefixed = 9,
  kActionVariable = 10,
};

constexpr std::uint32_t Signature(std::uint32_t kind, std::uint32_t action) {
  return (kind << 8) | (action & 0xFF);
}
constexpr std::uint32_t ActionOf(std::uint32_t signature) { return signature & 0xFF; }
constexpr std::uint32_t KindOf(std::uint32_t signature) { return (signature >> 8) & 0xFF; }

// One value. Text16 holds its text as UTF-8; Text8 holds the bytes as they came.
// Numbers of every integer type are held in `integer`, floating types in `real`.
struct Value {
  VarType type = VarType::Empty;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;

  static Value Int32(std::int32_t v) { return {VarType::Int32, v, 0, {}}; }
  static Value Bool(bool v) { return {VarType::Bool, v ? 1 : 0, 0, {}}; }
  static Value Text16(std::string utf8) { return {VarType::Text16, 0, 0, std::move(utf8)}; }
  static Value Text8(std::string bytes) { return {VarType::Text8, 0, 0, std::move(bytes)}; }

  // Conversions used when reading a reply; nullopt when no conversion exists.
  // Text16 is given as UTF-8, Text8 as its bytes unchanged; Empty is the empty text.
  std::optional<std::string> AsText() const&;
  // The same, moving a text out instead of copying it.
  std::optional<std::string> AsText() &&;
  std::optional<std::int64_t> AsInteger() const;
  std::optional<bool> AsBool() const;
};

// One block as it was read: the signature and the payload's bytes. The payload is checked
// whole when the block is made (every refusal of a broken value happens there), but a value
// is decoded, and its text copied, only when it is asked for: a value nobody reads costs
// nothing beyond its bytes.
class Block {
 public:
  Block() = default;
  // Throws EBlockProtocolError when `payload` is not a sequence of whole values of known
  // types (see DecodePayload).
  Block(std::uint32_t signature, std::string payload);

  std::uint32_t signature() const { return signature_; }
  // The number of values.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The value at `index`, decoded now; nullopt past the last value.
  std::optional<Value> Get(std::size_t index) const;
  // The same, but an 8-bit text takes the payload's own buffer instead of a copy of its
  // bytes; the block is empty afterwards.
  std::optional<Value> Take(std::size_t index) &&;
  // Every value, decoded.
  std::vector<Value> Values() const;

 private:
  std::uint32_t signature_ = 0;
  std::string payload_;
  std::size_t count_ = 0;
};

// Serialises a whole block: signature, payload length, values. Text16 is written as
// UTF-16; Text8 as its bytes. Only the types the protocol carries can be written.
std::string EncodeBlock(std::uint32_t signature, const std::vector<Value>& values);

// Parses a payload into values. Throws EBlockProtocolError for a truncated value, a
// count beyond the payload, type 13 or an unknown type code.
std::vector<Value> DecodePayload(std::string_view payload);

// Largest payload a reader accepts by default (the relay never sends blocks this big).
inline constexpr std::uint32_t kDefaultMaxPayload = 256u << 20;

// Reads one block from the stream. Throws EConnectionClosed when the peer closed the
// stream before the first byte of a block, EBlockProtocolError ("Invalid data packet")
// for a kind that is neither call nor reply, an oversized payload or a broken value, and
// ESocketError when the stream ends inside a block. The payload is read as it arrives;
// the announced length alone never allocates memory.
Block ReadBlock(ByteStream& stream, std::uint32_t max_payload = kDefaultMaxPayload);

// Writes a block as EncodeBlock makes it; an 8-bit text of 64 KiB or more is written from
// its value rather than copied into the block first.
void WriteBlock(ByteStream& stream, std::uint32_t signature, const std::vector<Value>& values);

// Writes the block of one 8-bit text of `size` bytes, the same bytes as WriteBlock with
// Value::Text8, taking the text from `next` piece by piece (an empty piece ends it) so that
// it never exists whole. Throws EBlockProtocolError before writing when `size` does not fit
// a block, and after writing (the stream then out of step) when the pieces do not add up
// to `size`.
void WriteTextBlock(ByteStream& stream, std::uint32_t signature, std::size_t size,
                    const std::function<std::string_view()>& next);

}  // namespace kiv::blocks
