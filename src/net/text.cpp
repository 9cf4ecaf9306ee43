#include <locale.h>
#include <wctype.h>

#include <optional>
#include <vector>

#include "core/text.h"
#include "net/net.h"

namespace qv::net {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(utf8_decode_next(s, i).value_or(kReplacement));
  return out;
}

locale_t utf8_locale() {
  // A function-local static, so newlocale runs once even with several threads. It is never freed,
  // and it may be null, which both callers check.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t c) {
  // ASCII skips the locale entirely: 'A' (0x41) plus 32 gives 'a' (0x61).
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

// Characters passed over when looking for the cased neighbours of a sigma: a fixed list plus the
// combining diacritical range.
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
    // The k-- > 0 form walks from i-1 down to 0 without wrapping the unsigned index below zero.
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
  // In "ΟΔΟΣ." the sigma gets the final form: the '.' is skipped and nothing cased follows. In
  // "ΣΑ" nothing cased comes before it, so it stays σ.
  return cased_before() && !cased_after();
}

}  // namespace

// The output is reserved at the input size but can grow. For example, İ takes 2 bytes but becomes
// 3 ('i' plus the 2-byte U+0307).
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
