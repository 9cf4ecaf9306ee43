#pragma once

// The application's one managed state and the owner of one running send or listen activity.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/stop_flag.h"
#include "core/triple_buffer.h"
#include "discovery/discovery.h"
#include "main/commands.h"
#include "status/status.h"

namespace qv::shell {

inline constexpr size_t MAX_EVENT_LINES = 60;

struct Engine;  // workers.h

// State of one activity as the window sees it; shared by its handle, its worker thread, the
// worker's status sink and (listening) the link thread. Guarded by `mutex`, a leaf lock.
//
// The engine's reports reach it without that lock: the window holds it for its copies, and the
// sender's loop, the control thread and audio error callbacks must never
// wait for the window. Status updates go through a triple buffer and event lines through a
// lock-free list; `collect`, under the lock, moves them into the fields.
struct WorkerStatus {
  WorkerStatus() = default;
  WorkerStatus(const WorkerStatus&) = delete;
  WorkerStatus& operator=(const WorkerStatus&) = delete;
  ~WorkerStatus();

  std::mutex mutex;
  std::string line;
  LiveStats stats;
  std::deque<std::string> events;  // oldest first, at most MAX_EVENT_LINES
  std::optional<std::string> error;
  std::optional<std::string> link;
  bool finished = false;

  // The newest status update; written by the run's thread only, read under `mutex`.
  TripleBuffer<StatusRecord> latest;
  // Event lines not moved into `events` yet, newest first.
  struct PendingEvent {
    std::string line;
    PendingEvent* next = nullptr;
  };
  std::atomic<PendingEvent*> pending_events{nullptr};
  std::atomic<size_t> pending_count{0};

  // Any thread, without the lock: queues an event line; answers how many are queued now.
  size_t add_event(std::string line);
  // With `mutex` held: takes the newest update into `line` and `stats` and the queued event lines
  // into `events` (keeping the newest MAX_EVENT_LINES). Every reader of those fields calls it first.
  void collect();
};

// Owns one activity. Releasing it (drop, or destruction) sets the stop flag and joins the thread.
class WorkerHandle {
 public:
  WorkerHandle(std::string title, std::optional<std::string> addr, StopFlag stop,
               std::shared_ptr<WorkerStatus> status, std::thread thread);

  // What the activity plays into or captures from, so a page loaded later can show it: the device
  // (none: the default one) and, for sending, the channel list as asked (none: the engine's choice).
  void set_source(std::optional<std::string> device, std::optional<std::string> channels);
  WorkerHandle(WorkerHandle&& other) noexcept;
  WorkerHandle& operator=(WorkerHandle&&) = delete;
  ~WorkerHandle();

  // Stops the activity and waits for its thread, however long the engine takes to wind down.
  // Later calls do nothing.
  void drop();

  const std::string& title() const { return title_; }
  const std::optional<std::string>& addr() const { return addr_; }
  const std::optional<std::string>& device() const { return device_; }
  const std::optional<std::string>& channels() const { return channels_; }
  const std::shared_ptr<WorkerStatus>& status() const { return status_; }

 private:
  std::string title_;
  std::optional<std::string> addr_;
  std::optional<std::string> device_;
  std::optional<std::string> channels_;
  StopFlag stop_;
  std::shared_ptr<WorkerStatus> status_;
  std::optional<std::thread> thread_;
  bool active_ = true;  // false once released or moved from
};

// Lock order: send before listen (only poll holds both); either before a WorkerStatus lock;
// browser never together with send or listen.
struct AppState {
  std::mutex send_mutex;
  std::optional<WorkerHandle> send;
  std::mutex listen_mutex;
  std::optional<WorkerHandle> listen;
  std::mutex browser_mutex;
  std::optional<discovery::SenderBrowser> browser;
  std::shared_ptr<const Engine> engine;  // set once before the first command; none: the real engine
  // The computer's name as info last read it (reading may run a program), and when. A leaf lock.
  std::mutex name_mutex;
  std::optional<std::string> computer_name;
  std::chrono::steady_clock::time_point name_read_at;
  bool name_refreshing = false;
};

// Takes the handle out of a slot under its lock and releases it while the lock is still held (the
// start commands, uninstall_device and the exit path).
void drop_under_lock(std::mutex& mutex, std::optional<WorkerHandle>& slot);

// The run-event callback of the host's loop: on exit, stops listen, then send.
enum class RunEvent { Ready, Exit };
void on_run_event(AppState& state, RunEvent event);

}  // namespace qv::shell
