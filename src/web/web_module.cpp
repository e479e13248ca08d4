/*
 * Routes each request of a web module instance through three stages: the action items, then the
 * component routes, then the default action for whatever is left. The constructor fills the two
 * route tables, and the order of its pushes is the order in which routes are asked. An exception
 * derived from std::exception that escapes a stage is turned into an HTML error page, and the
 * request then counts as handled.
 */
#include "web/web_module.h"

#include "platform/errors.h"
#include "platform/text.h"
#include "web/path_pattern.h"

namespace kiv::web {

bool WebDispatch::Accepts(WebRequest& request) const {
  if (!enabled) return false;
  if (method_type != MethodType::Any && method_type != request.method_type()) return false;
  // The path is fetched anew each time a route looks at it.
  return MatchesPathPattern(EffectivePathPattern(path_info), request.PathInfo());
}

std::string InternalErrorPage(const std::string& message, const std::string& path) {
  return "<html><body><h1>Internal Application Error</h1>\r\n<p>" + text::HtmlEscape(message) +
         "\r\n<p><hr width=\"100%\"><i>" + text::HtmlEscape(path) + "</i></body></html>";
}

TWebModule2::TWebModule2(WebModuleComponents components) : components_(std::move(components)) {
  // The stored settings of the module's form.
  ActionItem default_handler;
  default_handler.name = "DefaultHandler";
  default_handler.is_default = true;
  // The pattern "/" has no wildcard, so in the action loop this item accepts the bare root path
  // only. Other paths reach it as the default action.
  default_handler.dispatch = WebDispatch{MethodType::Any, "/", true};
  default_handler.on_action = [](TWebModule2& module, ActionItem& sender, WebRequest& request,
                                 WebResponse& response, bool& handled) {
    module.WebModule2DefaultHandlerAction(sender, request, response, handled);
  };
  actions_.push_back(std::move(default_handler));

  if (components_.soap_dispatcher) {
    // The table holds a plain pointer while components_ keeps ownership, so components_ must not
    // be replaced while the routes exist. The stored "soap*" acts as "/soap*" and takes
    // "/soap/IFoo" for POST. A GET of that path is not accepted here and goes on to the default
    // action.
    dispatchers_.push_back({components_.soap_dispatcher.get(),
                            WebDispatch{MethodType::Post, "soap*", true}});  // HTTPSoapDispatcher1
  }
  if (components_.wsdl_publisher) {
    dispatchers_.push_back({components_.wsdl_publisher.get(),
                            WebDispatch{MethodType::Any, "wsdl*", true}});  // WSDLHTMLPublish1
  }
  // The literal routes come after the described ones, whose patterns they never match, and
  // before the default action, which would otherwise answer them with the service page.
  if (components_.literal_soap_dispatcher) {
    dispatchers_.push_back({components_.literal_soap_dispatcher.get(),
                            WebDispatch{MethodType::Post, "literal/soap*", true}});
  }
  if (components_.literal_wsdl_publisher) {
    dispatchers_.push_back({components_.literal_wsdl_publisher.get(),
                            WebDispatch{MethodType::Any, "literal/wsdl*", true}});
  }
}

void TWebModule2::WebModule2DefaultHandlerAction(ActionItem& sender, WebRequest& request,
                                                 WebResponse& response, bool& handled) {
  // The publisher may be null, in which case its route is not registered either. The exception
  // becomes the error page in DispatchRequest.
  if (!components_.wsdl_publisher) throw Error("The service description publisher is not available");
  components_.wsdl_publisher->ServiceInfo(request, response, handled);
}

bool TWebModule2::DispatchRequest(WebRequest& request, WebResponse& response) {
  try {
    return DispatchAction(request, response);
  } catch (const std::exception& e) {
    HandleException(e, request, response);
    return true;
  }
}

bool TWebModule2::DispatchAction(WebRequest& request, WebResponse& response) {
  // A response that has already gone out ends the dispatch before any route is asked.
  if (response.sent()) return true;
  bool handled = false;  // no before-dispatch handler is assigned

  ActionItem* default_action = nullptr;
  for (ActionItem& item : actions_) {
    if (item.is_default) default_action = &item;
    if (item.dispatch.Accepts(request)) {
      // The flag is set before the call, so a handler that leaves it alone has handled the
      // request. One that clears it lets the search go on.
      handled = true;
      item.on_action(*this, item, request, response, handled);
      if (handled) break;
    }
  }
  if (!handled) {
    for (AutoDispatcher& d : dispatchers_) {
      // A component that accepts the path but returns false passes the request to the next
      // matching route.
      if (d.dispatch.Accepts(request) && d.component->DispatchRequest(request, response)) {
        handled = true;
        break;
      }
    }
  }
  // This also runs when the default item accepted "/" in the loop above but cleared the flag, so
  // its handler can be called twice for one request.
  if (!handled && default_action != nullptr) {
    handled = true;
    default_action->on_action(*this, *default_action, request, response, handled);
  }
  return handled;  // no after-dispatch handler is assigned
}

void TWebModule2::HandleException(const std::exception& error, WebRequest& request,
                                  WebResponse& response) {
  const std::string message = DescribeException(error).second;
  const std::string page = InternalErrorPage(message, request.RawPathInfo());
  // The page is built as UTF-8 and converted to ANSI unless the content type already set on the
  // response names utf-8, with or without quotes around the charset.
  const bool utf8 = text::LowerAscii(response.content_type()).find("charset=utf-8") !=
                        std::string::npos ||
                    text::LowerAscii(response.content_type()).find("charset=\"utf-8\"") !=
                        std::string::npos;
  response.SetContent(utf8 ? page : text::Utf8ToAnsi(page));
  if (!response.sent()) {
    response.SetStatusCode(500);
    response.SendResponse();
  }
}

void InitUnit2(hosting::RequestHandler& handler, WebModuleComponentFactory components) {
  // The factory is kept in the closure and called for each instance, so instances do not share a
  // component set.
  handler.SetWebModuleClass([components = std::move(components)] {
    return std::make_unique<TWebModule2>(components());
  });
}

}  // namespace kiv::web
