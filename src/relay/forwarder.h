// Runs one HTTP request on an application over a block-protocol connection: the relay
// sends the request block, answers the application's calls for request fields, collects
// the status, headers and content it writes, and returns them once its result arrives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosting/http_gateway.h"
#include "platform/byte_stream.h"
#include "platform/errors.h"

namespace kiv::relay {

// Every failure that the relay answers with "502 Bad Gateway".
KIV_DECLARE_EXCEPTION(EBadGateway, Exception);
// No connection to the application could be made.
KIV_DECLARE_EXCEPTION(EServiceUnreachable, EBadGateway);
// The connection broke, went silent or carried something that breaks the protocol.
KIV_DECLARE_EXCEPTION(EServiceBroken, EBadGateway);
// The connection ended before the application sent anything for this request; on a
// kept-open connection that the application had already closed, a retry is safe.
KIV_DECLARE_EXCEPTION(EServiceGone, EServiceBroken);
// The application ended the request with its error result; the connection stays usable.
KIV_DECLARE_EXCEPTION(EServiceError, EBadGateway);

using hosting::HeaderList;

// The request as the application gets to see it.
using ForwardRequest = hosting::GatewayRequest;

// The answer the application wrote.
struct ForwardResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase of `status`
  HeaderList headers;
  std::string body;
};

// The largest answer an application may write for one request.
inline constexpr std::size_t kMaxResponseBytes = 256u << 20;

// Runs `request` over `service`. Throws EServiceGone, EServiceBroken or EServiceError;
// ERelayStopped passes through.
ForwardResponse RunRequest(ByteStream& service, const ForwardRequest& request);

// Fills status, reason and headers from the application's status and headers call:
// "200 OK" and a block of "Name: value" lines up to the closing "Content:" line. Fields
// that the relay sets itself (length, framing, connection) and malformed lines are left out.
void ApplyStatusAndHeaders(ForwardResponse& response, int code, std::string_view status_line,
                           std::string_view header_block);

}  // namespace kiv::relay
