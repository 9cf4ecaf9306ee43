#include "host/webview_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "host/page_restarts.h"
#include "host/task_pool.h"

namespace qv::shell {
namespace {

constexpr unsigned TASK_THREADS = 4;
constexpr const char* MESSAGE_CHANNEL = "quorvine";

// Runs `fn` on the main thread (the default main context), from any thread.
void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

constexpr const char* kPageGaveUpText =
    "The window's page stopped working three times within a minute, so it is not loaded again. "
    "Sending and listening go on; closing this window stops them.";

// Leaves only the editing actions (cut, copy, paste, delete, select all, emoji) in a context menu.
void keep_editing_items(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        break;
      default:  // separators among them
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
}

std::string start_uri(const WindowSettings& w) { return fmt::format("{}://app/{}", HOST_SCHEME, w.start_page); }

}  // namespace

std::filesystem::path web_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / "quorvine";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && home[0] ? home : "/tmp") / ".local/share/quorvine";
}

struct WebViewHost::Impl {
  AppContext context;
  CommandHandler handler;
  TaskPool tasks{TASK_THREADS};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shown in place of the page once it has stopped working too often (see page_ended).
  GtkWidget* notice_box = nullptr;
  GtkWidget* notice_label = nullptr;
  PageRestarts restarts;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  std::function<void()> on_exit;
  bool exited = false;
  // SIGTERM and SIGINT close the window like the user would, so activities stop cleanly; a signal
  // that comes before the loop runs is handled as soon as it does.
  std::vector<guint> signal_sources;
  bool close_requested = false;  // a signal came while the window was still being built
  // The last primary press on the page, for drag regions.
  bool press_held = false;
  double press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  // Shared with replies still on their way: false once the window is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  explicit Impl(AppContext c, CommandHandler h) : context(std::move(c)), handler(std::move(h)) {}

  ~Impl() {
    for (guint id : signal_sources) g_source_remove(id);
    if (content) g_object_unref(content);
    if (web_context) g_object_unref(web_context);
    if (loop) g_main_loop_unref(loop);
  }

