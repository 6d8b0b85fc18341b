// The page <-> native message bridge of one window: the page script (window.__PACEFOLD__) runs
// before every application page, its calls arrive through the script message handler
// "pacefold", and answers go back as scripts run in the page.
#include <fmt/format.h>

#include <support/log.hpp>

#include "engine_impl.hpp"
#include "shell/page_bridge.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kHandlerName = "pacefold";
constexpr std::string_view kPostFunction = "window.webkit.messageHandlers.pacefold.postMessage";

auto page_logger() { return support::log::get("shell::gtk"); }

void answer(const std::weak_ptr<GtkEngine::Impl>& weak, const std::string& label,
            const std::string& command, std::uint64_t generation, bool ok, std::string script) {
  auto impl = weak.lock();
  if (!impl) return;
  impl->post([weak, label, command, ok, generation, script = std::move(script)] {
    auto engine = weak.lock();
    if (!engine) return;
    WindowParts* parts = engine->find(label);
    // The page that asked is gone (closed or reloaded): the answer has nobody to go to.
    if (parts == nullptr || parts->page_generation != generation) return;
    const gchar* uri = webkit_web_view_get_uri(parts->view);
    if (uri == nullptr || !engine->is_app_uri(uri)) return;
    engine->evaluate(*parts, script);
    page_logger()->debug("window `{}`: {} answered ({})", label, command, ok ? "ok" : "refused");
  });
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  GtkEngine::Impl* engine = parts->engine;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) {
    page_logger()->warn("window `{}`: a page message that is not text was dropped", parts->label);
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto call = parse_page_call(text == nullptr ? "" : text);
  g_free(text);
  if (!call) {
    page_logger()->warn("window `{}`: {}", parts->label, call.error());
    return;
  }
  // Local means the page now shown is one of the application's own; the navigation policy keeps
  // every frame on that origin, so a message can come from nowhere else.
  const gchar* uri = webkit_web_view_get_uri(parts->view);
  const bool local_page = uri != nullptr && engine->is_app_uri(uri);
  EngineHost* host = engine->current_host();
  if (host == nullptr) return;
  // Answers written as JSON text go into the script as they stand.
  TextReply reply;
  reply.value = [weak = engine->self, label = parts->label, generation = parts->page_generation,
                 command = call->command, id = call->id](InvokeResult r) {
    const bool ok = r.has_value();
    answer(weak, label, command, generation, ok, reply_script(id, r));
  };
  reply.text = [weak = engine->self, label = parts->label, generation = parts->page_generation,
                command = call->command, id = call->id](std::string json) {
    answer(weak, label, command, generation, true, reply_script_text(id, std::move(json)));
  };
  std::string label = parts->label;  // the host may close the window while it handles the call
  host->page_invoke(label, call->command, InvokeBody(std::move(call->args)), local_page,
                    InvokeCallback(std::move(reply)));
}

}  // namespace

void attach_page_channel(WindowParts& parts) {
  const std::string prefix = parts.engine->options.scheme + "://localhost/*";
  const gchar* allow[] = {prefix.c_str(), nullptr};
  const std::string source = page_script(kPostFunction, parts.label);
  // Only the top frame of the application's own pages gets the page script.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(parts.content, script);
  webkit_user_script_unref(script);
  const GtkEngineOptions& options = parts.engine->options;
  if (options.automation && !options.automation_script.empty()) {
    WebKitUserScript* test_script = webkit_user_script_new(
        options.automation_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(parts.content, test_script);
    webkit_user_script_unref(test_script);
  }
  g_signal_connect(parts.content, fmt::format("script-message-received::{}", kHandlerName).c_str(),
                   G_CALLBACK(on_message), &parts);
  webkit_user_content_manager_register_script_message_handler(parts.content, kHandlerName);
}

void detach_page_channel(WindowParts& parts) {
  if (parts.content == nullptr) return;
  g_signal_handlers_disconnect_by_data(parts.content, &parts);
  webkit_user_content_manager_unregister_script_message_handler(parts.content, kHandlerName);
  g_object_unref(parts.content);
  parts.content = nullptr;
}

}  // namespace shell::gtk
