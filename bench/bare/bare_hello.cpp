// The bare engine's start, for bench/window_bench.sh to compare the program's with: a WebKitGTK 4.1
// window showing a hello page served from a custom scheme, as the program serves its pages. The page
// tells the wall-clock times (ms since the epoch) of its first paint and of its load event through
// script messages; the program prints them ("painted MS", "loaded MS") and exits LINGER ms after the
// load (so that the web process's memory can be read meanwhile).
// Usage: bare_hello LINGER_MS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kPage[] = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>hello</title></head>
<body><p>hello</p><script>
const tell = (text) => window.webkit.messageHandlers.bench.postMessage(text);
new PerformanceObserver((list) => list.getEntriesByName('first-contentful-paint').forEach((entry) =>
  tell('painted ' + Math.round(performance.timeOrigin + entry.startTime)))).observe({type: 'paint', buffered: true});
addEventListener('load', () => tell('loaded ' + Date.now()));
</script></body></html>
)";

void ServePage(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

int linger = 0;

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  const bool loaded = g_str_has_prefix(text, "loaded ");
  g_free(text);
  if (!loaded) return;
  g_timeout_add(
      static_cast<guint>(linger),
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bare_hello LINGER_MS\n", stderr);
    return 2;
  }
  linger = std::atoi(argv[1]);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", ServePage, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "hello");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/");
  gtk_main();
  return 0;
}
