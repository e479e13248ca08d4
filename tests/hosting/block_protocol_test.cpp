/*
 * Checks how blocks are encoded, decoded and read from a stream, byte for byte. The expected bytes
 * are put together by U32 and RawBlock rather than by the encoder, so an encoder and decoder that
 * shared a mistake would not hide it from each other. BytesStream supplies the input and records
 * the output. ReadBlock takes a whole block from the stream and checks it, after which Get decodes
 * values by index, while Take gives one value away and empties the block. Broken data and a
 * connection that ends raise different errors, and the tests keep these apart.
 */
#include "hosting/block_protocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/bytes_stream.h"
#include "support/relay_client.h"

namespace kiv::blocks {
namespace {

using support::BytesStream;

// Four bytes, low byte first: 500, or 0x1F4, becomes F4 01 00 00.
std::string U32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A block is its signature, the payload's length in bytes without this header, and the payload.
std::string RawBlock(std::uint32_t signature, const std::string& payload) {
  return U32(signature) + U32(static_cast<std::uint32_t>(payload.size())) + payload;
}

TEST(BlockCodec, WritesTheValueTypesTheServiceSends) {
  const std::string block = EncodeBlock(0xD808, {Value::Int32(500), Value::Text8("ab"),
                                                 Value::Bool(true), Value::Text16("\xC3\xA9")});
  // Each value is a type code followed by its data. True is the 16-bit value FF FF. The count of
  // an 8-bit text is in bytes and that of a UTF-16 text in code units, so the two UTF-8 bytes C3
  // A9 become one unit, E9 00.
  const std::string payload = U32(3) + U32(500) + U32(256) + U32(2) + "ab" + U32(11) +
                              std::string("\xFF\xFF", 2) + U32(8) + U32(1) +
                              std::string("\xE9\x00", 2);
  EXPECT_EQ(block, RawBlock(0xD808, payload));
}

TEST(BlockCodec, EmptyEightBitTextIsTypeAndCountOnly) {
  // Eight bytes of block header, then four of type and four of count.
  EXPECT_EQ(EncodeBlock(0xD807, {Value::Text8("")}).size(), 8u + 8u);
}

TEST(BlockCodec, ReadsEveryValueTypeOfTheTable) {
  std::string payload;
  payload += U32(0);                                          // empty
  payload += U32(1);                                          // null
  payload += U32(2) + std::string("\xFE\xFF", 2);             // int16 -2
  payload += U32(3) + U32(70000);                             // int32
  payload += U32(11) + std::string("\x00\x00", 2);            // false
  payload += U32(16) + std::string("\xFF", 1);                // int8 -1
  payload += U32(17) + std::string("\xFF", 1);                // uint8 255
  payload += U32(19) + U32(0xFFFFFFFF);                       // uint32
  payload += U32(256) + U32(3) + "abc";                       // ansi text
  // A reference is its own type code followed by a complete value, type included, and decodes to
  // that value.
  payload += U32(0x4000) + U32(3) + U32(7);                   // reference to int32 7
  payload += U32(8) + U32(2) + std::string("h\0i\0", 4);      // utf-16 text
  // The double 1.5 is 3FF8000000000000 in hex, stored low byte first.
  payload += U32(5) + std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8);  // 1.5
  const auto v = DecodePayload(payload);
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0].AsText(), "");
  // Null has no text at all, unlike the empty value before it, which reads as "".
  EXPECT_FALSE(v[1].AsText().has_value());
  EXPECT_EQ(v[2].AsInteger(), -2);
  EXPECT_EQ(v[3].AsInteger(), 70000);
  EXPECT_EQ(v[4].AsBool(), false);
  EXPECT_EQ(v[5].AsInteger(), -1);
  EXPECT_EQ(v[6].AsInteger(), 255);
  // The result has to be wider than 32 bits, or this unsigned value would come out as -1.
  EXPECT_EQ(v[7].AsInteger(), 0xFFFFFFFFll);
  EXPECT_EQ(v[8].AsText(), "abc");
  EXPECT_EQ(v[9].AsInteger(), 7);
  EXPECT_EQ(v[10].AsText(), "hi");
  EXPECT_DOUBLE_EQ(v[11].real, 1.5);
}

