// pacefold-api --db <folder> [--port N] [--allow-origin <origin>]...
// Serves the local viewer API over an existing data folder (activities.db and telemetry/), read
// only, on 127.0.0.1, until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pacefold/local_server/local_api.hpp>
#include <pacefold/local_server/read_only_store.hpp>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pacefold-api --db <folder> [--port N] [--allow-origin <origin>]...\n"
               "  --db            data folder holding activities.db and telemetry/\n"
               "  --port          port on 127.0.0.1 (default 4061, 0 for any free port)\n"
               "  --allow-origin  a web origin whose pages may read the API (repeatable;\n"
               "                  default pacefold-app://localhost)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  // Wider than a port, so that a value such as 70000 is seen and refused before the cast to 16
  // bits.
  long port = pacefold::kDefaultViewerPort;
  pacefold::LocalApiOptions options;
  bool origins_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option takes a value, so a last argument standing alone is an error. Checking here
    // keeps every `++i` below inside `argv`.
    if (i + 1 >= argc) return usage();
    if (arg == "--db") {
      folder = argv[++i];
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      // Text left over after the digits, as in `80x`, is refused too.
      if (*end != '\0' || port < 0 || port > 65535) return usage();
    } else if (arg == "--allow-origin") {
      // The first origin given replaces the defaults; later ones add to it.
      if (!origins_given) options.allowed_origins.clear();
      origins_given = true;
      options.allowed_origins.emplace_back(argv[++i]);
    } else {
      return usage();
    }
  }
  if (folder.empty()) return usage();

  auto store = pacefold::open_read_only_store(folder);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  // Waited for on this thread, so a signal never interrupts the server's own threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the server starts threads, since new threads inherit the mask. A signal
  // arriving before `sigwait` stays pending and is picked up there.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The callback holds its own copy of the opened `store` value and returns it on every call.
  pacefold::ApiState state{[db = *store] { return db; }};
  auto server =
      pacefold::LocalApiServer::bind(std::move(state), static_cast<std::uint16_t>(port), options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf("Local viewer started at http://%s\n", (*server)->address().c_str());
  // Output to a pipe is buffered in blocks; without the flush, a program waiting for the address
  // would not see it while the server runs.
  std::fflush(stdout);
  (*server)->serve_in_background();
  int received = 0;
  // Blocks the main thread until SIGINT or SIGTERM; either one leads to the same orderly stop and
  // exit code 0.
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
