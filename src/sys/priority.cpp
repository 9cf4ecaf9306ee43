#include "sys/sys.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::sys {

namespace {
// Above ordinary threads, below the audio server's own real-time threads' usual ceiling.
constexpr int kFifoPriority = 10;
constexpr int kNiceFallback = -15;
}  // namespace

void raise_thread_priority() {
  sched_param param{};
  const int max = sched_get_priority_max(SCHED_FIFO);
  param.sched_priority = max > 0 && max < kFifoPriority ? max : kFifoPriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  // Without real-time rights a lower nice value for this thread is the next best thing.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, tid, kNiceFallback);
}

}  // namespace qv::sys
