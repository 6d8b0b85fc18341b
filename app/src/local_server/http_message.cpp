/*
 * Turns the bytes a connection has received so far into one request, and builds the head of a
 * reply. Parsing keeps no state between calls: while the result is NeedMore, the caller appends
 * more bytes and passes the whole buffer again from its front. It first finds where the head ends,
 * then checks the request line, then the headers, and last works out the body length from them. A
 * Complete result gives the byte count to drop from the buffer, so that a following request
 * already received starts at the front.
 */
#include "http_message.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pacefold::local_api::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp is given only the length of a, and a view has no
  // terminator to stop at.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_token_char(char c) {
  // isalnum is undefined for negative values, which a plain char can hold for bytes from 0x80 up.
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds the token (Connection: keep-alive, Upgrade).
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // With no comma left, substr takes the whole remainder, so the last or only item is compared
    // before the loop ends.
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

ParseResult refuse(int status, std::string reason) {
  ParseResult r;
  r.state = Parse::Refused;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

// The line ending at the next LF (a CR before it dropped); npos when none is there yet.
std::size_t line_end(std::string_view text, std::size_t from) { return text.find('\n', from); }

std::string_view line_at(std::string_view text, std::size_t from, std::size_t end) {
  std::string_view line = text.substr(from, end - from);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

ParseResult parse_request(std::string_view received, const Limits& limits) {
  // Blank lines before a request line are allowed (a client's stray CRLF after a body).
  std::size_t start = 0;
  while (start < received.size() && (received[start] == '\r' || received[start] == '\n')) {
    ++start;
  }
  std::string_view text = received.substr(start);
  std::size_t first_end = line_end(text, 0);
  if (first_end == std::string_view::npos) {
    // No line end yet: the 64 spare bytes leave room for the method, spaces and version around a
    // target of the maximum size.
    if (text.size() > limits.max_target + 64) return refuse(414, "URI Too Long");
    if (text.size() > limits.max_head) return refuse(431, "Request Header Fields Too Large");
    return {};
  }
  // The head ends at the first empty line.
  std::size_t pos = first_end + 1;
  std::size_t head_end = std::string_view::npos;
  while (pos <= text.size()) {
    const std::size_t end = line_end(text, pos);
    if (end == std::string_view::npos) break;
    if (line_at(text, pos, end).empty()) {
      head_end = end + 1;
      break;
    }
    pos = end + 1;
    // At this point text.size() is at least pos, so stopping here always leads to the 431 below
    // and never to NeedMore.
    if (pos > limits.max_head) break;
  }
  if (head_end == std::string_view::npos) {
    if (text.size() > limits.max_head) return refuse(431, "Request Header Fields Too Large");
    return {};
  }
  // The scan can still find the empty line just past the limit, when its last step began within
  // it.
  if (head_end > limits.max_head) return refuse(431, "Request Header Fields Too Large");

  ParseResult result;
  Request& req = result.request;
  const std::string_view request_line = line_at(text, 0, first_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted. "GET  /x HTTP/1.1" gives sp1 = 3 and sp2 = 4, then a third
  // space at 7, and is refused with 400.
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, "Bad Request");
  }
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return refuse(400, "Bad Request");
  if (target.size() > limits.max_target) return refuse(414, "URI Too Long");
  for (char c : target) {
    // The cast lets bytes from 0x80 up pass; as negative chars they would count as control
    // characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return refuse(400, "Bad Request");
  }
  if (version == "HTTP/1.0") {
    req.http10 = true;
  } else if (version != "HTTP/1.1") {
    if (version.starts_with("HTTP/")) return refuse(505, "HTTP Version Not Supported");
    return refuse(400, "Bad Request");
  }
  req.method = std::string(method);
  req.target = std::string(target);

  for (pos = first_end + 1; pos < head_end;) {
    const std::size_t end = line_end(text, pos);
    const std::string_view line = line_at(text, pos, end);
    pos = end + 1;
    if (line.empty()) break;
    // Folded lines and a blank before the colon are how requests get smuggled past proxies.
    const auto colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos ||
        !is_token(line.substr(0, colon))) {
      return refuse(400, "Bad Request");
    }
    const std::string_view value = trim(line.substr(colon + 1));
    for (char c : value) {
      // line_at drops just one CR, at the line's end, so a CR elsewhere in a value is caught here.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        return refuse(400, "Bad Request");
      }
    }
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  const auto connection = req.header("Connection");
  // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it asks for
  // close.
  req.keep_alive = req.http10 ? (connection && has_token(*connection, "keep-alive"))
                              : !(connection && has_token(*connection, "close"));

  std::size_t body = 0;
  // Transfer-Encoding takes precedence over any Content-Length. The body counts as zero bytes, so
  // consumed covers the head alone, and keep_alive is cleared because what follows cannot be told
  // from a next request.
  if (req.header("Transfer-Encoding")) {
    if (req.http10) return refuse(400, "Bad Request");
    req.unframed_body = true;
    req.keep_alive = false;
  } else {
    // A view into the strings of req.headers, which must not grow while it is in use.
    std::optional<std::string_view> length;
    for (const auto& [key, value] : req.headers) {
      if (!iequals(key, "Content-Length")) continue;
      // Repeated lengths are accepted only when their text is identical: "5" and "5" pass, "5" and
      // "05" do not.
      if (length && *length != value) return refuse(400, "Bad Request");
      length = value;
    }
    if (length) {
      const auto* first = length->data();
      const auto* last = first + length->size();
      auto [ptr, ec] = std::from_chars(first, last, body);
      // The whole value must be digits: "12abc" stops before last and gives 400, as does "-1",
      // while a number too big for size_t gives 413.
      if (length->empty() || ec != std::errc() || ptr != last) {
        if (ec == std::errc::result_out_of_range) return refuse(413, "Payload Too Large");
        return refuse(400, "Bad Request");
      }
      if (body > limits.max_body) return refuse(413, "Payload Too Large");
    }
  }
  // head_end never exceeds text.size(), so the subtraction cannot wrap. The partly filled result
  // is dropped and the head is parsed again next time.
  if (text.size() - head_end < body) return {};
  result.state = Parse::Complete;
  // Offsets were relative to text, so the skipped blank bytes are added back: 2 skipped, a 40-byte
  // head and a 5-byte body consume 47.
  result.consumed = start + head_end + body;
  return result;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// Chunked framing wins over content_length. With neither, no length is announced and the end of
// the connection must mark the end of the body.
std::string reply_head(int status, std::string_view content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::optional<std::size_t> content_length, bool chunked, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head.append(reason_phrase(status));
  head.append("\r\n");
  for (const auto& [name, value] : headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (content_length) {
    head.append("Content-Length: ").append(std::to_string(*content_length)).append("\r\n");
  }
  head.append(keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace pacefold::local_api::http
