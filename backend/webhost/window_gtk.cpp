// The desktop window on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view. The page tree is
// served from the fixed origin orvantis://app by the asset server; WebKitGTK cannot intercept http,
// so the origin uses a scheme of its own. Page script reaches the host through a script message
// handler; answers are evaluated in the page on the main thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "asset_server.h"
#include "bridge.h"
#include "desktop_window.h"
#include "window_gtk.h"

namespace orv::webhost {

namespace {

constexpr const char* kScheme = "orvantis";
constexpr std::string_view kOrigin = kGtkPageOrigin;
constexpr const char* kBridgeHandler = "orvBridge";

// Owns one GObject reference.
template <class T>
struct GObjectPtr {
  T* ptr = nullptr;
  explicit GObjectPtr(T* p = nullptr) : ptr(p) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
};

// What the main thread's callbacks share. Lives until RunGtkWindow returns; `webView` is reset when
// the window is destroyed, and answers hold it weakly, so that late answers touch nothing.
struct Window : std::enable_shared_from_this<Window> {
  GtkWidget* window = nullptr;
  WebKitWebView* webView = nullptr;
  std::unique_ptr<AssetServer> assets;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  bool shown = false;
};

// Queues `work` on the main loop; tasks run in the order they were handed over.
void DispatchToMain(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The path of an orvantis://app/... URI exactly as written (still percent-encoded: the asset server
// decodes it once), or nothing for another host.
std::optional<std::string> PagePath(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

void ServePage(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const auto path = PagePath(webkit_uri_scheme_request_get_uri(request));
  AssetResponse answer = path ? self->assets->Serve(method ? method : "GET", *path)
                              : AssetResponse{404, "text/plain; charset=utf-8", "not found"};

  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  if (!answer.contentType.empty())
    webkit_uri_scheme_response_set_content_type(response.get(), answer.contentType.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A call message from page script. Only pages of our own origin may call the host.
void OnBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (!self->webView || !self->dispatcher) return;
  const char* current = webkit_web_view_get_uri(self->webView);
  if (!current || !PagePath(current)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  self->dispatcher->Handle(message, [weak = self->weak_from_this()](std::string answer) {
    const auto window = weak.lock();
    if (!window || !window->webView) return;
    const std::string script = bridge::AnswerScript(answer);
    webkit_web_view_evaluate_javascript(window->webView, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED || self->shown) return;
  self->shown = true;
  gtk_widget_show_all(self->window);
  gtk_window_present(GTK_WINDOW(self->window));
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* self = static_cast<Window*>(data);
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(self->window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s",
                                             "The web view process crashed and the application needs to be "
                                             "restarted.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Error");
  gtk_dialog_run(GTK_DIALOG(dialog));
  // At once and without the shut-down hook: a running agent is ended by the next start.
  std::_Exit(1);
}

gboolean OnTerminationSignal(gpointer data) {
  auto* self = static_cast<Window*>(data);
  // The same way as the title-bar button: the window closes, then the loop ends.
  if (self->window) {
    gtk_window_close(GTK_WINDOW(self->window));
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

void ApplyBackground(GtkWidget* window, WebKitWebView* webView, const Rgba& colour) {
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = "window { background-color: rgb(" + std::to_string(colour.r) + "," +
                           std::to_string(colour.g) + "," + std::to_string(colour.b) + "); }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Transparent (alpha 0) until a page paints, so the window's own colour shows through.
  const GdkRGBA viewColour{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
  webkit_web_view_set_background_color(webView, &viewColour);
}

}  // namespace

std::expected<void, std::string> RunDesktopWindow(const WindowSettings& settings, const bridge::Registry& registry,
                                                  const WindowHooks& hooks) {
  return RunGtkWindow(EmbeddedPageTree(), settings, registry, hooks);
}

std::expected<void, std::string> RunGtkWindow(const AssetTree& tree, const WindowSettings& settings,
                                              const bridge::Registry& registry, const WindowHooks& hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  const auto shared = std::make_shared<Window>();
  Window& self = *shared;
  self.assets =
      std::make_unique<AssetServer>(tree, bridge::PageScript(registry, bridge::WebKitTransport(kBridgeHandler)));
  self.dispatcher = std::make_unique<bridge::Dispatcher>(registry, DispatchToMain);

  // Local storage, cookies and cache all under the data folder, so the pages' records survive a restart.
  const std::string dataDir = (settings.dataDir / "data").string();
  const std::string cacheDir = (settings.dataDir / "cache").string();
  GObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr)));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                               (settings.dataDir / "cookies.sqlite").string().c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_web_context_register_uri_scheme(context.get(), kScheme, ServePage, &self, nullptr);

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_signal_connect(content.get(), (std::string("script-message-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(OnBridgeMessage), &self);
  webkit_user_content_manager_register_script_message_handler(content.get(), kBridgeHandler);

  GObjectPtr<WebKitSettings> webSettings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(webSettings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(webSettings.get(), FALSE);

  self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self.window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self.window), settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.minWidth;
  limits.min_height = settings.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(self.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(self.window), GTK_WIN_POS_CENTER);
  g_signal_connect(self.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* window = static_cast<Window*>(data);
                     window->window = nullptr;
                     window->webView = nullptr;
                     gtk_main_quit();
                   }),
                   &self);

  self.webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), "settings",
                                              webSettings.get(), nullptr));
  ApplyBackground(self.window, self.webView, settings.background);
  g_signal_connect(self.webView, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                               WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;  // no context menu
                   }),
                   nullptr);
  g_signal_connect(self.webView, "load-changed", G_CALLBACK(OnLoadChanged), &self);
  g_signal_connect(self.webView, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &self);
  gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.webView));

  const guint interruptSource = g_unix_signal_add(SIGINT, OnTerminationSignal, &self);
  const guint terminateSource = g_unix_signal_add(SIGTERM, OnTerminationSignal, &self);

  webkit_web_view_load_uri(self.webView, (std::string(kOrigin) + "/").c_str());
  std::thread startup;
  if (hooks.onStartup) startup = std::thread([&hooks] { hooks.onStartup(HostContext{DispatchToMain}); });

  gtk_main();

  g_source_remove(interruptSource);
  g_source_remove(terminateSource);
  if (self.window) gtk_widget_destroy(self.window);
  if (startup.joinable()) startup.join();
  if (hooks.onShutdown) hooks.onShutdown();
  self.dispatcher.reset();  // drops late answers and waits for calls still running
  return {};
}

}  // namespace orv::webhost
