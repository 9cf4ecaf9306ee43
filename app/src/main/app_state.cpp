/*
 * Passes worker reports to the window without locks and releases activity handles. Any thread
 * queues event lines with add_event by pushing onto an atomic singly linked list. The window calls
 * collect with the status mutex held: it copies the newest triple-buffer record and drains the
 * list into `events`, oldest first. A WorkerHandle owns the activity's thread, and drop sets the
 * stop flag and joins it once. drop_under_lock and stop_all_workers empty each slot under its own
 * mutex, listen before send.
 */
#include "main/app_state.h"

#include <utility>

namespace qv::shell {

WorkerStatus::~WorkerStatus() {
  // Frees queued lines that no collect ever took; detaching the whole list in one exchange leaves
  // nothing for another thread to race over.
  for (auto* e = pending_events.exchange(nullptr); e;) delete std::exchange(e, e->next);
}

size_t WorkerStatus::add_event(std::string line) {
  auto* e = new PendingEvent{std::move(line)};
  e->next = pending_events.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak loads the current head into e->next, so the retry links onto
  // whatever was pushed meanwhile; release makes the line's contents visible to the acquire in
  // collect.
  while (!pending_events.compare_exchange_weak(e->next, e, std::memory_order_release, std::memory_order_relaxed)) {
  }
  // Answers the count including this line, so the first queued line gives 1. The counter is
  // relaxed and separate from the list, so it is only approximate while pushes and drains overlap.
  return pending_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

void WorkerStatus::collect() {
  if (latest.take()) {
    // Copied, not swapped: the slots keep the room they were made with, so the writer never
    // allocates; this thread (the window's) allocates when it must.
    line = latest.front().line;
    stats = latest.front().stats;
  }
  // The list is newest first: turn it round, then append.
  PendingEvent* oldest = nullptr;
  for (auto* e = pending_events.exchange(nullptr, std::memory_order_acquire); e;) {
    // Reverses in place: e moves on to its old next, its next becomes `oldest`, and `oldest`
    // becomes e; C→B→A comes out as A→B→C.
    oldest = std::exchange(e, std::exchange(e->next, oldest));
    pending_count.fetch_sub(1, std::memory_order_relaxed);
  }
  while (oldest) {
    events.push_back(std::move(oldest->line));
    delete std::exchange(oldest, oldest->next);
  }
  while (events.size() > MAX_EVENT_LINES) events.pop_front();
}

WorkerHandle::WorkerHandle(std::string title, std::optional<std::string> addr, StopFlag stop,
                           std::shared_ptr<WorkerStatus> status, std::thread thread)
    : title_(std::move(title)),
      addr_(std::move(addr)),
      stop_(std::move(stop)),
      status_(std::move(status)),
      thread_(std::move(thread)) {}

// The moved-from handle is left inactive and threadless, so its destructor neither stops nor
// joins; stop_ is copied rather than moved.
WorkerHandle::WorkerHandle(WorkerHandle&& other) noexcept
    : title_(std::move(other.title_)),
      addr_(std::move(other.addr_)),
      device_(std::move(other.device_)),
      channels_(std::move(other.channels_)),
      stop_(other.stop_),
      status_(std::move(other.status_)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      active_(std::exchange(other.active_, false)) {}

WorkerHandle::~WorkerHandle() { drop(); }

void WorkerHandle::set_source(std::optional<std::string> device, std::optional<std::string> channels) {
  device_ = std::move(device);
  channels_ = std::move(channels);
}

void WorkerHandle::drop() {
  // The exchange makes every call after the first, and any call on a moved-from handle, return at
  // once.
  if (!std::exchange(active_, false)) return;
  stop_.set();
  std::optional<std::thread> thread = std::exchange(thread_, std::nullopt);
  // The worker catches whatever its body throws, so however it ended the join just waits.
  if (thread && thread->joinable()) thread->join();
}

std::shared_ptr<AppState> make_app_state() { return std::make_shared<AppState>(); }

void drop_under_lock(std::mutex& mutex, std::optional<WorkerHandle>& slot) {
  std::lock_guard lock(mutex);
  // Releasing under the lock means anyone waiting on this mutex sees the slot empty only after the
  // old thread has joined.
  std::optional<WorkerHandle> old = std::exchange(slot, std::nullopt);
  if (old) old->drop();
}

void stop_all_workers(AppState& state) {
  drop_under_lock(state.listen_mutex, state.listen);
  drop_under_lock(state.send_mutex, state.send);
}

void on_run_event(AppState& state, RunEvent event) {
  if (event == RunEvent::Exit) stop_all_workers(state);
}

}  // namespace qv::shell
