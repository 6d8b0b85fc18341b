// HTTP/1.1 framing for the local viewer API: one request taken off the front of a connection's
// received bytes under fixed limits, and the head of a reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pacefold::local_api::http {

struct Limits {
  std::size_t max_head = 64 * 1024;  // request line and every header line together
  std::size_t max_target = 8192;
  std::size_t max_body = 64 * 1024;  // every route is a GET; a body is only skipped
};

struct Request {
  std::string method;
  std::string target;
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = true;
  // A body this server cannot frame (Transfer-Encoding): answered, then the connection closes.
  bool unframed_body = false;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class Parse { NeedMore, Complete, Refused };

struct ParseResult {
  Parse state = Parse::NeedMore;
  Request request;           // when Complete
  std::size_t consumed = 0;  // bytes of the request, body included, when Complete
  int status = 0;            // when Refused: 400, 413, 414, 431 or 505
  std::string reason;        // when Refused: the plain-text reply body
};

// Looks at the bytes received so far. NeedMore until the head (and any body of known length) is
// complete; refused as soon as a limit is passed, without waiting for the rest.
ParseResult parse_request(std::string_view received, const Limits& limits);

std::string_view reason_phrase(int status);

// "HTTP/1.1 <status> <reason>", the headers, Content-Length or chunked framing, Connection, and
// the blank line.
std::string reply_head(int status, std::string_view content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::optional<std::size_t> content_length, bool chunked, bool keep_alive);

}  // namespace pacefold::local_api::http
