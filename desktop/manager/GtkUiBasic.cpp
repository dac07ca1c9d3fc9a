/*
 * Wraps GTK windows and tree views so that dialogs can address widgets by their builder ids. A
 * CWindow builds its window from an entry of g_GtkGladeSet when first shown, and GTK's delete,
 * destroy and timer callbacks lead to the virtual DoDelete, DoDestroy and DoTimer. The setters
 * look their widget up in the builder and do nothing when it is absent or of the wrong type.
 * CTreeView puts a tree store and a column on a view of the builder and reads and writes rows
 * through that store. Widgets belong to the GUI thread; SetWindowShow can queue a request from
 * another one.
 */
#include "GtkUiBasic.h"

#include "kvbase/kv_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

char g_szExePath[KV_EXE_PATH_ROOM] = "";

namespace {

constexpr guint kTimerMs = 100;
constexpr uint32_t kUtf8Max = 4; // bytes of one character in UTF-8 at most

// The shared cell can outlive the window object. The destructor of CWindow sets it to null, so a
// request still queued finds that there is nothing left to show.
struct ShowRequest {
    std::shared_ptr<CWindow *> alive;
    korvane::EnBool show;
};

} // namespace

int KvUiResolvePath(const char *relative, char *out)
{
    if (!relative || !out)
        return 0;
    size_t relLen = strlen(relative);
    if (g_szExePath[0] == '\0') {
        if (relLen >= KV_EXE_PATH_ROOM)
            return 0;
        memcpy(out, relative, relLen + 1);
        return 1;
    }
    size_t dirLen = strnlen(g_szExePath, KV_EXE_PATH_ROOM);
    // The length of relative is tested first so that the subtraction cannot wrap. The slash is not
    // counted: when both lengths add up to KV_EXE_PATH_ROOM - 1 this test passes, snprintf returns
    // KV_EXE_PATH_ROOM, and the last line refuses the cut path.
    if (relLen >= KV_EXE_PATH_ROOM || dirLen >= KV_EXE_PATH_ROOM - relLen)
        return 0;
    int n = snprintf(out, KV_EXE_PATH_ROOM, "%s/%s", g_szExePath, relative);
    return n > 0 && size_t(n) < KV_EXE_PATH_ROOM ? 1 : 0;
}

// ---- CWindow -------------------------------------------------------------------------------

CWindow::CWindow() : m_pAlive(std::make_shared<CWindow *>(this)) {}

CWindow::CWindow(int index, GtkWindow *parent)
    : m_pParent(parent), m_nIndex(index), m_pAlive(std::make_shared<CWindow *>(this))
{
}

