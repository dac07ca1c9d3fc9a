// The new-PIN dialog: the PIN typed twice, returned once.
#include "kvdialogkinds.h"

// Limits and PIN type come from the verify payload, and the typed PIN goes back into the same
// payload. OK starts disabled, and it is left to OnTimer to enable it.
bool GUIgetpinconfirm::BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "getpinconfirm_window", &complete);
    GtkWidget *image = Object(builder, "getpinconfirm_image", &complete);
    m_ok = parts->okButton = Object(builder, "getpinconfirm_idok", &complete);
    parts->cancelButton = Object(builder, "getpinconfirm_idcancle", &complete);
    m_pin = Object(builder, "getpinconfirm_pin", &complete);
    m_confirm = Object(builder, "getpinconfirm_pin_confirm", &complete);
    m_pinCount = Object(builder, "getpinconfirm_pin_count", &complete);
    m_confirmCount = Object(builder, "getpinconfirm_confirm_count", &complete);
    GtkWidget *tips = Object(builder, "getpinconfirm_stc_tips", &complete);
    m_error = Object(builder, "getpinconfirm_error_tips", &complete);
    GtkWidget *pos1 = Object(builder, "getpinconfirm_pos1", &complete);
    GtkWidget *pos2 = Object(builder, "getpinconfirm_pos2", &complete);
    if (!complete)
        return false;
    const BlkUiVerifyPinPayloadTag &payload = m_record.payload.verify;
    LoadLogo(image, programDir);
    SetTitle(parts->window, payload.pinType == 2 ? 0x210106 : 0x21007A);
    SetLabel(tips, 0x21007E);
    SetLabel(pos1, 0x210082);
    SetLabel(pos2, 0x210084);
    gtk_label_set_text(GTK_LABEL(m_error), "");
    SetWidgetFont(m_error, "Sans", 9, false);
    SetButtons(m_ok, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    // Both entries get the same maximum, so the confirmation can hold whatever the first entry
    // holds.
    SetupPinEntry(m_pin, payload.maxLength, true);
    SetupPinEntry(m_confirm, payload.maxLength, true);
    gtk_widget_set_sensitive(m_ok, FALSE);
    parts->focus = m_pin;
    return true;
}

// Judges by length alone: with a minimum of 6, two different PINs of six bytes each enable OK, and
// the difference comes to light in AcceptInput.
gboolean GUIgetpinconfirm::OnTimer()
{
    const uint32_t pin = ByteLength(m_pin);
    const uint32_t confirm = ByteLength(m_confirm);
    ShowCount(m_pinCount, pin);
    ShowCount(m_confirmCount, confirm);
    const uint32_t minimum = m_record.payload.verify.minLength;
    gtk_widget_set_sensitive(m_ok, pin >= minimum && confirm >= minimum);
    return TRUE;
}

bool GUIgetpinconfirm::AcceptInput()
{
    const uint32_t minimum = m_record.payload.verify.minLength;
    // Checked again because the entries may have changed since the last timer call.
    if (ByteLength(m_pin) < minimum || ByteLength(m_confirm) < minimum)
        return false;
    // This dialog has no entry for an old PIN, so there is no real one to compare with.
    const EnValidateResult result = CPinValidater().Validate("", EntryText(m_pin), EntryText(m_confirm));
    // Only these three results refuse the PIN; any other, not just VALIDATE_OK, goes on to be
    // stored. The change-PIN dialog is stricter and accepts nothing but VALIDATE_OK.
    if (result == VALIDATE_SAME_AS_OLD || result == VALIDATE_CONFIRM_DIFFERS ||
        result == VALIDATE_NOT_MIXED) {
        char message[1024];
        ValidateResultToMsgString(result, message, sizeof message, m_config);
        gtk_label_set_text(GTK_LABEL(m_error), message);
        // Both entries are emptied, since the text does not show which of them was mistyped. With
        // a nonzero minimum, the next OnTimer call then disables OK.
        gtk_entry_set_text(GTK_ENTRY(m_pin), "");
        gtk_entry_set_text(GTK_ENTRY(m_confirm), "");
        gtk_widget_grab_focus(m_pin);
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    // One copy is enough, because a differing confirmation has been refused above.
    StorePin(&m_record.payload.verify.pin, EntryText(m_pin));
    return true;
}
