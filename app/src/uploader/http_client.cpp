/*
 * Puts the checks and the text tables around an HTTP exchange. HttpClient::send looks through the
 * header names and values, then hands the request with the client's options to
 * http_transport::perform, whose answer goes back unchanged. The remaining functions keep no
 * state: they turn methods into names and back through one shared table, word a status code for
 * logs and errors, and encode text for a URL query.
 */
#include "pacefold/uploader/http_client.hpp"

#include <fmt/format.h>

#include "uploader/http_transport.hpp"

namespace pacefold {

namespace {

// CR or LF inside a header would end its line early and let the rest pass as further headers; NUL
// would cut the text short where it is handed on as a C string. Empty text passes.
bool carries_in_header(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  for (const auto& [name, value] : request.headers) {
    if (!carries_in_header(name) || !carries_in_header(value)) {
      // The message gives the header's name but not its value, and nothing has been sent at this
      // point.
      return std::unexpected(fmt::format("builder error: invalid value of header {}", name));
    }
  }
  return http_transport::perform(options_, request);
}

namespace {

// Read in both directions by method_name and method_from_name. A new Method needs a row here:
// without one, method_name answers "GET" for it.
constexpr std::pair<HttpRequest::Method, std::string_view> kMethods[] = {
    {HttpRequest::Method::Get, "GET"},         {HttpRequest::Method::Post, "POST"},
    {HttpRequest::Method::Put, "PUT"},         {HttpRequest::Method::Patch, "PATCH"},
    {HttpRequest::Method::Delete, "DELETE"},   {HttpRequest::Method::Head, "HEAD"},
    {HttpRequest::Method::Options, "OPTIONS"},
};

}  // namespace

std::string_view method_name(HttpRequest::Method method) {
  for (const auto& [m, name] : kMethods) {
    if (m == method) return name;
  }
  return "GET";
}

// The comparison is exact, so "GET" is found while "get" gives nullopt.
std::optional<HttpRequest::Method> method_from_name(std::string_view name) {
  for (const auto& [m, text] : kMethods) {
    if (text == name) return m;
  }
  return std::nullopt;
}

// 404 gives "404 Not Found"; a code without a row, such as 299, gives "299 <unknown status code>".
std::string status_text(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

// Works on bytes, not characters: "a b/é" in UTF-8 becomes "a+b%2F%C3%A9", the two bytes of é
// being escaped one by one.
std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three output characters for one input byte, so the string doesn't grow again
  // in the loop.
  out.reserve(value.size() * 3);
  // The bytes must be unsigned: 0xE9 then splits into the indexes 14 and 9, where a signed char
  // would give a negative index into kHex.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace pacefold
