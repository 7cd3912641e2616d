// The window with its web view on Linux: a GTK 3 top-level window holding one
// WebKitGTK view. Every call runs on the thread that called webviewCreate.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include "../platform.h"
#include "user_linux.h"
#include "software_gl_linux.h"
#include "x11_errors.h"

namespace platform {

struct WebView {
  GtkWidget* window = nullptr;  // null once GTK has destroyed it
  GtkWidget* view = nullptr;
  bool autoFocus = true;
};

namespace {

void onDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebView*>(data);
  w->window = nullptr;
  w->view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Keyboard focus follows the window into the page, so typing works at once.
void onActiveChanged(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WebView*>(data);
  if (w->autoFocus && w->window && w->view && gtk_window_is_active(GTK_WINDOW(w->window)))
    gtk_widget_grab_focus(w->view);
}

// A stop request from the terminal or the session ends the loop as a closed
// window does, so the exit clean-up (the disconnect) still runs.
gboolean onStopSignal(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;
}

// The window manager learns which buttons to offer from these hints.
void applyWindowFunctions(GtkWidget* window, bool fixed) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  if (fixed) {
    gdk_window_set_functions(gdk,
                             GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
    gdk_window_set_decorations(gdk, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE |
                                                    GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
  } else {
    gdk_window_set_functions(gdk, GDK_FUNC_ALL);
    gdk_window_set_decorations(gdk, GDK_DECOR_ALL);
  }
}

void onRealize(GtkWidget* window, gpointer) {
  applyWindowFunctions(window, !gtk_window_get_resizable(GTK_WINDOW(window)));
}

// Root acting for a user keeps its profile in root's own folder: whatever it
// made in the user's home would be root's, and the user's next start could
// not write it. The page gets the account back from the client all the same.
std::string profileFolder(const std::string& dataDir) {
  if (::geteuid() != 0 || requestingUser() == 0) return dataDir;
  std::string err;
  std::string folder = adminFolder(err);
  return folder.empty() ? "" : folder + "/webview";
}

// The browser profile (local storage, cache) lives under dataDir so the
// page's storage survives restarts; an empty dataDir keeps WebKit's default.
WebKitWebContext* newContext(const std::string& requested) {
  std::string dataDir = profileFolder(requested);
  if (dataDir.empty()) return webkit_web_context_new();
  std::string data = dataDir + "/data";
  std::string cache = dataDir + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// One page from our own loopback server: nothing to cache between visits, no
// history to keep pages for, no text the user writes prose in.
void leaveOutBrowserFeatures(WebKitWebContext* context, WebKitSettings* settings, bool debug) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, debug);
}

GtkWidget* newView(const WebViewOptions& options) {
  WebKitWebContext* context = newContext(options.dataDir);
  if (!context) return nullptr;
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (!view) {
    g_object_unref(context);
    return nullptr;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  leaveOutBrowserFeatures(context, settings, options.debug);
  g_object_unref(context);
  // Composited layers cost a software rasteriser a full-window pass for every
  // frame the wave background draws; painting on the CPU costs far less.
  if (softwareGLOnly(g_getenv("LIBGL_ALWAYS_SOFTWARE")))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!options.debug) g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  return view;
}

}  // namespace

WebView* webviewCreate(const WebViewOptions& options) {
  // The Wayland app id names the launcher entry; on X11 the window's class
  // is "Korvo", which the entry's StartupWMClass names.
  g_set_prgname("org.korvo.Korvo");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  gdk_set_program_class("Korvo");
  tolerateLostWindows();
  GtkWidget* view = newView(options);
  if (!view) return nullptr;
  g_object_ref_sink(view);

  auto* w = new WebView;
  w->view = view;
  w->autoFocus = options.autoFocus;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  if (options.centre) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), view);
  g_object_unref(view);  // the window holds it now

  g_signal_connect(w->window, "destroy", G_CALLBACK(onDestroy), w);
  g_signal_connect(w->window, "realize", G_CALLBACK(onRealize), nullptr);
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(onActiveChanged), w);
  gtk_widget_show_all(w->window);
  if (w->autoFocus) gtk_widget_grab_focus(view);
  return w;
}

void webviewSetSize(WebView* w, int width, int height, SizeHint hint) {
  if (!w || !w->window) return;
  GtkWindow* window = GTK_WINDOW(w->window);
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  switch (hint) {
    case SizeHint::Fixed:
      // A non-resizable GTK window takes its child's request as its size.
      gtk_widget_set_size_request(w->view, width, height);
      gtk_window_set_resizable(window, FALSE);
      gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                    GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      break;
    case SizeHint::Min:
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
      break;
    case SizeHint::Max:
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MAX_SIZE);
      break;
    case SizeHint::None:
      gtk_window_set_resizable(window, TRUE);
      gtk_window_resize(window, width, height);
      break;
  }
  applyWindowFunctions(w->window, hint == SizeHint::Fixed);
}

void webviewNavigate(WebView* w, const std::string& url) {
  if (w && w->view) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), url.c_str());
}

bool webviewRun(WebView* w) {
  if (!w || !w->window) return true;
  guint sources[] = {g_unix_signal_add(SIGINT, onStopSignal, nullptr),
                     g_unix_signal_add(SIGTERM, onStopSignal, nullptr),
                     g_unix_signal_add(SIGHUP, onStopSignal, nullptr)};
  gtk_main();
  for (guint id : sources) g_source_remove(id);
  return true;
}

void webviewDestroy(WebView* w) {
  if (!w) return;
  if (w->window) gtk_widget_destroy(w->window);
  delete w;
}

}  // namespace platform
