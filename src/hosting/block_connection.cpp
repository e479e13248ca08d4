#include "hosting/block_connection.h"

#include "platform/text.h"

namespace kiv::hosting {

using blocks::Block;
using blocks::Value;

namespace {

// How an 8-bit text (type 256) of a reply is read: as text in the system ANSI code page,
// or, for request content, as the bytes themselves.
enum class EightBit { Ansi, Bytes };

// The value at `index` of a reply as text, or `fallback`. Request content is moved out of
// the reply, not copied.
std::string TextOr(Block reply, std::size_t index, std::string fallback,
                   EightBit eight_bit = EightBit::Ansi) {
  std::optional<Value> value = std::move(reply).Take(index);
  if (!value) return fallback;
  if (value->type == blocks::VarType::Text8 && eight_bit == EightBit::Ansi)
    return text::AnsiToUtf8(value->text);
  return std::move(*value).AsText().value_or(std::move(fallback));
}

// The count in the reply to a write of content; 0 when it has none.
int WrittenCount(const Block& reply) {
  if (auto value = reply.Get(0)) {
    if (auto n = value->AsInteger()) return static_cast<int>(*n);
  }
  return 0;
}

void SendResult(ByteStream& stream, std::uint32_t action, const std::vector<Value>& values) {
  blocks::WriteBlock(stream, blocks::Signature(blocks::kKindReply, action), values);
}

}  // namespace

Block BlockRequestAccess::Call(blocks::Action action, const std::vector<Value>& values) {
  blocks::WriteBlock(stream_, blocks::Signature(blocks::kKindCall, action), values);
  // Whatever block comes next is the reply; its action is not examined.
  return blocks::ReadBlock(stream_);
}

void BlockRequestAccess::CountBody(long long bytes) {
  body_received_ += bytes;
  if (body_limit_ != kNoBodyLimit && body_received_ > body_limit_) {
    throw EWebServerException("The request body is larger than " + std::to_string(body_limit_) +
                              " bytes");
  }
}

std::string BlockRequestAccess::Variable(int index) {
  std::string value = TextOr(Call(blocks::kActionVariable, {Value::Int32(index)}), 0, "",
                             index == kVarContent ? EightBit::Bytes : EightBit::Ansi);
  if (index == kVarContentLength && body_limit_ != kNoBodyLimit &&
      text::ParseInteger(value, -1) > body_limit_) {
    throw EWebServerException("The request body of " + value + " bytes is larger than " +
                              std::to_string(body_limit_) + " bytes");
  }
  if (index == kVarContent) CountBody(static_cast<long long>(value.size()));
  return value;
}

std::string BlockRequestAccess::Header(std::string_view name) {
  return TextOr(Call(blocks::kActionHeader, {Value::Text8(text::Utf8ToAnsi(name))}), 0, "");
}

std::string BlockRequestAccess::ReadContent(int max_bytes) {
  Block reply = Call(blocks::kActionReadContent, {Value::Int32(max_bytes)});
  std::optional<std::int64_t> count;
  if (auto first = reply.Get(0)) count = first->AsInteger();
  if (!count) throw blocks::EBlockProtocolError("Invalid reply to a read of request content");
  std::string bytes = TextOr(std::move(reply), 1, "", EightBit::Bytes);
  // Use no more bytes than the reply claims, nor more than actually arrived.
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, *count));
  if (bytes.size() > wanted) bytes.resize(wanted);
  CountBody(static_cast<long long>(bytes.size()));
  return bytes;
}

int BlockRequestAccess::WriteContent(std::string_view bytes) {
  return WriteOwnedContent(std::string(bytes));
}

int BlockRequestAccess::WriteOwnedContent(std::string bytes) {
  return WrittenCount(Call(blocks::kActionWriteContent, {Value::Text8(std::move(bytes))}));
}

int BlockRequestAccess::WriteContentSource(std::unique_ptr<ContentSource> source) {
  blocks::WriteTextBlock(stream_, blocks::Signature(blocks::kKindCall, blocks::kActionWriteContent),
                         source->size(), [&source] { return source->Next(); });
  return WrittenCount(blocks::ReadBlock(stream_));
}

bool BlockRequestAccess::WriteHeaders(int status, std::string_view status_line,
                                      std::string_view header_block) {
  const Block reply = Call(blocks::kActionWriteHeaders,
                           {Value::Int32(status), Value::Text8(std::string(status_line)),
                            Value::Text8(std::string(header_block))});
  if (auto value = reply.Get(0)) {
    if (auto ok = value->AsBool()) return *ok;
  }
  return true;
}

bool BlockRequestAccess::IsPathPrefixed() {
  const Block reply = Call(blocks::kActionIsPrefixed, {});
  if (auto value = reply.Get(0)) {
    if (auto prefixed = value->AsBool()) return *prefixed;
  }
  return false;
}

namespace {

// The next block; nullopt when the relay closed the connection between blocks.
std::optional<Block> NextBlock(ByteStream& stream) {
  try {
    return blocks::ReadBlock(stream);
  } catch (const blocks::EConnectionClosed&) {
    return std::nullopt;
  }
}

// The action of the relay's next block; nullopt when the relay closed the connection. An
// error block ends the connection with its message. Nothing else of a block is kept, so
// whatever a request block carries is gone before the request runs.
std::optional<std::uint32_t> NextAction(ByteStream& stream) {
  const std::optional<Block> block = NextBlock(stream);
  if (!block) return std::nullopt;
  const std::uint32_t action = blocks::ActionOf(block->signature());
  if (action == blocks::kActionError) {
    std::string message = "Error block from the relay";
    if (auto value = block->Get(0)) message = value->AsText().value_or(message);
    throw Error(message);
  }
  return action;
}

}  // namespace

void ServeConnection(ByteStream& connection, RequestHandler& handler, long long body_limit) {
  BufferedReader stream(connection);
  while (const std::optional<std::uint32_t> action = NextAction(stream)) {
    if (*action == blocks::kActionRunRequest) {
      BlockRequestAccess access(stream, body_limit);
      bool answered = false;
      std::string failure;
      try {
        handler.HandleRequest(access);
        answered = true;
      } catch (const blocks::EConnectionClosed&) {
        throw ESocketError("The relay closed the connection during a request");
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (answered) {
        SendResult(stream, blocks::kActionRunRequest, {Value::Bool(true)});
      } else {
        SendResult(stream, blocks::kActionError, {Value::Text16(failure)});
      }
    } else {
      SendResult(stream, blocks::kActionError,
                 {Value::Text16("Exception in InterpretData: Invalid Action " +
                                std::to_string(*action))});
      // The relay answers the error result with one block, which is dropped.
      if (!NextBlock(stream)) return;
    }
  }
}

}  // namespace kiv::hosting