// The shared cell is cleared first for the sake of queued show requests; the timer goes next,
// since its callback uses this object.
CWindow::~CWindow()
{
    *m_pAlive = nullptr;
    if (m_u4TimerId)
        g_source_remove(m_u4TimerId);
    // The window outlives no wrapper: its handlers would reach a deleted object.
    if (m_pWindow) {
        // With the handlers still connected, the destroy below would also run DoDestroy and so
        // quit the main loop.
        g_signal_handlers_disconnect_matched(m_pWindow, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        gtk_widget_destroy(GTK_WIDGET(m_pWindow));
    }
    if (m_pBuilder)
        g_object_unref(m_pBuilder);
}

// Builds the window once; later calls return 1 and at most change the parent. A negative index is
// refused even then, while the upper limit is tested only before building.
int CWindow::Create(int index, GtkWindow *parent)
{
    if (index < 0)
        return 0;
    if (parent)
        m_pParent = parent;
    if (m_bCreated)
        return 1;
    if (index >= g_GtkGladeSetNum)
        return 0;
    if (!m_pBuilder)
        m_pBuilder = gtk_builder_new();
    GError *error = nullptr;
    if (!gtk_builder_add_from_string(m_pBuilder, g_GtkGladeSet[index], -1, &error)) {
        if (error)
            g_error_free(error);
        return 0;
    }
    m_nIndex = index;
    GObject *window = gtk_builder_get_object(m_pBuilder, "WINDOW_MAIN");
    if (!window || !GTK_IS_WINDOW(window))
        return 0;
    m_pWindow = GTK_WINDOW(window);
    GdkColor white;
    if (gdk_color_parse("White", &white))
        gtk_widget_modify_bg(GTK_WIDGET(m_pWindow), GTK_STATE_NORMAL, &white);
    g_signal_connect(m_pWindow, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    g_signal_connect(m_pWindow, "destroy", G_CALLBACK(OnDestroyEvent), this);
    m_u4TimerId = g_timeout_add(kTimerMs, OnTimerCallBackFun, this);
    m_bCreated = 1;
    return 1;
}

// Runs at each showing, not just after the window is built, so an override must bear repetition.
// Returning 0 keeps the window from being shown.
int CWindow::OnInit() { return 1; }

// Returns as soon as the window is shown. No nested main loop runs here, so a result of 1 says
// nothing of what the user chose.
int CWindow::DoModal(korvane::EnBool keepAbove)
{
    if (!Create(m_nIndex, m_pParent) || !OnInit())
        return 0;
    gtk_window_set_modal(m_pWindow, TRUE);
    if (keepAbove == 1)
        gtk_window_set_keep_above(m_pWindow, TRUE);
    if (m_pParent)
        gtk_window_set_transient_for(m_pWindow, m_pParent);
    gtk_widget_show(GTK_WIDGET(m_pWindow));
    return 1;
}

int CWindow::Show()
{
    if (!Create(m_nIndex, m_pParent) || !OnInit())
        return 0;
    gtk_widget_show(GTK_WIDGET(m_pWindow));
    return 1;
}

// Returning 0 lets GTK go on to destroy the window, which reaches DoDestroy and ends the main
// loop. A window meant to be shown again overrides this and returns nonzero.
int CWindow::DoDelete() { return 0; }

int CWindow::DoDestroy()
{
    if (m_pBuilder) {
        g_object_unref(m_pBuilder);
        m_pBuilder = nullptr;
    }
    if (m_pWindow) {
        GtkWidget *window = GTK_WIDGET(m_pWindow);
        // Cleared before the destroy because gtk_widget_destroy emits "destroy", which enters
        // DoDestroy again; that second pass then finds no window.
        m_pWindow = nullptr;
        gtk_widget_destroy(window);
    }
    gtk_main_quit();
    return 1;
}

int CWindow::DoTimer() { return 1; }

gboolean CWindow::OnDeleteEvent(GtkWidget *, GdkEvent *, gpointer data)
{
    return static_cast<CWindow *>(data)->DoDelete() != 0;
}

void CWindow::OnDestroyEvent(GtkWidget *, gpointer data) { static_cast<CWindow *>(data)->DoDestroy(); }

// GLib drops a timer whose callback returns FALSE. The id is zeroed then, so that the destructor
// does not remove a source that is already gone.
gboolean CWindow::OnTimerCallBackFun(gpointer data)
{
    CWindow *window = static_cast<CWindow *>(data);
    int keep = window->DoTimer();
    if (!keep)
        window->m_u4TimerId = 0;
    return keep != 0;
}

gboolean CWindow::OnShowRequest(gpointer data)
{
    ShowRequest *request = static_cast<ShowRequest *>(data);
    // A lock value of 0 makes SetWindowShow act at once; with 1 it would queue another request
    // instead. Returning FALSE below ends the idle source after this one run.
    if (CWindow *window = *request->alive)
        window->SetWindowShow(request->show, 0);
    delete request;
    return FALSE;
}

void CWindow::SetWindowShow(korvane::EnBool show, korvane::EnBool lock)
{
    if (lock == 1) {
        // Callers off the GUI thread: the GUI thread's main loop does it.
        g_idle_add(OnShowRequest, new ShowRequest{m_pAlive, show});
        return;
    }
    if (!m_pWindow)
        return;
    if (show == 1)
        gtk_widget_show(GTK_WIDGET(m_pWindow));
    else
        gtk_widget_hide(GTK_WIDGET(m_pWindow));
}

// Gives null before Create and after DoDestroy, as there is no builder then. The widget stays the
// builder's, so callers do not unref it.
GtkWidget *CWindow::Widget(const char *id)
{
    if (!m_pBuilder || !id)
        return nullptr;
    GObject *object = gtk_builder_get_object(m_pBuilder, id);
    return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

int CWindow::SetEnvent(const char *id, const char *signal, GCallback callback, void *data)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !signal || !callback)
        return 0;
    return g_signal_connect(widget, signal, callback, data) != 0;
}

int CWindow::SetWidgetShow(const char *id, korvane::EnBool show)
{
    GtkWidget *widget = Widget(id);
    if (!widget)
        return 0;
    if (show == 1)
        gtk_widget_show(widget);
    else
        gtk_widget_hide(widget);
    return 1;
}

int CWindow::SetWidgetEnable(const char *id, korvane::EnBool enable)
{
    GtkWidget *widget = Widget(id);
    if (!widget)
        return 0;
    gtk_widget_set_sensitive(widget, enable == 1);
    return 1;
}

int CWindow::SetTitle(const char *text)
{
    if (!m_pWindow || !text)
        return 0;
    gtk_window_set_title(m_pWindow, text);
    return 1;
}

int CWindow::SetLabelText(const char *id, const char *text)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !GTK_IS_LABEL(widget) || !text)
        return 0;
    // Without markup, characters such as "<" and "&" in the text show as written instead of being
    // parsed.
    gtk_label_set_use_markup(GTK_LABEL(widget), FALSE);
    gtk_label_set_text(GTK_LABEL(widget), text);
    return 1;
}

