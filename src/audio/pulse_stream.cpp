// Capture and playback streams on a PulseAudio server. Each stream has its own connection and its
// own threaded main loop, whose thread ("audio-capture" / "audio-playback") runs the data and error
// callbacks.

#include <pthread.h>
#include <sched.h>

#include <fmt/format.h>

#include "audio/audio.h"
#include "audio/playback_growth.h"
#include "audio/pulse_util.h"
#include "core/thread.h"

namespace qv::audio::pulse {
namespace {

// One server stream with its own connection and threaded loop, and the loop's lock guards every
// member the callbacks touch. open, cork and close take that lock from the caller's thread, while
// the static callbacks run on the loop thread with it already held. data_ holds the input
// alternative for capture and the output one for playback, and each callback std::gets the one it
// expects.
class PulseStream : public Stream {
 public:
  PulseStream(bool capture, std::variant<InputCallback, OutputCallback> data, ErrorCallback error)
      : capture_(capture), data_(std::move(data)), error_(std::move(error)) {}

  // Tearing the connection down here means no callback can reach the object once it is gone.
  ~PulseStream() override { close(); }

  // Must succeed before play or pause are used; the stream starts corked, that is, paused.
  Status open(const DeviceRecord& dev, const StreamRequest& req);
  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  Status cork(bool paused);
  // Waits (the loop locked) until `done` or the deadline; false on time-out.
  template <class Pred>
  bool wait_until(Pred done, Clock::time_point deadline);
  void close();
  void report(const StreamError& e);
  void report_failure(int pa_errno);

  static void on_context_state(pa_context* c, void* u);
  static void on_stream_state(pa_stream* s, void* u);
  static void on_read(pa_stream* s, size_t nbytes, void* u);
  static void on_write(pa_stream* s, size_t nbytes, void* u);
  static void on_xrun(pa_stream* s, void* u);
  static void on_underflow(pa_stream* s, void* u);
  void set_playback_periods(uint32_t periods);

  bool capture_;
  std::variant<InputCallback, OutputCallback> data_;
  ErrorCallback error_;
  size_t frame_bytes_ = 0;
  uint32_t period_bytes_ = 0;
  // Playback: the latency asked for on the server, sink buffer included (ADJUST_LATENCY).
  std::optional<PlaybackGrowth> growth_;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool established_ = false;  // built: failures from now on go to the error callback
  bool closing_ = false;
  bool failure_reported_ = false;
};

// pa_threaded_mainloop_wait gives up the lock while it sleeps and takes it back on waking, so the
// loop thread can run the callbacks that change what `done` reads. Each of those state callbacks
// signals the loop, which wakes this wait to check again.
template <class Pred>
bool PulseStream::wait_until(Pred done, Clock::time_point deadline) {
  // A timer wakes the wait at the deadline, since the loop's wait itself has no time-out.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  // A deadline that has already passed gives a delay of 0, so the timer fires at once instead of
  // turning a negative count into a huge unsigned delay.
  pa_time_event* timer = pa_context_rttime_new(
      ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<long long>(left, 0)),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0);
      },
      loop_);
  bool ok = true;
  while (!done()) {
    if (Clock::now() >= deadline) {
      ok = false;
      break;
    }
    // A wake-up from any signal just loops back to check `done` and then the deadline.
    pa_threaded_mainloop_wait(loop_);
  }
  // The timer is freed whether or not it fired, so it cannot signal the loop after this wait has
  // returned.
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return ok;
}

