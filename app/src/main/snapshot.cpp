/*
 * Copies each activity's shared worker status into plain reply records for the window. The status
 * lock is taken once and collect() is called before reading, so every field of a reply comes from
 * the same hold.
 */
#include "main/snapshot.h"

namespace qv::shell {

StatusReply status_snapshot(const WorkerHandle& handle) {
  WorkerStatus& st = *handle.status();
  std::lock_guard lock(st.mutex);
  st.collect();
  StatusReply r;
  r.title = handle.title();
  r.addr = handle.addr();
  r.device = handle.device();
  r.channels = handle.channels();
  r.error = st.error;
  r.line = st.line;
  r.link = st.link;
  // An activity counts as running until its worker has recorded an end.
  r.running = !st.finished;
  const LiveStats& s = st.stats;
  r.levels = s.levels;
  r.level = s.level;
  if (s.stream) r.stream = s.stream->describe();
  r.radio_url = s.radio_url;
  r.radio_listeners = s.radio_listeners;
  r.online_url = s.online_url;
  // With no online state, online_state and online_problem stay null; a problem is only reported
  // while retrying.
  if (s.online) {
    switch (s.online->kind) {
      case OnlineState::Kind::Connecting:
        r.online_state = "connecting";
        break;
      case OnlineState::Kind::Live:
        r.online_state = "live";
        break;
      case OnlineState::Kind::Retrying:
        r.online_state = "retrying";
        r.online_problem = s.online->problem;
        break;
    }
  }
  r.online_listeners = s.online_listeners;
  r.listeners = s.listeners;
  r.playing = s.playing;
  r.buffer_ms = s.buffer_ms;
  r.target_ms = s.target_ms;
  r.lost = s.lost;
  r.underruns = s.underruns;
  r.events.assign(st.events.begin(), st.events.end());
  return r;
}

PollReply poll_snapshot(AppState& state) {
  PollReply reply;
  std::lock_guard send_lock(state.send_mutex);
  if (state.send) reply.send = status_snapshot(*state.send);
  // The send lock is still held here, so any other code that takes both locks must take send first
  // to avoid deadlock.
  std::lock_guard listen_lock(state.listen_mutex);
  if (state.listen) reply.listen = status_snapshot(*state.listen);
  return reply;
}

}  // namespace qv::shell
