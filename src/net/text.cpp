#include <locale.h>
#include <wctype.h>

#include <optional>
#include <vector>

#include "net/net.h"

namespace qv::net {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Decodes the character at `i` and moves past it. On an invalid sequence, moves past its maximal
// valid prefix (at least one byte) and returns nothing: that prefix is one replaced sequence.
std::optional<char32_t> decode_next(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return std::nullopt;
    }
    auto b = static_cast<uint8_t>(s[j]);
    bool ok = k == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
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

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decode_next(s, i).value_or(kReplacement));
  return out;
}

locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8_locale();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  locale_t loc = utf8_locale();
  return loc && (iswupper_l(static_cast<wint_t>(c), loc) || iswlower_l(static_cast<wint_t>(c), loc));
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case '\'': case '.': case ':': case '^': case '`': case 0xA8: case 0xAD: case 0xAF: case 0xB4:
    case 0xB7: case 0xB8: case 0x2019:
      return true;
    default:
      return c >= 0x300 && c <= 0x36F;  // combining diacritical marks
  }
}

// Capital sigma lower-cases to the final form at the end of a word: after a cased letter and not
// before one (case-ignorable characters skipped on both sides).
bool sigma_is_final(const std::vector<char32_t>& cps, size_t i) {
  auto cased_before = [&] {
    for (size_t k = i; k-- > 0;) {
      if (!is_case_ignorable(cps[k])) return is_cased(cps[k]);
    }
    return false;
  };
  auto cased_after = [&] {
    for (size_t k = i + 1; k < cps.size(); ++k) {
      if (!is_case_ignorable(cps[k])) return is_cased(cps[k]);
    }
    return false;
  };
  return cased_before() && !cased_after();
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t start = i;
    if (decode_next(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (!decode_next(bytes, i)) return false;
  }
  return true;
}

std::string to_lower(std::string_view utf8) {
  std::vector<char32_t> cps = code_points(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x130) {  // capital I with dot above: "i" and a combining dot
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      append_utf8(out, sigma_is_final(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

}  // namespace qv::net
