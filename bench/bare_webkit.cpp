// The reference of bench/startup_bench.mjs and window_bench.mjs: a bare
// WebKitGTK program that opens one window on a page, as plainly as the
// toolkit allows, and one more on the same page for each line on stdin.
//   bare_webkit URL [--hidden]
// It runs until SIGTERM or SIGINT. Without a URL it only says what it is for.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_url;

GtkWidget* open_window(bool show) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK");
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_url.c_str());
  gtk_widget_show(view);
  if (show) gtk_widget_show(window);
  return window;
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  GIOStatus st = g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr);
  g_free(line);
  if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  if (st != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  open_window(true);
  return G_SOURCE_CONTINUE;
}

}  // namespace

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
  g_url = argv[1];
  GtkWidget* window = open_window(!hidden);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