TEST(BlockCodec, RefusesBrokenPayloads) {
  const std::string invalid = "Invalid data packet";
  const struct {
    const char* name;
    std::string payload;
    std::string message;
  } cases[] = {
      {"type 13", U32(13), "Unsupported data type 13 in data packet"},
      {"unknown type", U32(77), invalid},
      {"truncated int", U32(3) + "ab", invalid},
      {"text count beyond payload", U32(256) + U32(10) + "abc", invalid},
      {"utf-16 count beyond payload", U32(8) + U32(0x7FFFFFFF) + "ab", invalid},
      {"truncated type code", "\x03\x00", invalid},
      {"reference to a reference", U32(0x4000) + U32(0x4000) + U32(0), invalid},
      // A broken value after good ones: a block is checked whole when it is read, even
      // though its values are decoded only when asked for.
      {"broken value behind a good one", U32(3) + U32(1) + U32(77), invalid},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(DecodePayload(c.payload), EBlockProtocolError) << c.name;
    // The same payload goes through the stream reader as well, which must refuse it before anyone
    // asks for a value.
    BytesStream in(RawBlock(0xD402, c.payload));
    try {
      ReadBlock(in);
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": read";
    } catch (const EBlockProtocolError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(BlockCodec, WritingALargeTextDirectlyGivesTheSameBytes) {
  // Two large texts with small values around them, so that a mistake in the order of direct and
  // collected writes would change the bytes.
  const std::vector<Value> values = {Value::Int32(7), Value::Text8(std::string(200000, 'x')),
                                     Value::Text16("t"), Value::Text8(std::string(70000, 'y'))};
  BytesStream out("");
  WriteBlock(out, 0xD807, values);
  EXPECT_EQ(out.written, EncodeBlock(0xD807, values));
  BytesStream in(out.written);
  EXPECT_EQ(ReadBlock(in).Get(3)->text, values[3].text);
}

TEST(BlockReader, ValuesAreDecodedByIndexWhenAskedFor) {
  BytesStream in(RawBlock(0xD404, U32(3) + U32(5) + U32(8) + U32(2) + std::string("h\0i\0", 4) +
                                      U32(256) + U32(3) + "abc"));
  Block b = ReadBlock(in);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.Get(0)->AsInteger(), 5);
  EXPECT_EQ(b.Get(1)->text, "hi");
  EXPECT_EQ(b.Get(2)->text, "abc");
  // An index past the end gives no value instead of an error.
  EXPECT_FALSE(b.Get(3).has_value());
  EXPECT_EQ(b.Values().size(), 3u);
  // Taking a value that is not 8-bit text decodes it; the block is empty afterwards.
  Block copy = b;
  EXPECT_EQ(std::move(copy).Take(1)->text, "hi");
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(std::move(b).Take(2)->text, "abc");
  // Index 0 held a value before, but the Take above has emptied the block.
  EXPECT_FALSE(std::move(b).Take(0).has_value());
}

TEST(BlockReader, TakenContentIsThePayloadsOwnBuffer) {
  // A read-more reply: the count, then the bytes. Taking the bytes moves them within the
  // buffer the payload arrived in, so a large content is never held twice.
  const std::string content(1 << 20, 'c');
  // The count's type and value, then the text's type and length, take 16 bytes, so the content
  // starts at offset 16 of the payload.
  std::string payload = U32(3) + U32(content.size()) + U32(256) + U32(content.size()) + content;
  // The address is noted before the move. A string this long lives on the heap, and moving it
  // hands over the buffer without copying.
  const char* buffer = payload.data();
  Block b(0xD404, std::move(payload));
  const std::optional<Value> taken = std::move(b).Take(1);
  EXPECT_EQ(taken->text, content);
  EXPECT_EQ(taken->text.data(), buffer);
}

TEST(BlockCodec, InvalidSurrogatesBecomeReplacementCharacters) {
  // The unit D800 opens a surrogate pair, but 0041 cannot complete it. The lone half is replaced
  // and the "A" after it is kept.
  const auto v = DecodePayload(U32(8) + U32(2) + std::string("\x00\xD8\x41\x00", 4));
  // The literal is split because "A" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(v.at(0).text, "\xEF\xBF\xBD" "A");
}

TEST(BlockReader, RefusesAForeignKind) {
  // The payload is empty, so the signature alone can cause the refusal.
  BytesStream in(RawBlock(0xD502, ""));
  try {
    ReadBlock(in);
    FAIL();
  } catch (const EBlockProtocolError& e) {
    EXPECT_STREQ(e.what(), "Invalid data packet");
  }
}

TEST(BlockReader, DistinguishesCleanCloseFromTruncation) {
  BytesStream empty("");
  EXPECT_THROW(ReadBlock(empty), EConnectionClosed);
  // The whole block has 8 + 8 = 16 bytes. Cut at 13, it has a complete header but 5 of its 8
  // payload bytes.
  BytesStream truncated(RawBlock(0xD802, U32(3) + U32(1)).substr(0, 13));
  EXPECT_THROW(ReadBlock(truncated), ESocketError);
}

TEST(BlockReader, AnnouncedLengthAloneDoesNotAllocate) {
  // A 4 GB announcement is refused before any payload is read.
  BytesStream huge(U32(0xD802) + U32(0xFFFFFFF0));
  EXPECT_THROW(ReadBlock(huge), EBlockProtocolError);
  // An announcement within the limit whose bytes never come ends as a truncation.
  BytesStream short_payload(U32(0xD802) + U32(200u << 20) + "xyz");
  EXPECT_THROW(ReadBlock(short_payload), ESocketError);
}

TEST(BlockReader, EmptyPayloadStartsARequest) {
  BytesStream in(RawBlock(0xD802, ""));
  const Block b = ReadBlock(in);
  EXPECT_EQ(ActionOf(b.signature()), kActionRunRequest);
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace kiv::blocks
