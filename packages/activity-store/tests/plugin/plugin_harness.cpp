#include "plugin_harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <support/json.hpp>

namespace activity_store::testing {

namespace {

std::atomic<int> g_counter{0};

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Sandbox::Sandbox() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->name()) : "plugin";
  std::replace(name.begin(), name.end(), '/', '_');
  root_ = fs::temp_directory_path() / ("pf-astore-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(g_counter++) + "-" + name.substr(0, 40));
  fs::remove_all(root_);
  fs::create_directories(data_home());
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  marker_ = root_.string();
  set_env("XDG_DATA_HOME", data_home().string());
  set_env("XDG_RUNTIME_DIR", runtime().string());
  set_env("PF_SANDBOX_MARK", marker_);
  set_env("DUNMAR_ENV", "");
}

Sandbox::~Sandbox() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
  saved_.emplace_back(name, get_env(name));
  ::setenv(name.c_str(), value.c_str(), 1);
}

platform::Result<std::vector<platform::ProcessEntry>> SandboxLister::snapshot() const {
  auto all = platform::list_processes();
  if (!all) return all;
  const std::string wanted = "PF_SANDBOX_MARK=" + marker_;
  std::vector<platform::ProcessEntry> mine;
  for (const auto& entry : *all) {
    std::ifstream in("/proc/" + std::to_string(entry.pid) + "/environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < environ.size()) {
      std::size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(start, end - start, wanted) == 0) {
        mine.push_back(entry);
        break;
      }
      start = end + 1;
    }
  }
  return mine;
}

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
  options.daemon.processes = &lister;
  return options;
}

StoreApp::StoreApp(ActivityStorePluginOptions options, std::shared_ptr<shell::Clock> clock,
                   AppKind kind) {
  auto plugin = activity_store_plugin(kind, std::move(options));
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

void StoreApp::shutdown() {
  if (app_) app_->shutdown();
  app_.reset();
}

namespace {

// The answer as a page gets it: text answers as they stand, values as their compact JSON.
struct PageAnswer {
  std::shared_ptr<std::promise<std::string>> promise =
      std::make_shared<std::promise<std::string>>();

  shell::InvokeCallback reply() const {
    shell::TextReply reply;
    reply.text = [p = promise](std::string json) { p->set_value("ok:" + json); };
    reply.value = [p = promise](shell::InvokeResult r) { p->set_value(outcome(r)); };
    return reply;
  }
  std::string wait() const {
    auto answer = promise->get_future();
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
  if (!handler_(invoke)) return "unhandled";
  return page.wait();
}

ActivityStorePlugin& StoreApp::state() const {
  return app_->handle().state<ActivityStorePlugin>().value().get();
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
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
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace activity_store::testing
