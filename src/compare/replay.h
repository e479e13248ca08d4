// Sends recorded requests to the services under comparison and compares their answers:
// `replay` against the recorded answer, `live` the old service's answer against the new one's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compare/compare.h"
#include "compare/exchange.h"

namespace kiv::compare {

// A base URL: http://HOST[:PORT][/PREFIX]. Requests keep their recorded path, after PREFIX.
struct BaseUrl {
  std::string host;
  std::string port = "80";
  std::string prefix;
  std::string text;
  // Throws EInputError for anything but an http URL with a host.
  static BaseUrl Parse(const std::string& url);
};

// One keep-alive connection to one base URL; reconnects when the server closed it.
class HttpClient {
 public:
  // `keep_host`: send the recorded Host header (so that answers which quote it, like WSDL
  // addresses, match the recording); else the URL's host.
  HttpClient(BaseUrl url, std::chrono::milliseconds timeout, bool keep_host);
  ~HttpClient();
  // Sends the request (hop-by-hop headers dropped); throws
  // kiv::Error when no answer came.
  HttpMessage Send(const HttpMessage& request);

 private:
  struct Connection;
  HttpMessage SendOnce(const HttpMessage& request, bool fresh);
  BaseUrl url_;
  std::chrono::milliseconds timeout_;
  bool keep_host_;
  std::unique_ptr<Connection> connection_;
};

struct RunOptions {
  bool live = false;
  BaseUrl target;    // replay
  BaseUrl old_url;   // live
  BaseUrl new_url;   // live
  bool learn_noise = false;
  bool allow_unsafe = false;
  std::set<std::string> unsafe_operations = {"AS_ApplyUpdates"};
  unsigned concurrency = 4;
  double rate = 0;  // requests per second in all, 0 = no limit
  std::chrono::milliseconds timeout{30'000};
  bool keep_host = true;
  CompareOptions compare;
};

// Runs exchanges on `concurrency` threads; `done` is called for each result, one at a time.
// Submit blocks while the queue is full, so an input is never held whole.
class Runner {
 public:
  Runner(RunOptions options, std::function<void(ExchangeResult&&)> done);
  ~Runner();
  void Submit(Exchange&& exchange);
  // Waits for every submitted exchange.
  void Finish();
  // Paths learned as noise from the old service's two answers, by operation.
  std::vector<std::pair<std::string, std::string>> LearnedNoise() const;

 private:
  struct Clients;
  void Work();
  ExchangeResult Run(Clients& clients, Exchange& exchange, std::size_t index);
  void Pace();

  RunOptions options_;
  std::function<void(ExchangeResult&&)> done_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, Exchange>> queue_;
  std::size_t submitted_ = 0;
  bool closing_ = false;
  std::mutex done_mutex_;
  std::mutex pace_mutex_;
  std::chrono::steady_clock::time_point next_send_{};
  mutable std::mutex learned_mutex_;
  std::set<std::pair<std::string, std::string>> learned_;  // operation, path without indices
  std::vector<std::thread> workers_;
};

}  // namespace kiv::compare
