#include "pacefold/lib/single_instance.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <platform/local_pipe.hpp>
#include <platform/quit_requests.hpp>
#include <support/log.hpp>
#include <support/text.hpp>
#include <system_error>
#include <thread>

#include "lib_log.hpp"
#include "pacefold/lib/windows.hpp"

namespace pacefold {

namespace {

namespace json = support::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kMaxHandOver = 64 * 1024;
constexpr std::string_view kTooLargeToHandOver =
    "the link and arguments are too large to hand over to it";

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

platform::PipeOptions pipe_options(const SingleInstanceOptions& options) {
  platform::PipeOptions o;
  o.folder = options.folder;
  return o;
}

// What the listener hands to the application; emptied at shutdown so that connection threads
// still blocked on a silent client no longer reach it.
struct Inbox {
  std::mutex m;
  std::optional<shell::AppHandle> app;
  SingleInstanceCallback callback;

  void deliver(std::vector<std::string> args, std::string cwd) {
    std::optional<shell::AppHandle> target;
    SingleInstanceCallback cb;
    {
      std::lock_guard lock(m);
      target = app;
      cb = callback;
    }
    if (!target || !cb) return;
    auto handle = *target;
    handle.run_on_main_thread(
        [handle, cb, args = std::move(args), cwd = std::move(cwd)] { cb(handle, args, cwd); });
  }
};

void serve_connection(const std::shared_ptr<Inbox>& inbox, platform::PipeConnection conn,
                      std::chrono::milliseconds timeout) {
  // A client that connects and stays silent (or sends a byte now and then) loses its place.
  auto frame = conn.read_frame(kMaxHandOver, timeout);
  if (!frame) return;
  std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
  auto value = json::parse(text);
  if (!value) return;
  std::vector<std::string> args;
  std::string cwd;
  if (const auto* list = value->find("args"); list && list->as_array()) {
    for (const auto& a : *list->as_array()) {
      if (const auto* s = a.as_string()) args.push_back(*s);
    }
  }
  if (const auto* c = value->find("cwd"); c && c->as_string()) cwd = *c->as_string();
  (void)conn.write_frame(std::string_view("ok"));
  inbox->deliver(std::move(args), std::move(cwd));
}

// Hand-overs are rare, so the listener sleeps in accept until a client comes; shut() wakes it by
// connecting itself. An idle application is woken by nothing here.
constexpr auto kAcceptWait = 24h;

struct Listener {
  platform::PipeServer server;
  std::string key;
  platform::PipeOptions options;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::chrono::milliseconds client_timeout{2000};
  // Connection threads still running; shared with them, since they are detached.
  std::shared_ptr<std::atomic<int>> serving = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stop{false};
  std::thread thread;

  void run() {
    while (!stop.load()) {
      auto conn = server.accept(kAcceptWait);
      if (stop.load()) break;  // shut()'s own wake-up, or a client arriving as we stop
      if (!conn) {
        if (conn.error().kind != platform::ErrorKind::timed_out) std::this_thread::sleep_for(100ms);
        continue;
      }
      // Each client on its own thread, so one slow client blocks nobody, but only a few at once:
      // the rest are dropped, and a real launch tries again.
      if (serving->load() >= kMaxHandOverConnections) continue;
      serving->fetch_add(1);
      try {
        std::thread([inbox = inbox, serving = serving, timeout = client_timeout,
                     c = std::move(*conn)]() mutable {
          serve_connection(inbox, std::move(c), timeout);
          serving->fetch_sub(1);
        }).detach();
      } catch (const std::system_error& e) {
        serving->fetch_sub(1);
        logger()->warn("Single instance could not serve a later launch: {}", e.what());
      }
    }
  }

