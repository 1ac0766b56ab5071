// The reference of bench/startup_bench.mjs: a bare WebKitGTK program that
// opens one window on a page, as plainly as the toolkit allows.
//   bare_webkit URL [--hidden]
// It runs until SIGTERM or SIGINT. Without a URL it only says what it is for.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("bare_webkit: the reference program of bench/startup_bench.mjs (bare_webkit URL [--hidden])");
    return 0;
  }
  bool hidden = argc > 2 && std::strcmp(argv[2], "--hidden") == 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webkit: no display\n", stderr);
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK");
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show(view);
  if (!hidden) gtk_widget_show(window);
  gtk_main();
  return 0;
}
