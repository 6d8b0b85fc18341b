// URL scopes: entries {"url": pattern} in a command's allow and deny lists. A URL is compared in
// its canonical form, scheme and host in lower case, the port written only when it is not the
// scheme's default, the fragment dropped: "https://Host:443/a?b#c" reads "https://host/a?b".
// In a pattern "**" matches any run of characters and "*" any run without "/"; every other
// character matches itself. A URL is in scope when some allow entry matches and no deny entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/permissions.hpp"

namespace shell {

struct ScopeUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty for a URL without "//" (mailto:, tel:)
  std::string port;    // the scheme's default when none is written (empty when it has none)
  std::string canonical;
};

// Nothing for a text that is not a URL or that different readers could take to different hosts:
// spaces or control characters, "\", user information ("@" before the host), "%" in the host,
// an empty host, or a port that is not a number from 1 to 65535.
std::optional<ScopeUrl> parse_scope_url(std::string_view url);

bool url_pattern_matches(std::string_view pattern, std::string_view canonical);

bool url_in_scope(const CommandScope& scope, std::string_view url);

}  // namespace shell
