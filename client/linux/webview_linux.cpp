// The window with its web view on Linux: a GTK 3 top-level window holding one
// WebKitGTK view. Every call runs on the thread that called webviewCreate.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include "../navigation.h"
#include "../platform.h"
#include "display_lost_linux.h"
#include "software_gl_linux.h"
#include "window_libraries_linux.h"
#include "x11_errors.h"

namespace platform {

struct WebView {
  GtkWidget* window = nullptr;  // null once GTK has destroyed it
  GtkWidget* view = nullptr;
  bool autoFocus = true;
  // The origin of the first address the view was sent to: the only place
  // the view may show.
  std::string pageOrigin;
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

void openInBrowser(WebView* w, const char* url) {
  GError* error = nullptr;
  GtkWindow* parent = w->window ? GTK_WINDOW(w->window) : nullptr;
  if (!gtk_show_uri_on_window(parent, url, GDK_CURRENT_TIME, &error)) g_clear_error(&error);
}

// The view shows the client's own page only: a link to a web site goes to the
// user's browser, any other address nowhere.
void decideNavigation(WebView* w, WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  auto* policy = WEBKIT_POLICY_DECISION(decision);
  switch (chooseNavigation(w->pageOrigin, url)) {
    case Navigation::Stay:
      webkit_policy_decision_use(policy);
      break;
    case Navigation::OpenInBrowser:
      webkit_policy_decision_ignore(policy);
      openInBrowser(w, url.c_str());
      break;
    case Navigation::Refuse:
      webkit_policy_decision_ignore(policy);
      break;
  }
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      decideNavigation(static_cast<WebView*>(data), WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // A response the view cannot show is dropped, never saved.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// Nothing from the page lands in the user's files.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// Nor does the page read any of them.
gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

// The browser profile (local storage, cache) lives under dataDir so the
// page's storage survives restarts; an empty dataDir keeps WebKit's default.
WebKitWebContext* newContext(const std::string& dataDir) {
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
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
  g_object_unref(context);
  // Composited layers cost a software rasteriser a full-window pass for every
  // frame the wave background draws; painting on the CPU costs far less.
  if (softwareGLOnly(g_getenv("LIBGL_ALWAYS_SOFTWARE")))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!options.debug) g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onRunFileChooser), nullptr);
  // A dropped link or file would be a navigation of its own.
  gtk_drag_dest_unset(view);
  return view;
}

}  // namespace

WebView* webviewCreate(const WebViewOptions& options) {
  // The Wayland app id names the launcher entry; on X11 the window's class
  // is "Korvo", which the entry's StartupWMClass names.
  g_set_prgname("org.korvo.Korvo");
  if (!loadWindowLibraries() || !gtk_init_check(nullptr, nullptr)) return nullptr;
  gdk_set_program_class("Korvo");
  tolerateLostWindows();
  onDisplayLost(options.displayLost);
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
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), w);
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
  if (!w || !w->view) return;
  if (w->pageOrigin.empty()) w->pageOrigin = urlOrigin(url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), url.c_str());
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

void webviewPresent(WebView* w) {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* view = static_cast<WebView*>(data);
        if (view->window) gtk_window_present(GTK_WINDOW(view->window));
        return G_SOURCE_REMOVE;
      },
      w);
}

void webviewDestroy(WebView* w) {
  if (!w) return;
  if (w->window) gtk_widget_destroy(w->window);
  delete w;
}

}  // namespace platform
