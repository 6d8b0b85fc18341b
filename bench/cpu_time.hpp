// What this whole process has used so far, for benchmarks that report a CPU share or wake-ups.
#pragma once

#include <sys/resource.h>

namespace pf_bench {

// User plus system CPU time of every thread of this process, in seconds.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Voluntary context switches of this process: each is a thread going to sleep to be woken again,
// which on a loaded or virtual machine costs far more than the work done in between.
inline double process_sleeps() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw);
}

}  // namespace pf_bench
