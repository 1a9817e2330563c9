// A GTK 3 window with one multi-line text field that has the keyboard focus.
//   sway_text_field <text file> <key fifo> <ack fifo>
// Every change of the field's text is written whole to <text file> (through a temporary
// file renamed into place), so a test can watch what arrived. Text and keys come through
// the compositor, as from any keyboard. Escape types nothing: it is the test's mark, and
// <text file>.mark then holds how many marks arrived, written after the text of every key
// before it. Lines on <key fifo> are requests of the test, each answered with a line on
// <ack fifo> after every event the compositor sent before it: "998 0 0" sets the whole
// text to the contents of <text file>.preset, the cursor at its end.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static const char* out_path;
static GtkWidget* view;
static FILE* ack;

static void save(GtkTextBuffer* buffer, gpointer data) {
    (void)data;
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    gchar* tmp = g_strdup_printf("%s.tmp", out_path);
    // No flush to disk: a test reads the file at once, and a sync per key made the field
    // far slower than any real client on a machine busy writing.
    g_file_set_contents_full(tmp, text, -1, G_FILE_SET_CONTENTS_NONE, 0644, NULL);
    g_rename(tmp, out_path);
    g_free(tmp);
    g_free(text);
}

static gboolean ready(gpointer data) {
    (void)data;
    gchar* path = g_strdup_printf("%s.ready", out_path);
    g_file_set_contents(path, "", 0, NULL);
    g_free(path);
    return G_SOURCE_REMOVE;
}

static gboolean focused(GtkWidget* w, GdkEvent* e, gpointer data) {
    (void)w;
    (void)e;
    (void)data;
    g_timeout_add(300, ready, NULL);
    return FALSE;
}

static void preset(void) {
    gchar* path = g_strdup_printf("%s.preset", out_path);
    gchar* text = NULL;
    if (g_file_get_contents(path, &text, NULL, NULL)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        gtk_text_buffer_set_text(buffer, text, -1);
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_place_cursor(buffer, &end);
    }
    g_free(text);
    g_free(path);
}

static void apply_request(int code) {
    // A round trip: whatever the compositor delivered before this request is applied first.
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (code == 998) preset();
}

static gboolean on_key(GtkWidget* w, GdkEventKey* e, gpointer data) {
    (void)w;
    (void)data;
    if (e->keyval != GDK_KEY_Escape) return FALSE;
    static int marks;
    gchar* path = g_strdup_printf("%s.mark", out_path);
    gchar* tmp = g_strdup_printf("%s.tmp", path);
    gchar* count = g_strdup_printf("%d", ++marks);
    g_file_set_contents_full(tmp, count, -1, G_FILE_SET_CONTENTS_NONE, 0644, NULL);
    g_rename(tmp, path);
    g_free(count);
    g_free(tmp);
    g_free(path);
    return TRUE;
}

static gboolean on_key_line(GIOChannel* ch, GIOCondition cond, gpointer data) {
    (void)data;
    if (cond & (G_IO_HUP | G_IO_ERR)) return G_SOURCE_REMOVE;
    gchar* line = NULL;
    gsize len = 0;
    while (g_io_channel_read_line(ch, &line, &len, NULL, NULL) == G_IO_STATUS_NORMAL && line) {
        int code = 0;
        if (sscanf(line, "%d", &code) == 1) apply_request(code);
        g_free(line);
        line = NULL;
        fputs("ok\n", ack);
        fflush(ack);
    }
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4) return 2;
    out_path = argv[1];
    // Read-write opens of the FIFOs never block and never see end of file.
    const int key_fd = open(argv[2], O_RDWR | O_CLOEXEC);
    const int ack_fd = open(argv[3], O_RDWR | O_CLOEXEC);
    if (key_fd < 0 || ack_fd < 0) return 2;
    ack = fdopen(ack_fd, "w");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 300);
    view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(save),
                     NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(view, "focus-in-event", G_CALLBACK(focused), NULL);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), NULL);
    GIOChannel* keys = g_io_channel_unix_new(key_fd);
    // Non-blocking: the loop above reads every whole line there is, then yields.
    g_io_channel_set_flags(keys, G_IO_FLAG_NONBLOCK, NULL);
    g_io_add_watch(keys, G_IO_IN | G_IO_HUP | G_IO_ERR, on_key_line, NULL);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
