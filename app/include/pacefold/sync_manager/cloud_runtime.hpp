// The runtime cloud work runs on: threads of its own, on the application's clock, so that a
// request the cloud leaves unanswered holds only these, never the recorder, the local API or a
// window command that does not itself talk to the cloud.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <pacefold/uploader/http_client.hpp>
#include <shell/app.hpp>
#include <shell/runtime.hpp>
#include <vector>

namespace pacefold::sync {

class CloudRuntime {
 public:
  explicit CloudRuntime(std::shared_ptr<shell::Clock> clock);
  // Abandons the requests in flight, then stops (tasks still suspended are destroyed).
  ~CloudRuntime();
  CloudRuntime(const CloudRuntime&) = delete;
  CloudRuntime& operator=(const CloudRuntime&) = delete;

  shell::Runtime& runtime() { return runtime_; }
  // The flag the cloud clients' options carry (HttpOptions::abandon).
  std::shared_ptr<const std::atomic<bool>> abandon_flag() const { return abandon_; }
  // Sets `flag` too when the runtime goes (at once when it is going).
  void watch(const std::shared_ptr<std::atomic<bool>>& flag);

 private:
  std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex watchers_m_;
  std::vector<std::weak_ptr<std::atomic<bool>>> watchers_;
  shell::Runtime runtime_;
};

// Registers the application's cloud runtime (once) and returns it; null when it cannot be
// registered.
std::shared_ptr<CloudRuntime> start_cloud_runtime(const shell::AppHandle& app);
// The registered cloud runtime, or null.
std::shared_ptr<CloudRuntime> cloud_runtime(const shell::AppHandle& app);
// The runtime cloud work of this application goes to: the cloud runtime once registered,
// otherwise the application's own.
shell::Runtime& cloud_work_runtime(const shell::AppHandle& app);
// The runtime whose thread calls this (waits of a cloud task must be on it): the cloud runtime
// on its threads, otherwise the application's.
shell::Runtime& current_cloud_task_runtime(const shell::AppHandle& app);

}  // namespace pacefold::sync
