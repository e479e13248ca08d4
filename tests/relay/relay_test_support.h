// Helpers for the relay's tests: a temporary registry store, an HTTP client over
// loopback, and a fake application that speaks the block protocol.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosting/block_protocol.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "relay/net.h"

namespace kiv::relay::testing {

namespace http = boost::beast::http;

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in this buffer with the name it picked, so the
    // string must be writable, and path_ is taken from it only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "kivrelay-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would name the same directory, and whichever object died first would remove it under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A UDP port that was free a moment ago (the system picked it).
inline int FreeUdpPort() {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 from the initialisation above, which asks the system to choose a free
  // port.
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a UDP socket");
  }
  // getsockname replaces the 0 in addr with the port really bound, in network byte order, hence
  // ntohs below.
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Writes a registry store holding "UDPPort" and the given ProgID = file registrations.
inline void WriteRegistry(const std::filesystem::path& file, int udp_port,
                          const std::vector<std::pair<std::string, std::string>>& apps) {
  // Backslashes and quotes get a backslash in front: C:\a"b is written as "C:\\a\"b", outer quotes
  // included.
  const auto quote = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return "\"" + out + "\"";
  };
  // Opening the stream truncates the file, so a second call replaces the earlier store instead of
  // adding to it.
  std::ofstream out(file);
  out << "Windows Registry Editor Version 5.00\n\n"
      << "[HKEY_CURRENT_USER\\Software\\WebAppRelay]\n"
      << "\"UDPPort\"=\"" << udp_port << "\"\n\n"
      << "[HKEY_CURRENT_USER\\Software\\WebAppRelay\\WebApps]\n";
  for (const auto& [prog_id, path] : apps) out << quote(prog_id) << "=" << quote(path) << "\n";
}

// A response copied out of the parser, so it stays valid after later requests on the same
// connection.
struct HttpResult {
  unsigned status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool keep_alive = false;

  // An absent header and one with an empty value both give the empty string; look in headers to
  // tell them apart.
  std::string Header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One kept-open HTTP connection to 127.0.0.1:`port`; every wait gives up after 60 s.
class HttpClient {
 public:
  explicit HttpClient(int port)
      : stream_(ConnectTcp("127.0.0.1", port), stop_, std::chrono::seconds(60)) {}

  HttpResult Send(http::request<http::string_body> req) {
    // A Host set by the caller is kept, so a test can send one of its own.
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "127.0.0.1");
    // Sets Content-Length from the body; it has to follow the last change to the body.
    req.prepare_payload();
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is 8 MiB; 1 GiB lets tests fetch larger answers.
    parser.body_limit(1u << 30);
    // An answer to HEAD may state a Content-Length but carries no body; without skip the read
    // would wait for bytes that do not come.
    if (req.method() == http::verb::head) parser.skip(true);
    // The read may take in bytes past the end of this message. They stay in buffer_ for the next
    // Send, which is why the buffer is a member.
    http::read(stream_, buffer_, parser);
    const auto& res = parser.get();
    HttpResult r;
    r.status = res.result_int();
    r.reason = std::string(res.reason());
    // When a header is repeated, the last value replaces the earlier ones.
    for (const auto& f : res) r.headers[text::LowerAscii(std::string(f.name_string()))] = std::string(f.value());
    r.body = res.body();
    r.keep_alive = res.keep_alive();
    return r;
  }

  HttpResult Get(const std::string& target) {
    return Send(http::request<http::string_body>{http::verb::get, target, 11});
  }
  HttpResult Post(const std::string& target, std::string body,
                  const std::string& content_type = "text/xml") {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    return Send(std::move(req));
  }
  // Raw bytes in, everything the server sends until it closes out.
  std::string Exchange(std::string_view raw) {
    // Reads straight from the stream, past buffer_, until ReadSome gives 0. A request that leaves
    // the connection open would keep this waiting, so raw should make the server close it.
    stream_.WriteAll(raw);
    std::string all;
    char buf[4096];
    while (const std::size_t n = stream_.ReadSome(buf, sizeof buf)) all.append(buf, n);
    return all;
  }

