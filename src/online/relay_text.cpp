/*
 * Text helpers for the relay link: splitting a relay URL into scheme, host and port, writing small
 * JSON messages with escaped strings, reading the listener count out of a relay message by plain
 * text search, and choosing the pause before the next connection attempt.
 */
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "online/online.h"

namespace qv::online {
namespace {

constexpr auto LONG_ATTEMPT = std::chrono::seconds(30);
constexpr auto MAX_PAUSE = std::chrono::seconds(15);

std::optional<uint16_t> parse_port(std::string_view text) {
  // A leading plus sign is dropped before parsing, so "+8443" reads as 8443.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_port_number(text);
}

}  // namespace

Result<RelayAddress> split_relay_url(const std::string& url) {
  RelayAddress addr;
  std::string_view rest;
  if (url.starts_with("https://")) {
    addr.secure = true;
    addr.port = 443;
    rest = std::string_view(url).substr(8);
  } else if (url.starts_with("http://")) {
    addr.secure = false;
    addr.port = 80;
    rest = std::string_view(url).substr(7);
  } else {
    return fail(fmt::format("relay address should start with https://: {}", url));
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  addr.authority = authority;
  addr.host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (auto port = parse_port(authority.substr(colon + 1))) {
      addr.host = authority.substr(0, colon);
      addr.port = *port;
    }
  }
  return addr;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string_view leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

std::optional<uint64_t> listener_count(std::string_view message) {
  constexpr std::string_view WORD = "\"listeners\"";
  size_t at = message.find(WORD);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + WORD.size());
  while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ')) rest.remove_prefix(1);
  std::string_view digits = leading_digits(rest);
  uint64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return count;
}

std::string name_format_message(std::string_view name, std::string_view format) {
  return fmt::format("{{\"name\":{},\"format\":{}}}", json_string(name), json_string(format));
}

std::chrono::seconds Backoff::next_pause(Clock::duration attempt_length) {
  // An attempt longer than 30 seconds resets the pause to one second; otherwise the stored pause
  // is used. The next pause doubles up to 15 seconds, so 4 s now gives 8 s next, then 15 s.
  std::chrono::seconds delay = attempt_length > LONG_ATTEMPT ? std::chrono::seconds(1) : backoff_;
  backoff_ = std::min(delay * 2, MAX_PAUSE);
  return delay;
}

}  // namespace qv::online
