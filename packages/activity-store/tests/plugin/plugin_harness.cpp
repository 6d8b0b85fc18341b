/*
 * Runs the plug-in in a headless application over a private folder and turns its asynchronous
 * answers into plain strings that tests can compare. The sandbox changes the environment of the
 * whole process, so it has to be built before the application and outlive it. Commands go either
 * through the application's window and permission check or straight to a kept copy of the
 * plug-in's handler. Both ways end in the same promise, on which the calling thread blocks.
 */
#include "plugin_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <platform/environment.hpp>
#include <platform/known_folders.hpp>
#include <support/json.hpp>
#include <test_kit/fake_daemon/fake_ledgerd.hpp>

namespace activity_store::testing {

Sandbox::Sandbox() {
  fs::create_directories(data_home());
  fs::create_directories(runtime());
  // The XDG rules ask for a runtime folder that only its owner can enter, whatever the umask left.
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  // The root is a temp folder of this test alone, so its path also serves as a unique mark.
  marker_ = root().string();
  set_env("XDG_DATA_HOME", data_home().string());
  set_env("XDG_RUNTIME_DIR", runtime().string());
  set_env(std::string(kSandboxMarkVariable), marker_);
  set_env("DUNMAR_ENV", "");
#ifdef _WIN32
  // The shell's roaming folder follows no variable: this process is pointed at the sandbox, and
  // the daemons it starts through their own variable.
  platform::override_known_folder(platform::KnownFolder::roaming_app_data, data_home());
  set_env(std::string(test_kit::kFakeLedgerdDataDirVar), maker_folder().string());
#endif
}

// The environment is put back before the folder goes with its member.
Sandbox::~Sandbox() {
#ifdef _WIN32
  platform::override_known_folder(platform::KnownFolder::roaming_app_data, std::nullopt);
#endif
  // Undoing in reverse leaves the oldest value in place when a variable was set twice. If X was
  // unset and then became 1 and 2, the saved values are none and 1: the loop puts back 1, then
  // removes X.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      platform::set_environment_variable(it->first, *it->second);
    } else {
      // No saved value means that the variable did not exist, which is not the same as being
      // empty.
      platform::remove_environment_variable(it->first);
    }
  }
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
  // The old value must be read before the next line overwrites it.
  saved_.emplace_back(name, platform::environment_variable(name));
  platform::set_environment_variable(name, value);
}

// Malformed JSON marks the test as failed but still returns a default value, so the caller carries
// on.
shell::InvokeBody body(std::string_view json) {
  auto parsed = support::json::parse(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? *parsed : shell::Json();
}

std::string outcome(const shell::InvokeResult& result) {
  if (result) return "ok:" + support::json::to_json(*result);
  return "err:" + shell::rejection_text(result.error());
}

ActivityStorePluginOptions StoreApp::default_options(const Sandbox&, const SandboxLister& lister) {
  ActivityStorePluginOptions options;
  options.start_daemon_client = false;
  // Only the address is kept, so the lister must outlive the application built from these options.
  options.daemon.processes = &lister;
  return options;
}

StoreApp::StoreApp(ActivityStorePluginOptions options, std::shared_ptr<shell::Clock> clock,
                   AppKind kind) {
  auto plugin = activity_store_plugin(kind, std::move(options));
  // The handler is copied out here because the builder takes the plug-in by move below;
  // call_direct needs it afterwards.
  handler_ = plugin.invoke;
  shell::RuntimeOptions runtime{.threads = 3, .clock = std::move(clock)};
  auto built = shell::Builder()
                   .plugin(std::move(plugin))
                   .capability({.identifier = "main-window",
                                .windows = {"main"},
                                .permissions = {"activity-store:default"}})
                   .runtime(runtime)
                   .build();
  EXPECT_TRUE(built) << built.error();
  if (built) app_.emplace(std::move(*built));
}

StoreApp::~StoreApp() { shutdown(); }

// May be called more than once: the reset empties the optional, so the destructor's own call then
// finds nothing to stop.
void StoreApp::shutdown() {
  if (app_) app_->shutdown();
  app_.reset();
}

namespace {

// The answer as a page gets it: text answers as they stand, values as their compact JSON.
struct PageAnswer {
  // Shared with the reply callbacks, so an answer that arrives after wait() has given up still
  // finds a live promise.
  std::shared_ptr<std::promise<std::string>> promise =
      std::make_shared<std::promise<std::string>>();

  // A promise takes one value, so just one of the two callbacks may run, and only once.
  shell::InvokeCallback reply() const {
    shell::TextReply reply;
    reply.text = [p = promise](std::string json) { p->set_value("ok:" + json); };
    reply.value = [p = promise](shell::InvokeResult r) { p->set_value(outcome(r)); };
    return reply;
  }
  std::string wait() const {
    auto answer = promise->get_future();
    // A lost answer becomes the text "timeout" after 15 s and fails the comparison instead of
    // hanging the run. The future can be fetched once, so wait() is for a single call.
    if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return "timeout";
    return answer.get();
  }
};

}  // namespace

std::string StoreApp::call(std::string_view command, std::string_view args) {
  PageAnswer page;
  app_->handle().invoke("main", "plugin:activity-store|" + std::string(command), body(args),
                        page.reply());
  return page.wait();
}

std::string StoreApp::call_direct(std::string_view command, std::string_view args) {
  PageAnswer page;
  shell::Invoke invoke{app_->handle(), "main", std::string(command), body(args),
                       shell::Responder(std::string(command), page.reply())};
  // False means that the table does not have the name, so there is no answer to wait for.
  if (!handler_(invoke)) return "unhandled";
  return page.wait();
}

ActivityStorePlugin& StoreApp::state() const {
  return app_->handle().state<ActivityStorePlugin>().value().get();
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown: a missing root gives an empty list, and a failed
  // step ends the walk.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string line = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      line += "/";
    } else {
      line += " " + std::to_string(it->file_size(ec));
    }
    out.push_back(line);
  }
  // Folder iteration has no fixed order; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace activity_store::testing
