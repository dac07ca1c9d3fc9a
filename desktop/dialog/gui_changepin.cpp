// The change-PIN dialog: old PIN, new PIN and its confirmation, with the
// strength meter of the new PIN.
#include "kvdialogkinds.h"

// Undoes the assignment made in BuildWindow, so that no pointer to a destroyed widget stays
// behind.
GUIchangepin::~GUIchangepin()
{
    // The meter's boxes went with the window.
    s_strength_eventbox_weak = s_strength_eventbox_middle = s_strength_eventbox_strong = nullptr;
}

bool GUIchangepin::BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "changepin_window", &complete);
    GtkWidget *image = Object(builder, "changepin_image", &complete);
    m_ok = parts->okButton = Object(builder, "changepin_idok", &complete);
    parts->cancelButton = Object(builder, "changepin_idcancle", &complete);
    GtkWidget *tips = Object(builder, "changepin_tips", &complete);
    GtkWidget *oldPos = Object(builder, "changepin_old_pos", &complete);
    GtkWidget *newPos = Object(builder, "changepin_new_pos", &complete);
    GtkWidget *confirmPos = Object(builder, "changepin_confirm_pos", &complete);
    GtkWidget *strengthPos = Object(builder, "changepin_strength_pos", &complete);
    m_error = Object(builder, "changepin_error_tips", &complete);
    m_old = Object(builder, "changepin_oldpin", &complete);
    m_new = Object(builder, "changepin_newpin", &complete);
    m_confirm = Object(builder, "changepin_confirm", &complete);
    m_counts[0] = Object(builder, "changepin_count_old", &complete);
    m_counts[1] = Object(builder, "changepin_count_new", &complete);
    m_counts[2] = Object(builder, "changepin_count_confirm", &complete);
    GtkWidget *weak = Object(builder, "strength_eventbox_weak", &complete);
    GtkWidget *middle = Object(builder, "strength_eventbox_middle", &complete);
    GtkWidget *strong = Object(builder, "strength_eventbox_strong", &complete);
    if (!complete)
        return false;
    // Set only once the lookups have succeeded, so a failed build does not replace the pointers,
    // and before the SetPinStrength call below.
    s_strength_eventbox_weak = weak;
    s_strength_eventbox_middle = middle;
    s_strength_eventbox_strong = strong;
    const BlkUiChangePinPayloadTag &payload = m_record.payload.change;
    LoadLogo(image, programDir);
    // Type 2 has a title of its own; other values share the second one.
    SetTitle(parts->window, payload.pinType == 2 ? 0x21007D : 0x21007C);
    SetLabel(tips, 0x21007E);
    SetLabel(oldPos, 0x210081);
    SetLabel(newPos, 0x210082);
    SetLabel(confirmPos, 0x210084);
    SetLabel(strengthPos, 0x210095);
    // 1.0 puts the caption text at the right edge of its space and 0.5 centres it in height.
    for (GtkWidget *label : {oldPos, newPos, confirmPos})
        gtk_misc_set_alignment(GTK_MISC(label), 1.0f, 0.5f);
    gtk_label_set_text(GTK_LABEL(m_error), "");
    SetWidgetFont(m_error, "Sans", 9, false);
    SetButtons(m_ok, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    for (GtkWidget *entry : {m_old, m_new, m_confirm})
        SetupPinEntry(entry, payload.maxLength, true);
    gtk_widget_set_sensitive(m_ok, FALSE);
    SetPinStrength(PIN_STRENGTH_NONE);
    parts->focus = m_old;
    return true;
}

// Polls the entries rather than following their change signals: each call refreshes the counts,
// the meter and the OK button from the current text. Returning TRUE keeps a GLib timeout running.
gboolean GUIchangepin::OnTimer()
{
    const uint32_t minimum = m_record.payload.change.minLength;
    GtkWidget *entries[3] = {m_old, m_new, m_confirm};
    bool enough = true;
    // The index pairs an entry with its count label, so this array must keep the order in which
    // BuildWindow fills m_counts: old, new, confirmation. One entry below the minimum is enough to
    // keep OK disabled.
    for (int i = 0; i < 3; ++i) {
        const uint32_t length = ByteLength(entries[i]);
        ShowCount(m_counts[i], length);
        enough = enough && length >= minimum;
    }
    const uint32_t length = ByteLength(m_new);
    // A PIN below the minimum is weak without being examined. With a minimum of 6, length 0 shows
    // no strength, 3 shows weak, and from 6 on CheckStrength decides.
    uint32_t strength = PIN_STRENGTH_WEAK;
    if (length == 0)
        strength = PIN_STRENGTH_NONE;
    else if (length >= minimum)
        strength = CPinValidater().CheckStrength(EntryText(m_new));
    SetPinStrength(strength);
    // Strength does not count here: a weak PIN of sufficient length still enables OK. A
    // confirmation that differs is not noticed until AcceptInput.
    gtk_widget_set_sensitive(m_ok, enough);
    return TRUE;
}

// Returns true only after the lengths and Validate have both passed, and writes to the record only
// then. An entry that is too short is refused without a message, whereas a refusal by Validate is
// shown in the error label.
bool GUIchangepin::AcceptInput()
{
    const uint32_t minimum = m_record.payload.change.minLength;
    for (GtkWidget *entry : {m_old, m_new, m_confirm})
        if (static_cast<uint32_t>(gtk_entry_get_text_length(GTK_ENTRY(entry))) < minimum)
            return false;
    const EnValidateResult result =
        CPinValidater().Validate(EntryText(m_old), EntryText(m_new), EntryText(m_confirm));
    // Any result but VALIDATE_OK refuses the input. The old PIN stays in its entry, so the user
    // retypes just the new one and its confirmation.
    if (result != VALIDATE_OK) {
        char message[1024];
        ValidateResultToMsgString(result, message, sizeof message, m_config);
        gtk_label_set_text(GTK_LABEL(m_error), message);
        gtk_entry_set_text(GTK_ENTRY(m_new), "");
        gtk_entry_set_text(GTK_ENTRY(m_confirm), "");
        gtk_widget_grab_focus(m_new);
        return false;
    }
    // Both PINs are stored under one hold of the lock, so another holder of it cannot find the new
    // PIN beside a stale old one.
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    StorePin(&m_record.payload.change.oldPin, EntryText(m_old));
    StorePin(&m_record.payload.change.newPin, EntryText(m_new));
    return true;
}
