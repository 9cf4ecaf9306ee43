#pragma once

// The web-view application host on WebKitGTK: one window from WindowSettings, the embedded files
// served through a secure custom scheme, the page's invoke call, task commands on a small pool with
// replies posted back to the main thread, drag regions, and persistent local storage.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "core/error.h"
#include "host/invoke.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// The page's origin: quorvine://app/ (the start page is quorvine://app/index.html).
inline constexpr const char* HOST_SCHEME = "quorvine";

// The page-side script placed before the page's own scripts (generated from invoke.js).
std::string_view host_invoke_script();

// Where the web view keeps its data (local storage among it): $XDG_DATA_HOME/quorvine, else
// ~/.local/share/quorvine.
std::filesystem::path web_data_dir();

class WebViewHost {
 public:
  // Creates the window and loads the start page. Fails when the display cannot be opened. The
  // default data folder is web_data_dir().
  static Result<std::unique_ptr<WebViewHost>> build(const AppContext& context, CommandHandler handler,
                                                    std::filesystem::path data_dir = web_data_dir());
  ~WebViewHost();

  // Runs the event loop until the window is closed; `on_exit` runs on this thread once, after the
  // window is gone and before this returns.
  void run(const std::function<void()>& on_exit);

  // Closes the window as the user would (the loop then ends).
  void close();

  // The plain text the window shows in place of its page once the page kept dying (its web process
  // ended three times within a minute); none while the page is shown.
  std::optional<std::string> notice() const;

  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit WebViewHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
