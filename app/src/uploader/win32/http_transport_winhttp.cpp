/*
 * Carries out one HTTP request through WinHTTP's blocking calls. perform() splits the URL, builds
 * the body, opens the request, sends it and reads the reply, with a single deadline shared out
 * over the steps. An AbandonWatch thread can break off a blocked call by closing the request
 * handle, so the code around it must ask the watch before trusting an error or using the handle
 * again. Failures before the reply's head is read return an error; failures while reading the body
 * leave the response usable and are noted in body_error.
 */
#include <windows.h>
// after windows.h
#include <fmt/format.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "uploader/http_transport.hpp"
#include "uploader/secure_random.hpp"

namespace pacefold {

namespace {

// The first call measures, the second fills. Empty text returns early because MultiByteToWideChar
// treats a length of zero as an error. The length is passed explicitly, so the result's size
// counts no terminator.
std::wstring widened(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

// The reverse of widened(), with the same measure-then-fill steps; size is in wide characters, not
// bytes.
std::string narrowed(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  }
  return out;
}

// Touches ASCII letters alone and ignores the locale, which suits header names.
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Owns one WinHTTP handle and closes it on destruction. Setting h to null gives up ownership,
// which is how AbandonWatch avoids a second close.
struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// WinHTTP's blocking calls have no progress callback to ask whether the caller gave up, but
// closing the request handle from another thread makes the pending call fail at once. The watch
// does that when the flag is set, and hands the closed handle back so that it is not closed twice.
class AbandonWatch {
 public:
  AbandonWatch(std::shared_ptr<const std::atomic<bool>> flag, Handle& request)
      : flag_(std::move(flag)), request_(request) {
    // Started in the constructor's body, when all members the thread uses already exist. Without a
    // flag there is no thread and fired() stays false.
    if (flag_) thread_ = std::thread([this] { watch(); });
  }
  AbandonWatch(const AbandonWatch&) = delete;
  AbandonWatch& operator=(const AbandonWatch&) = delete;
  ~AbandonWatch() {
    {
      // done_ is set under the mutex so that the thread cannot miss it between its test and its
      // wait. The lock must be released before the join, since the thread needs it to finish.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The thread has ended by now, so fired_ can be read without the lock. The handle's owner must
    // be destroyed after the watch for this to come in time.
    if (fired_) request_.h = nullptr;
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  // While held, the handle stays open: for the calls that do not block.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (flag_->load()) {
        // Set before the close and under the same lock: the blocked call fails as soon as the
        // handle closes, and the caller's fired() then waits for the mutex and sees true.
        fired_ = true;
        WinHttpCloseHandle(request_.h);
        return;
      }
      // Releases the mutex while it waits, which lets hold() and fired() in. A set flag is noticed
      // within about 50 ms; the destructor's notify ends the wait sooner.
      wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  std::shared_ptr<const std::atomic<bool>> flag_;
  Handle& request_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

std::string abandoned_text() { return http_transport::kAbandonedText; }

// One session for the process: WinHTTP keeps its connections (and TLS sessions) per session, so
// kept-alive connections serve every later request to the same server.
HINTERNET session() {
  // The last argument, 0, leaves out the asynchronous flag, so the calls in perform() block until
  // they are done, as its sequence needs. A function-local static is initialized once even when
  // several threads arrive together.
  static const Handle s(WinHttpOpen(widened("Pacefold/" PF_VERSION).c_str(),
                                    WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
  return s.h;
}

// The words libcurl uses for the same failures, so that texts read alike on both systems.
std::string describe(DWORD error, std::string_view step) {
  std::string_view what;
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      what = "Timeout was reached";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "Couldn't resolve host name";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "Couldn't connect to server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "Connection was reset or closed";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "Weird server reply";
      break;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      what = "URL rejected: Malformed input to a URL function";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      what = "SSL peer certificate or SSH remote key was not OK";
      break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      what = "Operation was aborted";
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
      what = "Out of memory";
      break;
    default:
      what = "HTTP transfer failed";
      break;
  }
  // The step and the number keep apart errors that share a phrase. A time-out while sending reads
  // "Timeout was reached (WinHttpSendRequest failed with WinHTTP error 12002)".
  return fmt::format("{} ({} failed with WinHTTP error {})", what, step, error);
}

struct CrackedUrl {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query, without a fragment
};

// Gives nullopt for empty text, for a scheme other than http or https, and for a missing host. A
// port the URL leaves out is filled in from the scheme, 443 for https.
std::optional<CrackedUrl> crack(std::string_view url) {
  const std::wstring wide = widened(url);
  if (wide.empty()) return std::nullopt;
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the input instead of
  // copying. The pointers are therefore valid just as long as wide is, and the parts are copied
  // into out before it goes.
  c.dwSchemeLength = static_cast<DWORD>(-1);
  c.dwHostNameLength = static_cast<DWORD>(-1);
  c.dwUrlPathLength = static_cast<DWORD>(-1);
  c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &c)) return std::nullopt;
  if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  if (c.lpszHostName == nullptr || c.dwHostNameLength == 0) return std::nullopt;
  CrackedUrl out;
  out.scheme = c.nScheme;
  out.host.assign(c.lpszHostName, c.dwHostNameLength);
  out.port = c.nPort;
  if (c.lpszUrlPath != nullptr) out.object.assign(c.lpszUrlPath, c.dwUrlPathLength);
  if (c.lpszExtraInfo != nullptr) out.object.append(c.lpszExtraInfo, c.dwExtraInfoLength);
  // The extra info holds the query and the fragment together, and a fragment is not sent to a
  // server: "/a?b=1#c" becomes "/a?b=1".
  if (auto hash = out.object.find(L'#'); hash != std::wstring::npos) out.object.resize(hash);
  // A URL with a query right after the host has an empty path, so "?x=1" becomes "/?x=1".
  if (out.object.empty() || out.object.front() != L'/') out.object.insert(0, 1, L'/');
  return out;
}

// The whole-request time-out, spread over the blocking calls: each waits at most for what is left
// of it (WinHTTP's own time-outs run per call; 0 means none to WinHTTP as to our options).
class Deadline {
 public:
  // Uses the steady clock, so a change of the system time does not move the end.
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit), end_(std::chrono::steady_clock::now() + limit) {}
  bool none() const { return limit_.count() <= 0; }
  // Milliseconds left, at least 1 while any is left; 0 when none is set; nothing once past.
  std::optional<int> left() const {
    // 0 and nullopt must not be mixed up: 0 lets a call wait without limit, nullopt means stop
    // now. With a limit of 30000 ms and 12000 ms spent, the result is 18000.
    if (none()) return 0;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    if (rest.count() <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(rest.count(), INT_MAX));
  }

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point end_;
};

// Combines two limits where 0 means none, so a plain minimum would be wrong: capped(0, 5000 ms) is
// 5000, capped(3000, 5000 ms) is 3000, and capped(3000, 0 ms) is 3000.
int capped(int limit, std::chrono::milliseconds own) {
  if (own.count() <= 0) return limit;
  const int o = static_cast<int>(std::min<long long>(own.count(), INT_MAX));
  return limit == 0 ? o : std::min(limit, o);
}

// The wait for the reply's head has a limit of its own (90 s unless told): it follows ours.
bool set_receive_timeout(HINTERNET request, int ms) {
  // These options take INFINITE for no limit, so our 0 has to be translated.
  DWORD value = ms == 0 ? INFINITE : static_cast<DWORD>(ms);
  return WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, sizeof value) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
}

std::optional<std::string> query_header(HINTERNET request, DWORD what) {
  DWORD size = 0;
  // Expected to fail: with no buffer it reports the size needed, in bytes. Any error other than a
  // short buffer, such as a header that is not there, gives nullopt.
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // On success size holds the bytes written without the terminator. For "42" the first call asks
  // for 6 bytes and the second reports 4, hence 2 characters.
  return narrowed(value.data(), size / sizeof(wchar_t));
}

// A part's name or file name inside its quoted header parameter: quote, CR and LF escaped as
// browsers (and libcurl) do.
std::string quoted_parameter(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// 24 dashes and 24 hex digits, 48 characters in all. Part data is not searched for the boundary;
// 96 random bits make a clash practically impossible, so without them there is no boundary and the
// request fails.
std::optional<std::string> random_boundary() {
  std::array<unsigned char, 12> bytes{};
  if (!secure_random_bytes(bytes.data(), bytes.size())) return std::nullopt;
  std::string out(24, '-');
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<std::string, std::string> multipart_body(const std::vector<FormPart>& form,
                                                       const std::string& boundary) {
  std::string body;
  for (const auto& part : form) {
    // The content type is written unquoted and unescaped, so a line break in it is refused; names
    // and file names go through quoted_parameter() instead.
    if (part.content_type && part.content_type->find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(fmt::format("invalid content type {}", *part.content_type));
    }
    body +=
        "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted_parameter(part.name);
    if (part.file_name) body += "; filename=" + quoted_parameter(*part.file_name);
    body += "\r\n";
    if (part.content_type) {
      body += "Content-Type: " + *part.content_type + "\r\n";
    } else if (part.file_name) {
      // A file without a type gets the general binary one; a plain field gets no Content-Type
      // line.
      body += "Content-Type: application/octet-stream\r\n";
    }
    // The empty line ends the part's headers. The line break after the data belongs to the next
    // boundary, not to the data, so the bytes arrive unchanged.
    body += "\r\n";
    body += part.data;
    body += "\r\n";
  }
  // The two dashes after the boundary mark the end of the whole form.
  body += "--" + boundary + "--\r\n";
  return body;
}

// Header names are compared without regard to ASCII case, so "content-type" counts as
// "Content-Type".
bool has_header(const HttpRequest& request, std::string_view name) {
  return std::ranges::any_of(request.headers, [&](const auto& h) {
    return lowered(h.first) == lowered(std::string(name));
  });
}

}  // namespace

// Shares crack() with perform(), so both agree on which URLs are acceptable. The port is given as
// text even when the URL names none.
std::optional<UrlParts> split_http_url(std::string_view url) {
  auto cracked = crack(url);
  if (!cracked) return std::nullopt;
  UrlParts parts;
  parts.scheme = cracked->scheme == INTERNET_SCHEME_HTTPS ? "https" : "http";
  parts.host = lowered(narrowed(cracked->host.data(), cracked->host.size()));
  // An IPv6 address contains colons, so it gets brackets unless it has them already; otherwise its
  // end could not be told from a port.
  if (parts.host.find(':') != std::string::npos && parts.host.front() != '[') {
    parts.host = "[" + parts.host + "]";
  }
  parts.port = std::to_string(cracked->port);
  return parts;
}

namespace http_transport {

std::expected<HttpResponse, std::string> perform(const HttpOptions& options,
                                                 const HttpRequest& request) {
  // Started before any work, so building the body counts against the limit too.
  const Deadline deadline(options.request_timeout);
  auto url = crack(request.url);
  if (!url) return std::unexpected(describe(ERROR_WINHTTP_INVALID_URL, "WinHttpCrackUrl"));
  if (session() == nullptr) return std::unexpected(describe(GetLastError(), "WinHttpOpen"));

  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  using Method = HttpRequest::Method;
  const bool post = request.method == Method::Post;
  // A POST has a body even when it is empty. GET and HEAD never send one, whatever request.body
  // holds, and the other methods do when it is not empty.
  const bool with_body = post || (request.method != Method::Get && request.method != Method::Head &&
                                  !request.body.empty());
  // For a POST a non-empty form takes precedence, and request.body is then ignored.
  if (post && !request.form.empty()) {
    auto boundary = random_boundary();
    if (!boundary) return std::unexpected(std::string("could not make a multipart boundary"));
    auto encoded = multipart_body(request.form, *boundary);
    if (!encoded) return std::unexpected(encoded.error());
    body = std::move(*encoded);
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + *boundary);
  } else if (with_body) {
    body = request.body;
    // What libcurl sends for a plain POST body that names no type of its own.
    if (!has_header(request, "Content-Type")) {
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  }
  // WinHTTP takes lengths as a DWORD, so a longer body would be cut by the cast further down.
  if (body.size() > MAXDWORD) return std::unexpected(std::string("request body too large"));

  // Declared before req so that it is destroyed after it: the request handle is closed first, then
  // its connection. Traffic begins with WinHttpSendRequest, not here.
  const Handle connection(WinHttpConnect(session(), url->host.c_str(), url->port, 0));
  if (connection.h == nullptr) return std::unexpected(describe(GetLastError(), "WinHttpConnect"));
  Handle req(WinHttpOpenRequest(
      connection.h, widened(std::string(method_name(request.method))).c_str(), url->object.c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
          (url->scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)));
  if (req.h == nullptr) return std::unexpected(describe(GetLastError(), "WinHttpOpenRequest"));
  // A request already given up ends here, before a thread is started for it.
  if (options.abandon && options.abandon->load()) return std::unexpected(abandoned_text());
  // Must come after req: locals are destroyed in reverse order, so the watch joins its thread and
  // clears a closed handle before req's destructor looks at it.
  AbandonWatch watch(options.abandon, req);

  // A bearer header must never follow a redirect elsewhere; cookies and the system's own
  // sign-in schemes have no place in the cloud's exchanges either.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) ||
      !WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    return std::unexpected(describe(GetLastError(), "WinHttpSetOption"));
  }

  for (const auto& [name, value] : headers) {
    const std::wstring line = widened(name + ": " + value);
    if (!WinHttpAddRequestHeaders(req.h, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return std::unexpected(describe(GetLastError(), "WinHttpAddRequestHeaders"));
    }
  }

  const auto timed_out = [&] {
    return std::unexpected(describe(ERROR_WINHTTP_TIMEOUT, "waiting"));
  };
  auto left = deadline.left();
  if (!left) return timed_out();
  // The connect time-out can shorten this step but not extend it: with 8000 ms left and a connect
  // limit of 10000, connecting gets 8000.
  const int connect_ms = capped(*left, options.connect_timeout);
  if (!WinHttpSetTimeouts(req.h, *left, connect_ms, *left, *left) ||
      !set_receive_timeout(req.h, *left)) {
    return std::unexpected(describe(GetLastError(), "WinHttpSetTimeouts"));
  }
  void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : body.data();
  const auto size = static_cast<DWORD>(body.size());
  // The body goes in one piece, so its size is given both as the length of the data and as the
  // total.
  if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0)) {
    // Asked before the error is described: closing the handle makes the call fail with a code of
    // its own, which would read like a network fault.
    if (watch.fired()) return std::unexpected(abandoned_text());
    return std::unexpected(describe(GetLastError(), "WinHttpSendRequest"));
  }
  // Sending has used up part of the time, so the wait for the head gets what remains.
  left = deadline.left();
  if (!left) return timed_out();
  set_receive_timeout(req.h, *left);
  if (!WinHttpReceiveResponse(req.h, nullptr)) {
    if (watch.fired()) return std::unexpected(abandoned_text());
    return std::unexpected(describe(GetLastError(), "WinHttpReceiveResponse"));
  }
  // From here to held.unlock() the watch cannot close the handle, so the header queries need no
  // fired() checks.
  auto held = watch.hold();
  // The handle is not used once the watch has closed it.
  if (options.abandon && options.abandon->load()) return std::unexpected(abandoned_text());

  DWORD status = 0;
  DWORD status_size = sizeof status;
  // The number flag makes WinHTTP store the status as a DWORD instead of text.
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX) ||
      status == 0) {
    return std::unexpected(std::string("no HTTP status in the reply"));
  }
  HttpResponse response;
  response.status = static_cast<int>(status);
  if (auto raw = query_header(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
    // The status line first, then one "Name: value" per line.
    std::string_view rest(*raw);
    bool first = true;
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      if (first) {
        first = false;
        continue;
      }
      const auto colon = line.find(':');
      // Skips lines without a name, the empty one that ends the head included. Repeated headers
      // stay separate entries, in the order received.
      if (colon == std::string_view::npos || colon == 0) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }

  // A HEAD reply declares the length of a body it does not carry.
  if (request.method == Method::Head) return response;

  std::optional<unsigned long long> declared;
  if (auto length = query_header(req.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
    unsigned long long n = 0;
    const auto* end = length->data() + length->size();
    // Accepted when the number runs to the end of the text; "12, 12" leaves declared unset, and
    // the length check below is then skipped.
    if (std::from_chars(length->data(), end, n).ptr == end) declared = n;
  }

  // Released before the reads because they block: with the lock kept, the watch could not break
  // them off.
  held.unlock();
  std::array<char, 64 * 1024> buffer;
  // Every way out of this loop returns the response with its status, headers and the bytes so far;
  // a body cut short is told from a whole one by body_error.
  for (;;) {
    left = deadline.left();
    if (!left) {
      response.body_error = describe(ERROR_WINHTTP_TIMEOUT, "WinHttpReadData");
      break;
    }
    set_receive_timeout(req.h, *left);
    DWORD got = 0;
    if (watch.fired()) {
      response.body_error = abandoned_text();
      break;
    }
    if (!WinHttpReadData(req.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      response.body_error =
          watch.fired() ? abandoned_text() : describe(GetLastError(), "WinHttpReadData");
      break;
    }
    if (got == 0) {
      // WinHTTP may end a body quietly when the connection closes early.
      if (declared && response.body.size() < *declared) {
        response.body_error = fmt::format("Transferred a partial file: {} of {} bytes",
                                          response.body.size(), *declared);
      }
      break;
    }
    // Tested before the append, so the stored body never exceeds the limit; a body of exactly
    // kMaxReplyBytes is accepted.
    if (response.body.size() + got > kMaxReplyBytes) {
      response.body_error = fmt::format("reply body larger than {} bytes", kMaxReplyBytes);
      break;
    }
    response.body.append(buffer.data(), got);
  }
  return response;
}

}  // namespace http_transport

}  // namespace pacefold
