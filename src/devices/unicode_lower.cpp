// Full Unicode lower-casing (special casings such as final sigma and dotted capital I included),
// by ICU's case mapping with the root locale.

#include <unicode/ucasemap.h>

#include <memory>

#include "devices/devices.h"

namespace qv::devices {

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &err), ucasemap_close);
  if (U_FAILURE(err)) return std::string(text);
  // Lower-casing grows UTF-8 text by at most a factor of three (U+0130 → "i̇").
  std::string out(text.size() * 3 + 4, '\0');
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(n) + 1, '\0');
    n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &err);
  }
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace qv::devices