int CWindow::SetButtonLabel(const char *id, const char *text)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !GTK_IS_BUTTON(widget) || !text)
        return 0;
    gtk_button_set_label(GTK_BUTTON(widget), text);
    return 1;
}

int CWindow::SetEntryData(const char *id, const char *text)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !GTK_IS_ENTRY(widget) || !text)
        return 0;
    gtk_entry_set_text(GTK_ENTRY(widget), text);
    return 1;
}

// Lengths are in bytes and no terminator is written. For an entry holding "1234", a null out gives
// length 4; a room of 4 copies the four bytes; a room of 3 returns 0 but still reports 4.
int CWindow::GetEntryData(const char *id, char *out, uint32_t *inOutLen)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !GTK_IS_ENTRY(widget) || !inOutLen)
        return 0;
    const char *text = gtk_entry_get_text(GTK_ENTRY(widget));
    size_t len = text ? strlen(text) : 0;
    if (len > UINT32_MAX)
        return 0;
    uint32_t room = *inOutLen;
    *inOutLen = uint32_t(len);
    if (!out)
        return 1;
    if (len > room)
        return 0;
    memcpy(out, text, len);
    return 1;
}

int CWindow::SetTextData(const char *id, const char *text, uint32_t length)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !GTK_IS_TEXT_VIEW(widget) || (!text && length))
        return 0;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), text ? text : "", gint(length));
    return 1;
}

// The upper limit keeps a large page number from turning negative in the cast, which GTK would
// take as the last page.
int CWindow::SetNoteBookPage(const char *id, uint32_t page)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !GTK_IS_NOTEBOOK(widget) || page > INT32_MAX)
        return 0;
    gtk_notebook_set_current_page(GTK_NOTEBOOK(widget), gint(page));
    return 1;
}

int CWindow::SetWidgetFont(const char *id, const char *family, uint32_t points, korvane::EnBool onChild)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !family)
        return 0;
    // A button draws its text in a child label, so a font for that text has to be set on the
    // child.
    if (onChild == 1) {
        widget = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
        if (!widget)
            return 0;
    }
    PangoFontDescription *font = pango_font_description_from_string(family);
    // Pango counts 1024 units to the point: 12 points become 12288. This replaces a size given in
    // family.
    pango_font_description_set_size(font, gint(points) * PANGO_SCALE);
    gtk_widget_modify_font(widget, font);
    pango_font_description_free(font);
    return 1;
}

