// The listening page's filling and the text escapes the server uses.

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "radio/embedded.h"
#include "radio/radio.h"
#include "radio/radio_shared.h"

namespace qv::radio {

// Each of the five characters becomes its entity and every other byte is copied as is, so "a<b"
// becomes "a&lt;b"; the output is never shorter than the input.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string listening_page(std::string_view name) {
  // One pass over the template: a name that itself holds a placeholder is shown as written.
  const std::string escaped = html_escape(name);
  const std::array<std::pair<std::string_view, std::string_view>, 5> values{{
      {"{{NAME}}", escaped},
      {"{{KICKER}}", "Live on this network"},
      {"{{SHARE}}", "Scan this, or open this on the same Wi-Fi:"},
      {"{{POLL_MS}}", "3000"},
      {"{{BEHIND_TARGET}}", "0.6"},
  }};
  const std::string_view tmpl = embedded::page_template();
  std::string out;
  out.reserve(tmpl.size() + 4 * escaped.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    // Scans for each "{{" in turn and copies the text before it unchanged.
    const size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    bool replaced = false;
    for (const auto& [key, value] : values) {
      // Near the template's end the substring is shorter than the key, so a cut-off placeholder
      // never matches.
      if (tmpl.substr(open, key.size()) == key) {
        out.append(value);
        i = open + key.size();
        replaced = true;
        break;
      }
    }
    // An unknown placeholder such as "{{X}}" keeps its "{{" and scanning resumes after it, so
    // "X}}" is copied as plain text.
    if (!replaced) {
      out.append("{{");
      i = open + 2;
    }
  }
  // Copies what follows the last "{{", or the whole template when it has none.
  out.append(tmpl.substr(std::min(i, tmpl.size())));
  return out;
}

}  // namespace qv::radio
