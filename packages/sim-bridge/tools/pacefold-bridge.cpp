// pacefold-bridge: runs the "sim-bridge" plug-in headless and answers bridge commands from the
// command line, one answer a line, so the bridge can be tried by hand against a running game:
//
//   pacefold-bridge [--auto-connect] [--verbose] invoke <command> <json-args> [<command>
//   <json-args>...]
//
// Calls go through the shell as the main window would make them (so configure_sim is refused as
// it is for every window). Each line is the result as JSON, or the rejection value as JSON.
#include <chrono>
#include <cstdio>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <sim_bridge/plugin/sim_bridge_plugin.hpp>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <support/log.hpp>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: pacefold-bridge [--auto-connect] [--verbose] invoke <command> <json-args> "
    "[<command> <json-args>...]\n"
    "  e.g. pacefold-bridge invoke connect_sim '{\"simulator\":\"leMansUltimate\"}' "
    "get_telemetry '{}'\n";

int usage(std::string_view problem) {
  std::fprintf(stderr, "pacefold-bridge: %.*s\n%.*s", static_cast<int>(problem.size()),
               problem.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

struct Call {
  std::string command;
  shell::Json args;
};

}  // namespace

int main(int argc, char** argv) {
  bool auto_connect = false;
  bool verbose = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--auto-connect") {
      auto_connect = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else {
      break;
    }
  }
  if (i >= argc || std::string_view(argv[i]) != "invoke") return usage("expected `invoke`");
  ++i;
  if (i >= argc) return usage("expected at least one command and its arguments");
  if ((argc - i) % 2 != 0) return usage("every command needs a JSON argument object");

  // Read every pair before running anything, so a typo in the third pair does not leave the
  // first two half-done.
  std::vector<Call> calls;
  for (; i + 1 < argc; i += 2) {
    auto args = support::json::parse(argv[i + 1]);
    if (!args) {
      return usage("arguments of `" + std::string(argv[i]) +
                   "` are not JSON: " + args.error().text());
    }
    if (args->kind() != support::json::Kind::Object) {
      return usage("arguments of `" + std::string(argv[i]) + "` must be a JSON object");
    }
    calls.push_back({argv[i], std::move(*args)});
  }

  support::log::Options log;
  log.filter = support::log::filter_from_environment();
  log.console = verbose;
  support::log::init(log);

  sim_bridge::SimBridgePluginOptions options;
  options.start_auto_connect = auto_connect;
  auto built = shell::Builder()
                   .plugin(sim_bridge::sim_bridge_plugin(options))
                   .capability({.identifier = "app-windows",
                                .windows = {"main"},
                                .permissions = {"sim-bridge:default"}})
                   .build();
  if (!built) {
    std::fprintf(stderr, "pacefold-bridge: %s\n", built.error().c_str());
    return 1;
  }

  bool all_ok = true;
  for (Call& call : calls) {
    // Connecting may wait several seconds for a game; a minute bounds a wedged adapter.
    auto answer =
        shell::invoke_and_wait(built->handle(), "main", "plugin:sim-bridge|" + call.command,
                               std::move(call.args), std::chrono::seconds(60));
    all_ok = all_ok && answer.has_value();
    std::string line = support::json::to_json(answer ? *answer : answer.error());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  built->shutdown();
  return all_ok ? 0 : 1;
}
