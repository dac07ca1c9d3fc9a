// The unblock dialog: the administrator PIN and a new user PIN, both within
// the user PIN limits of the record.
#include "kvdialogkinds.h"

// Collects two PINs in one window and puts them into the dialog's record. BuildWindow must succeed
// first, because it keeps the widget pointers that the other two methods read. While the window is
// up, OnTimer polls both entries every 50 ms to refresh the counters and OK, and AcceptInput
// measures the entries again before it stores them.
bool GUIunblock::BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "unblock_window", &complete);
    GtkWidget *image = Object(builder, "unblock_image", &complete);
    m_ok = parts->okButton = Object(builder, "unblock_idok", &complete);
    parts->cancelButton = Object(builder, "unblock_idcancle", &complete);
    m_admin = Object(builder, "unblock_so_pin", &complete);
    m_user = Object(builder, "unblock_usr_pin", &complete);
    m_adminCount = Object(builder, "unblock_count_tip_so", &complete);
    m_userCount = Object(builder, "unblock_count_tip_usr", &complete);
    GtkWidget *tips = Object(builder, "unblock_stc_tips", &complete);
    GtkWidget *pos1 = Object(builder, "unblock_stc_pos1", &complete);
    GtkWidget *pos2 = Object(builder, "unblock_stc_pos2", &complete);
    if (!complete)
        return false;
    const BlkUiUnblockPinPayloadTag &payload = m_record.payload.unblock;
    LoadLogo(image, programDir);
    SetTitle(parts->window, 0x21007B);
    SetLabel(tips, 0x21007E);
    SetLabel(pos1, 0x210080);
    SetLabel(pos2, 0x210083);
    SetButtons(m_ok, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    SetupPinEntry(m_admin, payload.userMax, true);
    SetupPinEntry(m_user, payload.userMax, true);
    // OK stays grey until a timer tick finds both entries long enough.
    gtk_widget_set_sensitive(m_ok, FALSE);
    parts->focus = m_admin;
    return true;
}

gboolean GUIunblock::OnTimer()
{
    const uint32_t admin = ByteLength(m_admin);
    const uint32_t user = ByteLength(m_user);
    ShowCount(m_adminCount, admin);
    ShowCount(m_userCount, user);
    const uint32_t minimum = m_record.payload.unblock.userMin;
    // One minimum covers both entries: with userMin 6, lengths of 6 and 5 leave OK grey, while a
    // userMin of 0 enables it for empty entries.
    gtk_widget_set_sensitive(m_ok, admin >= minimum && user >= minimum);
    return TRUE;
}

bool GUIunblock::AcceptInput()
{
    const uint32_t minimum = m_record.payload.unblock.userMin;
    // The button's state can be one tick old, so the lengths are measured again; false keeps the
    // window open.
    if (ByteLength(m_admin) < minimum || ByteLength(m_user) < minimum)
        return false;
    // One lock spans both stores, so a status snapshot can't pair a new administrator PIN with an
    // old user PIN.
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    StorePin(&m_record.payload.unblock.adminPin, EntryText(m_admin));
    StorePin(&m_record.payload.unblock.userPin, EntryText(m_user));
    return true;
}
