// A GTK module the window tests load into the real client (GTK_MODULES) to
// act on its page from outside: each line written to the pipe named by
// PAGE_DRIVER_IN is a script run in the page, and its result goes as one line
// to the file named by PAGE_DRIVER_OUT ("ok VALUE" or "error MESSAGE").
// Everything a script starts still passes through the client's own handling
// of the page, as a user's click would.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

FILE* out = nullptr;

void report(const char* status, const char* text) {
  std::string line = text ? text : "";
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(out, "%s %s\n", status, line.c_str());
  std::fflush(out);
}

WebKitWebView* findView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findView(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* clientView() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) found = findView(GTK_WIDGET(w->data));
  g_list_free(windows);
  return found;
}

void onEvaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    report("error", error->message);
    g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  report("ok", text);
  g_free(text);
  g_object_unref(value);
}

gboolean onLine(GIOChannel* channel, GIOCondition, gpointer) {
  char* line = nullptr;
  gsize length = 0;
  while (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    WebKitWebView* view = clientView();
    if (!view)
      report("error", "no web view");
    else
      webkit_web_view_evaluate_javascript(view, line, -1, nullptr, nullptr, nullptr, onEvaluated,
                                          nullptr);
    g_free(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* in = g_getenv("PAGE_DRIVER_IN");
  const char* outPath = g_getenv("PAGE_DRIVER_OUT");
  if (!in || !outPath) return;
  // WebKit's helper processes inherit GTK_MODULES; only the client reads the pipe.
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* name = exe ? g_path_get_basename(exe) : nullptr;
  if (name && g_str_has_prefix(name, "WebKit")) return;
  out = std::fopen(outPath, "ae");
  // Open for writing too, so the pipe never reports its end between writers.
  int fd = open(in, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (!out || fd < 0) return;
  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  g_io_add_watch(channel, G_IO_IN, onLine, nullptr);
}
