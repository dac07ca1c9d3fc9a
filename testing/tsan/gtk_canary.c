// A race of this program's own in a GLib main loop handler. The sanitizer
// must report it with the suppression files of scripts/tsan in place: every
// window handler runs below GLib's dispatch, so a suppression that matched
// the toolkit's frames anywhere in a stack would hide our races with its own.
#include <glib.h>
#include <pthread.h>
#include <stdio.h>

static int g_written;
// Read and written with relaxed atomics, which order nothing for the
// sanitizer: the handler's read of g_written stays unordered with the write.
static int g_writerDone;

static void *Writer(void *unused)
{
    (void)unused;
    g_written = 1;
    __atomic_store_n(&g_writerDone, 1, __ATOMIC_RELAXED);
    return NULL;
}

static gboolean ReadOnceWritten(gpointer loop)
{
    if (!__atomic_load_n(&g_writerDone, __ATOMIC_RELAXED))
        return G_SOURCE_CONTINUE;
    printf("read %d in the handler\n", g_written);
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(void)
{
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    pthread_t writer;
    if (pthread_create(&writer, NULL, Writer, NULL) != 0)
        return 1;
    g_timeout_add(1, ReadOnceWritten, loop);
    g_main_loop_run(loop);
    pthread_join(writer, NULL);
    g_main_loop_unref(loop);
    return 0;
}
