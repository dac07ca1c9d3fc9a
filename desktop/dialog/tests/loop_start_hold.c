/* Preloaded into the dialog server by tests: a thread that has just shown a
   window is held for KV_TEST_LOOP_HOLD_MS when it next starts to wait in the
   toolkit's loop, as a thread the system does not run for a while between
   the window's appearance and its loop. Both ways of waiting are covered: a
   main loop run and a blocking iteration. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;
typedef struct _GtkWidget GtkWidget;
typedef int gboolean;

static __thread int shown;

static void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

static void HoldAfterShow(void)
{
    if (!shown)
        return;
    shown = 0;
    const char *text = getenv("KV_TEST_LOOP_HOLD_MS");
    long ms = text ? atol(text) : 0;
    struct timespec hold = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&hold, &hold) != 0) {
    }
}

void gtk_widget_show_all(GtkWidget *widget)
{
    static void (*real)(GtkWidget *);
    if (!real)
        real = (void (*)(GtkWidget *))Next("gtk_widget_show_all");
    real(widget);
    shown = 1;
}

void g_main_loop_run(GMainLoop *loop)
{
    static void (*real)(GMainLoop *);
    if (!real)
        real = (void (*)(GMainLoop *))Next("g_main_loop_run");
    HoldAfterShow();
    real(loop);
}

gboolean g_main_context_iteration(GMainContext *context, gboolean mayBlock)
{
    static gboolean (*real)(GMainContext *, gboolean);
    if (!real)
        real = (gboolean(*)(GMainContext *, gboolean))Next("g_main_context_iteration");
    if (mayBlock)
        HoldAfterShow();
    return real(context, mayBlock);
}