int CWindow::SetImageFromFile(const char *id, const char *relativePath)
{
    GtkWidget *widget = Widget(id);
    char path[KV_EXE_PATH_ROOM];
    if (!widget || !GTK_IS_IMAGE(widget) || !KvUiResolvePath(relativePath, path))
        return 0;
    gtk_image_set_from_file(GTK_IMAGE(widget), path);
    // A file that does not load shows the missing-image icon.
    return gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_PIXBUF ? 1 : 0;
}

int CWindow::SetWindoIcon(const char *relativePath)
{
    char path[KV_EXE_PATH_ROOM];
    if (!m_pWindow || !KvUiResolvePath(relativePath, path))
        return 0;
    return gtk_window_set_icon_from_file(m_pWindow, path, nullptr) ? 1 : 0;
}

void CWindow::SetScrolledBarShow(const char *id, korvane::EnBool show)
{
    GtkWidget *widget = Widget(id);
    if (!widget || !GTK_IS_SCROLLED_WINDOW(widget))
        return;
    GtkScrolledWindow *scrolled = GTK_SCROLLED_WINDOW(widget);
    if (show == 1) {
        gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
        return;
    }
    // With the bars gone the user could not scroll back, so the content is also returned to its
    // top left corner.
    gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_NEVER);
    gtk_adjustment_set_value(gtk_scrolled_window_get_hadjustment(scrolled), 0);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(scrolled), 0);
}

void CWindow::SetWindowMaxSize()
{
    if (!m_pWindow)
        return;
    // A window kept centred would be put back at once: the move must hold.
    gtk_window_set_position(m_pWindow, GTK_WIN_POS_NONE);
    // Only the position changes, not the size: on a screen of 1920 by 1080 the corner goes to 715,
    // 290.
    gtk_window_move(m_pWindow, gdk_screen_width() / 2 - 245, gdk_screen_height() / 2 - 250);
    gtk_window_present(m_pWindow);
}

// dst must hold 4 x count bytes: a count of 10 needs 40. The upper limit on count keeps that
// product within 32 bits.
int CWindow::WcharToChar(const wchar_t *src, uint32_t count, char *dst)
{
    if (!src || !dst || count == 0 || count > UINT32_MAX / kUtf8Max)
        return 0;
    // GTK takes UTF-8 whatever the process locale is, so the text goes to
    // UTF-8 and never to the locale's own encoding. The terminator takes the
    // last of the 4 x count bytes.
    const size_t chars = wcsnlen(src, count);
    if (chars == 0) {
        dst[0] = '\0';
        return 1;
    }
    // src may lack a terminator within count characters, and the conversion is given no length, so
    // it gets a terminated copy.
    const std::wstring text(src, chars);
    uint32_t room = count * kUtf8Max;
    return KvWideCharToMultiByte(text.c_str(), KV_CP_UTF8, dst, &room) == KV_OK ? 1 : 0;
}

// ---- CTreeView -----------------------------------------------------------------------------

int CTreeView::Wrap(GtkBuilder *builder, const char *id)
{
    if (!builder || !id)
        return 0;
    GObject *object = gtk_builder_get_object(builder, id);
    if (!object || !GTK_IS_TREE_VIEW(object))
        return 0;
    m_pTreeView = GTK_TREE_VIEW(object);
    return 1;
}

GtkTreeStore *CTreeView::Store()
{
    if (!m_pTreeView)
        return nullptr;
    GtkTreeModel *model = gtk_tree_view_get_model(m_pTreeView);
    return model && GTK_IS_TREE_STORE(model) ? GTK_TREE_STORE(model) : nullptr;
}

// The types of the store must stay in the order of the COL_ constants. The two integer columns
// have no renderer and so stay unseen; GetIntegerData reads them back. Call this once per view, as
// each call appends another visible column.
int CTreeView::Create(GtkBuilder *builder, const char *id, const char *)
{
    if (!Wrap(builder, id))
        return 0;
    GtkTreeStore *store = gtk_tree_store_new(4, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT);
    gtk_tree_view_set_model(m_pTreeView, GTK_TREE_MODEL(store));
    g_object_unref(store);
    GtkTreeViewColumn *column = gtk_tree_view_column_new();
    GtkCellRenderer *icon = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    gtk_tree_view_column_add_attribute(column, icon, "pixbuf", COL_ICON);
    GtkCellRenderer *text = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, text, TRUE);
    gtk_tree_view_column_add_attribute(column, text, "text", COL_TEXT);
    gtk_tree_view_append_column(m_pTreeView, column);
    return 1;
}

