// `TWebModule2`, the service's only web module: one action item and three components,
// built per instance from the module's stored settings, routing every request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hosting/request_handler.h"
#include "web/web_dispatch.h"

namespace kiv::web {

// The dispatch settings of a route: which methods and paths it accepts.
struct WebDispatch {
  MethodType method_type = MethodType::Any;
  std::string path_info;  // stored pattern; see EffectivePathPattern
  bool enabled = true;

  bool Accepts(WebRequest& request) const;
};

class TWebModule2;

struct ActionItem {
  std::string name;
  bool is_default = false;
  WebDispatch dispatch;
  std::function<void(TWebModule2&, ActionItem&, WebRequest&, WebResponse&, bool&)> on_action;
};

class TWebModule2 : public hosting::WebModule {
 public:
  // Builds an instance from the stored settings, with the given components.
  explicit TWebModule2(WebModuleComponents components);

  bool DispatchRequest(WebRequest& request, WebResponse& response) override;

  // The OnAction handler of `DefaultHandler`.
  void WebModule2DefaultHandlerAction(ActionItem& sender, WebRequest& request,
                                      WebResponse& response, bool& handled);

 private:
  bool DispatchAction(WebRequest& request, WebResponse& response);
  void HandleException(const std::exception& error, WebRequest& request, WebResponse& response);

  // A component that accepts requests by path itself, with its dispatch settings.
  struct AutoDispatcher {
    WebDispatchComponent* component;
    WebDispatch dispatch;
  };

  WebModuleComponents components_;
  std::vector<ActionItem> actions_;
  std::vector<AutoDispatcher> dispatchers_;
};

// "Unit2": gives the request handler the web module class, whose instances get their
// components from `components`.
void InitUnit2(hosting::RequestHandler& handler, WebModuleComponentFactory components);

// The "Internal Application Error" page.
std::string InternalErrorPage(const std::string& message, const std::string& path);

}  // namespace kiv::web
