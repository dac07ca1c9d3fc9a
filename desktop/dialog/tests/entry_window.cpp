/*
 * Fills the dialog skeleton with one protected PIN entry. BuildWindow takes the widgets from the
 * loaded builder and hands them to the skeleton through parts, and AcceptInput later copies the
 * entry's text into the shared record, using the entry pointer BuildWindow stored.
 */
#include "entry_window.h"

#include <cstdio>
#include <cstring>

bool EntryWindow::BuildWindow(GtkBuilder *builder, const char *, WindowParts *parts)
{
    parts->window = GTK_WIDGET(gtk_builder_get_object(builder, "window"));
    parts->okButton = GTK_WIDGET(gtk_builder_get_object(builder, "ok"));
    parts->cancelButton = GTK_WIDGET(gtk_builder_get_object(builder, "cancel"));
    m_entry = GTK_WIDGET(gtk_builder_get_object(builder, "entry"));
    GtkWidget *prompt = GTK_WIDGET(gtk_builder_get_object(builder, "prompt"));
    // A missing object ends the build here, before the code below uses any of them.
    if (!parts->window || !parts->okButton || !parts->cancelButton || !m_entry || !prompt)
        return false;
    char title[64];
    std::snprintf(title, sizeof title, "kvtest-%u", m_record.threadId);
    gtk_window_set_title(GTK_WINDOW(parts->window), title);
    char text[256] = "";
    m_config->GetString(CFG_ID_TEXT_MESSAGE, text, sizeof text);
    gtk_label_set_text(GTK_LABEL(prompt), text);
    SetWidgetFont(prompt, "Sans", 9, false);
    SetWidgetFont(m_entry, "Sans", 10, false);
    SetWidgetFont(parts->okButton, "Sans", 9, true);
    gtk_entry_set_max_length(GTK_ENTRY(m_entry), UI_PIN_MAX);
    g_signal_connect(m_entry, "activate", G_CALLBACK(OnOk_callback), this);
    g_signal_connect(m_entry, "key-press-event", G_CALLBACK(Copypaste_callback), this);
    g_signal_connect(m_entry, "button-press-event", G_CALLBACK(Copypaste_callback), this);
    parts->focus = m_entry;
    return true;
}

bool EntryWindow::AcceptInput()
{
    const char *text = gtk_entry_get_text(GTK_ENTRY(m_entry));
    // Held until the return, so that text and length change together for others taking the lock.
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    BlkUiPinAnswerTag &pin = m_record.payload.verify.pin;
    KvStrCopy(pin.text, sizeof pin.text, text);
    // Counted from the copy, so the length fits what was stored.
    pin.length = static_cast<uint32_t>(std::strlen(pin.text));
    return true;
}
