// The bare engine's bridge, for bench/window_bench.sh to compare the program's with: a WebKitGTK 4.1
// window whose page posts call messages that native code answers at once, in the message handler,
// through the message reply. The page makes CALLS calls one at a time, then PIPELINED at once, and
// posts its figures; the program prints them as one JSON line and exits.
// Usage: bare_bridge CALLS PIPELINED
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

JSCContext* replies = nullptr;

const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const handler = window.webkit.messageHandlers.bench;
  let last = 0;
  const call = async () => {
    const id = ++last;
    const answer = JSON.parse(await handler.postMessage(JSON.stringify({id, name: 'service.Nebula.Status', args: []})));
    if (answer.id !== id || answer.result !== 0) throw new Error('wrong answer');
    return answer.result;
  };
  for (let i = 0; i < 50; i++) await call(); // warm-up
  let start = performance.now();
  for (let i = 0; i < @CALLS@; i++) await call();
  const sequentialMs = performance.now() - start;
  start = performance.now();
  await Promise.all(Array.from({length: @PIPELINED@}, call));
  const pipelinedMs = performance.now() - start;
  handler.postMessage(JSON.stringify({report: {calls: @CALLS@, sequentialMs, pipelined: @PIPELINED@, pipelinedMs}}));
})();
</script></body></html>
)";

// Answers {"id":N,...} with {"id":N,"result":0}; the report ends the program.
gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (message.starts_with("{\"report\":")) {
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    gtk_main_quit();
    return TRUE;
  }
  const auto start = message.find("\"id\":") + 5;
  const std::string answer = "{\"id\":" + message.substr(start, message.find(',', start) - start) + ",\"result\":0}";
  JSCValue* result = jsc_value_new_string(replies, answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bare_bridge CALLS PIPELINED\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  replies = jsc_context_new();  // after the web view: made before WebKit starts, it keeps pages from loading
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  const std::string page = Replace(Replace(kPage, "@CALLS@", argv[1]), "@PIPELINED@", argv[2]);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://bench.localhost/");
  gtk_main();
  return 0;
}