int CTreeView::CreatKVTable(GtkBuilder *builder, const char *id, const char *)
{
    if (!Wrap(builder, id))
        return 0;
    GtkTreeStore *store = gtk_tree_store_new(3, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING);
    gtk_tree_view_set_model(m_pTreeView, GTK_TREE_MODEL(store));
    g_object_unref(store);
    GtkTreeViewColumn *column = gtk_tree_view_column_new();
    GtkCellRenderer *icon = gtk_cell_renderer_pixbuf_new();
    // The fixed size reserves the space even in a row without a picture, so the keys of such rows
    // stay in line with the others.
    gtk_cell_renderer_set_fixed_size(icon, 16, 16);
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    gtk_tree_view_column_add_attribute(column, icon, "pixbuf", KV_COL_ICON);
    GtkCellRenderer *key = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, key, TRUE);
    gtk_tree_view_column_add_attribute(column, key, "text", KV_COL_KEY);
    GtkCellRenderer *value = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, value, FALSE);
    gtk_tree_view_column_add_attribute(column, value, "text", KV_COL_VALUE);
    gtk_tree_view_append_column(m_pTreeView, column);
    return 1;
}

namespace {
GdkPixbuf *LoadIcon(const char *relative)
{
    char path[KV_EXE_PATH_ROOM];
    if (!KvUiResolvePath(relative, path))
        return nullptr;
    return gdk_pixbuf_new_from_file(path, nullptr);
}
} // namespace

// The icon is loaded before the row is added, so a picture that does not load leaves the tree
// unchanged. A null parent adds a top-level row, and out can serve as the parent of later rows.
int CTreeView::InsertItem(GtkTreeIter *parent, GtkTreeIter *out, const char *icon, const char *text,
                          uint32_t id, uint32_t kind)
{
    GtkTreeStore *store = Store();
    if (!store || !text || !out || !icon)
        return 0;
    GdkPixbuf *pixbuf = LoadIcon(icon);
    if (!pixbuf)
        return 0;
    gtk_tree_store_append(store, out, parent);
    // id and kind are stored as signed integers: 0x80000001 goes in as a negative number, and the
    // cast in GetIntegerData brings the same value back.
    gtk_tree_store_set(store, out, COL_ICON, pixbuf, COL_TEXT, text, COL_ID, gint(id), COL_KIND, gint(kind),
                       -1);
    g_object_unref(pixbuf);
    gtk_tree_view_expand_all(m_pTreeView);
    return 1;
}

int CTreeView::InsertItemKV(GtkTreeIter *parent, GtkTreeIter *out, const char *icon, const char *key,
                            const char *value)
{
    GtkTreeStore *store = Store();
    if (!store || !out || !key || !value)
        return 0;
    // The row's texts matter more than its picture: a missing icon leaves it blank.
    GdkPixbuf *pixbuf = icon ? LoadIcon(icon) : nullptr;
    gtk_tree_store_append(store, out, parent);
    gtk_tree_store_set(store, out, KV_COL_ICON, pixbuf, KV_COL_KEY, key, KV_COL_VALUE, value, -1);
    if (pixbuf)
        g_object_unref(pixbuf);
    return 1;
}

int CTreeView::DeleteAllItems()
{
    GtkTreeStore *store = Store();
    if (!store)
        return 0;
    gtk_tree_store_clear(store);
    return 1;
}

// The selection object emits "changed", not the view, so SetEvent cannot connect it. GTK may emit
// it when nothing has changed or nothing is selected, so the callback should check
// GetSelectedIter.
int CTreeView::SetSelectedChangeEnvent(GCallback callback, void *data)
{
    if (!m_pTreeView || !callback)
        return 0;
    return g_signal_connect(gtk_tree_view_get_selection(m_pTreeView), "changed", callback, data) != 0;
}

