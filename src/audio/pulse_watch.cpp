#include "audio/watch.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/pulse_util.h"

namespace qv::audio {
namespace {

using pulse::DeviceRecord;

// Pause before connecting again after the server went away or could not be reached.
constexpr pa_usec_t kRetryDelay = 1'000'000;

// The lists as last read from the server, or why there are none.
struct Snapshot {
  std::optional<Error> error;  // set: the server could not be reached or listed
  std::vector<DeviceRecord> sinks;
  std::vector<DeviceRecord> sources;
  std::string default_sink;
  std::string default_source;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

Snapshot failure(Error error) {
  Snapshot s;
  s.error = std::move(error);
  return s;
}

Error unreachable(int pa_errno) {
  return Error(pa_errno ? pa_strerror(pa_errno) : "connection closed").context("can't reach the sound server");
}

// One connection on a threaded main loop. Everything but `snapshot` runs on the loop's thread (or
// under its lock before the loop starts).
class Watch {
 public:
  Watch() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
      publish(failure(Error("can't start the sound server connection")));
      return;
    }
    pa_threaded_mainloop_set_name(loop_, "audio-devices");
    pa_threaded_mainloop_lock(loop_);
    connect();
    bool started = pa_threaded_mainloop_start(loop_) == 0;
    pa_threaded_mainloop_unlock(loop_);
    if (!started) publish(failure(Error("can't start the sound server connection")));
  }

  // The current lists; the first call waits for the first outcome, at most the server time-out.
  SnapshotPtr snapshot() {
    std::unique_lock lock(mutex_);
    if (!current_) cv_.wait_for(lock, pulse::kServerTimeout, [&] { return current_ != nullptr; });
    if (!current_) return std::make_shared<const Snapshot>(failure(unreachable(PA_ERR_TIMEOUT)));
    return current_;
  }

 private:
  void publish(Snapshot s) {
    auto next = std::make_shared<const Snapshot>(std::move(s));
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
    cv_.notify_all();
  }

  void connect() {
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quorvine");
    if (!ctx_) {
      publish(failure(Error("can't start the sound server connection")));
      retry_later();
      return;
    }
    pa_context_set_state_callback(ctx_, &Watch::on_state, this);
    pa_context_set_subscribe_callback(ctx_, &Watch::on_change, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      publish(failure(unreachable(pa_context_errno(ctx_))));
      retry_later();
    }
  }

  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  void retry_later() {
    if (retry_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kRetryDelay);
    retry_ = api->time_new(
        api, &when,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* self) {
          auto* w = static_cast<Watch*>(self);
          a->time_free(e);
          w->retry_ = nullptr;
          w->drop_context();
          w->connect();
        },
        this);
  }

  static void on_state(pa_context* c, void* self) {
    auto* w = static_cast<Watch*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
        w->refresh();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        w->refreshing_ = false;
        w->publish(failure(unreachable(pa_context_errno(c))));
        // The context cannot be freed from inside its own callback: the retry drops it.
        w->retry_later();
        break;
      default: break;
    }
  }

  static void on_change(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<Watch*>(self)->refresh();
  }

  // Reads the server's defaults and both lists; a change during a reading reads them again after it.
  void refresh() {
    if (refreshing_) {
      dirty_ = true;
      return;
    }
    refreshing_ = true;
    dirty_ = false;
    next_ = Snapshot{};
    pending_ = 3;
    pa_operation* ops[] = {
        pa_context_get_server_info(ctx_, &Watch::on_server, this),
        pa_context_get_sink_info_list(ctx_, &Watch::on_sink, this),
        pa_context_get_source_info_list(ctx_, &Watch::on_source, this),
    };
    for (pa_operation* op : ops) {
      if (op) {
        pa_operation_unref(op);
      } else {
        // The context is going down; its state callback publishes the error.
        refreshing_ = false;
      }
    }
  }

  void part_done() {
    if (!refreshing_ || --pending_ > 0) return;
    refreshing_ = false;
    if (dirty_) {
      refresh();
      return;
    }
    publish(std::move(next_));
  }

  void list_failed(const char* what) {
    if (!next_.error) next_.error = pulse::error_from(pa_context_errno(ctx_)).context(what);
  }

  static void on_server(pa_context*, const pa_server_info* i, void* self) {
    auto* w = static_cast<Watch*>(self);
    if (i) {
      w->next_.default_sink = i->default_sink_name ? i->default_sink_name : "";
      w->next_.default_source = i->default_source_name ? i->default_source_name : "";
    }
    w->part_done();
  }

  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* self) {
    auto* w = static_cast<Watch*>(self);
    if (eol < 0) w->list_failed("can't list the output devices");
    if (eol) return w->part_done();
    if (i) w->next_.sinks.push_back(pulse::sink_record(*i));
  }

  static void on_source(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* w = static_cast<Watch*>(self);
    if (eol < 0) w->list_failed("can't list the input devices");
    if (eol) return w->part_done();
    if (i) w->next_.sources.push_back(pulse::source_record(*i));
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* retry_ = nullptr;
  bool refreshing_ = false;
  bool dirty_ = false;
  int pending_ = 0;
  Snapshot next_;

  std::mutex mutex_;
  std::condition_variable cv_;
  SnapshotPtr current_;
};

std::vector<DevicePtr> devices_of(const std::vector<DeviceRecord>& records, bool skip_monitors) {
  std::vector<DevicePtr> out;
  out.reserve(records.size());
  for (const auto& r : records)
    if (!(skip_monitors && r.is_monitor)) out.push_back(pulse::make_device(r));
  return out;
}

class WatchedHost : public Host {
 public:
  Result<std::vector<DevicePtr>> input_devices() override {
    auto s = watch_.snapshot();
    if (s->error) return fail(*s->error);
    return devices_of(s->sources, true);
  }

  Result<std::vector<DevicePtr>> output_devices() override {
    auto s = watch_.snapshot();
    if (s->error) return fail(*s->error);
    return devices_of(s->sinks, false);
  }

  DevicePtr default_input_device() override {
    auto s = watch_.snapshot();
    if (s->error || s->default_source.empty()) return nullptr;
    for (const auto& r : s->sources)
      // A monitor chosen as the default source is not an input device: that is loopback capture.
      if (r.pa_name == s->default_source) return r.is_monitor ? nullptr : pulse::make_device(r);
    return nullptr;
  }

  DevicePtr default_output_device() override {
    auto s = watch_.snapshot();
    if (s->error || s->default_sink.empty()) return nullptr;
    for (const auto& r : s->sinks)
      if (r.pa_name == s->default_sink) return pulse::make_device(r);
    return nullptr;
  }

 private:
  Watch watch_;
};

}  // namespace

Host& watched_host() {
  // Lives until the process ends: its loop thread may still be running at exit.
  static auto* host = new WatchedHost;
  return *host;
}

}  // namespace qv::audio
