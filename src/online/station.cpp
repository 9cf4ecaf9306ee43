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
// A station file as written is under 200 bytes; room for comments, but a bound on what is read.
constexpr size_t MAX_STATION_FILE = 4096;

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
  std::optional<std::string> text;  // none: missing or unreadable, to be replaced
  std::optional<Error> refused;     // something other than a small regular file: left alone
};

// Reads the station file without following a symbolic link, without blocking on a FIFO or device
// and without reading more than a station file can hold.
ReadOutcome read_station_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return {std::nullopt, Error("a symbolic link, not a regular file")};
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, Error("not a regular file")};
  std::string text;
  char buf[1024];
  while (text.size() <= MAX_STATION_FILE) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > MAX_STATION_FILE) {
    return {std::nullopt, Error(fmt::format("larger than {} bytes", MAX_STATION_FILE))};
  }
  if (!is_valid_utf8(text)) return {};
  return {std::move(text), std::nullopt};
}

// A key goes into an HTTP header as it is: a control character there could end the header.
bool valid_key(const std::string& key) {
  if (key.size() < MIN_KEY) return false;
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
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

// Replaces the file with the text at once, readable and writable by its owner only: the text goes
// to a new file in the same folder, reaches the disk, and is then renamed over the old name. A crash
// leaves the old file or the new one, never half a key; a symbolic link at the path is replaced,
// never written through.
Status write_private_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp_name = ".";  // appended in steps: g++ 12 warns falsely on "." + string at -O3
  temp_name += path.filename().string();
  temp_name += ".XXXXXX";
  std::string temp = (folder / temp_name).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
  if (fd.get() < 0) return fail(Error(os_error_text(errno)));
  auto written = [&]() -> Status {
    if (::fchmod(fd.get(), 0600) != 0) return fail(Error(os_error_text(errno)));
    if (auto ok = write_all(fd.get(), text); !ok) return ok;
    if (::fsync(fd.get()) != 0) return fail(Error(os_error_text(errno)));
    if (::close(fd.release()) != 0)  // a delayed write error may show only here
      return fail(Error(os_error_text(errno)));
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Error(os_error_text(errno)));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename itself reaches the disk with the folder; failing that only loses durability.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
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
  ReadOutcome found = read_station_file(path);
  if (found.refused) {
    return fail(std::move(*found.refused).context(fmt::format("couldn't read {}", path.string())));
  }
  if (found.text) {
    auto station = read_setting(*found.text, "station");
    auto key = read_setting(*found.text, "key");
    if (station && valid_station(*station) && key && valid_key(*key)) {
      return OnlineSettings{relay_url, *station, *key};
    }
  }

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
  if (auto written = write_private_file(path, file); !written) {
    return fail(std::move(written.error()).context(fmt::format("couldn't save {}", path.string())));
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
