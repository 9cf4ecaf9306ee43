#pragma once

// The application's built-in identity, its one window and its embedded front-end files. All of it
// is fixed when the program is built.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/version.h"

namespace qv::shell {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// A semantic version "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct AppIdentity {
  std::string product_name = "quorvine";
  std::string version{VERSION};
  std::string identifier = "audio.quorvine";
  std::string package_name = "quorvine-app";
  std::string authors;
  std::string description;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSettings {
  std::string label = "main";
  std::string title = "quorvine";
  std::string start_page = "index.html";
  int width = 480;  // logical pixels
  int height = 780;
  int min_width = 420;
  int min_height = 560;
  bool dark_theme = true;
  Rgba background{22, 22, 22, 255};
  bool resizable = true;
  bool decorations = true;
};

// One embedded file.
struct Asset {
  std::string_view path;  // begins with "/"
  std::span<const unsigned char> bytes;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// The embedded front-end: the page, its style sheet and script, the fonts and their licences.
class AssetTable {
 public:
  explicit AssetTable(std::vector<Asset> entries) : entries_(std::move(entries)) {}

  // The built-in table, embedded from ui/ and the font packages at build time.
  static AssetTable built_in();

  const std::vector<Asset>& entries() const { return entries_; }
  // Lookup by exact path ("/index.html").
  std::optional<Asset> get(std::string_view path) const;

 private:
  std::vector<Asset> entries_;
};

// The content type that suits a path's extension.
std::string_view content_type_for(std::string_view path);

// The window icon: a 256-pixel PNG of the bar mark.
std::span<const unsigned char> window_icon_png();

struct AppContext {
  AppIdentity identity;
  SemVer version;
  WindowSettings window;
  std::vector<std::string> icons;
  std::string frontend_dist = "ui";
  AssetTable assets;
  bool with_invoke = true;  // the page gets the host's invoke call
};

// Fails only when the built-in version is not a semantic version.
Result<AppContext> build_app_context(AssetTable assets);

}  // namespace qv::shell
