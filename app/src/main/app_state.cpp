#include "main/app_state.h"

namespace qv::shell {

WorkerHandle::WorkerHandle(std::string title, std::optional<std::string> addr, StopFlag stop,
                           std::shared_ptr<WorkerStatus> status, std::thread thread)
    : title_(std::move(title)),
      addr_(std::move(addr)),
      stop_(std::move(stop)),
      status_(std::move(status)),
      thread_(std::move(thread)) {}

WorkerHandle::WorkerHandle(WorkerHandle&& other) noexcept
    : title_(std::move(other.title_)),
      addr_(std::move(other.addr_)),
      stop_(other.stop_),
      status_(std::move(other.status_)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      active_(std::exchange(other.active_, false)) {}

WorkerHandle::~WorkerHandle() { drop(); }

void WorkerHandle::drop() {
  if (!std::exchange(active_, false)) return;
  stop_.set();
  std::optional<std::thread> thread = std::exchange(thread_, std::nullopt);
  // The worker catches whatever its body throws, so however it ended the join just waits.
  if (thread && thread->joinable()) thread->join();
}

std::shared_ptr<AppState> make_app_state() { return std::make_shared<AppState>(); }

void drop_under_lock(std::mutex& mutex, std::optional<WorkerHandle>& slot) {
  std::lock_guard lock(mutex);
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
