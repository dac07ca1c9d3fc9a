// The token choice: a list of the entries the client sent, the first one
// selected; OK or an activated row returns the chosen entry's text.
#include "kvdialogkinds.h"

#include <string.h>

bool GUIselect::BuildWindow(GtkBuilder *builder, const char *, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "select_window", &complete);
    parts->okButton = Object(builder, "select_idok", &complete);
    parts->cancelButton = Object(builder, "select_idcancle", &complete);
    m_list = Object(builder, "select_list", &complete);
    if (!complete || !GTK_IS_TREE_VIEW(m_list))
        return false;
    SetTitle(parts->window, UI_TEXT_SELECT_TITLE);
    SetButtons(parts->okButton, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    // Column 0 shows the entry (made valid UTF-8), column 1 is where its bytes start.
    GtkListStore *store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_INT);
    const BlkUiSelectListTag &list = m_record.payload.select;
    for (size_t at : ListedEntries(list)) {
        gchar *valid = g_utf8_make_valid(list.entries + at, static_cast<gssize>(strlen(list.entries + at)));
        GtkTreeIter row;
        gtk_list_store_append(store, &row);
        gtk_list_store_set(store, &row, 0, valid, 1, static_cast<gint>(at), -1);
        g_free(valid);
    }
    gtk_tree_view_set_model(GTK_TREE_VIEW(m_list), GTK_TREE_MODEL(store));
    g_object_unref(store);
    GtkCellRenderer *cell = gtk_cell_renderer_text_new();
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(m_list), -1, "", cell, "text", 0, nullptr);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(m_list), FALSE);
    GtkTreePath *first = gtk_tree_path_new_first();
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(m_list)), first);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(m_list), first, nullptr, FALSE);
    gtk_tree_path_free(first);
    // Return or a double click on a row chooses it, as OK does.
    g_signal_connect(m_list, "row-activated", G_CALLBACK(on_row_activated), this);
    parts->focus = m_list;
    return true;
}

void GUIselect::on_row_activated(GtkTreeView *view, GtkTreePath *path, GtkTreeViewColumn *, gpointer self)
{
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(view), path);
    OnOk_callback(GTK_WIDGET(view), self);
}

bool GUIselect::AcceptInput()
{
    GtkTreeModel *model = nullptr;
    GtkTreeIter row;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(m_list)), &model, &row))
        return false;
    gint at = -1;
    gtk_tree_model_get(model, &row, 1, &at, -1);
    return StoreChoice(at);
}

std::vector<size_t> GUIselect::ListedEntries(const BlkUiSelectListTag &list)
{
    // Entries are NUL-terminated texts one after another up to an empty one;
    // an entry that runs past the list or past what an answer can hold is
    // left out.
    std::vector<size_t> listed;
    size_t at = 0;
    while (at < sizeof list.entries && list.entries[at] != '\0') {
        const size_t length = strnlen(list.entries + at, sizeof list.entries - at);
        if (at + length >= sizeof list.entries)
            break;
        if (length < UI_TOKEN_TEXT_SIZE)
            listed.push_back(at);
        at += length + 1;
    }
    return listed;
}

bool GUIselect::StoreChoice(gint at)
{
    const BlkUiSelectListTag &list = m_record.payload.select;
    if (at < 0 || static_cast<size_t>(at) >= sizeof list.entries)
        return false;
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    // The entry exactly as the client sent it (checked to fit when listed).
    char *chosen = m_record.payload.select.chosen;
    memset(chosen, 0, UI_TOKEN_TEXT_SIZE);
    KvStrCopy(chosen, UI_TOKEN_TEXT_SIZE, list.entries + at);
    return true;
}
