#pragma once

// Device lists kept current by one long-lived connection to the sound server, subscribed to sink,
// source and server changes, so that reading them costs no round trip to the server.

#include "audio/audio.h"

namespace qv::audio {

// The process's watched host: a Host answered from the kept lists. The connection starts with the
// first call, which waits (at most a few seconds) for the first lists; later calls never wait. While
// the server cannot be reached the lists fail with that error and the watch reconnects in the
// background. The devices it hands out open their streams like those of default_host().
Host& watched_host();

}  // namespace qv::audio
