// A second X client for the window test: the left half of its window ("source") starts a drag of the
// file URI given on the command line, the right half ("target") takes drops, so the test can show that
// its drag really delivers a file before dropping one on the program's window. Reports on standard
// output, a line each: "ready", "drag-begin", "drag-failed <GtkDragResult>", "drag-end",
// "received <uri>".
#include <gtk/gtk.h>

#include <cstdio>

namespace {

GtkTargetEntry uriList{const_cast<gchar*>("text/uri-list"), 0, 0};
const char* draggedUri = nullptr;

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void OnDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint) {
  gchar* uris[] = {const_cast<gchar*>(draggedUri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void OnDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::printf("received %s\n", uris && uris[0] ? uris[0] : "");
  std::fflush(stdout);
  g_strfreev(uris);
}

GtkWidget* Area(const char* label) {
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(label));
  gtk_widget_set_size_request(box, 200, 150);
  return box;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: drop_source FILE-URI\n", stderr);
    return 2;
  }
  draggedUri = argv[1];
  gtk_init(nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drop source");
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* source = Area("source");
  GtkWidget* target = Area("target");
  gtk_box_pack_start(GTK_BOX(row), source, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), target, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), row);

  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uriList, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*) { Say("drag-begin"); }), nullptr);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(OnDragDataGet), nullptr);
  g_signal_connect(source, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult result) -> gboolean {
                     std::printf("drag-failed %d\n", static_cast<int>(result));
                     std::fflush(stdout);
                     return TRUE;  // no animation of the icon flying back
                   }),
                   nullptr);
  g_signal_connect(source, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*) { Say("drag-end"); }), nullptr);

  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, &uriList, 1, GDK_ACTION_COPY);
  g_signal_connect(target, "drag-data-received", G_CALLBACK(OnDataReceived), nullptr);

  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*) -> gboolean {
                     Say("ready");
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
