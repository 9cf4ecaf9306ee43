#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/error.h"

namespace qv {

// Names the calling thread (at most 15 characters are kept by the system).
void set_thread_name(const std::string& name);

// Asks real-time scheduling (SCHED_FIFO) for the calling thread, or, where that is refused, a
// raised nice value. Only the threads that move audio on time call it: the sender's and the
// receiver's run threads, the tone thread and the audio layer's stream thread. Threads they start
// do not inherit it. True when real-time scheduling was granted. Not undone later.
bool raise_thread_priority();

// A mutex with priority inheritance: while a real-time thread waits for it, the thread holding it
// runs at the waiter's priority, so a normal thread preempted inside its short critical section
// cannot hold the real-time one up. For locks that a raised thread shares with normal ones.
class InheritingMutex {
 public:
  InheritingMutex();
  ~InheritingMutex();
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

// Starts a named thread running `body`. The thread runs at normal priority (SCHED_OTHER, nice 0)
// even when its creator was raised. Anything that escapes the body is caught at its top and
// printed; the thread then ends alone. Failing to start a thread is fatal.
std::thread spawn_named(std::string name, std::function<void()> body);

// As spawn_named, for a thread nobody joins, with a stack of `stack_bytes`. Fails with the
// system's reason when it refuses a thread (the caller decides whether that is fatal).
Status spawn_detached(std::string name, size_t stack_bytes, std::function<void()> body);

}  // namespace qv
