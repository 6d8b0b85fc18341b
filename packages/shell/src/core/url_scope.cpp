/*
 * Decides whether a URL lies within a command's scope. The URL is first reduced to one canonical
 * spelling: no fragment, lower-case scheme and host, no default port. Text that cannot be reduced
 * yields no value and counts as out of scope. The canonical form is then compared with glob
 * patterns, and a single deny match outweighs any allow match. Patterns are taken as written, so
 * they must follow the canonical spelling themselves.
 */
#include "shell/url_scope.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace shell {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// Glob over the canonical text. Literal runs are walked in a loop, so the recursion is only as
// deep as the pattern has stars, however long the URL.
bool glob(std::string_view p, std::string_view s) {
  while (!p.empty() && p[0] != '*') {
    if (s.empty() || s[0] != p[0]) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  if (p.empty()) return s.empty();
  const bool any = p.starts_with("**");
  const auto rest = p.substr(any ? 2 : 1);
  // The bound includes s.size() so that a star can also take everything, or nothing at the end of
  // the text.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (glob(rest, s.substr(i))) return true;
    if (!any && i < s.size() && s[i] == '/') break;
  }
  return false;
}

const std::string* url_of(const Json& entry) {
  const Json* url = entry.find("url");
  return url != nullptr ? url->as_string() : nullptr;
}

bool any_matches(const std::vector<Json>& entries, const std::string& canonical) {
  return std::any_of(entries.begin(), entries.end(), [&](const Json& entry) {
    const std::string* pattern = url_of(entry);
    return pattern != nullptr && url_pattern_matches(*pattern, canonical);
  });
}

}  // namespace

std::optional<ScopeUrl> parse_scope_url(std::string_view url) {
  // URL parsers disagree about these characters; some drop tabs or read a backslash as a slash,
  // and would then see a different host.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
      })) {
    return std::nullopt;
  }
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  ScopeUrl out;
  out.scheme = lowered(url.substr(0, colon));
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    if (rest.empty()) return std::nullopt;
    out.canonical = out.scheme + ":" + std::string(rest);
    return out;
  }
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, end);
  const auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User info can make another name look like the host, and percent escapes give one host several
  // spellings.
  if (authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      port = host.substr(close + 2);
      if (port.empty()) return std::nullopt;
    }
    host = host.substr(0, close + 1);
  } else if (const auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
    if (port.empty()) return std::nullopt;
  }
  // The last colon was taken as the port separator, so a:b:80 leaves a:b here and is refused; only
  // bracketed hosts may contain colons.
  if (host.empty() || (host.find(':') != std::string_view::npos && !host.starts_with("["))) {
    return std::nullopt;
  }
  out.host = lowered(host);
  out.port = default_port(out.scheme);
  if (!port.empty()) {
    // At most five digits also keeps stoi within range.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    // Converting back drops leading zeros: 0080 becomes 80, which for http is the default and
    // disappears from the canonical text.
    out.port = std::to_string(number);
  }
  out.canonical = out.scheme + "://" + out.host;
  if (out.port != default_port(out.scheme)) out.canonical += ":" + out.port;
  // An empty path is written as a slash, so a tail of ?q becomes /?q.
  if (!tail.starts_with("/")) out.canonical += "/";
  out.canonical += std::string(tail);
  return out;
}

bool url_pattern_matches(std::string_view pattern, std::string_view canonical) {
  return glob(pattern, canonical);
}

bool url_in_scope(const CommandScope& scope, std::string_view url) {
  auto parsed = parse_scope_url(url);
  if (!parsed) return false;
  return any_matches(scope.allow, parsed->canonical) && !any_matches(scope.deny, parsed->canonical);
}

}  // namespace shell
