// Writes the program's icon at one size as PNG, for the icon theme: icon_png INPUT SIZE OUTPUT.
// The artwork is the Windows program's icon, so both platforms show the same picture.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s INPUT SIZE OUTPUT\n", argv[0]);
    return 2;
  }
  const int size = atoi(argv[2]);
  if (size <= 0) {
    fprintf(stderr, "icon_png: bad size %s\n", argv[2]);
    return 2;
  }
  GError* error = NULL;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (source == NULL) {
    fprintf(stderr, "icon_png: %s: %s\n", argv[1], error->message);
    return 1;
  }
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
  // No time stamp or other text chunk: the same input gives the same bytes, build after build.
  const gboolean saved = scaled != NULL && gdk_pixbuf_save(scaled, argv[3], "png", &error, "compression", "9", NULL);
  if (!saved) fprintf(stderr, "icon_png: %s: %s\n", argv[3], error ? error->message : "cannot scale");
  if (scaled != NULL) g_object_unref(scaled);
  g_object_unref(source);
  return saved ? 0 : 1;
}
