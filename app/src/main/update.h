#pragma once

// Fetching the published update manifest. Nothing is parsed here: the page reads it.

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::shell {

// Used when QUORVINE_UPDATE_URL is absent; no update server is run for this build, so the host is a
// reserved name that never resolves.
inline constexpr const char* BUILT_IN_UPDATE_URL = "https://updates.quorvine.invalid/latest.json";
inline constexpr size_t MAX_MANIFEST_BYTES = 10 * 1024 * 1024;
// The whole request: connecting, sending, the response head and the body.
inline constexpr std::chrono::milliseconds UPDATE_TIMEOUT{10'000};

// Bounds of one fetch. The defaults are the product's; tests shorten them.
struct UpdateLimits {
  std::chrono::milliseconds timeout = UPDATE_TIMEOUT;
  size_t max_bytes = MAX_MANIFEST_BYTES;  // a longer body is a failure
};

// The manifest text; none when the address is not http(s) (the check is off, no request is made);
// or the failure "couldn't check for updates: {}" (a time-out when the time limit ran out). Blocks
// for the whole request, at most the time limit.
Result<std::optional<std::string>> fetch_update_manifest(UpdateLimits limits = {});

// The same for a given address, for tests.
Result<std::optional<std::string>> fetch_update_manifest_from(const std::string& url, UpdateLimits limits = {});

}  // namespace qv::shell