 private:
  StopSignal stop_;
  TimedStream stream_;
  boost::beast::flat_buffer buffer_;
};

// The application's side of one forwarded request: calls to the relay.
class FakeRequest {
 public:
  // Keeps a reference only: the stream must outlive this object.
  explicit FakeRequest(ByteStream& stream) : stream_(stream) {}

  // One block out, one block in. The reply has to be read before the next call, or later calls
  // would get the answers of earlier ones.
  std::vector<blocks::Value> Call(std::uint32_t action, const std::vector<blocks::Value>& args) {
    blocks::WriteBlock(stream_, blocks::Signature(blocks::kKindCall, action), args);
    return blocks::ReadBlock(stream_).Values();
  }
  std::string Variable(int index) {
    // "?" stands for an empty reply or a value with no text form, which keeps both distinct from a
    // variable that is empty.
    return First(Call(blocks::kActionVariable, {blocks::Value::Int32(index)})).AsText().value_or("?");
  }
  std::string Header(const std::string& name) {
    return First(Call(blocks::kActionHeader, {blocks::Value::Text8(name)})).AsText().value_or("?");
  }
  // Returns the bytes; `count` gets the count the relay gave.
  std::string ReadMore(int max, std::int64_t* count = nullptr) {
    const auto reply = Call(blocks::kActionReadContent, {blocks::Value::Int32(max)});
    // -1 marks a reply without a usable count, so it differs from a count of 0.
    if (count) *count = reply.empty() ? -1 : reply[0].AsInteger().value_or(-1);
    return reply.size() < 2 ? std::string() : reply[1].AsText().value_or("");
  }
  bool IsPrefixed() {
    return First(Call(blocks::kActionIsPrefixed, {})).AsBool().value_or(false);
  }
  void WriteHeaders(int code, const std::string& status_line, const std::string& block) {
    Call(blocks::kActionWriteHeaders, {blocks::Value::Int32(code), blocks::Value::Text8(status_line),
                                       blocks::Value::Text8(block)});
  }
  void WriteContent(const std::string& bytes) {
    Call(blocks::kActionWriteContent, {blocks::Value::Text8(bytes)});
  }
  // The usual answer: status line, Content-Type, Content-Length and content.
  void Respond(const std::string& content, const std::string& status_line = "200 OK",
               const std::string& type = "text/html") {
    // atoi stops at the first character that is no digit: "404 Not Found" gives 404.
    WriteHeaders(std::atoi(status_line.c_str()), status_line,
                 "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(content.size()) +
                     "\r\nContent:\r\n\r\n");
    WriteContent(content);
  }

 private:
  static blocks::Value First(const std::vector<blocks::Value>& v) {
    return v.empty() ? blocks::Value{} : v[0];
  }
  ByteStream& stream_;
};

// An application on 127.0.0.1 that answers forwarded requests with `handler`, one
// thread per connection, and announces itself when asked to.
class FakeService {
 public:
  // What Serve does after the handler: kDone sends a success reply and kErrorResult an error
  // reply, and both go on to the next request; kDrop ends the connection with no reply.
  enum class Outcome { kDone, kErrorResult, kDrop };
  using Handler = std::function<Outcome(FakeRequest&)>;

