/*
 * Detects the --check-mp3 flag and reports whether the LAME encoder loads, printing its version or
 * the error and returning the exit status.
 */
#include "main/check_mp3.h"

#include <fmt/format.h>

#include "lame/lame.h"

namespace qv::shell {

bool wants_check_mp3(std::span<const char* const> args) {
  // Null entries are skipped.
  for (const char* a : args)
    if (a && std::string_view(a) == "--check-mp3") return true;
  return false;
}

int check_mp3(std::FILE* out, std::FILE* err) {
  auto version = lame::lame_version();
  if (version) {
    fmt::print(out, "MP3 encoder OK: LAME {}\n", *version);
    std::fflush(out);
    return 0;
  }
  fmt::print(err, "MP3 encoder: {}\n", version.error().text());
  std::fflush(err);
  return 1;
}

}  // namespace qv::shell
