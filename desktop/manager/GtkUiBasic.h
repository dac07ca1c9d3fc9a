// Thin wrappers over GTK+ 2: CWindow builds a window from one of the
// built-in definitions, runs a 100 ms timer on the GUI thread and sets
// widgets by id; CTreeView wraps a tree view as the device tree or as a
// key/value table. Every widget call runs on the GUI thread, except
// SetWindowShow with the lock flag, which hands the request to it.
#pragma once

#include "GtkUiDef.h"
#include "ManagerInterfaces.h"

#include <gtk/gtk.h>
#include <stdint.h>
#include <wchar.h>

#include <memory>

// The program's directory; resource paths are resolved against it (empty:
// used as they are). Filled at start-up.
#define KV_EXE_PATH_ROOM 4096u
extern char g_szExePath[KV_EXE_PATH_ROOM];

// A relative resource path resolved against g_szExePath into out
// (KV_EXE_PATH_ROOM bytes); 0 when it does not fit.
int KvUiResolvePath(const char *relative, char *out);

class CWindow {
public:
    CWindow();
    CWindow(int index, GtkWindow *parent);
    virtual ~CWindow();

    virtual int Create(int index, GtkWindow *parent);
    virtual int OnInit();
    virtual int DoModal(korvane::EnBool keepAbove);
    virtual int Show();
    virtual int DoDelete();
    virtual int DoDestroy();
    virtual int DoTimer();

    GtkBuilder *GetBuilder() { return m_pBuilder; }
    GtkWindow *GetWindow() { return m_pWindow; }
    int SetEnvent(const char *id, const char *signal, GCallback callback, void *data);
    void SetWindowShow(korvane::EnBool show, korvane::EnBool lock);
    int SetWidgetShow(const char *id, korvane::EnBool show);
    int SetWidgetEnable(const char *id, korvane::EnBool enable);
    int SetTitle(const char *text);
    int SetLabelText(const char *id, const char *text);
    int SetButtonLabel(const char *id, const char *text);
    int SetEntryData(const char *id, const char *text);
    int GetEntryData(const char *id, char *out, uint32_t *inOutLen);
    int SetTextData(const char *id, const char *text, uint32_t length);
    int SetNoteBookPage(const char *id, uint32_t page);
    int SetWidgetFont(const char *id, const char *family, uint32_t points, korvane::EnBool onChild);
    int SetImageFromFile(const char *id, const char *relativePath);
    int SetWindoIcon(const char *relativePath);
    void SetScrolledBarShow(const char *id, korvane::EnBool show);
    void SetWindowMaxSize();
    // Up to count wide characters as UTF-8 text, at most 4 x count bytes with
    // the terminator; 0 when it does not fit or a character has no UTF-8 form.
    static int WcharToChar(const wchar_t *src, uint32_t count, char *dst);

protected:
    GtkWidget *Widget(const char *id);

    GtkWindow *m_pParent = nullptr;
    GtkBuilder *m_pBuilder = nullptr;
    int m_bCreated = 0;
    int m_nIndex = -1;
    guint m_u4TimerId = 0;
    GtkWindow *m_pWindow = nullptr;

private:
    static gboolean OnDeleteEvent(GtkWidget *widget, GdkEvent *event, gpointer data);
    static void OnDestroyEvent(GtkWidget *widget, gpointer data);
    static gboolean OnTimerCallBackFun(gpointer data);
    static gboolean OnShowRequest(gpointer data);
    // Show requests from other threads hold this; the destructor empties it,
    // so a request that runs after the window object has gone does nothing.
    std::shared_ptr<CWindow *> m_pAlive;
};

class CTreeView {
public:
    // Columns of the two model shapes.
    enum { COL_ICON = 0, COL_TEXT = 1, COL_ID = 2, COL_KIND = 3 };
    enum { KV_COL_ICON = 0, KV_COL_KEY = 1, KV_COL_VALUE = 2 };

    int Create(GtkBuilder *builder, const char *id, const char *unused);
    int CreatKVTable(GtkBuilder *builder, const char *id, const char *unused);
    int InsertItem(GtkTreeIter *parent, GtkTreeIter *out, const char *icon, const char *text, uint32_t id,
                   uint32_t kind);
    int InsertItemKV(GtkTreeIter *parent, GtkTreeIter *out, const char *icon, const char *key,
                     const char *value);
    int DeleteAllItems();
    int SetSelectedChangeEnvent(GCallback callback, void *data);
    int SetEvent(const char *signal, GCallback callback, void *data);
    int GetSelectedIter(GtkTreeIter *out);
    int GetIntegerData(GtkTreeIter *iter, uint32_t column, uint32_t *out);
    int GetParentIter(GtkTreeIter *child, GtkTreeIter *out);
    int GetChildernIter(GtkTreeIter *parent, GtkTreeIter *out);
    int GetFirstIter(GtkTreeIter *out);
    int GetNextIter(GtkTreeIter *iter);
    int SetSelectedItem(GtkTreeIter *iter);
    int GetSelectedItemText(char *out, uint32_t size);
    static int SelectedRowIsLeaf(GtkTreeView *view);
    static int ExpandOrCollapseSelectedRow(GtkTreeView *view);

    GtkTreeView *View() { return m_pTreeView; }

private:
    int Wrap(GtkBuilder *builder, const char *id);
    GtkTreeStore *Store();
    GtkTreeView *m_pTreeView = nullptr;
};
