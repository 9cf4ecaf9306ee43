/*
 * Parses the built-in semantic version, finds embedded files by path, picks a content type from a
 * path's suffix and assembles the fixed application context, which fails only when parse_semver
 * does.
 */
#include "context/context.h"

#include <cctype>
#include <charconv>

namespace qv::shell {
namespace {

// Accepts only a whole run of digits with no leading zero, so "0" passes and "01" fails;
// from_chars fails on values above uint64_t, and a trailing character leaves end short of the
// text.
bool parse_number(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// True for dot-separated identifiers, each non-empty and made of ASCII letters, digits or '-':
// "rc.1" passes, while "rc..1" and "rc." fail on the empty part.
bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off first, so in "1.2.3-rc.1+b.5" the build is "b.5" and the pre-release
  // search sees only "1.2.3-rc.1".
  if (auto plus = core.find('+'); plus != core.npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!ident_chars(v.build)) return fail(Error("invalid build metadata").context("invalid version"));
  }
  if (auto dash = core.find('-'); dash != core.npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!ident_chars(v.pre)) return fail(Error("invalid pre-release").context("invalid version"));
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? core.find('.') : core.size();
    if (dot == core.npos || !parse_number(core.substr(0, dot), *parts[i]))
      return fail(Error("expected MAJOR.MINOR.PATCH").context("invalid version"));
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::optional<Asset> AssetTable::get(std::string_view path) const {
  for (const auto& a : entries_)
    if (a.path == path) return a;
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  // Suffixes match case-sensitively, so "logo.PNG" falls through to the binary default.
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

Result<AppContext> build_app_context(AssetTable assets) {
  AppIdentity identity;
  auto version = parse_semver(identity.version);
  if (!version) return fail(version.error().context("error while building the application context"));
  return AppContext{
      .identity = identity,
      .version = *version,
      .window = WindowSettings{},
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"},
      .frontend_dist = "ui",
      .assets = std::move(assets),
      .with_invoke = true,
  };
}

}  // namespace qv::shell
