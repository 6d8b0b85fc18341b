/*
 * Gives pages an HTTP client in separate steps. fetch checks a request against the caller's scope
 * and keeps it under an id, fetch_send carries it out on its own thread and answers with the
 * status, the headers and a second id, and fetch_read_body or fetch_cancel_body takes the body
 * kept under that second id. The commands share one Fetches object, whose mutex guards its maps
 * and counters. Shutdown raises the cancel flags and waits a limited time for running sends.
 */
#include "pacefold/lib/http_plugin.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shell/commands.hpp>
#include <shell/url_scope.hpp>
#include <thread>

namespace pacefold {

namespace {

using shell::Invoke;
using shell::InvokeResult;
using shell::Json;
using shell::reject_text;

// The flag is shared because a running send holds it too and looks at it without the mutex of
// Fetches. sending is set once start has handed the request out, which keeps it from being sent
// twice.
struct Request {
  HttpRequest request;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  bool sending = false;
};

// Requests by id until they are answered, bodies by id until they are read or dropped.
class Fetches {
 public:
  explicit Fetches(HttpOptions options) : options_(std::move(options)) {}

  std::uint64_t add(HttpRequest request) {
    std::lock_guard lock(m_);
    const std::uint64_t rid = next_++;
    requests_.emplace(rid, Request{std::move(request)});
    return rid;
  }

  // The request to send and its cancel flag; the request stays known until it is answered.
  std::expected<std::pair<HttpRequest, std::shared_ptr<std::atomic<bool>>>, std::string> start(
      std::uint64_t rid) {
    std::lock_guard lock(m_);
    auto found = requests_.find(rid);
    // Unknown, already being sent and cancelled all give the same error. The last case arises
    // after shut_down, which raises the flags but leaves the entries in place.
    if (found == requests_.end() || found->second.sending || found->second.cancelled->load()) {
      return std::unexpected(unknown(rid));
    }
    found->second.sending = true;
    // Each successful start needs one finish, or the count never returns to zero and shut_down
    // waits its full time.
    ++in_flight_;
    // The request is copied, since the transfer reads it without the lock while the entry stays
    // behind for cancel to find.
    return std::pair{found->second.request, found->second.cancelled};
  }

  // The end of a send: the id the body is kept under (0 without a body), or the cancellation.
  std::expected<std::uint64_t, std::string> finish(std::uint64_t rid,
                                                   std::optional<std::string> body) {
    std::lock_guard lock(m_);
    auto found = requests_.find(rid);
    // A cancel that came during the transfer wins over a reply that did arrive: its body is then
    // dropped.
    const bool cancelled = found == requests_.end() || found->second.cancelled->load();
    if (found != requests_.end()) requests_.erase(found);
    // Comes before the early returns, so that a cancelled or failed send is counted off too.
    if (--in_flight_ == 0) idle_.notify_all();
    if (cancelled) return std::unexpected(std::string("the request was cancelled"));
    if (!body) return 0;
    const std::uint64_t body_rid = next_++;
    bodies_.emplace(body_rid, std::move(*body));
    return body_rid;
  }

  std::expected<void, std::string> cancel(std::uint64_t rid) {
    std::lock_guard lock(m_);
    auto found = requests_.find(rid);
    if (found == requests_.end()) return std::unexpected(unknown(rid));
    found->second.cancelled->store(true);
    // One that is being sent goes when its transfer stops.
    if (!found->second.sending) requests_.erase(found);
    return {};
  }

  std::expected<std::string, std::string> take_body(std::uint64_t rid) {
    std::lock_guard lock(m_);
    auto found = bodies_.find(rid);
    if (found == bodies_.end()) return std::unexpected(unknown(rid));
    std::string body = std::move(found->second);
    bodies_.erase(found);
    return body;
  }

  // Stops every transfer and waits a little for their threads to answer.
  void shut_down() {
    // wait_for gives up the mutex while it waits, which finish needs to bring the count down.
    // After five seconds shutdown goes on regardless; a thread still sending shares ownership of
    // this object, so its later finish call still finds it alive.
    std::unique_lock lock(m_);
    for (auto& [rid, request] : requests_) request.cancelled->store(true);
    idle_.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight_ == 0; });
    bodies_.clear();
  }

  const HttpOptions& options() const { return options_; }

 private:
  static std::string unknown(std::uint64_t rid) {
    return fmt::format("no request with id {}", rid);
  }

