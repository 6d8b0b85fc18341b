/*
 * Translates between page messages and C++ calls. page_script() installs the page-side object,
 * whose invoke() posts a JSON message with a fresh id; parse_page_call() reads that message. The
 * answer goes back as a script from reply_script() or reply_script_text(), which settles the
 * promise stored under the same id. event_script() reaches the page's listeners by event name
 * instead and needs no id.
 */
#include "shell/page_bridge.hpp"

#include <fmt/format.h>

namespace shell {

namespace {
// JSON texts are valid JavaScript expressions; this keeps a string literal one.
std::string js_string(std::string_view text) {
  std::string out;
  support::json::append_string(out, text);
  return out;
}
}  // namespace

std::expected<PageCall, std::string> parse_page_call(std::string_view message) {
  auto parsed = support::json::parse(message);
  if (!parsed) return std::unexpected("invalid page message: " + parsed.error().text());
  if (!parsed->is_object())
    return std::unexpected(std::string("invalid page message: not an object"));
  const Json* id = parsed->find("id");
  const Json* cmd = parsed->find("cmd");
  const Json* args = parsed->find("args");
  // Without a usable id no answer could be matched to a waiting promise, so the message is
  // refused.
  if (id == nullptr || !id->as_u64()) {
    return std::unexpected(std::string("invalid page message: `id` must be a whole number"));
  }
  if (cmd == nullptr || cmd->as_string() == nullptr || cmd->as_string()->empty()) {
    return std::unexpected(std::string("invalid page message: `cmd` must be a command name"));
  }
  PageCall call;
  call.id = *id->as_u64();
  call.command = *cmd->as_string();
  // Missing args become an empty object, while an explicit null stays null: {"id":7,"cmd":"greet"}
  // gives id 7, command "greet" and args {}.
  call.args = args != nullptr ? *args : Json::object();
  return call;
}

std::string reply_script(std::uint64_t id, const InvokeResult& result) {
  // Both outcomes carry JSON; the flag in the script decides whether the promise resolves or
  // rejects.
  const Json& value = result ? *result : result.error();
  return fmt::format("window.__PACEFOLD__._settle({},{},{});", id, result ? "true" : "false",
                     support::json::to_json(value));
}

// For successful answers that are already serialized. The text is not checked, so it must be one
// complete JSON value: id 7 with "[1]" ends in `_settle(7,true,[1]);`.
std::string reply_script_text(std::uint64_t id, std::string json) {
  // Wrapped in place: an answer can be tens of megabytes, often with room to spare.
  json.insert(0, fmt::format("window.__PACEFOLD__._settle({},true,", id));
  json.append(");");
  return json;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The name is quoted here, but the payload goes in as it is and must already be JSON.
  return fmt::format("window.__PACEFOLD__._emit({},{});", js_string(event), payload_json);
}

// `post_function` is inserted as code that gets called with the message text, while the label
// becomes a string literal. Braces are doubled because fmt reads the template. Running the script
// twice is harmless: the second run returns early and keeps the pending calls.
std::string page_script(std::string_view post_function, std::string_view window_label) {
  // Kept small and dependency-free: it runs before the page's own scripts.
  return fmt::format(R"JS((function () {{
  if (window.__PACEFOLD__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var post = function (text) {{ {post}(text); }};
  window.__PACEFOLD__ = {{
    label: {label},
    invoke: function (cmd, args) {{
      return new Promise(function (resolve, reject) {{
        var id = nextId++;
        pending.set(id, {{ resolve: resolve, reject: reject }});
        post(JSON.stringify({{ id: id, cmd: cmd, args: args === undefined ? {{}} : args }}));
      }});
    }},
    listen: function (event, handler) {{
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return function () {{ listeners.get(event).delete(handler); }};
    }},
    _settle: function (id, ok, value) {{
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    }},
    _emit: function (event, payload) {{
      var set = listeners.get(event);
      if (!set) return;
      set.forEach(function (handler) {{
        try {{ handler({{ event: event, payload: payload }}); }} catch (e) {{ console.error(e); }}
      }});
    }}
  }};
}})();)JS",
                     fmt::arg("post", post_function), fmt::arg("label", js_string(window_label)));
}

}  // namespace shell
