// A window shows the application's own pages and nothing else: every navigation of any frame to
// another origin is refused, and links the user follows to web, mail or telephone addresses go
// to the desktop's default application instead.
#include <support/log.hpp>

#include "engine_impl.hpp"
#include "shell/gtk/opener.hpp"

namespace shell::gtk {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* raw = webkit_uri_request_get_uri(request);
  const std::string uri = raw == nullptr ? "" : raw;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && parts->engine->is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool by_user =
      webkit_navigation_action_is_user_gesture(action) != FALSE ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (by_user && shell_open_allowed(uri)) {
    parts->engine->open_external(uri);
  } else {
    support::log::get("shell::gtk")
        ->warn("window `{}`: navigation to {} refused", parts->label,
               uri.substr(0, uri.find_first_of("?#")));
  }
  return TRUE;
}

}  // namespace

void attach_navigation_policy(WindowParts& parts) {
  g_signal_connect(parts.view, "decide-policy", G_CALLBACK(on_decide_policy), &parts);
}

}  // namespace shell::gtk
