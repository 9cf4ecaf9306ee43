/*
 * Translates between the server's types and the audio layer's: sample formats both ways, server
 * error codes into kinds and messages, and sink and source descriptions into DeviceRecords. Query
 * runs its own non-threaded main loop on the caller's thread. The constructor makes the loop and
 * context, and connect must succeed before sinks, sources or defaults are called. Each of those
 * starts one server request whose callback fills state in the caller's stack frame. It then turns
 * the loop by hand until that state says done, the connection fails, or kServerTimeout passes.
 */
#include "audio/pulse_util.h"

#include <fmt/format.h>

namespace qv::audio::pulse {

// Widens each format to the nearest one the layer has: 8-bit and the companded formats go to I16,
// and the 24- and 32-bit integer formats go to I32.
SampleFormat layer_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    default: return SampleFormat::I32;  // s32, s24, s24-32
  }
}

// Uses the native-endian variants, so samples reach and leave the callbacks without byte swapping.
std::optional<pa_sample_format_t> server_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// Codes not listed fall to BackendSpecific, the only kind for which stream_error_from keeps the
// server's own message.
ErrorKind error_kind(int e) {
  switch (e) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return ErrorKind::PermissionDenied;
    case PA_ERR_INVALID: return ErrorKind::InvalidArgument;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: return ErrorKind::DeviceNotAvailable;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER: return ErrorKind::HostNotAvailable;
    case PA_ERR_TOOLARGE: return ErrorKind::ConfigNotSupported;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
    case PA_ERR_OBSOLETE:
    case PA_ERR_NOEXTENSION: return ErrorKind::OperationNotSupported;
    case PA_ERR_BUSY: return ErrorKind::DeviceBusy;
    default: return ErrorKind::BackendSpecific;
  }
}

StreamError stream_error_from(int e) {
  ErrorKind k = error_kind(e);
  // For example, PA_ERR_TIMEOUT is not listed, so it becomes BackendSpecific with pa_strerror's
  // message after the prefix.
  if (k == ErrorKind::BackendSpecific) return {k, fmt::format("PulseAudio: {}", pa_strerror(e))};
  return {k, {}};
}

Error error_from(int e) { return Error(stream_error_from(e).text()); }

DeviceRecord sink_record(const pa_sink_info& i) {
  DeviceRecord r;
  r.kind = DeviceKind::Output;
  // The server's null strings become empty ones, so later name comparisons and the description
  // fallback need no null checks.
  r.pa_name = i.name ? i.name : "";
  r.description = i.description ? i.description : "";
  r.monitor_source = i.monitor_source_name ? i.monitor_source_name : "";
  r.spec = i.sample_spec;
  r.map = i.channel_map;
  return r;
}

DeviceRecord source_record(const pa_source_info& i) {
  DeviceRecord r;
  r.kind = DeviceKind::Input;
  r.pa_name = i.name ? i.name : "";
  r.description = i.description ? i.description : "";
  r.spec = i.sample_spec;
  r.map = i.channel_map;
  // A source that monitors a sink has a valid sink index in monitor_of_sink.
  r.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  return r;
}

namespace {

struct ListState {
  std::vector<DeviceRecord> out;
  bool done = false;
  bool failed = false;
};

// The server's per-device callback of a listing: collects each device, notes the end.
template <class Info, DeviceRecord (*Convert)(const Info&)>
void collect_device(pa_context*, const Info* i, int eol, void* u) {
  auto* s = static_cast<ListState*>(u);
  // A nonzero eol ends the listing, and a negative one means the server failed it; a zero eol
  // carries one device.
  if (eol) {
    s->done = true;
    s->failed = eol < 0;
  } else if (i) {
    s->out.push_back(Convert(*i));
  }
}

}  // namespace

Query::Query() {
  loop_ = pa_mainloop_new();
  // If the loop could not be made, ctx_ stays null, which connect reports as ResourceLimit.
  if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "quorvine");
}

Query::~Query() {
  // The context is disconnected before it is released, and the loop is freed last because the
  // context was built on its API.
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

// A context that has failed or ended stops the wait at once instead of idling until the deadline.
bool Query::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    auto st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Each turn blocks for at most 100000 µs, and less near the deadline: for example, 2.5 s left
    // still gives a 100000 µs poll, so the state and deadline are checked often.
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left, 100000))) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    if (pa_mainloop_dispatch(loop_) < 0) return false;
  }
  return true;
}

Status Query::connect() {
  if (!ctx_) return fail(error_kind_text(ErrorKind::ResourceLimit).data());
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(Error(pa_strerror(pa_context_errno(ctx_))).context("can't reach the sound server"));
  // Waits for READY only; run_until ends the wait early if the context fails.
  bool ok = run_until([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }, Clock::now() + kServerTimeout);
  if (!ok) {
    int e = pa_context_errno(ctx_);
    // An error code of zero means the wait ran out.
    Error cause = e ? Error(pa_strerror(e)) : Error::timeout("timed out");
    return fail(std::move(cause).context("can't reach the sound server"));
  }
  return {};
}

Result<std::vector<DeviceRecord>> Query::sinks() {
  ListState st;
  // The callback fills st in this stack frame while run_until turns the loop.
  pa_operation* op = pa_context_get_sink_info_list(ctx_, &collect_device<pa_sink_info, sink_record>, &st);
  if (!op) return fail(error_from(pa_context_errno(ctx_)).context("can't list the output devices"));
  bool ok = run_until([&] { return st.done; }, Clock::now() + kServerTimeout);
  pa_operation_unref(op);
  // st.failed means the server ended the listing with an error rather than at its normal end.
  if (!ok || st.failed) return fail(error_from(pa_context_errno(ctx_)).context("can't list the output devices"));
  return std::move(st.out);
}

Result<std::vector<DeviceRecord>> Query::sources() {
  ListState st;
  pa_operation* op = pa_context_get_source_info_list(ctx_, &collect_device<pa_source_info, source_record>, &st);
  if (!op) return fail(error_from(pa_context_errno(ctx_)).context("can't list the input devices"));
  bool ok = run_until([&] { return st.done; }, Clock::now() + kServerTimeout);
  pa_operation_unref(op);
  if (!ok || st.failed) return fail(error_from(pa_context_errno(ctx_)).context("can't list the input devices"));
  return std::move(st.out);
}

Result<std::pair<std::string, std::string>> Query::defaults() {
  struct State {
    std::pair<std::string, std::string> names;
    bool done = false;
  } st;
  // The callback runs once; a null info still marks the request done, and leaves both names empty.
  pa_operation* op = pa_context_get_server_info(
      ctx_,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* s = static_cast<State*>(u);
        if (i) {
          s->names.first = i->default_sink_name ? i->default_sink_name : "";
          s->names.second = i->default_source_name ? i->default_source_name : "";
        }
        s->done = true;
      },
      &st);
  if (!op) return fail(error_from(pa_context_errno(ctx_)));
  bool ok = run_until([&] { return st.done; }, Clock::now() + kServerTimeout);
  pa_operation_unref(op);
  if (!ok) return fail(error_from(pa_context_errno(ctx_)));
  return st.names;
}

}  // namespace qv::audio::pulse
