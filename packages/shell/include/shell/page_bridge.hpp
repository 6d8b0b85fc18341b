// The JSON message bridge between a page and the native side, shared by the display backends:
// the page posts {"id":<number>,"cmd":"<command>","args":{...}} as text; the backend answers by
// running reply_script() in the page and delivers events with event_script().
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace shell {

struct PageCall {
  std::uint64_t id = 0;
  std::string command{};
  Json args{};
};

// Parses one posted message. Untrusted: anything but the exact shape is an error (and is
// answered by nobody, since no id can be trusted).
std::expected<PageCall, std::string> parse_page_call(std::string_view message);

// Script that settles the page's pending call `id` with the result or the rejection.
std::string reply_script(std::uint64_t id, const InvokeResult& result);
// The same for a successful answer already written as JSON text (see TextReply).
std::string reply_script_text(std::uint64_t id, std::string json);

// Script that hands an event to the page's listeners of `event`.
std::string event_script(std::string_view event, std::string_view payload_json);

// Script to run in every page before its own: defines window.__PACEFOLD__ with
// invoke(cmd, args) -> Promise, listen(event, handler) -> unlisten function, and the window's
// label; messages go out through the JavaScript function named by `post_function` (for WebKitGTK
// "window.webkit.messageHandlers.pacefold.postMessage").
std::string page_script(std::string_view post_function, std::string_view window_label);

}  // namespace shell
