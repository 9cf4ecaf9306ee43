#pragma once

// The receiver run against a given audio host, so tests can play into devices of their own.

#include "audio/audio.h"
#include "receiver/receiver.h"

namespace qv::receiver {

[[nodiscard]] Status run_receiver_on(audio::Host& host, const ReceiverConfig& config, StopFlag stop, SinkPtr sink);

}  // namespace qv::receiver
