#include "pacefold/sync_manager/cloud_runtime.hpp"

namespace pacefold::sync {

namespace {

// One thread for the sync worker, whose jobs run one at a time, and two for the window commands
// that talk to the cloud themselves.
constexpr std::size_t kCloudThreads = 3;

}  // namespace

CloudRuntime::CloudRuntime(std::shared_ptr<shell::Clock> clock)
    : runtime_(shell::RuntimeOptions{.threads = kCloudThreads, .clock = std::move(clock)}) {
  runtime_.start();
}

CloudRuntime::~CloudRuntime() {
  abandon_->store(true);
  {
    std::lock_guard lock(watchers_m_);
    for (const auto& watcher : watchers_)
      if (auto flag = watcher.lock()) flag->store(true);
    watchers_.clear();
  }
  runtime_.stop();
}

void CloudRuntime::watch(const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(watchers_m_);
  if (abandon_->load()) {
    flag->store(true);
    return;
  }
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
  watchers_.push_back(flag);
}

std::shared_ptr<CloudRuntime> start_cloud_runtime(const shell::AppHandle& app) {
  if (auto running = cloud_runtime(app)) return running;
  (void)app.manage_shared(std::make_shared<CloudRuntime>(app.runtime().clock_ptr()));
  return cloud_runtime(app);
}

std::shared_ptr<CloudRuntime> cloud_runtime(const shell::AppHandle& app) {
  return app.try_state<CloudRuntime>();
}

shell::Runtime& cloud_work_runtime(const shell::AppHandle& app) {
  // The state lives as long as the application, so its runtime outlives this reference's users.
  if (auto cloud = cloud_runtime(app)) return cloud->runtime();
  return app.runtime();
}

shell::Runtime& current_cloud_task_runtime(const shell::AppHandle& app) {
  if (auto cloud = cloud_runtime(app); cloud && cloud->runtime().on_worker_thread())
    return cloud->runtime();
  return app.runtime();
}

}  // namespace pacefold::sync
