/*
 * Answers --version by itself, wherever it stands among the arguments; otherwise passes the
 * arguments, the local API and any desktop backend built in to run, and exits with its code.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pacefold/lib/run.hpp>
#include <pacefold/local_server/local_api.hpp>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pacefold %s\n", PF_VERSION);
      return 0;
    }
  }
  pacefold::RunOptions options;
  options.args.assign(argv, argv + argc);
  options.local_api = pacefold::local_api_starter();
#if defined(PF_HAVE_SHELL_GTK)
  options.desktop = pacefold::gtk_backend_factory();
#elif defined(_WIN32)
  options.desktop = pacefold::win32_backend_factory();
#endif
  const int code = pacefold::run(std::move(options));
  // Needed because _Exit need not write out buffered output.
  std::fflush(stdout);
  // Threads of plug-ins may still run; end without running static destructors under them.
  std::_Exit(code);
}
