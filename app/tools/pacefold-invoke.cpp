// pacefold-invoke: the application's command table run headless from the command line, so its
// commands can be tried by hand without a page:
//
//   pacefold-invoke <command> <json-args> [<command> <json-args>...]
//
// It starts the application itself (pacefold::run) on the headless backend: the same plug-ins,
// managed states, command table and setup hook, the data folders of the environment, but no
// window on screen, no recorder task and no hand-over to a Pacefold already running. Each call
// goes through the shell as the main window's page would make it. Standard output gets one line
// per call: the result as JSON, or the rejection value as JSON (an error text is a JSON string).
// The application's own log goes to standard error. The exit code is 0 once every call answered
// (a rejection is an answer), 1 when one did not answer in time, 2 for a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pacefold/lib/backend.hpp>
#include <pacefold/lib/exit_policy.hpp>
#include <pacefold/lib/run.hpp>
#include <shell/headless.hpp>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: pacefold-invoke <command> <json-args> [<command> <json-args>...]\n"
    "  e.g. pacefold-invoke import_motec '{\"ldPath\":\"/logs/Sample1.ld\",\"ldxPath\":null}'\n";

// A call that never answers is a fault of its own; this only bounds a wedged one.
constexpr auto kCallPatience = std::chrono::minutes(10);

int usage(std::string_view problem) {
  std::fprintf(stderr, "pacefold-invoke: %.*s\n%.*s", static_cast<int>(problem.size()),
               problem.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

struct Call {
  std::string command;
  shell::Json args;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs the calls in order once the application is ready, then ends it with the exit code.
struct Caller {
  std::vector<Call> calls;
  int answers_fd = -1;
  std::thread thread;

  void start(const shell::AppHandle& app) {
    if (thread.joinable()) return;
    // Off the loop's thread: a command may need the loop while it runs.
    thread = std::thread([this, app] {
      bool all_answered = true;
      for (Call& call : calls) {
        auto answer =
            shell::invoke_and_wait(app, "main", call.command, std::move(call.args), kCallPatience);
        const auto& value = answer ? *answer : answer.error();
        if (const auto text = value.as_string();
            !answer && text && *text == "timed out waiting for " + call.command) {
          all_answered = false;
        }
        write_all(answers_fd, support::json::to_json(value) + "\n");
      }
      pacefold::request_quit(app, all_answered ? 0 : 1);
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (argc < 3) return usage("expected at least one command and its arguments");
  if ((argc - 1) % 2 != 0) return usage("every command needs a JSON argument object");

  // Every pair is read before anything runs, so a typo in the third pair does not leave the
  // first two done.
  auto caller = std::make_shared<Caller>();
  for (int i = 1; i + 1 < argc; i += 2) {
    auto args = support::json::parse(argv[i + 1]);
    if (!args) {
      return usage("arguments of `" + std::string(argv[i]) +
                   "` are not JSON: " + args.error().text());
    }
    if (args->kind() != support::json::Kind::Object) {
      return usage("arguments of `" + std::string(argv[i]) + "` must be a JSON object");
    }
    caller->calls.push_back({argv[i], std::move(*args)});
  }

  // The answers keep standard output to themselves; the application logs to it otherwise.
  std::fflush(stdout);
  caller->answers_fd = ::dup(STDOUT_FILENO);
  if (caller->answers_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("pacefold-invoke");
    return 1;
  }

  pacefold::RunOptions options;
  options.args = {"pacefold-invoke"};
  options.backend = pacefold::headless_backend();
  options.start_recorder = false;
  // Its own instance key: a Pacefold already running must not receive these arguments.
  options.single_instance.key = "io.pacefold.invoke." + std::to_string(::getpid());
  options.on_run_event = [caller](const shell::AppHandle& app, shell::RunEvent& event) {
    if (event.kind() == shell::RunEvent::Kind::Ready) caller->start(app);
  };
  const int code = pacefold::run(std::move(options));
  if (caller->thread.joinable()) caller->thread.join();
  std::fflush(stdout);
  ::close(caller->answers_fd);
  // Threads of plug-ins may still run; end without running static destructors under them.
  std::_Exit(code);
}
