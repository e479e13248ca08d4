// Runs one forwarded request: request and response objects, a web module instance from
// the pool, dispatch, sending, and the answers to failures outside the web module.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "hosting/request_access.h"
#include "hosting/web_request.h"

namespace kiv::hosting {

// What a pooled instance runs: dispatches one request and answers its own dispatch
// errors (with its error page). Returns whether the request was handled.
class WebModule {
 public:
  virtual ~WebModule() = default;
  virtual bool DispatchRequest(WebRequest& request, WebResponse& response) = 0;
};

// Sees every request the handler runs (the operators' metrics, the access log): runs it
// by calling `run` with the access to use, which may wrap the transport's. While it runs,
// the thread's CallPhases (platform/call_phases.h) are the request's.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void Observe(RequestAccess& access, const std::function<void(RequestAccess&)>& run) = 0;
};

// Builds a new web module instance; called under the module creation lock.
using WebModuleClass = std::function<std::unique_ptr<WebModule>()>;

class RequestHandler {
 public:
  static constexpr std::size_t kMaxActive = 32;

  RequestHandler() = default;
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Set once while the process initialises.
  void SetWebModuleClass(WebModuleClass module_class) { module_class_ = std::move(module_class); }
  // Added before the first request, if at all; each must outlive the handler's requests.
  // The first added sees the request first and last.
  void AddObserver(RequestObserver* observer) { observers_.push_back(observer); }

  // Runs one request to its end. Returns normally when it was answered, error pages
  // included; throws only when not even the handler's error page could be written.
  void HandleRequest(RequestAccess& access);

  std::size_t active_count() const;
  std::size_t cached_count() const;
  // How many instances were ever built (each builds its module once).
  std::size_t built_count() const;

  // Releases every pooled instance (at shutdown, once no request runs).
  void ReleasePool();

 private:
  struct Instance {
    std::unique_ptr<WebModule> module;
  };

  std::shared_ptr<Instance> TakeInstance();
  void PutBack(const std::shared_ptr<Instance>& instance);
  void RunOnInstance(Instance& instance, WebRequest& request, WebResponse& response);
  void Run(RequestAccess& access);
  void Observed(std::size_t first_observer, RequestAccess& access);

  WebModuleClass module_class_;
  std::vector<RequestObserver*> observers_;
  mutable std::mutex pool_lock_;
  std::vector<std::shared_ptr<Instance>> active_;
  std::deque<std::shared_ptr<Instance>> cache_;
  std::size_t built_ = 0;
};

// The handler's own error page for failures before an instance is held; written
// straight to the transport with status line and headers.
void SendHandlerErrorPage(RequestAccess& access, const std::string& type_name,
                          const std::string& message);

}  // namespace kiv::hosting
