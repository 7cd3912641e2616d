/* The floor for the client's start and memory: a bare WebKitGTK window of
 * the client's size loading one URL, nothing else.
 * bare_window URL */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void quit(GtkWidget* widget, gpointer data) {
  (void)widget;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: bare_window URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 420, 760);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