  // Constant after construction, so the sending threads may read it without the lock.
  const HttpOptions options_;
  std::mutex m_;
  std::condition_variable idle_;
  // Requests and bodies draw from one counter, so an id never stands for both: a first fetch gets
  // 1 and, if no other comes between, its body 2. Starting at 1 leaves 0 free to mean no body.
  std::uint64_t next_ = 1;
  std::size_t in_flight_ = 0;
  std::map<std::uint64_t, Request> requests_;
  std::map<std::uint64_t, std::string> bodies_;
};

// Text, or an array of byte values.
std::expected<std::string, std::string> read_data(const Json& data) {
  if (const auto* text = data.as_string()) return *text;
  const auto* bytes = data.as_array();
  if (bytes == nullptr) return std::unexpected(std::string("`data` must be text or bytes"));
  std::string out;
  out.reserve(bytes->size());
  for (const Json& b : *bytes) {
    auto v = b.as_u64();
    // Each number has to fit one byte: [72, 105] becomes "Hi", while 256 fails the whole argument.
    if (!v || *v > 255) return std::unexpected(std::string("`data` must be text or bytes"));
    out.push_back(static_cast<char>(*v));
  }
  return out;
}

// Reads url, method, headers and data in that order and returns the first error, so an address
// outside the scope is reported before any other fault in the config. A method, headers or data
// that is absent or null leaves what HttpRequest starts with.
std::expected<HttpRequest, std::string> read_config(const Json& config,
                                                    const shell::CommandScope& scope) {
  if (!config.is_object()) return std::unexpected(std::string("`clientConfig` must be an object"));
  const Json* url = config.find("url");
  if (url == nullptr || url->as_string() == nullptr) {
    return std::unexpected(std::string("`clientConfig.url` must be text"));
  }
  HttpRequest request;
  request.url = *url->as_string();
  // The scope decides first; the transport's own reading of the address must then name the same
  // place, so that what was checked is where the request goes.
  auto checked = shell::parse_scope_url(request.url);
  auto sent = split_http_url(request.url);
  // If one parser read port 443 and the other 8443 from the same text, the request is refused. An
  // address that either of them cannot read gets the same text as one outside the scope.
  if (!checked || !sent || !shell::url_in_scope(scope, request.url) ||
      checked->scheme != sent->scheme || checked->host != sent->host ||
      checked->port != sent->port) {
    return std::unexpected(url_not_allowed_text(request.url));
  }
  if (const Json* method = config.find("method"); method != nullptr && !method->is_null()) {
    const auto* name = method->as_string();
    std::string upper = name != nullptr ? *name : std::string();
    // Raises ASCII letters only, whatever the locale, so "post" is looked up as "POST".
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto known = method_from_name(upper);
    if (!known) return std::unexpected(fmt::format("unsupported method {}", upper));
    request.method = *known;
  }
  if (const Json* headers = config.find("headers"); headers != nullptr && !headers->is_null()) {
    const auto* list = headers->as_array();
    if (list == nullptr) return std::unexpected(std::string("`headers` must be a list of pairs"));
    for (const Json& pair : *list) {
      const auto* kv = pair.as_array();
      if (kv == nullptr || kv->size() != 2 || (*kv)[0].as_string() == nullptr ||
          (*kv)[1].as_string() == nullptr) {
        return std::unexpected(std::string("`headers` must be a list of pairs"));
      }
      // A list of pairs, unlike an object, keeps the order and lets a name occur more than once.
      // pairs writes the reply's headers in the same form.
      request.headers.emplace_back(*(*kv)[0].as_string(), *(*kv)[1].as_string());
    }
  }
  if (const Json* data = config.find("data"); data != nullptr && !data->is_null()) {
    auto body = read_data(*data);
    if (!body) return std::unexpected(body.error());
    request.body = std::move(*body);
  }
  return request;
}

Json pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  Json::Array out;
  for (const auto& [name, value] : list) {
    Json::Array pair;
    pair.emplace_back(name);
    pair.emplace_back(value);
    out.emplace_back(std::move(pair));
  }
  return Json(std::move(out));
}

