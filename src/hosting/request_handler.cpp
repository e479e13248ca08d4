/*
 * Takes each request through the chain of observers to a pooled module instance, which is held for
 * that one request and then returned for reuse. An instance is either active or cached, and one
 * mutex guards both lists, while modules are built and destroyed under a separate creation lock.
 * Failing to get an instance is answered with an error page; a failure after that is only reported
 * on the server.
 */
#include "hosting/request_handler.h"

#include <algorithm>

#include "platform/call_phases.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/module_lock.h"
#include "platform/text.h"

namespace kiv::hosting {

void SendHandlerErrorPage(RequestAccess& access, const std::string& type_name,
                          const std::string& message) {
  // Converted before the headers are built, because Content-Length must count the bytes sent, and
  // a non-ASCII character can change length in the conversion.
  const std::string page = text::Utf8ToAnsi(
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: " + text::HtmlEscape(type_name) + "<br>\r\n"
      "Message: " + text::HtmlEscape(message) + "<br></html>\r\n");
  const std::string headers = "Status: 500\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\nContent:\r\n\r\n";
  access.WriteHeaders(500, text::Utf8ToAnsi("500 " + message), headers);
  access.WriteContent(page);
}

void RequestHandler::HandleRequest(RequestAccess& access) {
  CallPhases phases;
  // Spans the observers as well as the module, so an observer can still read the phases after its
  // `run` returns.
  const CallPhasesScope scope(phases);
  Observed(0, access);
}

void RequestHandler::Observed(std::size_t first_observer, RequestAccess& access) {
  if (first_observer == observers_.size()) return Run(access);
  // The next step gets the access this observer passed on, so wrappers nest. With two observers
  // the index goes 0, 1, then 2, which equals the size and runs the request.
  observers_[first_observer]->Observe(access, [this, first_observer](RequestAccess& a) { Observed(first_observer + 1, a); });
}

void RequestHandler::Run(RequestAccess& access) {
  WebRequest request(access);
  WebResponse response(request, access);
  std::shared_ptr<Instance> instance;
  try {
    instance = TakeInstance();
  } catch (const std::exception& e) {
    auto [type, message] = DescribeException(e);
    SendHandlerErrorPage(access, type, message);
    return;
  }
  try {
    RunOnInstance(*instance, request, response);
  } catch (const std::exception& e) {
    // Not a dispatch error (the module answers those): sending failed, or the module
    // could not be built. It is reported on the server; the request gets no more answer.
    auto [type, message] = DescribeException(e);
    ShowApplicationError(type, message);
  }
  // Reached after a caught failure too; otherwise the instance would stay active and use up one of
  // the kMaxActive places.
  PutBack(instance);
}

void RequestHandler::RunOnInstance(Instance& instance, WebRequest& request,
                                   WebResponse& response) {
  // Built on first use, outside the pool lock, so a slow construction does not hold up other
  // requests taking instances. If it throws, the pointer stays null and the instance's next
  // request tries again.
  if (!instance.module) {
    std::lock_guard<std::recursive_mutex> creating(ModuleCreationLock());
    instance.module = module_class_();
  }
  const bool handled = instance.module->DispatchRequest(request, response);
  if (handled && !response.sent()) response.SendResponse();
}

std::shared_ptr<RequestHandler::Instance> RequestHandler::TakeInstance() {
  std::lock_guard<std::mutex> guard(pool_lock_);
  // Cached instances do not count: with 32 requests running the next one is refused, however many
  // were built.
  if (active_.size() >= kMaxActive) {
    throw EWebServerException(
        "Maximum number of concurrent connections exceeded.  Please try again later");
  }
  std::shared_ptr<Instance> instance;
  if (!cache_.empty()) {
    // Taken from the front while PutBack appends at the back, so the instance idle longest is used
    // next.
    instance = std::move(cache_.front());
    cache_.pop_front();
  } else {
    instance = std::make_shared<Instance>();
    ++built_;
  }
  active_.push_back(instance);
  return instance;
}

void RequestHandler::PutBack(const std::shared_ptr<Instance>& instance) {
  std::lock_guard<std::mutex> guard(pool_lock_);
  active_.erase(std::remove(active_.begin(), active_.end(), instance), active_.end());
  cache_.push_back(instance);
}

std::size_t RequestHandler::active_count() const {
  std::lock_guard<std::mutex> guard(pool_lock_);
  return active_.size();
}

std::size_t RequestHandler::cached_count() const {
  std::lock_guard<std::mutex> guard(pool_lock_);
  return cache_.size();
}

std::size_t RequestHandler::built_count() const {
  std::lock_guard<std::mutex> guard(pool_lock_);
  return built_;
}

void RequestHandler::ReleasePool() {
  std::deque<std::shared_ptr<Instance>> cache;
  {
    std::lock_guard<std::mutex> guard(pool_lock_);
    // Only the swap needs the pool lock; the modules' destructors run after it is released. Active
    // instances are not touched.
    cache.swap(cache_);
  }
  // Modules are destroyed under the module creation lock, as they are built.
  std::lock_guard<std::recursive_mutex> destroying(ModuleCreationLock());
  cache.clear();
}

}  // namespace kiv::hosting