// Each failure returns at once and leaves what it built so far in the members; build_stream then
// destroys the stream, and close() in the destructor frees it.
Status PulseStream::open(const DeviceRecord& dev, const StreamRequest& req) {
  // The sample type comes from which callback the caller supplied, not from the request.
  SampleFormat fmt = capture_ ? callback_format(std::get<InputCallback>(data_))
                              : callback_format(std::get<OutputCallback>(data_));
  auto pa_fmt = server_format(fmt);
  if (!pa_fmt) return fail(fmt::format("sample format {} can't be streamed", sample_format_name(fmt)));
  pa_sample_spec spec{*pa_fmt, req.rate, static_cast<uint8_t>(req.channels)};
  // The channel count is checked apart from the narrowed spec, because the cast wraps: for
  // example, 300 channels would become 44.
  if (req.channels == 0 || req.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
    return fail(std::string(error_kind_text(ErrorKind::ConfigNotSupported)));
  pa_channel_map map = dev.map;
  // The device's own map only fits when the channel counts match. Otherwise a default layout is
  // built for req.channels; for example, a stereo sink asked for 6 channels gets the default
  // 6-channel map.
  if (dev.spec.channels != req.channels || !pa_channel_map_valid(&map))
    pa_channel_map_init_extend(&map, req.channels, PA_CHANNEL_MAP_DEFAULT);
  // Bytes per frame, that is, channels times sample size: for example, 2 channels of S16 give 4.
  frame_bytes_ = pa_frame_size(&spec);

  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return fail(std::string(error_kind_text(ErrorKind::ResourceLimit)));
  pa_threaded_mainloop_set_name(loop_, capture_ ? "audio-capture" : "audio-playback");
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quorvine");
  if (!ctx_) return fail(std::string(error_kind_text(ErrorKind::ResourceLimit)));
  pa_context_set_state_callback(ctx_, &PulseStream::on_context_state, this);
  // With NOAUTOSPAWN, a server that is not running is reported as an error instead of being
  // started.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(error_from(pa_context_errno(ctx_)).context("can't reach the sound server"));
  if (pa_threaded_mainloop_start(loop_) < 0) return fail(std::string(error_kind_text(ErrorKind::ResourceLimit)));

  // The lock is held from here until each return, because the callbacks can run on the loop thread
  // as soon as it starts, and they read the members this method writes.
  pa_threaded_mainloop_lock(loop_);
  auto unlock = [this] { pa_threaded_mainloop_unlock(loop_); };
  // One deadline covers both the context and the stream becoming ready, so the whole build is
  // bounded by kServerTimeout and not by twice that.
  auto deadline = Clock::now() + kServerTimeout;
  auto ctx_settled = [&] {
    auto st = pa_context_get_state(ctx_);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  };
  if (!wait_until(ctx_settled, deadline) || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
    int e = pa_context_errno(ctx_);
    unlock();
    // An error code of zero means the wait ran out, not that the server refused.
    Error cause = e ? Error(stream_error_from(e).text()) : Error::timeout("timed out");
    return fail(std::move(cause).context("can't reach the sound server"));
  }

  stream_ = pa_stream_new(ctx_, capture_ ? "capture" : "playback", &spec, &map);
  if (!stream_) {
    int e = pa_context_errno(ctx_);
    unlock();
    return fail(error_from(e));
  }
  pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
  // Frames per period: the request's own size if it gives one, else a default; for playback the
  // default depends on the rate.
  uint32_t period = req.buffer_frames.value_or(capture_ ? default_capture_frames() : default_playback_frames(req.rate));
  // For example, 256 frames of stereo S16 at 4 bytes each make 1024 bytes.
  uint32_t period_bytes = static_cast<uint32_t>(period * frame_bytes_);
  pa_buffer_attr attr;
  // The value -1 leaves a field to the server's choice.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  // START_CORKED keeps the stream silent until play(). ADJUST_LATENCY makes the requested size the
  // whole latency, and DONT_MOVE keeps the server from moving the stream to another device.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  int rc;
  if (capture_) {
    // For capture, the server delivers data in pieces of about one period.
    attr.fragsize = period_bytes;
    attr.tlength = attr.minreq = static_cast<uint32_t>(-1);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_xrun, this);
    // Capturing from an output device records its monitor source, that is, what the sink plays.
    const std::string& source = dev.kind == DeviceKind::Output ? dev.monitor_source : dev.pa_name;
    rc = pa_stream_connect_record(stream_, source.c_str(), &attr, flags);
  } else {
    period_bytes_ = period_bytes;
    // period_bytes_ is kept because set_playback_periods later rebuilds the attributes from it.
    growth_.emplace(req.playback_settle, req.clock);
    attr.fragsize = static_cast<uint32_t>(-1);
    // The target starts at kStartPeriods: with 1024-byte periods that is 4096 bytes.
    attr.tlength = period_bytes * growth_->periods();
    // The server asks for more data once a period's worth of space is free.
    attr.minreq = period_bytes;
    // Bounded by the largest latency it may grow to.
    attr.maxlength = period_bytes * PlaybackGrowth::kMaxPeriods;
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_xrun, this);
    rc = pa_stream_connect_playback(stream_, dev.pa_name.c_str(), &attr, flags, nullptr, nullptr);
  }
  if (rc < 0) {
    int e = pa_context_errno(ctx_);
    unlock();
    return fail(error_from(e));
  }
  auto stream_settled = [&] {
    auto st = pa_stream_get_state(stream_);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  };
  // Waits for READY or a failure, against the same deadline as the connection.
  if (!wait_until(stream_settled, deadline) || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    int e = pa_context_errno(ctx_);
    unlock();
    return fail(e ? error_from(e) : Error::timeout("timed out"));
  }
  // Set before unlocking so the loop thread's callbacks see it. The READY state callback already
  // ran while it was still false, and that is when the real-time request was made.
  established_ = true;
  unlock();
  return {};
}

