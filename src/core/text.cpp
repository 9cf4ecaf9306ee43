/*
 * Decodes, checks and rewrites UTF-8 text, and formats floating-point numbers as short decimals.
 * utf8_decode_next is the one decoder: utf8_lossy, is_valid_utf8 and trim_space all step through
 * text with it, so its rule for how far an invalid sequence reaches decides where replacement
 * characters go and what trimming treats as content. to_lower hands the work to ICU's case
 * mapping.
 */
#include "core/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <charconv>
#include <cstdint>

namespace qv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// to_chars writes exponents as "e+20" and "e-05": drop the sign "+" and the padding zeros.
std::string tidy_exponent(std::string text) {
  // Example: "1e+20" loses the "+" to give "1e20"; "1e-05" keeps the "-" and loses one zero to
  // give "1e-5". Text without an "e" comes back unchanged.
  size_t e = text.find('e');
  if (e == std::string::npos) return text;
  size_t digits = e + 1;
  if (digits < text.size() && text[digits] == '-') ++digits;
  else if (digits < text.size() && text[digits] == '+') text.erase(digits, 1);
  // The loop stops one short of the end, so an exponent made only of zeros keeps its last digit.
  size_t zeros = digits;
  while (zeros + 1 < text.size() && text[zeros] == '0') ++zeros;
  text.erase(digits, zeros - digits);
  return text;
}

template <class T>
std::string shortest_text(T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars fails only when the buffer is too small; the answer is then "0".
  if (ec != std::errc{}) return "0";
  return tidy_exponent(std::string(buf, end));
}

}  // namespace

std::string shortest_float_text(float value) { return shortest_text(value); }
std::string shortest_double_text(double value) { return shortest_text(value); }

std::optional<char32_t> utf8_decode_next(std::string_view s, size_t& i) {
  // Expects i < s.size(); every caller loops only while that holds.
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  // Lead bytes C0 and C1 (overlong two-byte forms), F5 to FF and lone continuation bytes 80 to BF
  // fall to the last branch and skip one byte.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return std::nullopt;
  }
  size_t j = i + 1;
  // Example: E2 82 AC starts with cp = 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C =
  // 0x20AC, and i moves three bytes.
  for (size_t k = 0; k < need; ++k, ++j) {
    // A sequence cut off by the end of the text takes the rest of it as one replaced sequence.
    if (j >= s.size()) {
      i = j;
      return std::nullopt;
    }
    auto b = static_cast<uint8_t>(s[j]);
    bool ok = k == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    // i stops on the bad byte, not past it, so the next call decodes that byte afresh.
    if (!ok) {
      i = j;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t start = i;
    if (utf8_decode_next(bytes, i)) {
      // A valid character is copied as its original bytes rather than encoded again.
      out.append(bytes.substr(start, i - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (!utf8_decode_next(bytes, i)) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_space(std::string_view s) {
  // start stays at s.size() until the first character that is not white space; end follows the
  // last one, so text that is only white space gives an empty view.
  size_t start = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    auto cp = utf8_decode_next(s, i);
    if (!cp || !is_white_space(*cp)) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_lower(std::string_view text) {
  if (text.size() > INT32_MAX) return std::string(text);  // beyond what ICU takes in one piece
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian rules, whatever the user's locale.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, err);
  // On any ICU failure the partly filled output is dropped and the input is returned as it is.
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

std::optional<uint16_t> parse_port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking after each digit keeps value at most 655359, so no length of digits can overflow;
    // "065535" passes, "65536" fails.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace qv