  void shut() {
    stop.store(true);
    {
      std::lock_guard lock(inbox->m);
      inbox->app.reset();
    }
    if (thread.joinable()) {
      auto wake = platform::connect_pipe(key, options);
      if (!wake) {
        // Nothing reaches the socket any more (its file was removed): the thread cannot be woken,
        // so it is let go. It holds its own reference to this listener, hands nothing over once
        // the application is gone, and ends with the process.
        thread.detach();
        return;
      }
      thread.join();
    }
    server.close();
  }
};

// Kept as managed state so that the listener lives as long as the application.
struct SingleInstanceListener {
  std::shared_ptr<Listener> listener;
};

}  // namespace

bool is_url_like(std::string_view arg) {
  if (arg.empty() || std::isalpha(static_cast<unsigned char>(arg[0])) == 0) return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] == ':') return true;
    if (!is_scheme_char(arg[i])) return false;
  }
  return false;
}

std::string without_query(std::string_view arg) {
  if (!is_url_like(arg)) return std::string(arg);
  return std::string(arg.substr(0, arg.find_first_of("?#")));
}

namespace {

bool starts_with_lower(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - at < lower_word.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != lower_word[k]) return false;
  }
  return true;
}

// "cdtoken", "cd_token", "cd-token" in any case at `at`: the length of the name, else 0.
std::size_t token_name_at(std::string_view text, std::size_t at) {
  if (!starts_with_lower(text, at, "cd")) return 0;
  std::size_t n = 2;
  if (at + n < text.size() && (text[at + n] == '_' || text[at + n] == '-')) ++n;
  return starts_with_lower(text, at + n, "token") ? n + 5 : 0;
}

// Where a parameter's value ends: a parameter or part separator, plain or percent-encoded, a
// blank or a control character.
bool value_ends_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c <= 0x20 || c == 0x7F || c == '&' || c == '#' || c == '?' || c == ';' || c == '"' ||
      c == '\'') {
    return true;
  }
  for (std::string_view encoded : {"%26", "%23", "%3f", "%3b", "%20", "%22"}) {
    if (starts_with_lower(text, at, encoded)) return true;
  }
  return false;
}

}  // namespace

std::string redact_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t name = token_name_at(text, i);
    if (name == 0) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text.substr(i, name));
    i += name;
    // Whatever joins name and value ("=", "%3D", "/", ":") goes with the value.
    const std::size_t value = i;
    while (i < text.size() && !value_ends_at(text, i)) ++i;
    if (i > value) out += "=[redacted]";
  }
  return out;
}

std::string log_safe_arg(std::string_view arg) {
  return support::text::escape_controls(redact_tokens(without_query(arg)));
}

std::string redacted_args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += support::text::debug_quoted(redact_tokens(without_query(args[i])));
  }
  out += "]";
  return out;
}

std::optional<std::string> DeepLinkState::current() const {
  std::lock_guard lock(m_);
  return current_;
}

void DeepLinkState::set(std::string link) {
  std::lock_guard lock(m_);
  current_ = std::move(link);
}

void single_instance_callback(const shell::AppHandle& app, const std::vector<std::string>& args,
                              const std::string& /*cwd*/) {
  // The deep-link handling sees a lone link argument first.
  if (args.size() == 2) {
    const std::string& link = args[1];
    auto colon = link.find(':');
    if (colon != std::string::npos && is_url_like(link) &&
        lower(std::string_view(link).substr(0, colon)) == "pacefold") {
      app.manage<DeepLinkState>();
      if (auto state = app.try_state<DeepLinkState>()) state->set(link);
      shell::Json list = shell::Json::array();
      list.push(shell::Json(link));
      (void)app.emit(kDeepLinkNewUrlEvent, std::move(list));
    }
  }
  logger()->info("Single instance callback triggered with argv: {}", redacted_args_text(args));
  for (const auto& arg : args) {
    if (!arg.starts_with(kDeepLinkPrefix)) continue;
    logger()->info("Deep link found in argv: {}", log_safe_arg(arg));
    if (auto sent = app.emit(kDeepLinkReceivedEvent, shell::Json(arg)); !sent) {
      logger()->error("Failed to emit deep link event: {}", sent.error());
    }
  }
  recreate_main_window(app);
}

