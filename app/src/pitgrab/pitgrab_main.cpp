/*
 * Runs the capture tool from its argument list to a process exit code. pitgrab_entry starts the
 * coroutine pitgrab_main on an asio context, and the completion handler carries the outcome back,
 * to become 0, or 1 with an error line on err. The coroutine parses the options, makes the output
 * folder, builds the adapter and awaits run_capture, in that order, so a bad argument or folder
 * ends the run before an adapter exists.
 */
#include "pacefold/pitgrab/pitgrab_main.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "pacefold/pitgrab/capture_loop.hpp"
#include "pacefold/pitgrab/capture_options.hpp"
#include "platform/output_file.hpp"
#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"
#include "support/log.hpp"

namespace pacefold::pitgrab {
namespace {

using MainResult = std::expected<RunEnd, CaptureError>;

}  // namespace

// args is taken by value so that the coroutine frame owns it across suspensions; out is only
// referenced and must outlive the run.
asio::awaitable<MainResult> pitgrab_main(std::vector<std::string> args, std::ostream& out) {
  auto parsed = parse_capture_options(args);
  if (!parsed) co_return std::unexpected(message_error("Argument error: " + parsed.error()));
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    out << usage_text() << std::flush;
    co_return RunEnd::usage_printed;
  }
  const CaptureOptions options = std::get<CaptureOptions>(std::move(*parsed));

  if (auto made = platform::create_folders(options.output_dir); !made) {
    co_return std::unexpected(CaptureError(IoError{made.error().os_code}));
  }

  // The one adapter of the run; released (its capture worker joined) when this frame ends.
  const std::unique_ptr<sim_bridge::SimAdapter> adapter = sim_bridge::make_lmu_adapter();
  SteadyCaptureClock clock;
  CaptureEnv env;
  env.adapter = adapter.get();
  env.clock = &clock;
  env.out = &out;
  auto captured = co_await run_capture(options, std::move(env));
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  co_return RunEnd::captured;
}

int pitgrab_entry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The tool's own adapter writes no log lines.
  support::log::set_filter(support::log::Filter{});

  std::optional<MainResult> result;
  std::string failure;
  try {
    asio::io_context runtime(kRuntimeThreads);
    asio::co_spawn(runtime, pitgrab_main(args, out), [&](std::exception_ptr e, MainResult r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          failure = ex.what();
        } catch (...) {
          failure = "unknown failure";
        }
      } else {
        result = std::move(r);
      }
      // Makes run() return on the calling thread and on the helpers, so the join below can finish.
      runtime.stop();
    });
    std::vector<std::jthread> helpers;
    // Counting starts at 1 because the calling thread also runs the context: 4 runtime threads
    // mean 3 helpers.
    for (int i = 1; i < kRuntimeThreads; ++i) helpers.emplace_back([&runtime] { runtime.run(); });
    runtime.run();
    helpers.clear();  // joined before the runtime goes
  } catch (const std::exception& ex) {
    failure = std::string("Failed building the Runtime: ") + ex.what();
  }

  // The handler may have run on a helper thread; the join above makes its writes to result and
  // failure visible here.
  if (!result) {
    err << "Error: " << quote_message(failure) << "\n" << std::flush;
    return 1;
  }
  if (!*result) {
    err << "Error: " << debug_form(result->error()) << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace pacefold::pitgrab
