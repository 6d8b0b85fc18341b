// The "http" plug-in: a page's HTTP requests, sent only to URLs its grant's scope allows (the
// check comes before anything is sent). Commands:
//   fetch {clientConfig: {method?, url, headers?: [[name, value], ...], data?: text or bytes}}
//     -> the request's id; nothing is sent yet
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value], ...], rid}; the body
//     is kept under the returned rid
//   fetch_read_body {rid} -> the body's bytes (once)
//   fetch_cancel {rid} (a request not yet answered), fetch_cancel_body {rid} (a kept body)
// Redirects are not followed: a reply's Location is for the page to fetch, through the scope.
#pragma once

#include <shell/plugin.hpp>
#include <string>
#include <string_view>

#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

struct HttpPluginOptions {
  HttpOptions requests{};
};

shell::Plugin http_plugin(HttpPluginOptions options = {});

// "url not allowed on the configured scope: <url>"
std::string url_not_allowed_text(std::string_view url);

}  // namespace pacefold