  void serve(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request) ?: "/";
    if (path.empty() || path == "/") path = "/" + context.window.start_page;
    auto asset = context.assets.get(path);
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The table's bytes live as long as the program: no copy, nothing to free.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    std::string type(content_type_for(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Also as a header, so the page's fetch() sees it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(asset->bytes.size()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  void answer(int64_t id, const CommandAnswer& a) {
    if (!*alive || !view) return;
    std::string script = fmt::format("window.__quorvine_settle({},{},{})", id, a.ok ? "true" : "false", a.json());
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // The id of a call whose message did not parse, from the prefix invoke.js always writes
  // ({"id":N,...); none for anything else.
  static std::optional<int64_t> id_prefix(std::string_view text) {
    constexpr std::string_view kPrefix = "{\"id\":";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    int64_t id = 0;
    auto digits = text.substr(kPrefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc{} || end == digits.data() + digits.size() || *end != ',') return std::nullopt;
    return id;
  }

  Responder responder(int64_t id) {
    std::weak_ptr<bool> alive_ref = alive;
    // Exactly one answer per call: a second one (after a handler failed late) is dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [this, id, alive_ref, answered](CommandAnswer a) {
      if (answered->exchange(true)) return;
      // Answers always reach the page from the main thread, also when a task answers.
      post_to_main([this, id, alive_ref, a = std::move(a)] {
        auto alive_now = alive_ref.lock();
        if (alive_now && *alive_now) answer(id, a);
      });
    };
  }

  void on_message(const std::string& text) {
    Json msg;
    try {
      msg = Json::parse(text);
    } catch (const Json::exception& e) {
      // Text the reader refuses (a lone UTF-16 surrogate, say) still gets its answer, so the page's
      // promise settles.
      if (auto id = id_prefix(text)) responder(*id)(CommandAnswer{false, Json(fmt::format("invalid call: {}", e.what()))});
      return;
    }
    if (!msg.is_object()) return;
    if (auto drag = msg.find("drag"); drag != msg.end() && drag->is_string()) {
      start_drag(drag->get<std::string>());
      return;
    }
    auto id_it = msg.find("id");
    if (id_it == msg.end() || !id_it->is_number_integer()) return;
    Responder respond = responder(id_it->get<int64_t>());
    auto cmd_it = msg.find("cmd");
    if (cmd_it == msg.end() || !cmd_it->is_string()) {
      respond(CommandAnswer{false, Json("invalid call: the command name is not a text")});
      return;
    }
    std::string cmd = cmd_it->get<std::string>();
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    TaskRunner run_task = [this](std::function<void()> task) { tasks.post(std::move(task)); };
    try {
      if (!handler(cmd, args, respond, run_task)) respond(CommandAnswer{false, Json(command_not_found_text(cmd))});
    } catch (const std::exception& e) {
      // Nothing may escape into the toolkit's loop; the call is answered all the same.
      respond(CommandAnswer{false, Json(fmt::format("command {} failed: {}", cmd, e.what()))});
    }
  }

  void start_drag(const std::string& kind) {
    GtkWindow* win = GTK_WINDOW(window);
    if (kind == "toggle") {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      return;
    }
    if (kind != "move" || !press_held) return;
    // The page's message follows the press it saw; the drag starts from that press.
    gtk_window_begin_move_drag(win, 1, static_cast<gint>(press_x), static_cast<gint>(press_y), press_time);
    press_held = false;
  }

  void on_button(const GdkEventButton* event) {
    if (event->button != 1) return;
    press_held = event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS;
    press_x = event->x_root;
    press_y = event->y_root;
    press_time = event->time;
  }

  // The page's web process ended (crash, kill, out of memory): the activities keep running in this
  // process, so a new page is loaded and finds them through its first poll. A page that keeps dying
  // is not reloaded again; the window then says so in place of the page, and closing it still
  // stops everything.
  void page_ended(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "was ended"
                                                                        : "crashed";
    if (restarts.reload_after_end(PageRestarts::Clock::now())) {
      std::fprintf(stderr, "quorvine: the window's page %s; loading it again\n", why);
      webkit_web_view_reload(view);
      return;
    }
    std::fprintf(stderr, "quorvine: the window's page %s again; not loading it again\n", why);
    gtk_widget_hide(GTK_WIDGET(view));
    gtk_widget_show(notice_box);
  }

  void load_page_again() {
    restarts.reset();
    gtk_widget_hide(notice_box);
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_reload(view);
  }

  void on_destroy() {
    *alive = false;
    view = nullptr;
    window = nullptr;
    if (!exited) {
      exited = true;
      if (on_exit) on_exit();
    }
    if (loop) g_main_loop_quit(loop);
  }
};

WebViewHost::WebViewHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebViewHost::~WebViewHost() {
  if (impl_ && impl_->window) gtk_widget_destroy(impl_->window);
}

std::optional<std::string> WebViewHost::notice() const {
  if (!impl_->notice_box || !gtk_widget_get_visible(impl_->notice_box)) return std::nullopt;
  return std::string(gtk_label_get_text(GTK_LABEL(impl_->notice_label)));
}

GtkWindow* WebViewHost::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* WebViewHost::web_view() const { return impl_->view; }

void WebViewHost::close() {
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

Result<std::unique_ptr<WebViewHost>> WebViewHost::build(const AppContext& context, CommandHandler handler,
                                                        std::filesystem::path data_dir) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY set?)");
  auto impl = std::make_unique<Impl>(context, std::move(handler));
  Impl* self = impl.get();
  // Taken before anything slow (the web view's start-up), so a termination request is never lost.
  auto close_on_signal = +[](gpointer data) -> gboolean {
    auto* i = static_cast<Impl*>(data);
    if (i->window) gtk_window_close(GTK_WINDOW(i->window));
    else i->close_requested = true;
    return G_SOURCE_CONTINUE;
  };
  impl->signal_sources = {g_unix_signal_add(SIGTERM, close_on_signal, self),
                          g_unix_signal_add(SIGINT, close_on_signal, self)};
  const WindowSettings& ws = impl->context.window;

