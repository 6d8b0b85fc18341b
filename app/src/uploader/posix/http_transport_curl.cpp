/*
 * Carries out HTTP requests with libcurl and splits URLs with its parser. perform borrows an easy
 * handle from a process-wide pool, sets it up from the options and the request, runs the transfer
 * while callbacks collect headers and body, and detaches its own buffers before the handle goes
 * back. Idle handles and the share object are the state that threads have in common, guarded by
 * mutexes. An error is returned when no HTTP status arrived; once there is a status, a later
 * failure is reported in body_error next to what was received.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "uploader/http_transport.hpp"

namespace pacefold {

namespace http_transport {

namespace {

constexpr std::size_t kMaxIdleHandles = 8;

// Handles are reset and reused, so TLS sessions and name lookups survive between requests (the
// share object); connections are not kept (see perform).
class HandlePool {
 public:
  // Built on first use, which C++ makes thread-safe, so curl_global_init has run before a handle
  // is taken from the pool.
  static HandlePool& instance() {
    static HandlePool pool;
    return pool;
  }

  CURL* acquire() {
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        // Options set by the previous request are cleared here, on the way out of the pool, while
        // the handle's caches and its link to the share object survive a reset.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(m_);
      // With eight handles idle, a ninth that comes back is freed. This limits what is kept, not
      // how many requests may run at once.
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  CURLSH* share() const { return share_; }

 private:
  HandlePool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // Without a share object requests still work, since perform then leaves the option unset; the
    // handles just stop sharing lookups and TLS sessions.
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::lock_data);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock_data);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
  }
  ~HandlePool() {
    // The handles go first: libcurl refuses to free a share object that easy handles still use.
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // One mutex for each kind of shared data, so a DNS lookup doesn't wait for the TLS session
    // cache. lock_data and unlock_data must compute the same index.
    static_cast<HandlePool*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock_data(CURL*, curl_lock_data data, void* self) {
    static_cast<HandlePool*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  std::mutex m_;
  std::vector<CURL*> idle_;
  CURLSH* share_ = nullptr;
};

// Takes a handle when created and gives it back on every way out of perform. h may be null if
// libcurl could not create one.
struct HandleLease {
  CURL* h = HandlePool::instance().acquire();
  ~HandleLease() {
    if (h != nullptr) HandlePool::instance().release(h);
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct Sink {
  std::string body;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The limit is 16 << 20 = 16777216 bytes. A body of exactly that size is kept; a chunk that
  // would exceed it is dropped whole, leaving what came before.
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// One header line of the reply; a status line starts the head anew (an interim 100 reply).
std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Headers of an interim reply would otherwise mix with those of the final one.
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // libcurl takes any other count as an error and aborts, so ignored lines are reported as
  // consumed too.
  return n;
}

// Asked about once a second while a transfer runs, also while it waits for the server.
int abandon_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes libcurl abort the transfer.
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    text += ": ";
    text += d;
  }
  return text;
}

}  // namespace

std::expected<HttpResponse, std::string> perform(const HttpOptions& options,
                                                 const HttpRequest& request) {
  // Declared first and so destroyed last: the header list, the form and the buffers below are gone
  // before the handle is back in the pool.
  HandleLease lease;
  CURL* h = lease.h;
  if (h == nullptr) return std::unexpected(std::string("could not create an HTTP handle"));
  // Checked before anything is set up, so a request that comes after the flag was raised never
  // reaches the network.
  if (options.abandon && options.abandon->load()) {
    return std::unexpected(std::string(http_transport::kAbandonedText));
  }

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Sink sink;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as a 3xx reply, so the request's headers are not carried
  // on to another host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  if (auto* share = HandlePool::instance().share()) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  std::vector<std::pair<std::string, std::string>> reply_headers;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply_headers);
  if (options.abandon) {
    // libcurl leaves the progress callback uncalled unless this is switched to 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abandon_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA,
                     const_cast<std::atomic<bool>*>(options.abandon.get()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](std::string line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's spelling of a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  using Method = HttpRequest::Method;
  // POST has a body even when it is empty; PUT, PATCH, DELETE and OPTIONS only when there are
  // bytes to send; for GET and HEAD a body is ignored. A DELETE without one passes all branches
  // below and differs from a plain GET just by its method name.
  const bool with_body =
      request.method == Method::Post ||
      (request.method != Method::Get && request.method != Method::Head && !request.body.empty());
  if (request.method != Method::Get && request.method != Method::Post) {
    // The temporary string is enough, as libcurl copies string options.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  }
  if (request.method == Method::Head) {
    // Setting the name HEAD alone would leave libcurl waiting for a body that doesn't come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    // The whole body is known up front; waiting for "100 Continue" would only add a round trip.
    add_header("Expect:");
    // With form parts present, request.body is not sent. Parts on a method other than POST are not
    // looked at.
    if (request.method == Method::Post && !request.form.empty()) {
      mime.reset(curl_mime_init(h));
      for (const auto& part : request.form) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        curl_mime_name(p, part.name.c_str());
        curl_mime_data(p, part.data.data(), part.data.size());
        if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
        if (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK) {
          // Leaves before anything is sent; the form and the handle are released by their owners.
          return std::unexpected(fmt::format("invalid content type {}", *part.content_type));
        }
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
      // The explicit size lets the body contain NUL bytes. libcurl doesn't copy the data, so
      // request.body has to stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  } else if (request.method == Method::Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // Has to follow the last add_header, since the first append changes the head from null. The list
  // must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Every request on a connection of its own, closed after it: libcurl sends a request again,
  // unasked (and more than once), when a kept-alive connection dies before the answer, while the
  // server may have carried it out already. Retries are the callers' to decide; TLS sessions and
  // name lookups are still shared.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may stay attached to the pooled handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);

  // A status of 0 means no reply head arrived, so the caller gets an error and no response.
  if (status == 0) {
    if (code == CURLE_OK) return std::unexpected(std::string("no HTTP status in the reply"));
    return std::unexpected(describe(code, errbuf.data()));
  }
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(reply_headers);
  response.body = std::move(sink.body);
  // Tested before code, because the abort in write_body shows up there as a general write error.
  // If the connection breaks after a 200, the response has status 200, the part received and a
  // body_error.
  if (sink.overflow) {
    response.body_error = fmt::format("reply body larger than {} bytes", kMaxReplyBytes);
  } else if (code != CURLE_OK) {
    response.body_error = describe(code, errbuf.data());
  }
  return response;
}

}  // namespace http_transport

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string allocated by libcurl, so the early returns in split_http_url free whichever parts
// were already fetched.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Gives scheme, host and port for http and https URLs, and nullopt for anything else, including
// text without a scheme.
std::optional<UrlParts> split_http_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlText scheme, host, port;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  // The texts are copied into parts here, before the CurlText destructors free them. Scheme and
  // host are lowered, so they can be compared as plain strings.
  UrlParts parts{lowered(scheme.p), lowered(host.p), port.p};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

}  // namespace pacefold
