// The PIN dialog: one hidden PIN entry between the record's limits.
#include "kvdialogkinds.h"

// Asks for a single PIN and leaves it in the record for the reply. BuildWindow looks up the
// widgets and sets the entry's maximum from the record, OnTimer polls the entry every 50 ms to
// drive the counter and OK, and AcceptInput stores the text once it meets the minimum.
bool GUIverify::BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "verify_window", &complete);
    GtkWidget *image = Object(builder, "verify_image", &complete);
    m_ok = parts->okButton = Object(builder, "verify_idok", &complete);
    parts->cancelButton = Object(builder, "verify_idcancle", &complete);
    m_pin = Object(builder, "verify_pin", &complete);
    m_count = Object(builder, "verify_inputtips", &complete);
    GtkWidget *tips = Object(builder, "verify_tips", &complete);
    GtkWidget *pos = Object(builder, "verify_pos", &complete);
    // Leaves before any text or limit is applied to a widget the builder file lacks.
    if (!complete)
        return false;
    const BlkUiVerifyPinPayloadTag &payload = m_record.payload.verify;
    LoadLogo(image, programDir);
    SetTitle(parts->window, 0x21007A);
    SetLabel(tips, 0x21007E);
    SetLabel(pos, 0x21007F);
    SetButtons(m_ok, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    SetupPinEntry(m_pin, payload.maxLength, true);
    gtk_widget_set_sensitive(m_ok, FALSE);
    parts->focus = m_pin;
    return true;
}

gboolean GUIverify::OnTimer()
{
    const uint32_t length = ByteLength(m_pin);
    ShowCount(m_count, length);
    // With minLength 4, OK is grey at length 3 and enabled at 4; deleting a character greys it
    // again on the next tick.
    gtk_widget_set_sensitive(m_ok, length >= m_record.payload.verify.minLength);
    return TRUE;
}

bool GUIverify::AcceptInput()
{
    const uint32_t count = static_cast<uint32_t>(gtk_entry_get_text_length(GTK_ENTRY(m_pin)));
    if (count < m_record.payload.verify.minLength)
        return false;
    // Keeps a status request on the session thread from copying a half-written PIN.
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    StorePin(&m_record.payload.verify.pin, EntryText(m_pin));
    return true;
}