  explicit FakeService(Handler handler)
      : handler_(std::move(handler)), listener_(ListenTcp("127.0.0.1", 0)), port_(LocalPort(listener_)) {
    // Started in the body, when every member is constructed: the loop uses mutex_ and threads_,
    // which are declared after the listener.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeService() { Stop(); }

  int port() const { return port_; }
  int connections() const { return connections_; }
  int max_running() const { return max_running_; }

  // Sends "R" now and every 100 ms, and "U" when stopped.
  void Announce(int udp_port, std::string prog_id, std::string file = "/fake/app") {
    // These fields are set before the announcer thread starts and not changed later, so they need
    // no lock. Call this at most once: assigning to a std::thread that is still joinable
    // terminates the program.
    udp_port_ = udp_port;
    prog_id_ = std::move(prog_id);
    file_ = std::move(file);
    // Sent on the caller's thread, so the first datagram has gone out by the time Announce
    // returns.
    SendAnnouncement('R');
    announcer_ = std::thread([this] {
      while (!stop_.triggered()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendAnnouncement('R');
      }
    });
  }

  // Ends every connection and the announcements; `goodbye` sends the "U" datagram.
  void Stop(bool goodbye = true) {
    // The first call decides: after Stop(false) the destructor's Stop() returns here, and no "U"
    // follows.
    if (stopped_.exchange(true)) return;
    stop_.Trigger();
    // Once the acceptor has ended, no thread can be added to threads_ and nothing waits on the
    // listener, so it can be closed and the list emptied. Joining the announcer before the end
    // keeps an "R" from following the "U".
    if (acceptor_.joinable()) acceptor_.join();
    if (announcer_.joinable()) announcer_.join();
    listener_.Close();  // as with an ended process, its port now refuses connections
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (goodbye && udp_port_ != 0) SendAnnouncement('U');
  }

 private:
  // With port 40001 and ProgID Demo the text is
  // Command=R;Port=40001;ProgID=Demo;FileName=/fake/app.
  void SendAnnouncement(char command) {
    SendDatagram("127.0.0.1", udp_port_,
                 std::string("Command=") + command + ";Port=" + std::to_string(port_) + ";ProgID=" +
                     prog_id_ + ";FileName=" + file_);
  }

  void AcceptLoop() {
    for (;;) {
      const WaitResult w = WaitFor(listener_.fd(), false, stop_, std::chrono::seconds(1));
      if (w == WaitResult::kStopped) return;
      if (w != WaitResult::kReady) continue;
      Socket s = Accept(listener_);
      if (!s.valid()) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      // The lambda owns the socket and must be mutable to move it on into Serve. Finished threads
      // stay in the list until Stop joins them.
      threads_.emplace_back([this, sock = std::move(s)]() mutable { Serve(std::move(sock)); });
    }
  }

  void Serve(Socket socket) {
    TimedStream stream(std::move(socket), stop_, std::chrono::seconds(60));
    try {
      for (;;) {
        const blocks::Block block = blocks::ReadBlock(stream);
        // Between requests the relay may send nothing but a run-request block; another action ends
        // the connection.
        if (blocks::ActionOf(block.signature()) != blocks::kActionRunRequest) return;
        const int now = ++running_;
        // Raises the maximum without a lock. With now 3 and seen 2 it tries to store 3; if another
        // thread stored 4 first, the failed exchange reloads seen as 4 and the loop ends.
        for (int seen = max_running_; now > seen && !max_running_.compare_exchange_weak(seen, now);) {
        }
        FakeRequest request(stream);
        const Outcome outcome = handler_(request);
        // Counted out before the reply is written, so a request sent in response to that reply is
        // not taken for one running alongside this one.
        --running_;
        if (outcome == Outcome::kDrop) return;
        if (outcome == Outcome::kErrorResult) {
          blocks::WriteBlock(stream, blocks::Signature(blocks::kKindReply, blocks::kActionError),
                             {blocks::Value::Text16("Exception in InterpretData: broken")});
        } else {
          blocks::WriteBlock(stream, blocks::Signature(blocks::kKindReply, blocks::kActionRunRequest),
                             {blocks::Value::Bool(true)});
        }
      }
    } catch (const std::exception&) {
      // The relay closed the connection, or the service is stopping.
    }
  }

  Handler handler_;
  StopSignal stop_;
  // Must stay declared before port_, which the constructor reads from the bound listener.
  Socket listener_;
  int port_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  // 0 until Announce is called; Stop then sends no "U".
  int udp_port_ = 0;
  std::string prog_id_;
  std::string file_;
  std::thread acceptor_;
  std::thread announcer_;
  std::mutex mutex_;
  std::list<std::thread> threads_;
};

}  // namespace kiv::relay::testing