// Sends a cork or uncork and waits up to kServerTimeout for the answer. Done lives in this stack
// frame, so an unanswered operation is cancelled before returning, which keeps its callback from
// writing into a frame that is gone.
Status PulseStream::cork(bool paused) {
  if (!stream_) return fail(std::string(error_kind_text(ErrorKind::InvalidArgument)));
  pa_threaded_mainloop_lock(loop_);
  struct Done {
    bool done = false;
    bool ok = false;
    pa_threaded_mainloop* loop;
  } done{false, false, loop_};
  pa_operation* op = pa_stream_cork(
      stream_, paused ? 1 : 0,
      [](pa_stream*, int success, void* u) {
        auto* d = static_cast<Done*>(u);
        d->done = true;
        d->ok = success != 0;
        pa_threaded_mainloop_signal(d->loop, 0);
      },
      &done);
  if (!op) {
    int e = pa_context_errno(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    return fail(error_from(e));
  }
  bool finished = wait_until(
      [&] { return done.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, Clock::now() + kServerTimeout);
  if (!done.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  // The error code is read while the lock still holds off every callback.
  int e = pa_context_errno(ctx_);
  pa_threaded_mainloop_unlock(loop_);
  if (!finished) return fail("the sound server did not answer in time");
  if (!done.ok) return fail(e ? error_from(e) : Error(std::string(error_kind_text(ErrorKind::Other))));
  return {};
}

// close is idempotent, since loop_ is null after the first call. Every callback is detached under
// the lock, so none runs on a half-torn object, and closing_ silences report_failure and the
// growth path.
void PulseStream::close() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  closing_ = true;
  if (stream_) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (ctx_) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
  }
  pa_threaded_mainloop_unlock(loop_);
  // The loop is stopped only after unlocking, since stopping joins the loop thread, which needs
  // that lock.
  pa_threaded_mainloop_stop(loop_);
  // The context is freed once its thread has stopped, so no loop event can still touch it.
  if (ctx_) pa_context_unref(ctx_);
  ctx_ = nullptr;
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

void PulseStream::report(const StreamError& e) {
  if (error_) error_(e);
}

// Reports at most one failure per stream, and only after open has succeeded, since before that
// open returns the error itself. A zero code becomes DeviceNotAvailable.
void PulseStream::report_failure(int pa_errno) {
  if (!established_ || closing_ || failure_reported_) return;
  failure_reported_ = true;
  StreamError e = pa_errno ? stream_error_from(pa_errno) : StreamError{ErrorKind::DeviceNotAvailable, {}};
  report(e);
}

void PulseStream::on_context_state(pa_context* c, void* u) {
  auto* self = static_cast<PulseStream*>(u);
  auto st = pa_context_get_state(c);
  if (!PA_CONTEXT_IS_GOOD(st)) {
    int e = pa_context_errno(c);
    self->report_failure(e ? e : PA_ERR_CONNECTIONTERMINATED);
  }
  // Wakes any wait_until in open or cork so it checks the state again.
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseStream::on_stream_state(pa_stream* s, void* u) {
  auto* self = static_cast<PulseStream*>(u);
  auto st = pa_stream_get_state(s);
  // This callback runs on the stream's loop thread, which is the thread whose priority
  // raise_thread_priority raises.
  if (st == PA_STREAM_READY && !self->established_) {
    // Ask for real-time scheduling of this stream's thread once; a refusal only means more risk of
    // glitches under load.
    if (!raise_thread_priority()) self->report({ErrorKind::RealtimeDenied, {}});
  }
  // FAILED carries the context's error code; TERMINATED has none, so it is reported as the device
  // no longer being available.
  if (st == PA_STREAM_FAILED) self->report_failure(pa_context_errno(self->ctx_));
  if (st == PA_STREAM_TERMINATED) self->report_failure(0);
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseStream::on_read(pa_stream* s, size_t nbytes, void* u) {
  // Audio thread: no lock, allocation, log or throw.
  auto* self = static_cast<PulseStream*>(u);
  // For capture, build_stream is given the input alternative, which this std::get expects.
  auto& cb = std::get<InputCallback>(self->data_);
  // `nbytes` is all that is queued now. Each library call makes a system call (the library's fork
  // check), so the readable size is not asked again between the pieces.
  while (nbytes > 0) {
    const void* data = nullptr;
    size_t n = 0;
    // An error, or nothing left to read, ends this round; the server calls again once more data is
    // queued.
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    if (data) {  // a null pointer with a size is a hole in the recording: nothing to deliver
      std::visit(
          [&]<class T>(const InputFn<T>& fn) {
            // n counts bytes, while the span counts samples: for example, 4096 bytes of float are
            // 1024 samples.
            if (fn) fn(std::span<const T>(static_cast<const T*>(data), n / sizeof(T)));
          },
          cb);
    }
    // The piece is dropped for holes too, so reading moves past them.
    pa_stream_drop(s);
    // min keeps the unsigned count from wrapping when a piece is larger than what was announced.
    nbytes -= std::min(n, nbytes);
  }
}

void PulseStream::on_write(pa_stream* s, size_t nbytes, void* u) {
  // Audio thread: no lock, allocation, log or throw (but for the rare step back below).
  auto* self = static_cast<PulseStream*>(u);
  auto& cb = std::get<OutputCallback>(self->data_);
  // Growth is skipped while open is still waiting and once close has begun.
  if (self->established_ && !self->closing_) {
    if (auto smaller = self->growth_->on_write()) self->set_playback_periods(*smaller);
  }
  // This loops because begin_write may hand back less space than was asked for.
  while (nbytes >= self->frame_bytes_) {
    void* data = nullptr;
    size_t n = nbytes;
    if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
    n = std::min(n, nbytes);
    // Only whole frames are written: for example, 1030 bytes at 4 bytes a frame become 1028.
    n -= n % self->frame_bytes_;
    if (n == 0) {
      // Nothing whole fits, so the buffer begin_write handed out is released.
      pa_stream_cancel_write(s);
      return;
    }
    std::visit(
        [&]<class T>(const OutputFn<T>& fn) {
          std::span<T> out(static_cast<T*>(data), n / sizeof(T));
          // When there is no callback, the buffer is filled with silence.
          if (fn) fn(out);
          else std::fill(out.begin(), out.end(), T{});
        },
        cb);
    // Hands back the buffer from begin_write with n bytes filled; a failure ends this round.
    if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    nbytes -= n;
  }
}

void PulseStream::on_xrun(pa_stream*, void* u) {
  auto* self = static_cast<PulseStream*>(u);
  // Reports only once the stream is built and not during close.
  if (self->established_ && !self->closing_) self->report({ErrorKind::Xrun, {}});
}

void PulseStream::on_underflow(pa_stream* s, void* u) {
  auto* self = static_cast<PulseStream*>(u);
  // An underflow is reported as an xrun too, and then it grows the buffer.
  on_xrun(s, u);
  if (!self->established_ || self->closing_) return;
  if (auto larger = self->growth_->on_underflow()) self->set_playback_periods(*larger);
}

// Runs on the stream's loop thread, which holds the loop's lock. Rare (after an underflow, or a
// settle time after one), so its request to the server may allocate.
void PulseStream::set_playback_periods(uint32_t periods) {
  // Uses the same attributes as open's playback branch except tlength, so only the target latency
  // changes: for example, 6 periods of 1024 bytes ask for 6144 bytes.
  pa_buffer_attr attr;
  attr.maxlength = period_bytes_ * PlaybackGrowth::kMaxPeriods;
  attr.tlength = period_bytes_ * periods;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = period_bytes_;
  attr.fragsize = static_cast<uint32_t>(-1);
  // Nothing waits for the answer: a refusal leaves the stream as it was.
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

}  // namespace

Result<StreamPtr> build_stream(const DeviceRecord& device, bool capture, const StreamRequest& req,
                               std::variant<InputCallback, OutputCallback> data, ErrorCallback error) {
  auto stream = std::make_unique<PulseStream>(capture, std::move(data), std::move(error));
  // On failure the stream is destroyed as it leaves this scope, and its destructor's close frees
  // the loop and connection open left behind.
  if (auto s = stream->open(device, req); !s) return fail(s.error());
  return StreamPtr(std::move(stream));
}

}  // namespace qv::audio::pulse