std::expected<void, std::string> hand_over_to_running_instance(const SingleInstanceOptions& options,
                                                               const std::vector<std::string>& args,
                                                               const std::string& cwd) {
  std::string body;
  {
    json::Writer w(body);
    w.begin_object();
    w.key("args").begin_array();
    for (const auto& a : args) w.value(a);
    w.end_array();
    w.key("cwd").value(cwd);
    w.end_object();
  }
  // The running instance refuses a larger frame unread: say so now instead of waiting for an
  // answer that cannot come.
  if (body.size() > kMaxHandOver) {
    return std::unexpected(std::string(kTooLargeToHandOver) + " (" + std::to_string(body.size()) +
                           " bytes, at most " + std::to_string(kMaxHandOver) + ")");
  }
  const auto deadline = std::chrono::steady_clock::now() + options.answer_timeout;
  auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                        std::chrono::steady_clock::now());
  };
  std::string last_error = "no answer";
  // Tried again while the running instance is between bind and listen, or busy with other
  // clients (it then drops the connection unanswered); given up at the deadline.
  do {
    auto conn = platform::connect_pipe(options.key, pipe_options(options));
    if (conn) {
      if (auto sent = conn->write_frame(std::string_view(body)); sent) {
        auto receipt = conn->read_frame(64, std::max(left(), 0ms));
        if (receipt) return {};
        if (receipt.error().kind == platform::ErrorKind::timed_out) break;
        last_error = receipt.error().text;
      } else {
        last_error = sent.error().text;
      }
    } else {
      last_error = conn.error().text;
      if (conn.error().kind == platform::ErrorKind::access_denied) break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(50ms, std::max(left(), 0ms)));
  } while (left() > 0ms);
  return std::unexpected("no answer within " + std::to_string(options.answer_timeout.count()) +
                         " ms (" + last_error + ")");
}

namespace {

std::expected<void, std::string> hand_over_to_waiting_instance(const SingleInstanceOptions& options,
                                                               const std::vector<std::string>& args,
                                                               const std::string& cwd) {
  // The hand-over runs while the launch still holds quit requests back (its watcher comes later):
  // a launch stuck on a silent instance can still be stopped.
  platform::QuitWhileHeld quit;
  return hand_over_to_running_instance(options, args, cwd);
}

}  // namespace

shell::Plugin single_instance_plugin(SingleInstanceCallback callback,
                                     SingleInstanceOptions options) {
  shell::Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [callback = std::move(callback),
                  options](const shell::AppHandle& app) -> std::expected<void, std::string> {
    auto server = platform::PipeServer::listen(options.key, pipe_options(options));
    if (!server) {
      if (server.error().kind == platform::ErrorKind::already_exists) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec).string();
        auto handed = hand_over_to_waiting_instance(options, app.args(), cwd);
        if (!handed && handed.error().starts_with(kTooLargeToHandOver)) {
          std::fprintf(stderr, "Pacefold is already running: %s\n", handed.error().c_str());
        } else if (!handed) {
          std::fprintf(stderr, "Pacefold is already running but did not answer: %s\n",
                       handed.error().c_str());
        }
        if (options.on_handed_over) {
          options.on_handed_over();
          // Stops the build: nothing after this plug-in may set up in a second process.
          return std::unexpected(std::string("handed over to the running instance"));
        }
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(handed ? 0 : 1);
      }
      // Without the socket the application still runs; only the hand-over is lost. A folder
      // that is not ours (planted in /tmp by another user) is said loudly, since a second
      // instance may follow.
      if (server.error().kind == platform::ErrorKind::access_denied) {
        logger()->error("Single instance unavailable: {}", server.error().text);
        std::fprintf(stderr, "Single instance unavailable: %s\n", server.error().text.c_str());
      } else {
        logger()->warn("Single instance unavailable: {}", server.error().text);
      }
      return {};
    }
    auto listener = std::make_shared<Listener>();
    listener->server = std::move(*server);
    listener->key = options.key;
    listener->options = pipe_options(options);
    listener->client_timeout = options.client_timeout;
    listener->inbox->app = app;
    listener->inbox->callback = callback;
    listener->thread = std::thread([l = listener] { l->run(); });
    app.manage<SingleInstanceListener>(SingleInstanceListener{listener});
    return {};
  };
  plugin.on_shutdown = [](const shell::AppHandle& app) {
    if (auto state = app.try_state<SingleInstanceListener>()) state->listener->shut();
  };
  return plugin;
}

}  // namespace pacefold
