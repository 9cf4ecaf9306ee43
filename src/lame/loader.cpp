// Finding and opening libmp3lame at run time.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <deque>
#include <mutex>
#include <fmt/format.h>

#include "core/text.h"
#include "lame/lame.h"

#ifndef QV_LAME_SYSTEM_DIR
#define QV_LAME_SYSTEM_DIR "/usr/lib"
#endif

namespace qv::lame {
namespace {

// The loader's last error as an Error, or the "did not report" form.
Error loader_error(const char* call) {
  // dlerror returns the loader's last error and clears it; null means none was recorded since the
  // last call.
  const char* why = dlerror();
  if (why == nullptr) return Error(fmt::format("{} failed, but system did not report the error", call));
  return Error(why).context(fmt::format("{} failed", call));
}

template <class F>
bool resolve(void* module, const char* symbol, F& slot) {
  void* address = dlsym(module, symbol);
  if (address == nullptr) return false;
  slot = reinterpret_cast<F>(address);
  return true;
}

// Opens one candidate; the library on success, else the error for its record.
Result<LameLibrary> open_candidate(const std::string& path) {
  // Clearing any stale error first ties the message to this dlopen.
  dlerror();
  // RTLD_NOW resolves the library's own references at load, so a library that can't be bound fails
  // here rather than on first use. RTLD_LOCAL keeps its symbols out of the global scope.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(loader_error("dlopen"));

  LameLibrary lib;
  lib.module = module;
  auto missing = [&] {
    // The error is read before dlclose, which could replace it.
    Error e = loader_error("dlsym");
    dlclose(module);
    return fail(std::move(e));
  };

  dlerror();
  const char* (*get_version)() = nullptr;
  // get_lame_version is resolved and called first; the eleven stored entry points follow, and the
  // first one missing closes the module.
  if (!resolve(module, "get_lame_version", get_version)) return missing();
  const char* version = get_version();
  lib.version = version ? utf8_lossy(version) : std::string();

  if (!resolve(module, "lame_init", lib.init) || !resolve(module, "lame_close", lib.close) ||
      !resolve(module, "lame_set_in_samplerate", lib.set_in_samplerate) ||
      !resolve(module, "lame_set_out_samplerate", lib.set_out_samplerate) ||
      !resolve(module, "lame_set_num_channels", lib.set_num_channels) ||
      !resolve(module, "lame_set_brate", lib.set_brate) || !resolve(module, "lame_set_mode", lib.set_mode) ||
      !resolve(module, "lame_set_quality", lib.set_quality) ||
      !resolve(module, "lame_init_params", lib.init_params) ||
      !resolve(module, "lame_encode_buffer_interleaved_ieee_float", lib.encode_interleaved_float) ||
      !resolve(module, "lame_encode_buffer_ieee_float", lib.encode_float)) {
    return missing();
  }
  return lib;
}

std::optional<std::filesystem::path> executable_dir() {
  std::array<char, PATH_MAX> buf{};
  // readlink doesn't terminate the text, so the string is built from the length it returns.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::filesystem::path exe(std::string(buf.data(), static_cast<size_t>(n)));
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Every library that won a load stays loaded and reachable for the life of the process.
const LameLibrary* keep(LameLibrary lib) {
  static std::mutex mutex;
  static std::deque<LameLibrary> loaded;  // a deque never moves its elements
  std::lock_guard lock(mutex);
  // Libraries are never closed, so the pointers handed out stay valid; the mutex serialises loads
  // from several threads.
  return &loaded.emplace_back(std::move(lib));
}

}  // namespace

std::vector<std::string> lame_candidates(const char* env_value, const std::optional<std::filesystem::path>& exe_dir) {
  std::vector<std::string> out;
  // A set but empty variable adds an empty path, which stat then skips.
  if (env_value != nullptr) out.emplace_back(env_value);
  if (exe_dir) {
    // Joined, not normalised: the ".." stays visible in messages.
    for (const char* sub : {"", "../Frameworks", "../Resources", "../lib/quorvine"}) {
      std::filesystem::path p = *exe_dir;
      // The empty entry is skipped, so the executable's folder itself is tried without a trailing
      // separator.
      if (*sub) p /= sub;
      out.push_back((p / LAME_FILE).string());
    }
  }
  out.push_back((std::filesystem::path(QV_LAME_SYSTEM_DIR) / LAME_FILE).string());
  return out;
}

Result<const LameLibrary*> load_lame_from(const std::vector<std::string>& candidates) {
  std::vector<std::string> records;
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // absent: no record
    // Only files that exist but fail to open leave a record; the first that opens wins, and later
    // candidates are not tried.
    auto lib = open_candidate(path);
    if (lib) return keep(std::move(*lib));
    records.push_back(fmt::format("{}: {}", path, lib.error().text()));
  }
  // No record means no candidate existed, which gets the missing-file message; otherwise every
  // failure is listed.
  if (records.empty()) {
    return fail(fmt::format("the MP3 encoder ({}) is missing. Reinstalling quorvine puts it back", LAME_FILE));
  }
  return fail(fmt::format("the MP3 encoder didn't load ({})", fmt::join(records, "; ")));
}

Result<const LameLibrary*> load_lame() {
  // The static is built once, even across threads, and a failure is kept too: the variable and the
  // folders are read only on the first call.
  static const Result<const LameLibrary*> result =
      load_lame_from(lame_candidates(std::getenv("QUORVINE_LAME"), executable_dir()));
  return result;
}

Result<std::string> lame_version() {
  auto lib = load_lame();
  if (!lib) return fail(lib.error());
  return (*lib)->version;
}

}  // namespace qv::lame
