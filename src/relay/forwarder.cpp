/*
 * Drives one request as a conversation in which the application asks and the relay answers.
 * RunRequest sends the opening call, then loops over incoming blocks, replying to each call from
 * the request or storing what it carries in the response. The application's reply to the opening
 * call ends the loop and returns the response. Failures leave as EBadGateway types, apart from
 * ERelayStopped, and whatever was collected until then is discarded.
 */
#include "relay/forwarder.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "hosting/block_protocol.h"
#include "platform/text.h"
#include "relay/net.h"

namespace kiv::relay {

using blocks::Value;

// Status, reason and headers are replaced as a whole, so a later call from the application
// overrides an earlier one instead of adding to it.
void ApplyStatusAndHeaders(ForwardResponse& response, int code, std::string_view status_line,
                           std::string_view header_block) {
  hosting::GatewayStatus status =
      hosting::ReadStatusAndHeaders(code, status_line, header_block, 200);
  response.status = status.status;
  response.reason = std::move(status.reason);
  response.headers = std::move(status.headers);
}

ForwardResponse RunRequest(ByteStream& connection, const ForwardRequest& request) {
  // The application answers only what it is asked, so nothing read ahead outlives the request.
  BufferedReader service(connection);
  ForwardResponse response;
  // Content calls start after the first `first_content_limit` bytes. With a body of 100 bytes and
  // a limit of 40, reading begins at offset 40 and 60 bytes remain; a body shorter than the limit
  // leaves none.
  std::size_t body_read = std::min(request.body.size(), request.first_content_limit);
  // Decides below between EServiceGone, which permits a retry, and EServiceBroken, which does not.
  bool answered = false;  // whether the application has sent anything yet

  // A reply carries the action of the call it answers.
  const auto reply = [&](std::uint32_t action, const std::vector<Value>& values) {
    blocks::WriteBlock(service, blocks::Signature(blocks::kKindReply, action), values);
  };
  // A missing or non-integer argument counts as 0, and in text_arg a missing or non-text one as
  // empty, so a short block does not end the request.
  const auto int_arg = [](const blocks::Block& b, std::size_t i) -> std::int64_t {
    const std::optional<Value> v = b.Get(i);
    return v ? v->AsInteger().value_or(0) : 0;
  };
  const auto text_arg = [](const blocks::Block& b, std::size_t i) -> std::string {
    std::optional<Value> v = b.Get(i);
    return v ? std::move(*v).AsText().value_or("") : "";
  };

  try {
    blocks::WriteBlock(service, blocks::Signature(blocks::kKindCall, blocks::kActionRunRequest), {});
    for (;;) {
      blocks::Block block = blocks::ReadBlock(service);
      answered = true;
      const std::uint32_t action = blocks::ActionOf(block.signature());

      // A reply can only concern the opening call, as the relay makes no other. Its result ends
      // the request, its error becomes EServiceError, and any other action means the two sides are
      // out of step.
      if (blocks::KindOf(block.signature()) == blocks::kKindReply) {
        if (action == blocks::kActionRunRequest) return response;
        if (action == blocks::kActionError) {
          throw EServiceError("The application reported: " + text_arg(block, 0));
        }
        throw EServiceBroken("The application sent an unexpected reply block (action " +
                             std::to_string(action) + ")");
      }

      switch (action) {
        case blocks::kActionError:
          throw EServiceBroken("The application reported an error: " + text_arg(block, 0));
        case blocks::kActionHeader:
          reply(action, {Value::Text16(request.Header(text_arg(block, 0)))});
          break;
        case blocks::kActionReadContent: {
          // Negative sizes become 0, and the upper bound keeps the count within the Int32 sent
          // back.
          const std::int64_t wanted = std::clamp<std::int64_t>(int_arg(block, 0), 0, INT32_MAX);
          // With 60 bytes left, a call for 100 gets 60, and the next one gets a count of 0 with
          // empty text, which marks the end.
          const std::size_t n =
              std::min<std::size_t>(static_cast<std::size_t>(wanted), request.body.size() - body_read);
          std::string piece = request.body.substr(body_read, n);
          body_read += n;
          reply(action, {Value::Int32(static_cast<std::int32_t>(n)), Value::Text8(std::move(piece))});
          break;
        }
        case blocks::kActionWriteContent: {
          // The content is moved out of the block, not copied.
          std::optional<Value> content = std::move(block).Take(0);
          std::string bytes = content ? std::move(*content).AsText().value_or("") : "";
          // Checked before anything is stored, so the collected body never exceeds the limit. It
          // also keeps `written` within 32 bits.
          if (response.body.size() + bytes.size() > kMaxResponseBytes) {
            throw EServiceBroken("The application's answer is larger than " +
                                 std::to_string(kMaxResponseBytes >> 20) + " MiB");
          }
          // Taken before the move below, which leaves `bytes` without a dependable size.
          const auto written = static_cast<std::int32_t>(bytes.size());
          // The first piece is moved in, so an answer written in one call is not copied here.
          if (response.body.empty()) {
            response.body = std::move(bytes);
          } else {
            response.body += bytes;
          }
          reply(action, {Value::Int32(written)});
          break;
        }
        case blocks::kActionWriteHeaders:
          ApplyStatusAndHeaders(response, static_cast<int>(int_arg(block, 0)), text_arg(block, 1),
                                text_arg(block, 2));
          reply(action, {Value::Bool(true)});
          break;
        case blocks::kActionIsPrefixed:
          reply(action, {Value::Bool(true)});
          break;
        case blocks::kActionVariable: {
          const int index = static_cast<int>(int_arg(block, 0));
          std::string value = request.Variable(index);
          // The body travels as bytes; everything else is text.
          reply(action, {index == 25 ? Value::Text8(std::move(value)) : Value::Text16(std::move(value))});
          break;
        }
        default:
          // Calls the relay does not serve get an empty reply: the caller falls back.
          reply(action, {});
          break;
      }
    }
  } catch (const EBadGateway&) {
    // Errors thrown inside the loop already have their final type. Rethrowing them first keeps the
    // later handlers from changing it.
    throw;
  } catch (const ERelayStopped&) {
    throw;
  } catch (const ETimeout&) {
    throw EServiceBroken("The application did not answer in time");
  } catch (const blocks::EBlockProtocolError& e) {
    throw EServiceBroken("The application broke the block protocol: " + e.message());
  } catch (const blocks::EConnectionClosed&) {
    // Nothing was answered yet, so the connection may have been an idle one that the application
    // had already closed. After a first block the request has visibly started and must not be
    // repeated.
    if (!answered) throw EServiceGone("The application closed the connection");
    throw EServiceBroken("The application closed the connection in the middle of the request");
  } catch (const ESocketError& e) {
    if (!answered) throw EServiceGone("The connection to the application failed: " + e.message());
    throw EServiceBroken("The connection to the application broke in the middle of the request: " +
                         e.message());
  }
}

}  // namespace kiv::relay
