#pragma once

// The threads of this process with their names and scheduling policies, read from /proc, for tests
// that check which threads run at real-time priority.

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::test {

struct ThreadPolicy {
  pid_t tid = 0;
  std::string name;
  int policy = -1;  // SCHED_OTHER, SCHED_FIFO, ...; -1 when the thread ended meanwhile

  bool realtime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }
};

inline std::vector<ThreadPolicy> thread_policies() {
  std::vector<ThreadPolicy> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadPolicy t;
    t.tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, t.name);
    t.policy = sched_getscheduler(t.tid) & ~SCHED_RESET_ON_FORK;
    if (sched_getscheduler(t.tid) < 0) t.policy = -1;
    out.push_back(t);
  }
  return out;
}

// Names of the threads that run at real-time priority, sorted.
inline std::vector<std::string> realtime_thread_names() {
  std::vector<std::string> names;
  for (const auto& t : thread_policies())
    if (t.realtime()) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qv::test
