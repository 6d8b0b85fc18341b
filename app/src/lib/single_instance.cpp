#include "pacefold/lib/single_instance.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <platform/local_pipe.hpp>
#include <support/log.hpp>
#include <support/text.hpp>
#include <thread>

#include "pacefold/lib/windows.hpp"

namespace pacefold {

namespace {

namespace json = support::json;
using namespace std::chrono_literals;

auto logger() { return support::log::get("pacefold_lib"); }

constexpr std::uint32_t kMaxHandOver = 64 * 1024;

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

void serve_connection(const std::shared_ptr<Inbox>& inbox, platform::PipeConnection conn) {
  auto frame = conn.read_frame(kMaxHandOver);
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
// connecting itself. The wait still ends now and then, so that a lost wake-up delays shutdown by
// that much at most.
constexpr auto kAcceptWait = 5s;

struct Listener {
  platform::PipeServer server;
  std::string key;
  platform::PipeOptions options;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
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
      // Each client on its own thread: one that connects and stays silent blocks nobody.
      std::thread([inbox = inbox, c = std::move(*conn)]() mutable {
        serve_connection(inbox, std::move(c));
      }).detach();
    }
  }

  void shut() {
    stop.store(true);
    if (thread.joinable()) {
      auto wake = platform::connect_pipe(key, options);
      thread.join();
    }
    {
      std::lock_guard lock(inbox->m);
      inbox->app.reset();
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

std::string redacted_args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += support::text::debug_quoted(without_query(args[i]));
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
    logger()->info("Deep link found in argv: {}", without_query(arg));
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
  std::string last_error;
  // The running instance may be between bind and listen; give it a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto conn = platform::connect_pipe(options.key, pipe_options(options));
    if (!conn) {
      last_error = conn.error().text;
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (auto sent = conn->write_frame(std::string_view(body)); !sent)
      return std::unexpected(sent.error().text);
    auto receipt = conn->read_frame(64);
    if (!receipt) return std::unexpected(receipt.error().text);
    return {};
  }
  return std::unexpected(last_error);
}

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
        if (auto handed = hand_over_to_running_instance(options, app.args(), cwd); !handed) {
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
        std::_Exit(0);
      }
      // Without the socket the application still runs; only the hand-over is lost.
      logger()->warn("Single instance unavailable: {}", server.error().text);
      return {};
    }
    auto listener = std::make_shared<Listener>();
    listener->server = std::move(*server);
    listener->key = options.key;
    listener->options = pipe_options(options);
    listener->inbox->app = app;
    listener->inbox->callback = callback;
    listener->thread = std::thread([l = listener.get()] { l->run(); });
    app.manage<SingleInstanceListener>(SingleInstanceListener{listener});
    return {};
  };
  plugin.on_shutdown = [](const shell::AppHandle& app) {
    if (auto state = app.try_state<SingleInstanceListener>()) state->listener->shut();
  };
  return plugin;
}

}  // namespace pacefold