// Runs the whole transfer on the calling thread and answers on each path. Once start has
// succeeded, finish has to follow whether the send worked or not.
void send_now(const std::shared_ptr<Fetches>& fetches, std::uint64_t rid,
              shell::Responder responder) {
  auto started = fetches->start(rid);
  if (!started) return responder.reject_text(started.error());
  auto [request, cancelled] = std::move(*started);
  HttpOptions options = fetches->options();
  // Hands the client the flag that cancel and shut_down raise, which is how they reach a running
  // transfer.
  options.abandon = cancelled;
  auto reply = HttpClient(options).send(request);
  // A body that did not arrive whole is a failed request, not a short answer.
  std::optional<std::string> failure;
  if (!reply) {
    failure = reply.error();
  } else if (reply->body_error) {
    failure = *reply->body_error;
  }
  // A failed request stores no body, since the page would not learn its id. reply is only read
  // when failure is unset, which also means that it holds a value.
  auto kept = fetches->finish(
      rid, failure ? std::nullopt : std::optional<std::string>(std::move(reply->body)));
  // Looked at before failure, so a cancelled transfer is reported as cancelled and not with the
  // error that stopping it caused.
  if (!kept) return responder.reject_text(kept.error());
  if (failure) return responder.reject_text(*failure);
  Json out = Json::object();
  out.set("status", Json::from_u64(static_cast<std::uint64_t>(reply->status)));
  auto text = status_text(reply->status);
  // Keeps what follows the first space: "404 Not Found" gives "Not Found". Without a space, find
  // returns npos, adding 1 wraps to 0 and the whole text is kept.
  out.set("statusText", Json(text.substr(text.find(' ') + 1)));
  out.set("url", Json(request.url));
  out.set("headers", pairs(reply->headers));
  // This is the id of the body, not the one the request was sent under.
  out.set("rid", Json::from_u64(*kept));
  responder.resolve(std::move(out));
}

}  // namespace

std::string url_not_allowed_text(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

shell::Plugin http_plugin(HttpPluginOptions options) {
  // The commands, the shutdown hook and each sending thread hold this pointer, so the state lasts
  // as long as the last of them.
  auto fetches = std::make_shared<Fetches>(std::move(options.requests));
  shell::CommandTable table;
  table.sync("fetch", [fetches](Invoke& call) -> InvokeResult {
    auto config = call.args().required<Json>("clientConfig");
    if (!config) return reject_text(config.error());
    auto request = read_config(*config, call.scope);
    if (!request) return reject_text(request.error());
    return Json::from_u64(fetches->add(std::move(*request)));
  });
  // The transfer waits on the network, so it runs on a thread of its own, never the runtime's.
  table.task("fetch_send", [fetches](Invoke& call) {
    auto rid = call.args().required<std::uint64_t>("rid");
    if (!rid) return call.responder.reject_text(rid.error());
    // The thread outlives this call, so it takes the id by value and the responder by move. It is
    // detached and cannot be joined; shut_down learns of its end through the count in Fetches.
    std::thread([fetches, rid = *rid, responder = std::move(call.responder)]() mutable {
      send_now(fetches, rid, std::move(responder));
    }).detach();
  });
  table.sync("fetch_cancel", [fetches](Invoke& call) -> InvokeResult {
    auto rid = call.args().required<std::uint64_t>("rid");
    if (!rid) return reject_text(rid.error());
    if (auto done = fetches->cancel(*rid); !done) return reject_text(done.error());
    return Json(nullptr);
  });
  table.sync("fetch_read_body", [fetches](Invoke& call) -> InvokeResult {
    auto rid = call.args().required<std::uint64_t>("rid");
    if (!rid) return reject_text(rid.error());
    auto body = fetches->take_body(*rid);
    if (!body) return reject_text(body.error());
    Json::Array bytes;
    bytes.reserve(body->size());
    // unsigned char keeps bytes above 127 from turning negative: the byte 0xE9 goes out as 233.
    for (unsigned char c : *body) bytes.push_back(Json::from_u64(c));
    return Json(std::move(bytes));
  });
  table.sync("fetch_cancel_body", [fetches](Invoke& call) -> InvokeResult {
    auto rid = call.args().required<std::uint64_t>("rid");
    if (!rid) return reject_text(rid.error());
    // Dropping uses the same take_body as reading, so a body that was already read gives an error
    // here.
    if (auto body = fetches->take_body(*rid); !body) return reject_text(body.error());
    return Json(nullptr);
  });
  shell::Plugin plugin{.name = "http", .invoke = table.handler()};
  plugin.on_shutdown = [fetches](const shell::AppHandle&) { fetches->shut_down(); };
  return plugin;
}

}  // namespace pacefold
