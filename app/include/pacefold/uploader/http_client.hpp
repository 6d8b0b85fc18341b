// The cloud client's HTTP transport: libcurl on Linux (one process-wide pool of reusable handles,
// DNS and TLS sessions shared between them, one connection per request), WinHTTP on Windows (one
// session, whose connection pool and the system's TLS serve every request). Either way TLS
// verification is always on, every request has a connect time-out and a whole-request time-out
// (zero: none), and no redirect is followed, so a bearer header never leaves the address it was
// meant for. A request is sent once: never again by the transport on its own. Calls block the
// calling thread for at most the request time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pacefold {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From the start of connecting until the last byte of the reply body.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Once set (from any thread), requests of clients with these options end within about a
  // second with a transport failure: an application that shuts down does not wait out a server
  // that never answers.
  std::shared_ptr<const std::atomic<bool>> abandon{};
};

// One part of a multipart/form-data body; a file part has a file name and a content type.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  enum class Method { Get, Post, Put, Patch, Delete, Head, Options };
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  // Sent with every method but GET and HEAD (POST always, the others when not empty); a form
  // replaces it for POST.
  std::string body;
  std::vector<FormPart> form;  // a multipart body with a random boundary when not empty
};

// "GET", "POST", ...
std::string_view method_name(HttpRequest::Method method);
// The method of an upper-case name, or nothing.
std::optional<HttpRequest::Method> method_from_name(std::string_view name);

struct HttpResponse {
  int status = 0;
  // The reply's header lines in their order, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the status arrived but the body could not be read whole (time-out, dropped
  // connection, short body); `body` then holds what did arrive.
  std::optional<std::string> body_error;
  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(options) {}
  // The reply, or the transport's description of why no reply arrived (name resolution,
  // connection, TLS, time-out, a header value that cannot be sent).
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;
  const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
};

// The parts of an absolute http or https address as the transport itself reads them, so that a
// check of where a request goes agrees with where it is sent.
struct UrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets ("[::1]")
  std::string port;    // the scheme's default when the address names none
};
std::optional<UrlParts> split_http_url(std::string_view url);

// "401 Unauthorized"; a code without a standard reason phrase: "299 <unknown status code>".
std::string status_text(int status);

// application/x-www-form-urlencoded of one value: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view value);

}  // namespace pacefold
