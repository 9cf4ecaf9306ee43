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

namespace qv::online {
namespace {

constexpr std::string_view BUILT_IN_RELAY = "https://relay.quorvine.invalid";
constexpr std::string_view STATION_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr size_t STATION_BYTES = 10;
constexpr size_t KEY_BYTES = 32;
constexpr size_t MIN_STATION = 6;
constexpr size_t MAX_STATION = 32;
constexpr size_t MIN_KEY = 32;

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

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Writes the whole text to a file readable and writable by its owner only (an existing file is
// narrowed to that as well, since it holds a secret).
Status write_private_file(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(os_error_text(errno)));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error(os_error_text(err)));
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error(os_error_text(err)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(Error(os_error_text(errno)));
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
  if (auto text = read_text_file(path)) {
    auto station = read_setting(*text, "station");
    auto key = read_setting(*text, "key");
    if (station && valid_station(*station) && key && key->size() >= MIN_KEY) {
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
