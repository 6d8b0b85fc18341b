// The plug-in in a headless application over a private sandbox: its own roaming data folder
// (so activities.db, the telemetry folder and the daemon files live there) and its own pipe
// folder, both pointed at through the environment as the application would find them. (Windows
// takes the roaming folder from the user's profile and has no pipe folders: there the process's
// roaming folder is overridden, and the daemons are told their data folder.)
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <platform/process_list.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <string>
#include <string_view>
#include <test_kit/temp_dir.hpp>
#include <vector>

#include "activity_store/plugin/activity_store_plugin.hpp"

namespace activity_store::testing {

namespace fs = std::filesystem;

// Where a sandbox marks its own environment (and so its processes').
inline constexpr std::string_view kSandboxMarkVariable = "PF_SANDBOX_MARK";

// A temp folder unique to this test, with XDG_DATA_HOME and XDG_RUNTIME_DIR pointed into it;
// the environment is restored and the folder removed at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return folder_.path(); }
  fs::path data_home() const { return root() / "data"; }
  fs::path maker_folder() const { return data_home() / "Dunmar"; }
  fs::path db_path() const { return maker_folder() / "activities.db"; }
  fs::path telemetry() const { return maker_folder() / "telemetry"; }
  fs::path runtime() const { return root() / "run"; }
  // A marker in this test's environment: processes started from here inherit it.
  const std::string& marker() const { return marker_; }

  // Sets a variable for the rest of the test (restored at the end).
  void set_env(const std::string& name, const std::string& value);

 private:
  test_kit::TempDir folder_{"pf-astore"};
  std::string marker_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The system's process list restricted to processes started from this sandbox, so that tests
// running side by side never see (or stop) each other's daemons. POSIX: the processes whose
// environment holds the marker; Windows, where another process's environment is out of reach:
// the processes whose program lies in the sandbox's folder (the marker names it).
class SandboxLister final : public platform::ProcessLister {
 public:
  explicit SandboxLister(std::string marker) : marker_(std::move(marker)) {}
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override;

 private:
  std::string marker_;
};

shell::InvokeBody body(std::string_view json);
// "ok:<JSON>" or "err:<text>".
std::string outcome(const shell::InvokeResult& result);

class StoreApp {
 public:
  // Options: the sandbox lister for the daemon, no pipe client unless asked.
  static ActivityStorePluginOptions default_options(const Sandbox& sandbox,
                                                    const SandboxLister& lister);
  explicit StoreApp(ActivityStorePluginOptions options,
                    std::shared_ptr<shell::Clock> clock = nullptr, AppKind kind = AppKind::Hangar);
  ~StoreApp();

  // As window "main" would call it, through the permission check; the answer as the page gets
  // it ("ok:<JSON>" or "err:<text>").
  std::string call(std::string_view command, std::string_view args = "{}");
  // Straight to the plug-in's table (commands without a permission of their own).
  std::string call_direct(std::string_view command, std::string_view args = "{}");

  shell::AppHandle handle() const { return app_->handle(); }
  ActivityStorePlugin& state() const;
  void shutdown();

 private:
  shell::InvokeHandler handler_;
  std::optional<shell::App> app_;
};

// Sets a file's or folder's modification time (libstdc++ on Windows cannot for a folder).
void set_modified(const fs::path& path, fs::file_time_type time);

// Every path under `root` with its size (folders as "/"), sorted.
std::vector<std::string> tree(const fs::path& root);

}  // namespace activity_store::testing
