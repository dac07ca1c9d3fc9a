// The dialog base: the record every dialog answers with, the dialog mutex,
// the toolkit helpers and the common window skeleton of the dialog kinds.
#include "kvdialogserver.h"

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr guint16 kBackground = 0xF0F0;

// Dialogs waiting for the dialog mutex sleep here until it is released or
// they are cancelled, instead of trying it in steps.
std::mutex g_guiGate;
std::condition_variable g_guiGateChanged;

} // namespace

GMutex GUIBase::s_GuiMutex;

GUIBase::GUIBase(const tagBlkUiParam *request, CConfig *config) : m_config(config)
{
    if (request)
        memcpy(&m_record, request, sizeof m_record);
    else
        memset(&m_record, 0, sizeof m_record);
    m_record.status = UI_STATUS_CANCELLED;
}

GUIBase::~GUIBase()
{
    KvMemSafeClear(&m_record, sizeof m_record);
    delete m_config;
    m_config = nullptr;
    m_window = nullptr;
}

KvResult GUIBase::update(const void *bytes, uint32_t length)
{
    (void)bytes, (void)length;
    return KV_OK;
}

KvResult GUIBase::GetResponse(void *buffer, uint32_t *length)
{
    std::lock_guard<std::recursive_mutex> lock(m_recordMutex);
    KvGetReturnData(&m_record, sizeof m_record, buffer, length);
    return KV_OK;
}

uint32_t GUIBase::IsFinished()
{
    std::lock_guard<std::recursive_mutex> lock(m_recordMutex);
    return m_finished;
}

KvResult GUIBase::StatusSnapshot(void *buffer, uint32_t *length)
{
    std::lock_guard<std::recursive_mutex> lock(m_recordMutex);
    KvResult r = GetResponse(buffer, length);
    if (r == KV_OK && buffer && *length >= sizeof(uint32_t) && !IsFinished()) {
        const uint32_t running = UI_STATUS_RUNNING;
        memcpy(buffer, &running, sizeof running);
    }
    return r;
}

void GUIBase::SetStatus(uint32_t status)
{
    std::lock_guard<std::recursive_mutex> lock(m_recordMutex);
    m_record.status = status;
}

void GUIBase::SetFinished()
{
    std::lock_guard<std::recursive_mutex> lock(m_recordMutex);
    m_finished = 1;
}

bool GUIBase::SetWidgetFont(GtkWidget *widget, const char *family, int points, bool onChild)
{
    if (!widget || !family)
        return false;
    GtkWidget *target = onChild ? gtk_bin_get_child(GTK_BIN(widget)) : widget;
    if (!target)
        return false;
    PangoFontDescription *font = pango_font_description_from_string(family);
    pango_font_description_set_size(font, points * PANGO_SCALE);
    gtk_widget_modify_font(target, font);
    pango_font_description_free(font);
    return true;
}

uint32_t GUIBase::Set_BG_Color(GtkWidget *widget)
{
    GdkColor color = {0, kBackground, kBackground, kBackground};
    gtk_widget_modify_bg(widget, GTK_STATE_NORMAL, &color);
    return 1;
}

void GUIBase::FocusEvent(GtkWidget *window)
{
    if (!window || !gtk_widget_get_window(window))
        return;
    GdkEvent *event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = TRUE;
    gtk_widget_send_focus_change(window, event);
    gdk_event_free(event);
}

void GUIBase::SetInputFoucs(GtkWidget *widget)
{
    // The focus goes to this dialog's own window, never to the root
    // window, so typed keys cannot reach whatever lies under the pointer.
    if (!widget)
        return;
    GtkWidget *top = gtk_widget_get_toplevel(widget);
    if (!top || !gtk_widget_is_toplevel(top))
        return;
    gtk_window_present(GTK_WINDOW(top));
    GdkWindow *window = gtk_widget_get_window(top);
    if (window) {
        Display *display = GDK_WINDOW_XDISPLAY(window);
        // The window must be viewable before it can take the focus.
        gdk_window_process_updates(window, TRUE);
        gdk_display_sync(gdk_drawable_get_display(window));
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, GDK_WINDOW_XID(window), &attributes) &&
            attributes.map_state == IsViewable) {
            gdk_error_trap_push();
            XSetInputFocus(display, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
            XFlush(display);
            gdk_error_trap_pop();
        }
    }
    if (widget != top)
        gtk_widget_grab_focus(widget);
}

KvResult GUIBase::GetModuleFileName(char *buffer, uint32_t size)
{
    if (!buffer || size < 2)
        return KV_ERR_INVALID_DATA;
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n <= 0 || static_cast<uint32_t>(n) >= size - 1)
        return KV_ERR_INVALID_DATA;
    buffer[n] = '\0';
    if (char *slash = strrchr(buffer, '/'))
        *slash = '\0';
    return KV_OK;
}

void GUIBase::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(g_guiGate);
        m_cancelled = true;
    }
    g_guiGateChanged.notify_all();
}

bool GUIBase::AcquireGuiMutex()
{
    // A dialog cancelled while it waits gives up instead of showing its
    // window later; the wait ends on a release or on the cancel.
    std::unique_lock<std::mutex> lock(g_guiGate);
    bool locked = false;
    g_guiGateChanged.wait(lock, [&] {
        if (m_cancelled)
            return true;
        locked = g_mutex_trylock(&s_GuiMutex) != FALSE;
        return locked;
    });
    return locked;
}