int CTreeView::SetEvent(const char *signal, GCallback callback, void *data)
{
    if (!m_pTreeView || !signal || !callback)
        return 0;
    return g_signal_connect(m_pTreeView, signal, callback, data) != 0;
}

int CTreeView::GetSelectedIter(GtkTreeIter *out)
{
    if (!m_pTreeView || !out)
        return 0;
    return gtk_tree_selection_get_selected(gtk_tree_view_get_selection(m_pTreeView), nullptr, out) ? 1 : 0;
}

int CTreeView::GetIntegerData(GtkTreeIter *iter, uint32_t column, uint32_t *out)
{
    GtkTreeStore *store = Store();
    // gtk_tree_model_get writes a value of the column's own type through the pointer. For a text
    // column that would be a pointer written into an integer, so other types are refused; a table
    // from CreatKVTable has no column that passes.
    if (!store || !iter || !out || column >= uint32_t(gtk_tree_model_get_n_columns(GTK_TREE_MODEL(store))) ||
        gtk_tree_model_get_column_type(GTK_TREE_MODEL(store), gint(column)) != G_TYPE_INT)
        return 0;
    gint value = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(store), iter, gint(column), &value, -1);
    *out = uint32_t(value);
    return 1;
}

int CTreeView::GetParentIter(GtkTreeIter *child, GtkTreeIter *out)
{
    GtkTreeStore *store = Store();
    return store && child && out && gtk_tree_model_iter_parent(GTK_TREE_MODEL(store), out, child) ? 1 : 0;
}

// A null parent gives the first top-level row; a row without children gives 0.
int CTreeView::GetChildernIter(GtkTreeIter *parent, GtkTreeIter *out)
{
    GtkTreeStore *store = Store();
    return store && out && gtk_tree_model_iter_children(GTK_TREE_MODEL(store), out, parent) ? 1 : 0;
}

int CTreeView::GetFirstIter(GtkTreeIter *out)
{
    GtkTreeStore *store = Store();
    return store && out && gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), out) ? 1 : 0;
}

// Moves iter in place to the next row of the same level and does not descend. After a result of 0
// iter is no longer valid, so keep a copy if the last row is still needed.
int CTreeView::GetNextIter(GtkTreeIter *iter)
{
    GtkTreeStore *store = Store();
    return store && iter && gtk_tree_model_iter_next(GTK_TREE_MODEL(store), iter) ? 1 : 0;
}

int CTreeView::SetSelectedItem(GtkTreeIter *iter)
{
    if (!m_pTreeView || !iter)
        return 0;
    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(m_pTreeView), iter);
    return 1;
}

int CTreeView::GetSelectedItemText(char *out, uint32_t size)
{
    GtkTreeIter iter;
    if (!out || !GetSelectedIter(&iter))
        return 0;
    gchar *text = nullptr;
    gtk_tree_model_get(gtk_tree_view_get_model(m_pTreeView), &iter, COL_TEXT, &text, -1);
    int ok = 0;
    if (text) {
        size_t len = strlen(text);
        // The terminator must fit too: a text of 5 bytes needs a size of 6. A longer text is not
        // cut; the result is 0 and out stays untouched.
        if (len < size) {
            memcpy(out, text, len + 1);
            ok = 1;
        }
        g_free(text);
    }
    return ok;
}

// A result of 0 also covers the case that nothing is selected, so it does not prove that the row
// has children.
int CTreeView::SelectedRowIsLeaf(GtkTreeView *view)
{
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    if (!view || !gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view), &model, &iter))
        return 0;
    return gtk_tree_model_iter_has_child(model, &iter) ? 0 : 1;
}

// Opens one level only, since the last argument of gtk_tree_view_expand_row is FALSE. On a row
// without children nothing happens, yet the result is 1.
int CTreeView::ExpandOrCollapseSelectedRow(GtkTreeView *view)
{
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    if (!view || !gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view), &model, &iter))
        return 0;
    GtkTreePath *path = gtk_tree_model_get_path(model, &iter);
    if (gtk_tree_view_row_expanded(view, path))
        gtk_tree_view_collapse_row(view, path);
    else
        gtk_tree_view_expand_row(view, path, FALSE);
    gtk_tree_path_free(path);
    return 1;
}
