// Request folders and HAR files. Each file or entry that cannot be read is reported with its
// name and place, and the reading goes on with the next one.
#include "compare/inputs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "compare/http_message.h"

namespace kiv::compare {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A request or answer file: a body within the limit and a header.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EInputError(path.string() + ": cannot be opened");
  constexpr std::uint64_t kHeaderRoom = 1u << 20;
  // file_size returns the largest possible value when it fails, so `!ec` keeps such a file from
  // being reported as too large. The limit is 256 MiB for the body plus 1 MiB for the header, 257
  // in the message.
  if (std::error_code ec; fs::file_size(path, ec) > kBodyLimit + kHeaderRoom && !ec)
    throw EInputError(path.string() + ": " + std::to_string(fs::file_size(path) >> 20) + " MiB, over the limit of " +
                      std::to_string((kBodyLimit + kHeaderRoom) >> 20) + " MiB for one message; not read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hand-written files often end their header lines in LF alone; HTTP wants CR LF.
std::string WithCrLfHeaders(const std::string& text) {
  const auto end = text.find("\r\n\r\n");
  // The header already ends as HTTP wants it, so the text is left alone.
  if (end != std::string::npos) return text;
  const auto lf_end = text.find("\n\n");
  // Without a blank line there is no header end to repair; the parser then reports the message as
  // it stands.
  if (lf_end == std::string::npos) return text;
  // Takes both line feeds of the blank line along. The body behind them is kept byte for byte, so
  // a Content-Length written for it still holds.
  std::string head = text.substr(0, lf_end + 2);
  std::string fixed;
  for (char c : head) {
    if (c == '\n') fixed += '\r';
    fixed += c;
  }
  return fixed + text.substr(lf_end + 2);
}

// Decides whether a file is a whole HTTP request or just a body. The method must be in capitals,
// and only the first 8192 bytes are searched, so the regex does not run over a large body.
bool StartsWithRequestLine(const std::string& text) {
  static const std::regex line(R"(^[A-Z]+ \S+ HTTP/1\.[01]\r?\n)");
  return std::regex_search(text.substr(0, std::min<std::size_t>(text.size(), 8192)), line);
}

bool StartsWithStatusLine(const std::string& text) { return text.rfind("HTTP/1.", 0) == 0; }

// Collects six bits per character and puts out a byte whenever eight are there. "TWE=" gives 18
// bits: the bytes "Ma", and two left-over bits that are dropped. Both the "+/" and the "-_"
// alphabets are read; padding and white space are skipped.
std::string Base64Decode(const std::string& in) {
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+' || c == '-') d = 62;
    else if (c == '/' || c == '_') d = 63;
    else if (c == '=' || std::isspace(static_cast<unsigned char>(c))) continue;
    else throw EInputError("invalid base64 text");
    // Old bits run off the top of the unsigned value, which does no harm: at most the lowest 12
    // bits are still needed.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// The path and query of an absolute URL.
std::string TargetOf(const std::string& url) {
  std::string rest = url;
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  const auto scheme = rest.find("://");
  // Without a scheme the text is taken to be a target already.
  if (scheme == std::string::npos) return rest.empty() ? "/" : rest;
  const auto slash = rest.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : rest.substr(slash);
}

// `message` holds a "headers" list or none. Nothing of the entry is copied: a value nested
// very deep would take as deep a recursion to copy.
void AddHeaders(const json& message, HttpMessage& m) {
  const auto list = message.find("headers");
  if (list == message.end() || !list->is_array()) return;
  for (const auto& h : *list) {
    // `at` and `get` throw a json::exception for a missing or non-string name or value, which
    // ReadHar reports for this entry.
    const std::string name = h.at("name").get<std::string>();
    if (name.empty() || name[0] == ':') continue;  // HTTP/2 pseudo-headers
    m.headers.emplace_back(name, h.at("value").get<std::string>());
  }
}

// HAR stores bodies decoded: the recorded coding no longer applies to them.
void DropCodingHeaders(HttpMessage& m) {
  // Content-Length goes too, because it counted the body as it was sent: 900 bytes of gzip may
  // stand here as 5000 decoded ones.
  std::erase_if(m.headers, [](const auto& h) {
    return strcasecmp(h.first.c_str(), "Content-Encoding") == 0 ||
           strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0 ||
           strcasecmp(h.first.c_str(), "Content-Length") == 0;
  });
}

// Leaves `source` empty for ReadHar to set. A missing method, URL or status throws a
// json::exception, while a missing body or response is accepted.
Exchange HarEntry(const json& entry) {
  Exchange ex;
  const json& req = entry.at("request");
  ex.request.method = req.at("method").get<std::string>();
  ex.request.target = TargetOf(req.at("url").get<std::string>());
  AddHeaders(req, ex.request);
  // The key must be looked for first: operator[] on a const json does not check that it exists.
  if (req.contains("postData")) {
    const json& post = req["postData"];
    ex.request.body = post.value("text", "");
    if (post.value("encoding", "") == "base64") ex.request.body = Base64Decode(ex.request.body);
  }
  DropCodingHeaders(ex.request);
  // The place is named loosely because ReadHar puts the file and entry number in front.
  CheckRequestSyntax(ex.request, "the request");
  if (entry.contains("response")) {
    const json& res = entry["response"];
    const int status = res.at("status").get<int>();
    if (status > 0) {  // 0: the browser got no answer
      HttpMessage m;
      m.status = status;
      AddHeaders(res, m);
      if (res.contains("content")) {
        const json& content = res["content"];
        m.body = content.value("text", "");
        if (content.value("encoding", "") == "base64") m.body = Base64Decode(m.body);
      }
      DropCodingHeaders(m);
      ex.response = std::move(m);
    }
  }
  return ex;
}

// nlohmann's messages start with its own tag ("[json.exception.parse_error.101] ").
std::string JsonMessage(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0) {
    if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

}  // namespace

// Reads the files directly in `dir`, not those in its subfolders. Hidden files are passed over,
// and ".response" files are used as answers to the request beside them, not as requests.
void ReadRequestFolder(const std::string& dir, const InputOptions& options, const InputSink& sink) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && name[0] != '.' && entry.path().extension() != ".response")
      files.push_back(entry.path());
  }
  // directory_iterator gives no fixed order; sorting keeps the order of the exchanges the same
  // from run to run.
  std::sort(files.begin(), files.end());
  std::uint64_t read = 0;
  for (const auto& file : files) {
    if (sink.read) sink.read(read += fs::file_size(file));
    try {
      Exchange ex;
      ex.source = file.string();
      const std::string text = ReadFile(file);
      if (StartsWithRequestLine(text)) {
        ex.request = ParseHttpMessage(WithCrLfHeaders(text), true, ex.source);
      } else {
        // A file without a request line is a bare envelope, so the rest of the request is made up
        // around it, with the path from the options.
        ex.request.method = "POST";
        ex.request.target = options.request_path;
        ex.request.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
        ex.request.body = text;
      }
      CheckRequestSyntax(ex.request, ex.source);
      // For "call.xml" this tries "call.xml.response", then "call.response"; the first that exists
      // is used. The longer name goes first as it can tell "call.xml" from "call.txt".
      for (const fs::path& answer : {fs::path(file.string() + ".response"),
                                     fs::path(file).replace_extension(".response")}) {
        if (!fs::exists(answer)) continue;
        const std::string recorded = ReadFile(answer);
        if (sink.read) sink.read(read += recorded.size());
        if (StartsWithStatusLine(recorded)) {
          ex.response = ParseHttpMessage(WithCrLfHeaders(recorded), false, answer.string());
        } else {
          // A bare body carries no status or headers, so it is taken as a 200 answer in XML.
          ex.response = HttpMessage{.status = 200, .headers = {{"Content-Type", "text/xml; charset=utf-8"}},
                                    .body = recorded};
        }
        break;
      }
      sink.exchange(std::move(ex));
    } catch (const EInputError& e) {
      // A broken answer file also ends up here, so its request is reported and not passed on
      // without an answer.
      sink.error(e.message());
    }
  }
}

