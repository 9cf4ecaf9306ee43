#include "core/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "core/error.h"

namespace qv {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() {
      set_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvine: thread %s ended: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "quorvine: thread %s ended\n", name.c_str());
      }
    });
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread " + name + ": " + e.what());
  }
}

}  // namespace qv
