#include "online/online.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unique_fd.h"

namespace qv::online {
namespace {

constexpr std::string_view BUILT_IN_RELAY = "https://relay.quorvine.invalid";
constexpr std::string_view STATION_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr size_t STATION_BYTES = 10;
constexpr size_t KEY_BYTES = 32;
constexpr size_t MIN_STATION = 6;
constexpr size_t MAX_STATION = 32;
constexpr size_t MIN_KEY = 32;
// A station file as written is under 200 bytes; room for any comments a user adds, but a bound on
// what is read.
constexpr size_t MAX_STATION_FILE = 64 * 1024;

// Fills `out` from the kernel's secure random source; a failure there leaves nothing safe to do.
void secure_random(uint8_t* out, size_t len) {
  while (len > 0) {
    ssize_t got = getrandom(out, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("system random number generator");
    }
    out += got;
    len -= static_cast<size_t>(got);
  }
}

bool valid_station(const std::string& s) {
  if (s.size() < MIN_STATION || s.size() > MAX_STATION) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// What reading the station file found.
struct ReadOutcome {
  std::optional<std::string> text;  // none: missing or not UTF-8, to be replaced
  std::optional<Error> refused;     // unreadable, or not a regular file within the bound: left alone
  bool missing = false;             // nothing at the path (or a link to nothing)
  std::string bytes;                // what an existing file held, kept aside when it is replaced
};

// Reads the station file, following a symbolic link like any program, but never a device, FIFO or
// folder (whose reads may block or never end) and never more than a station file can sensibly hold.
ReadOutcome read_station_file(const std::filesystem::path& path) {
  const auto refused = [](std::string why) { return ReadOutcome{std::nullopt, Error(std::move(why)), false, {}}; };
  const auto too_large = [&] { return refused(fmt::format("larger than {} bytes", MAX_STATION_FILE)); };
  // Looked at before opening, so that no device is opened; checked again on what was opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refused("not a regular file");
  // A file that is there but cannot be read (owned by another user, a failing disk) is reported,
  // never replaced: replacing it would lose the station's key for good.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return ReadOutcome{std::nullopt, std::nullopt, true, {}};
  if (fd.get() < 0) return refused(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return refused(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > MAX_STATION_FILE) return too_large();
  std::string text;
  char buf[4096];
  while (text.size() <= MAX_STATION_FILE) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > MAX_STATION_FILE) return too_large();  // it grew while being read
  if (!is_valid_utf8(text)) return ReadOutcome{std::nullopt, std::nullopt, false, std::move(text)};
  return ReadOutcome{text, std::nullopt, false, text};
}

// The key goes into an HTTP header as written: a tab may stand in a header value, but no other
// control character may (a line break there would end the header).
bool has_control_character(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    const auto cp = utf8_decode_next(key, i);
    if (!cp) return true;  // not reached: the file was checked as UTF-8
    if ((*cp < 0x20 && *cp != '\t') || (*cp >= 0x7f && *cp <= 0x9f)) return true;
  }
  return false;
}

// What a readable station file holds: its settings, none when they are unusable (replaced), or an
// error for a key that must neither be sent nor replaced.
Result<std::optional<OnlineSettings>> parse_station(const std::string& text, const std::filesystem::path& path,
                                                    const std::string& relay_url) {
  auto station = read_setting(text, "station");
  auto key = read_setting(text, "key");
  if (key && has_control_character(*key)) {
    return fail(Error("its key holds a control character (a line break, say); remove it from the \"key=\" line, "
                      "or delete the file to get a new link")
                    .context(fmt::format("couldn't use {}", path.string())));
  }
  if (station && valid_station(*station) && key && key->size() >= MIN_KEY) {
    return std::optional(OnlineSettings{relay_url, *station, *key});
  }
  return std::optional<OnlineSettings>();
}

Status write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(os_error_text(errno)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

enum class Placed { ours, theirs };

// Puts the text at the path at once, readable and writable by its owner only: it goes to a new file
// in the same folder, reaches the disk, and then takes the name. A crash leaves the old file or the
// new one, never half a key; a symbolic link at the path is replaced, never written through.
// With `only_if_absent` the new file takes the name only while nothing holds it, so that of two
// programs making the first station at once, the first one's stays (`theirs` for the other).
Result<Placed> write_private_file(const std::filesystem::path& path, const std::string& text, bool only_if_absent) {
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp_name = ".";  // appended in steps: g++ 12 warns falsely on "." + string at -O3
  temp_name += path.filename().string();
  temp_name += ".XXXXXX";
  std::string temp = (folder / temp_name).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
  if (fd.get() < 0) return fail(Error(os_error_text(errno)));
  auto written = [&]() -> Result<Placed> {
    if (::fchmod(fd.get(), 0600) != 0) return fail(Error(os_error_text(errno)));
    if (auto ok = write_all(fd.get(), text); !ok) return fail(ok.error());
    if (::fsync(fd.get()) != 0) return fail(Error(os_error_text(errno)));
    if (::close(fd.release()) != 0)  // a delayed write error may show only here
      return fail(Error(os_error_text(errno)));
    if (only_if_absent) {
      if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return Placed::ours;
      }
      if (errno == EEXIST) return Placed::theirs;
      // A file system without hard links: the name is taken as when replacing.
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Error(os_error_text(errno)));
    return Placed::ours;
  }();
  if (!written || *written == Placed::theirs) {
    ::unlink(temp.c_str());
    return written;
  }
  // The new name itself reaches the disk with the folder; failing that only loses durability.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return written;
}

}  // namespace

std::filesystem::path station_path() {
  std::filesystem::path base;
  if (const char* appdata = std::getenv("APPDATA")) {
    base = appdata;
  } else if (const char* home = std::getenv("HOME")) {
    base = home;
  }
  return base / "quorvine" / "station.txt";
}

std::string relay_base_url() {
  std::string url(BUILT_IN_RELAY);
  if (const char* value = std::getenv("QUORVINE_RELAY_URL")) {
    std::string text = value;
    if (is_valid_utf8(text) && !trim_space(text).empty()) url = std::move(text);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<std::string> read_setting(const std::string& text, const std::string& name) {
  std::string_view rest = text;
  const std::string prefix = name + "=";
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(trim_space(line.substr(prefix.size())));
  }
  return std::nullopt;
}

Result<OnlineSettings> load_or_create_station(const std::filesystem::path& path, const std::string& relay_url) {
  // What is at the path: settings to use, an error to report, or nothing usable (none).
  const auto look = [&](const ReadOutcome& found) -> Result<std::optional<OnlineSettings>> {
    if (found.refused) return fail(Error(*found.refused).context(fmt::format("couldn't read {}", path.string())));
    if (!found.text) return std::optional<OnlineSettings>();
    return parse_station(*found.text, path, relay_url);
  };
  const ReadOutcome found = read_station_file(path);
  auto existing = look(found);
  if (!existing) return fail(existing.error());
  if (*existing) return std::move(**existing);

  uint8_t bytes[STATION_BYTES + KEY_BYTES];
  secure_random(bytes, sizeof bytes);
  std::string station;
  for (size_t i = 0; i < STATION_BYTES; ++i) station += STATION_ALPHABET[bytes[i] % STATION_ALPHABET.size()];
  std::string key = hex_lower(std::vector<uint8_t>(bytes + STATION_BYTES, bytes + sizeof bytes));

  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error(os_error_text(ec.value())).context(fmt::format("couldn't create {}", path.parent_path().string())));
  }
  std::string file =
      "# quorvine: this computer's internet radio station. The key proves it's you\n"
      "# broadcasting; keep it private. Delete this file to get a new link.\n"
      "station=" + station + "\n" + "key=" + key + "\n";
  const auto save = [&](bool only_if_absent) -> Result<Placed> {
    auto placed = write_private_file(path, file, only_if_absent);
    if (!placed) return fail(std::move(placed.error()).context(fmt::format("couldn't save {}", path.string())));
    return placed;
  };
  // An unusable file the user had is replaced, but its text is kept beside the new one.
  if (!found.bytes.empty()) {
    const std::filesystem::path kept = path.string() + ".old";
    if (auto ok = write_private_file(kept, found.bytes, false); !ok)
      return fail(std::move(ok.error()).context(fmt::format("couldn't save {}", kept.string())));
  }
  // A missing file is made only if no other program made it meanwhile; then that one's counts.
  auto placed = save(found.missing);
  if (!placed) return fail(placed.error());
  if (*placed == Placed::theirs) {
    auto theirs = look(read_station_file(path));
    if (!theirs) return fail(theirs.error());
    if (*theirs) return std::move(**theirs);
    placed = save(false);  // unusable after all, such as a link to nothing: replaced as any other
    if (!placed) return fail(placed.error());
  }
  return OnlineSettings{relay_url, std::move(station), std::move(key)};
}

std::string hex_lower(const std::vector<uint8_t>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xf];
  }
  return out;
}

}  // namespace qv::online
