// The keep-awake request, against a private session bus with a stand-in screen-saver service.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys.h"

extern char** environ;

namespace qv::sys {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// A dbus-daemon of our own with a screen-saver service that records the calls it gets.
class PrivateBus {
 public:
  PrivateBus() {
    // The directory is named by the process id, so two test processes running at once get separate
    // socket paths.
    dir_ = std::filesystem::temp_directory_path() / ("qv-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    const std::string listen = "--address=" + address_;
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                               const_cast<char*>(listen.c_str()), const_cast<char*>("--nofork"),
                               const_cast<char*>("--nopidfile"), nullptr};
    // Its standard error (a harmless complaint about the descriptor limit) goes to /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves pid_ at -1, so the destructor kills and reaps nothing. The wait below
    // then runs its full 15 s, because the socket file never appears.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Limits a loaded machine meets: a daemon that starts slowly is waited for, not failed.
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until && !std::filesystem::exists(dir_ / "bus")) {
      std::this_thread::sleep_for(10ms);
    }
    // The service thread starts even when the socket never appeared. Its connection then fails,
    // ready_ stays false, and the test's ASSERT on ready() reports it.
    service_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // wait_for also returns on timeout, so the constructor never fails by itself; callers must
    // check ready().
    changed_.wait_for(lock, 15s, [&] { return ready_; });
  }
  // Order matters: quit the loop, join the thread so its connection closes while the daemon still
  // runs, then stop and reap the daemon, then remove the socket directory.
  ~PrivateBus() {
    {
      // The service may still be starting (a slow machine): it then never runs its loop. A running
      // loop is quit from inside its own context, so a quit that comes before the run is not lost.
      std::lock_guard lock(mutex_);
      // serve checks stopping_ under this same lock before it publishes loop_. Either serve sees
      // the flag and never runs its loop, or loop_ is already set here and gets the quit.
      stopping_ = true;
      if (loop_)
        g_main_context_invoke(g_main_loop_get_context(loop_),
                              [](gpointer loop) {
                                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                                return G_SOURCE_REMOVE;
                              },
                              loop_);
    }
    if (service_.joinable()) service_.join();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // waitpid reaps the terminated daemon so no zombie process is left behind.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }
  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  // Returns a copy, so the caller can inspect it without holding the lock while the service thread
  // appends.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Blocks up to 10 s until at least n calls are recorded; returns false on timeout.
  bool wait_calls(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  // Runs on the service thread for each method call on the registered object. It replies first,
  // then records "Inhibit <app> / <reason>" or "UnInhibit <cookie>", then wakes waiters.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<PrivateBus*>(self_ptr);
    std::string call = method;
    if (std::string(method) == "Inhibit") {
      const char* app = nullptr;
      const char* reason = nullptr;
      // &s borrows the strings from params without copying, so they are appended to call while
      // params is still alive.
      g_variant_get(params, "(&s&s)", &app, &reason);
      call += std::string(" ") + app + " / " + reason;
      // Every Inhibit gets cookie 42; the first test expects that number back in the UnInhibit
      // record.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    } else {
      // Any method other than Inhibit is read as UnInhibit with one u argument; the introspection
      // data offers only these two.
      uint32_t cookie = 0;
      g_variant_get(params, "(u)", &cookie);
      // Appended in steps: g++ 12 at -O3 reads `" " + std::to_string(...)` as an overlapping copy.
      call += ' ';
      call += std::to_string(cookie);
      // UnInhibit has no out arguments, so the reply carries no value.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
    }
    self->changed_.notify_all();
  }

  // Pushes a fresh main context as the thread default, so the connection's callbacks dispatch here
  // rather than on the global context. It then connects as a bus client, registers the object and
  // takes the well-known name before running the loop until the destructor quits it.
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // With no error out-parameter, a failed connection is just a null bus; the loop never runs and
    // ready_ stays false.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (bus && node) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // A synchronous RequestName with a 10000 ms timeout. A null reply skips the loop entirely.
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          10000, nullptr, nullptr);
      if (owned) {
        g_variant_unref(owned);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        bool run = false;
        {
          std::lock_guard lock(mutex_);
          if (!stopping_) {
            loop_ = loop;
            ready_ = run = true;
          }
        }
        // Wakes the constructor's wait_for, which returns early only when ready_ became true.
        changed_.notify_all();
        if (run) g_main_loop_run(loop);
        g_main_loop_unref(loop);
      }
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Pops the context pushed at the top of serve before dropping the last reference to it.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  std::thread service_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool stopping_ = false;
  std::vector<std::string> calls_;
};

// KeepAwake should send Inhibit with its app name and reason on construction, and UnInhibit with
// the returned cookie on destruction.
TEST(KeepAwake, InhibitsWhileHeldAndReleasesAfter) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << "could not start a private dbus-daemon";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // The system bus is the same private bus, which has no login manager: that request fails quietly.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  {
    KeepAwake awake("Streaming audio");
    EXPECT_EQ(awake.granted(), 1);
    EXPECT_EQ(bus.calls(), (std::vector<std::string>{"Inhibit quorvine / Streaming audio"}));
  }
  // The service records a call only after replying, so the UnInhibit record can trail the end of
  // the scope; it is waited for rather than read at once.
  ASSERT_TRUE(bus.wait_calls(2));
  EXPECT_EQ(bus.calls().at(1), "UnInhibit 42");
  // Unset so later tests in this process don't reach a bus that no longer exists.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Both bus addresses point at a path that doesn't exist. KeepAwake must grant nothing, and
// construction plus destruction must take under a second.
TEST(KeepAwake, WithoutAnyBusItDoesNothingQuickly) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus", 1);
  const auto start = std::chrono::steady_clock::now();
  {
    KeepAwake awake("Streaming audio");
    EXPECT_EQ(awake.granted(), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace qv::sys