void ReadHar(const std::string& file, const InputSink& sink) {
  json har;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw EInputError(file + ": cannot be opened");
    har = json::parse(in);
  } catch (const json::exception& e) {
    sink.error(file + ": not a HAR file: " + JsonMessage(e));
    return;
  } catch (const EInputError& e) {
    sink.error(e.message());
    return;
  }
  // Points into `har`, which must outlive the loop; the entries are not copied.
  const json* entries = nullptr;
  // The order matters: each test makes sure that the next lookup is made on an object that has the
  // key.
  if (har.is_object() && har.contains("log") && har["log"].is_object() && har["log"].contains("entries"))
    entries = &har["log"]["entries"];
  if (!entries || !entries->is_array()) {
    sink.error(file + ": not a HAR file: no log.entries list");
    return;
  }
  std::size_t index = 0;
  const std::uint64_t size = InputSize(file);
  for (const auto& entry : *entries) {
    const std::string where = file + ": entry " + std::to_string(++index);
    // The file is already parsed as a whole, so progress is its size spread evenly over the
    // entries: with 1000 bytes and 4 entries, the first reports 250 and the last 1000.
    if (sink.read) sink.read(size * index / entries->size());
    // The try sits inside the loop, so a bad entry costs just itself.
    try {
      Exchange ex = HarEntry(entry);
      ex.source = where;
      sink.exchange(std::move(ex));
    } catch (const json::exception& e) {
      sink.error(where + ": not a HAR entry: " + JsonMessage(e));
    } catch (const EInputError& e) {
      sink.error(where + ": " + e.message());
    }
  }
}

std::uint64_t InputSize(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    const auto size = fs::file_size(path, ec);
    // On failure file_size returns the largest value, not 0, so the error code decides.
    return ec ? 0 : size;
  }
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(path, ec))
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  return total;
}

// Chooses the reader by what the path holds, not by its extension: a folder, a capture known by
// its first four bytes, and anything else as HAR, whose reader reports what is not JSON.
void ReadInput(const std::string& path, const InputOptions& options, const InputSink& sink) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return ReadRequestFolder(path, options, sink);
  std::ifstream in(path, std::ios::binary);
  if (!in) return sink.error(path + ": cannot be opened");
  // Zeroed, so a file shorter than four bytes matches none of the numbers below.
  unsigned char magic[4] = {};
  in.read(reinterpret_cast<char*>(magic), 4);
  // Put together lowest byte first on any machine: the bytes d4 c3 b2 a1 give 0xa1b2c3d4. The list
  // below therefore holds the first two numbers in both byte orders; the last reads the same
  // either way. The cast keeps the shift by 24 out of the sign bit of an int.
  const std::uint32_t m = magic[0] | magic[1] << 8 | magic[2] << 16 | static_cast<std::uint32_t>(magic[3]) << 24;
  const bool capture = m == 0xa1b2c3d4 || m == 0xd4c3b2a1 || m == 0xa1b23c4d || m == 0x4d3cb2a1 ||
                       m == 0x0a0d0d0a;
  if (capture) return ReadCapture(path, sink);
  return ReadHar(path, sink);
}

}  // namespace kiv::compare
