#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace qv::shell {

// Whether any argument is exactly "--check-mp3" (the program's own path included).
bool wants_check_mp3(std::span<const char* const> args);

// Loads the MP3 encoder and reports: "MP3 encoder OK: LAME {}" on `out` and 0, or
// "MP3 encoder: {}" on `err` and 1.
int check_mp3(std::FILE* out, std::FILE* err);

}  // namespace qv::shell
