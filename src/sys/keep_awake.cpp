/*
 * Asks the desktop to stay awake for the object's lifetime by taking up to three inhibitors: a
 * screen-saver inhibit and a GNOME session inhibit on the session bus, and a login-manager sleep
 * and idle block on the system bus. Each request may fail on its own; a failure leaves its cookie
 * at zero or the descriptor closed, and the others are still tried. The destructor gives back only
 * what was granted, then closes the bus connections. `granted` counts the successes.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/unique_fd.h"
#include "sys/sys.h"

namespace qv::sys {

namespace {

// Each method call blocks at most this long, so an unresponsive service delays construction or
// destruction by no more than a few such waits.
constexpr int kCallTimeoutMs = 500;
constexpr const char* kAppName = "quorvine";

// The bus address, without letting the library autolaunch a bus when none is running.
std::string session_bus_address() {
  // An empty variable counts as unset. Otherwise the usual socket in the runtime directory is
  // used, and an empty result makes `connect` return null. Passing an error_code keeps a
  // filesystem failure from throwing.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    std::error_code ec;
    const std::string path = std::string(dir) + "/bus";
    if (std::filesystem::exists(path, ec)) return "unix:path=" + path;
  }
  return {};
}

// Same rule for the system bus: the variable first, then the standard socket path, else empty.
std::string system_bus_address() {
  if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); env && *env) return env;
  std::error_code ec;
  if (std::filesystem::exists("/run/dbus/system_bus_socket", ec)) {
    return "unix:path=/run/dbus/system_bus_socket";
  }
  return {};
}

GDBusConnection* connect(const std::string& address) {
  if (address.empty()) return nullptr;
  // The client-authentication and message-bus flags make the connection register on the bus, which
  // is needed before named services can be called. Any error is dropped; the caller sees only
  // null.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* error = nullptr;
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

// A blocking call with a short time-out; the reply or null.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // NO_AUTO_START means a service that is not already running is not started for this call. A
  // reply whose type differs from `reply_type` also yields null.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kCallTimeoutMs, nullptr, &error);
  if (error) g_error_free(error);
  return reply;
}

// Takes ownership of the reply. Zero means not granted, which is why the destructor skips
// uninhibiting a zero cookie.
uint32_t take_cookie(GVariant* reply) {
  uint32_t cookie = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
  }
  return cookie;
}

}  // namespace

struct KeepAwake::State {
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  uint32_t screensaver_cookie = 0;
  uint32_t gnome_cookie = 0;
  UniqueFd sleep_lock;  // the login manager holds its lock while this is open
};

KeepAwake::KeepAwake(const std::string& reason) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.session = connect(session_bus_address());
  if (s.session) {
    // Keeps the display on (screen saver and idle blanking).
    s.screensaver_cookie =
        take_cookie(call(s.session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                         "org.freedesktop.ScreenSaver", "Inhibit",
                         g_variant_new("(ss)", kAppName, reason.c_str()), "(u)"));
    // GNOME: inhibit suspend (4) and idle (8).
    s.gnome_cookie = take_cookie(call(s.session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                      "org.gnome.SessionManager", "Inhibit",
                                      g_variant_new("(susu)", kAppName, 0u, reason.c_str(), 12u), "(u)"));
  }
  s.system = connect(system_bus_address());
  if (s.system) {
    // The login manager holds its lock while we keep the returned descriptor open.
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        s.system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "sleep:idle", kAppName, reason.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds, nullptr,
        &error);
    if (error) g_error_free(error);
    // The reply carries an index into the descriptor list. g_unix_fd_list_get returns a duplicate,
    // so unreffing the list still leaves `sleep_lock` with an open descriptor.
    if (reply && fds) {
      int32_t index = -1;
      g_variant_get(reply, "(h)", &index);
      s.sleep_lock.reset(g_unix_fd_list_get(fds, index, nullptr));
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
  }
}

KeepAwake::~KeepAwake() {
  State& s = *state_;
  if (s.session) {
    if (s.screensaver_cookie != 0) {
      if (GVariant* r = call(s.session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                             "org.freedesktop.ScreenSaver", "UnInhibit",
                             g_variant_new("(u)", s.screensaver_cookie), "()")) {
        g_variant_unref(r);
      }
    }
    if (s.gnome_cookie != 0) {
      if (GVariant* r = call(s.session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                             "org.gnome.SessionManager", "Uninhibit", g_variant_new("(u)", s.gnome_cookie),
                             "()")) {
        g_variant_unref(r);
      }
    }
    g_dbus_connection_close_sync(s.session, nullptr, nullptr);
    g_object_unref(s.session);
  }
  // Closing the descriptor is what ends the login manager's block; no call is needed.
  s.sleep_lock.reset();
  if (s.system) {
    g_dbus_connection_close_sync(s.system, nullptr, nullptr);
    g_object_unref(s.system);
  }
}

// The result ranges from 0 to 3. For example, a screen-saver cookie plus an open sleep lock with
// no GNOME session gives 1 + 0 + 1 = 2.
int KeepAwake::granted() const {
  return (state_->screensaver_cookie != 0) + (state_->gnome_cookie != 0) + static_cast<bool>(state_->sleep_lock);
}

}  // namespace qv::sys
