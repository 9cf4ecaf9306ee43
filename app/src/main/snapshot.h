#pragma once

#include "main/app_state.h"
#include "main/records.h"

namespace qv::shell {

// One activity as the window sees it, copied under one hold of its status lock. The caller holds
// the activity's AppState lock.
StatusReply status_snapshot(const WorkerHandle& handle);

// Both activities: send, then listen, holding both AppState locks in that order.
PollReply poll_snapshot(AppState& state);

}  // namespace qv::shell
