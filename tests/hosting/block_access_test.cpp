// The request access over the block protocol: what each operation makes of a reply whose
// value is of an unexpected type, and how 8-bit texts are read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hosting/block_connection.h"
#include "support/bytes_stream.h"

namespace kiv::hosting {
namespace {

using blocks::Value;
using blocks::VarType;

// The payload of a reply holding `values`.
std::string Payload(const std::vector<Value>& values) {
  // An encoded block begins with four bytes of signature and four of length. Dropping these 8
  // leaves the payload, and ReplyStream puts its own header in front, so the signature given here
  // has no effect.
  return blocks::EncodeBlock(0xD400, values).substr(8);
}

// A 64-bit floating point value (type 5), which the codec reads but never writes.
std::string RealPayload(double v) {
  // The length 4 is needed because the type code contains NUL bytes, at which a plain literal
  // would end.
  std::string out("\x05\0\0\0", 4);
  char bytes[8];
  // The bytes are copied in the host's order, which matches the protocol's low-byte-first order on
  // a little-endian machine.
  std::memcpy(bytes, &v, 8);
  return out.append(bytes, 8);
}

// A stream that holds one prepared reply block and records what the service writes.
support::BytesStream ReplyStream(const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string bytes("\x00\xD4\0\0", 4);
  // The payload length goes out low byte first: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((size >> (8 * i)) & 0xFF);
  return support::BytesStream(bytes + payload);
}

Value Null() { return Value{VarType::Null, 0, 0, {}}; }

// Runs one operation of the request access against `reply` and shows its result as text.
std::string Outcome(const std::function<std::string(BlockRequestAccess&)>& operation,
                    const std::string& reply) {
  // Each call gets a new stream, since a stream holds a single reply and an operation uses it up.
  support::BytesStream stream = ReplyStream(reply);
  BlockRequestAccess access(stream);
  try {
    return operation(access);
  } catch (const std::exception& e) {
    // A thrown error becomes text as well, so the table can state a failure as an expected outcome
    // like any other.
    return std::string("fails: ") + e.what();
  }
}

TEST(BlockRequestAccess, RepliesOfAnUnexpectedTypeGiveTheOperationsFallback) {
  using Op = std::function<std::string(BlockRequestAccess&)>;
  // Text from this variable is converted to UTF-8: in the first case the byte E9 becomes C3 A9,
  // and 80, the euro sign in that code page, becomes E2 82 AC.
  const Op path = [](BlockRequestAccess& a) { return a.Variable(kVarPathInfo); };
  // Request content may be in any encoding, so the same two bytes E9 80 must come back unchanged.
  const Op content = [](BlockRequestAccess& a) { return a.Variable(kVarContent); };
  const Op header = [](BlockRequestAccess& a) { return a.Header("SOAPAction"); };
  // Without a usable answer this falls back to "no", while WriteHeaders below falls back to
  // success: there a reply has to convert to false to count as a failure.
  const Op prefixed = [](BlockRequestAccess& a) {
    return std::string(a.IsPathPrefixed() ? "yes" : "no");
  };
  const Op headers = [](BlockRequestAccess& a) {
    return std::string(a.WriteHeaders(200, "200 OK", "") ? "success" : "failure");
  };
  // The result is the count the reply states, not the length of the text passed in: seven bytes
  // are written, yet a reply of 6.0 gives "6".
  const Op write = [](BlockRequestAccess& a) { return std::to_string(a.WriteContent("abcdefg")); };
  // The reply is a count followed by the bytes, and the smaller of the two wins: a count of 3 with
  // five bytes gives "abc", a count of 10 with "ab" gives "ab". Missing bytes read as empty, but a
  // null count is an error, as nothing then says how much was sent.
  const Op read = [](BlockRequestAccess& a) { return a.ReadContent(100); };
  const struct {
    const char* name;
    Op operation;
    std::string reply;  // payload
    std::string outcome;
  } cases[] = {
      // Texts: 8-bit text is in the system ANSI code page; content stays bytes.
      {"variable, 8-bit text", path, Payload({Value::Text8("/x\xE9\x80")}),
       "/x\xC3\xA9\xE2\x82\xAC"},
      {"variable, UTF-16 text", path, Payload({Value::Text16("/x\xC3\xA9")}), "/x\xC3\xA9"},
      {"variable, integer", path, Payload({Value::Int32(5)}), "5"},
      {"variable, empty", path, Payload({Value{}}), ""},
      {"variable, null", path, Payload({Null()}), ""},
      {"variable, no value", path, Payload({}), ""},
      {"content variable, 8-bit bytes", content, Payload({Value::Text8("\xE9\x80")}), "\xE9\x80"},
      {"header, 8-bit text", header, Payload({Value::Text8("\"urn:\xE9\"")}), "\"urn:\xC3\xA9\""},
      {"header, null", header, Payload({Null()}), ""},
      // Yes or no, from whatever converts.
      {"prefixed, boolean", prefixed, Payload({Value::Bool(true)}), "yes"},
      {"prefixed, integer", prefixed, Payload({Value::Int32(1)}), "yes"},
      {"prefixed, text", prefixed, Payload({Value::Text8("True")}), "yes"},
      {"prefixed, other text", prefixed, Payload({Value::Text16("perhaps")}), "no"},
      {"prefixed, null", prefixed, Payload({Null()}), "no"},
      {"prefixed, no value", prefixed, Payload({}), "no"},
      {"write headers, false", headers, Payload({Value::Bool(false)}), "failure"},
      {"write headers, integer 0", headers, Payload({Value::Int32(0)}), "failure"},
      {"write headers, null", headers, Payload({Null()}), "success"},
      {"write headers, other text", headers, Payload({Value::Text16("perhaps")}), "success"},
      {"write headers, no value", headers, Payload({}), "success"},
      // Counts.
      {"write content, integer", write, Payload({Value::Int32(7)}), "7"},
      {"write content, text", write, Payload({Value::Text16("7")}), "7"},
      {"write content, real", write, RealPayload(6.0), "6"},
      {"write content, null", write, Payload({Null()}), "0"},
      {"write content, no value", write, Payload({}), "0"},
      {"read more, count limits", read, Payload({Value::Int32(3), Value::Text8("abc\xE9\x80")}),
       "abc"},
      {"read more, bytes stay bytes", read, Payload({Value::Int32(2), Value::Text8("\xE9\x80")}),
       "\xE9\x80"},
      {"read more, fewer bytes than counted", read, Payload({Value::Int32(10), Value::Text8("ab")}),
       "ab"},
      {"read more, count as text", read, Payload({Value::Text16("2"), Value::Text8("abc")}), "ab"},
      {"read more, bytes null", read, Payload({Value::Int32(5), Null()}), ""},
      {"read more, bytes missing", read, Payload({Value::Int32(5)}), ""},
      {"read more, count null", read, Payload({Null(), Value::Text8("abc")}),
       "fails: Invalid reply to a read of request content"},
  };
  // The case name is printed on a mismatch, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.operation, c.reply), c.outcome) << c.name;
}

// Content made on demand, given in pieces of at most 1000 bytes.
class PieceSource : public ContentSource {
 public:
  explicit PieceSource(std::string text) : text_(std::move(text)) {}
  // The full length, whatever has been read already, because a block's header states its size
  // before the content follows.
  std::size_t size() const override { return text_.size(); }
  std::string_view Next() override {
    // At the end pos_ equals the length, for which substr gives an empty piece instead of
    // throwing, and that empty piece ends the reading. A text of 70001 bytes comes as 70 pieces of
    // 1000, one of 1, then the empty one. The view points into text_ and is valid as long as this
    // object.
    const std::string_view piece = std::string_view(text_).substr(pos_, 1000);
    pos_ += piece.size();
    return piece;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

TEST(BlockRequestAccess, ContentMadeOnDemandGoesOutAsTheBlockOfItsText) {
  // No content at all, less than one piece, and many pieces with a single byte left over.
  for (const std::size_t size : {0u, 999u, 70001u}) {
    const std::string text(size, 'a');
    support::BytesStream by_text = ReplyStream(Payload({Value::Int32(static_cast<int>(size))}));
    support::BytesStream by_source = ReplyStream(Payload({Value::Int32(static_cast<int>(size))}));
    BlockRequestAccess(by_text).WriteContent(text);
    EXPECT_EQ(BlockRequestAccess(by_source).WriteContentSource(std::make_unique<PieceSource>(text)),
              static_cast<int>(size));
    // The comparison covers the block header too, so a source whose size() disagreed with its
    // pieces would show up here.
    EXPECT_EQ(by_source.written, by_text.written) << size;
  }
}

}  // namespace
}  // namespace kiv::hosting
