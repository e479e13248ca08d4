// A recorded SOAP exchange as every input yields it: the request, and the answer that was
// recorded with it (when there is one), with the place in the input it came from; and what
// became of it when it was compared (its verdict and differences).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace kiv::compare {

// Input that cannot be read; the message names the file and the place in it.
KIV_DECLARE_EXCEPTION(EInputError, Exception);

// One HTTP message: a request (method and target set) or a response (status set). The body
// is decoded: no chunking, no content coding.
struct HttpMessage {
  std::string method;
  std::string target;  // path and query
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name (any case), empty when there is none.
  std::string Header(std::string_view name) const;
};

struct Exchange {
  std::string source;  // file and place: "calls.har: entry 3"
  HttpMessage request;
  std::optional<HttpMessage> response;
};

enum class Verdict { kIdentical, kEquivalent, kNoise, kDifferent, kSkipped, kError };
inline constexpr int kVerdicts = 6;
const char* VerdictName(Verdict v);

struct Difference {
  std::string path;  // "/Envelope/Body/GetAllDataResponse/return/KivList/row[17]/Email"
  std::string what;  // "row 17, column Email"
  std::string expected;
  std::string actual;
  bool noise = false;
};

// What became of one exchange when it was replayed and compared.
struct ExchangeResult {
  std::size_t index = 0;  // order of reading, from 1
  std::string source, operation, method, target;
  Verdict verdict = Verdict::kError;
  std::vector<Difference> differences;
  std::string note;  // why it was skipped, or the error
};

// Where an input puts what it reads: each exchange, and each place it could not read (the
// reading goes on after it where it can).
struct InputSink {
  std::function<void(Exchange&&)> exchange;
  std::function<void(const std::string& message)> error;
  // How many bytes of the input are read so far, now and then; may be empty.
  std::function<void(std::uint64_t bytes)> read;
};

}  // namespace kiv::compare
