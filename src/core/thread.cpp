#include "core/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "core/error.h"

namespace qv {

namespace {

// Above ordinary threads, below the sound server's own real-time threads' usual range.
constexpr int kFifoPriority = 10;
constexpr int kNiceFallback = -15;

id_t current_tid() { return static_cast<id_t>(syscall(SYS_gettid)); }

// A new thread inherits its creator's scheduling; a raised creator would make every helper thread
// (control, network, encoder, HTTP clients) outrank the sound server.
void reset_inherited_priority() {
  if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
    sched_param normal{};
    (void)sched_setscheduler(0, SCHED_OTHER, &normal);
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, current_tid());
  if (errno == 0 && nice < 0) (void)setpriority(PRIO_PROCESS, current_tid(), 0);
}

void run_thread_body(const std::string& name, const std::function<void()>& body) {
  reset_inherited_priority();
  set_thread_name(name);
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvine: thread %s ended: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "quorvine: thread %s ended\n", name.c_str());
  }
}

struct DetachedStart {
  std::string name;
  std::function<void()> body;
};

}  // namespace

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool raise_thread_priority() {
  // Reset-on-fork: threads that libraries start from this one (the sound server's client thread)
  // begin at normal priority too.
  sched_param param{};
  const int max = sched_get_priority_max(SCHED_FIFO);
  param.sched_priority = max > 0 && max < kFifoPriority ? max : kFifoPriority;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return true;
  // Without real-time rights a lower nice value for this thread is the next best thing.
  sched_param normal{};
  (void)sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  (void)setpriority(PRIO_PROCESS, current_tid(), kNiceFallback);
  return false;
}

InheritingMutex::InheritingMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  if (pthread_mutex_init(&mutex_, &attr) != 0) fatal("could not make a mutex");
  pthread_mutexattr_destroy(&attr);
}

InheritingMutex::~InheritingMutex() { pthread_mutex_destroy(&mutex_); }

void InheritingMutex::lock() {
  if (const int rc = pthread_mutex_lock(&mutex_); rc != 0) fatal("could not lock a mutex");
}

bool InheritingMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void InheritingMutex::unlock() { pthread_mutex_unlock(&mutex_); }

std::thread spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() { run_thread_body(name, body); });
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread " + name + ": " + e.what());
  }
}

Status spawn_detached(std::string name, size_t stack_bytes, std::function<void()> body) {
  const std::string what = "could not start thread " + name;
  auto start = std::make_unique<DetachedStart>(DetachedStart{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error(what, rc));
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<DetachedStart> s(static_cast<DetachedStart*>(arg));
        run_thread_body(s->name, s->body);
        return nullptr;
      },
      start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error(what, rc));
  (void)start.release();  // the thread owns it now
  return {};
}

}  // namespace qv