  if (ws.dark_theme)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::string data = data_dir.string();
  std::string cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory",
      cache.c_str(), nullptr));
  impl->web_context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(
      impl->web_context, HOST_SCHEME,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, self,
      nullptr);
  // A secure origin keeps local storage and lets the page write to the clipboard.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, HOST_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, HOST_SCHEME);

  impl->content = webkit_user_content_manager_new();
  if (impl->context.with_invoke) {
    std::string source(host_invoke_script());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(impl->content, MESSAGE_CHANNEL);
    g_signal_connect(impl->content, "script-message-received::quorvine",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       JSCValue* value = webkit_javascript_result_get_js_value(result);
                       if (!jsc_value_is_string(value)) return;
                       char* text = jsc_value_to_string(value);
                       static_cast<Impl*>(data)->on_message(text ? text : "");
                       g_free(text);
                     }),
                     self);
  }

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                            "user-content-manager", impl->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page needs no GPU: painting on the CPU keeps the web process off the accelerated
  // compositing path, whose GL painting threads crash in the software GL driver of machines
  // without a GPU. The tests run the window with this same setting.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA bg{ws.background.r / 255.0, ws.background.g / 255.0, ws.background.b / 255.0, ws.background.a / 255.0};
  webkit_web_view_set_background_color(impl->view, &bg);

  // The page stays on its own origin; links go to the user's browser through open_url.
  g_signal_connect(impl->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     std::string prefix = fmt::format("{}://", HOST_SCHEME);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                         std::string_view(uri).starts_with(prefix))
                       return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);

  // No browser menu (Back, Reload, ...): only the editing actions of text fields and of selected text.
  g_signal_connect(impl->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean {
                     keep_editing_items(menu);
                     return webkit_context_menu_get_n_items(menu) == 0;  // true: no menu at all
                   }),
                   nullptr);

  g_signal_connect(impl->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<Impl*>(data)->page_ended(reason);
                   }),
                   self);

  auto on_button = +[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
    static_cast<Impl*>(data)->on_button(event);
    return FALSE;  // the page gets the press as usual
  };
  g_signal_connect(impl->view, "button-press-event", G_CALLBACK(on_button), self);
  g_signal_connect(impl->view, "button-release-event", G_CALLBACK(on_button), self);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  gtk_window_set_title(GTK_WINDOW(window), ws.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), ws.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), ws.width, ws.height);
  GdkGeometry hints{};
  hints.min_width = ws.min_width;
  hints.min_height = ws.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), ws.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), ws.decorations);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string css_text = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", ws.background.r,
                                     ws.background.g, ws.background.b);
  gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  auto icon = window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader) {
    if (gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    }
    g_object_unref(loader);
  }

  // The page, and below it (hidden) the plain notice that takes its place when it keeps dying.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
  impl->notice_label = gtk_label_new(kPageGaveUpText);
  gtk_label_set_line_wrap(GTK_LABEL(impl->notice_label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(impl->notice_label), 48);
  GtkWidget* again = gtk_button_new_with_label("Load the page again");
  g_signal_connect(again, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<Impl*>(data)->load_page_again(); }), self);
  impl->notice_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_valign(impl->notice_box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(impl->notice_box, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(impl->notice_box, TRUE);
  gtk_box_pack_start(GTK_BOX(impl->notice_box), impl->notice_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(impl->notice_box), again, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), impl->notice_box, TRUE, TRUE, 0);
  gtk_widget_show(impl->notice_label);
  gtk_widget_show(again);
  gtk_widget_set_no_show_all(impl->notice_box, TRUE);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->on_destroy();
                   }),
                   self);
  webkit_web_view_load_uri(impl->view, start_uri(ws).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return std::unique_ptr<WebViewHost>(new WebViewHost(std::move(impl)));
}

void WebViewHost::run(const std::function<void()>& on_exit) {
  Impl* self = impl_.get();
  self->on_exit = on_exit;
  if (!self->window) {
    if (!self->exited && on_exit) on_exit();
    self->exited = true;
    return;
  }
  self->loop = g_main_loop_new(nullptr, FALSE);
  if (self->close_requested) gtk_window_close(GTK_WINDOW(self->window));
  g_main_loop_run(self->loop);
}

}  // namespace qv::shell
