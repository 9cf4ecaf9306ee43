#pragma once

#include <string>
#include <thread>
#include <functional>
#include <utility>

namespace qv {

// Names the calling thread (at most 15 characters are kept by the system).
void set_thread_name(const std::string& name);

// Starts a named thread running `body`. Anything that escapes the body is caught at its top and
// printed; the thread then ends alone. Failing to start a thread is fatal.
std::thread spawn_named(std::string name, std::function<void()> body);

}  // namespace qv
