// Preloaded into the installed quorvine (LD_PRELOAD) by the package test: when the host adds its
// own script to the page, this adds one more that asks the host's invoke call for `info` once the
// page has loaded, waits until the page shows the version, and prints what it saw on stdout as
// "probe: info {...}" (or "probe: error ..."). The program itself is left as installed.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kScript[] =
    "(() => {\n"
    "  const post = (t) => window.webkit.messageHandlers.qvprobe.postMessage(String(t));\n"
    "  const api = window.__QUORVINE__;\n"
    "  if (!api) { post('error the page has no invoke call'); return; }\n"
    "  addEventListener('load', () => {\n"
    "    api.invoke('info', {}).then((reply) => {\n"
    "      const started = Date.now();\n"
    "      const report = () => {\n"
    "        const el = document.getElementById('version');\n"
    "        const footer = el ? el.textContent : '';\n"
    "        if (footer === '' && Date.now() - started < 20000) return setTimeout(report, 100);\n"
    "        post('info ' + JSON.stringify({ reply, footer, title: document.title }));\n"
    "      };\n"
    "      report();\n"
    "    }, (e) => post('error info was rejected: ' + e));\n"
    "  });\n"
    "})();\n";

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("probe: %s\n", text ? text : "");
  fflush(stdout);
  g_free(text);
}

void webkit_user_content_manager_add_script(WebKitUserContentManager* manager, WebKitUserScript* script) {
  static void (*real)(WebKitUserContentManager*, WebKitUserScript*);
  static gboolean added;
  if (!real) real = (void (*)(WebKitUserContentManager*, WebKitUserScript*))dlsym(RTLD_NEXT, __func__);
  real(manager, script);
  if (added) return;
  added = TRUE;
  // Runs after the host's script, which is added first and placed at the document's start.
  WebKitUserScript* probe = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  real(manager, probe);
  webkit_user_script_unref(probe);
  webkit_user_content_manager_register_script_message_handler(manager, "qvprobe");
  g_signal_connect(manager, "script-message-received::qvprobe", G_CALLBACK(on_message), NULL);
}
