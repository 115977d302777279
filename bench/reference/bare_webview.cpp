// The reference of bench_desktop: a bare GTK window with one WebKitGTK view loading
// a static HTML file, whose script posts one message through a script message
// handler. That message is noted in TRELK_FIRST_INVOKE_FILE exactly as the desktop
// notes its page's first invoke, so both start-up times mean the same thing.
//
//   bare_webview PAGE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void on_message(WebKitUserContentManager*, gpointer, gpointer data) {
  auto* marker = static_cast<std::string*>(data);
  if (marker->empty()) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto text =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\n";
  g_file_set_contents(marker->c_str(), text.c_str(), -1, nullptr);
  marker->clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_webview PAGE.html\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const char* marker_env = std::getenv("TRELK_FIRST_INVOKE_FILE");
  std::string marker = marker_env ? marker_env : "";

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "tk");
  g_signal_connect(ucm, "script-message-received::tk", G_CALLBACK(on_message), &marker);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!uri) {
    std::fprintf(stderr, "bare_webview: %s is not an absolute path\n", argv[1]);
    return 2;
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