void GUIBase::ReleaseGuiMutex()
{
    {
        std::lock_guard<std::mutex> lock(g_guiGate);
        g_mutex_unlock(&s_GuiMutex);
    }
    g_guiGateChanged.notify_all();
}

KvResult GUIBase::CloseWindow()
{
    // Called by the session thread under the toolkit lock, or by a handler.
    if (m_window) {
        GtkWidget *window = m_window;
        m_window = nullptr;
        gtk_widget_destroy(window);
    }
    return KV_OK;
}

gboolean GUIBase::OnOk_callback(GtkWidget *, gpointer self)
{
    GUIBase *dialog = static_cast<GUIBase *>(self);
    if (!dialog->AcceptInput())
        return FALSE;
    dialog->SetStatus(UI_STATUS_DONE);
    dialog->CloseWindow();
    return FALSE;
}

gboolean GUIBase::OnCancle_callback(GtkWidget *, gpointer self)
{
    GUIBase *dialog = static_cast<GUIBase *>(self);
    dialog->RejectInput();
    dialog->SetStatus(UI_STATUS_CANCELLED);
    dialog->CloseWindow();
    return FALSE;
}

void GUIBase::destroy_callback(GtkWidget *, gpointer self)
{
    GUIBase *dialog = static_cast<GUIBase *>(self);
    {
        std::lock_guard<std::recursive_mutex> lock(dialog->m_recordMutex);
        if (dialog->m_record.status != UI_STATUS_DONE)
            dialog->m_record.status = UI_STATUS_CANCELLED;
        dialog->m_finished = 1;
    }
    dialog->m_window = nullptr;
    if (dialog->m_timer) {
        g_source_remove(dialog->m_timer);
        dialog->m_timer = 0;
    }
    // The window's loop sees the mark after its current wait, which the
    // wake-up ends at once, even when it has not begun that wait yet.
    dialog->m_windowUp = false;
    g_main_context_wakeup(nullptr);
}

gboolean GUIBase::Copypaste_callback(GtkWidget *, GdkEvent *event, gpointer)
{
    // No pasting into protected entries: neither Ctrl+V nor the context menu.
    if (event->type == GDK_KEY_PRESS) {
        const GdkEventKey *key = &event->key;
        return (key->state & GDK_CONTROL_MASK) && (key->keyval == GDK_KEY_V || key->keyval == GDK_KEY_v);
    }
    if (event->type == GDK_BUTTON_PRESS)
        return event->button.button == 3;
    return FALSE;
}

gboolean GUIBase::entry_callback(gpointer self)
{
    GUIBase *dialog = static_cast<GUIBase *>(self);
    gdk_threads_enter();
    dialog->OnTimer();
    gdk_threads_leave();
    return TRUE;
}

KvResult GUIBase::RunWindow(const char *builderFile, uint32_t delayMs)
{
    char directory[4096];
    if (GetModuleFileName(directory, sizeof directory) != KV_OK)
        return KV_ERR_INVALID_DATA;
    if (delayMs)
        KvOsSleep(delayMs);
    if (!AcquireGuiMutex())
        return KV_OK;

    char path[4352];
    KvStrPrintf(path, sizeof path, "%s/res/%s", directory, builderFile);
    gdk_threads_enter();
    GtkBuilder *builder = gtk_builder_new();
    WindowParts parts;
    bool built = gtk_builder_add_from_file(builder, path, nullptr) != 0 &&
                 BuildWindow(builder, directory, &parts) && parts.window;
    if (!built) {
        if (parts.window)
            gtk_widget_destroy(parts.window);
        g_object_unref(builder);
        gdk_threads_leave();
        ReleaseGuiMutex();
        return KV_ERR_INVALID_DATA;
    }
    m_window = parts.window;
    m_windowUp = true;
    g_signal_connect(m_window, "destroy", G_CALLBACK(destroy_callback), this);
    for (GtkWidget *button : {parts.okButton, parts.cancelButton}) {
        if (!button)
            continue;
        GCallback handler =
            button == parts.okButton ? G_CALLBACK(OnOk_callback) : G_CALLBACK(OnCancle_callback);
        g_signal_connect(button, "pressed", handler, this);
        g_signal_connect(button, "activate", handler, this);
    }
    if (uint32_t period = TimerPeriodMs())
        m_timer = g_timeout_add(period, entry_callback, this);
    g_object_unref(builder);

    Set_BG_Color(m_window);
    gtk_window_set_keep_above(GTK_WINDOW(m_window), TRUE);
    gtk_widget_show_all(m_window);
    gdk_window_set_functions(gtk_widget_get_window(m_window), WindowFunctions());
    SetInputFoucs(parts.focus ? parts.focus : m_window);
    // A stop that came while the window was being built closes it now.
    if (Cancelled())
        CloseWindow();
    // The window's own loop, without the toolkit lock, which its handlers
    // take. It ends on the window's mark, not on a quit of a main loop: a
    // quit that another thread's close sends before the loop has begun
    // would be lost, and the dialog mutex held for ever.
    gdk_threads_leave();
    while (m_windowUp)
        g_main_context_iteration(nullptr, TRUE);
    gdk_threads_enter();
    gdk_flush();
    gdk_threads_leave();
    ReleaseGuiMutex();
    return KV_OK;
}
