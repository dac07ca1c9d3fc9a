// The label dialog: a new token label, with the PIN when the record's PIN
// limits ask for it.
#include "kvdialogkinds.h"

#include <string.h>

namespace {

// Where the name row goes when there is no PIN row.
constexpr gint kNameCaptionX = 65;
constexpr gint kNameEntryX = 144;
constexpr gint kNameRowY = 128;

// A record maximum of 0 sets no limit of its own, and one above UI_LABEL_MAX is cut down to it, so
// the result lies between 1 and UI_LABEL_MAX.
uint32_t LabelMaximum(uint32_t maximum)
{
    return maximum == 0 || maximum > UI_LABEL_MAX ? UI_LABEL_MAX : maximum;
}

} // namespace

// One nonzero limit is enough: pinMin 0 with pinMax 8 still shows the PIN row, and an empty PIN
// then passes the length checks. The row's visibility, the OK button and the stored answer all
// depend on this test, so they agree.
bool GUIchangelabel::NeedsPin() const
{
    return m_record.payload.label.pinMin != 0 || m_record.payload.label.pinMax != 0;
}

bool GUIchangelabel::BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "changelabel_window", &complete);
    GtkWidget *image = Object(builder, "changelabel_image", &complete);
    m_ok = parts->okButton = Object(builder, "changelabel_idok", &complete);
    parts->cancelButton = Object(builder, "changelabel_idcancle", &complete);
    m_name = Object(builder, "changelabel_newname", &complete);
    m_pin = Object(builder, "changelabel_pin", &complete);
    m_count = Object(builder, "changelabel_count", &complete);
    GtkWidget *pos1 = Object(builder, "changelabel_pos1", &complete);
    GtkWidget *pos2 = Object(builder, "changelabel_pos2", &complete);
    GtkWidget *fixed = Object(builder, "changelabel_fixed", &complete);
    // The lookups share one flag, tested here before any of the widgets is used. The type check
    // covers the GTK_FIXED casts further down.
    if (!complete || !GTK_IS_FIXED(fixed))
        return false;
    const BlkUiChangeLabelPayloadTag &payload = m_record.payload.label;
    LoadLogo(image, programDir);
    SetTitle(parts->window, 0x210099);
    SetLabel(pos1, 0x21009A);
    SetLabel(pos2, 0x21007F);
    SetButtons(m_ok, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    // GTK counts this limit in characters, while labelMin is compared with bytes in OnTimer and
    // AcceptInput.
    gtk_entry_set_max_length(GTK_ENTRY(m_name), static_cast<gint>(LabelMaximum(payload.labelMax)));
    SetWidgetFont(m_name, "Sans", 10, false);
    g_signal_connect(m_name, "insert-text", G_CALLBACK(on_label_insert), this);
    g_signal_connect(m_name, "activate", G_CALLBACK(OnOk_callback), this);
    SetupPinEntry(m_pin, payload.pinMax, false);
    if (!NeedsPin()) {
        // Hiding alone would not last: a later gtk_widget_show_all on the window would bring these
        // widgets back unless they are marked to be passed over.
        gtk_widget_set_no_show_all(pos2, TRUE);
        gtk_widget_set_no_show_all(m_pin, TRUE);
        gtk_widget_set_no_show_all(m_count, TRUE);
        gtk_widget_hide(pos2);
        gtk_widget_hide(m_pin);
        gtk_widget_hide(m_count);
        gtk_fixed_move(GTK_FIXED(fixed), pos1, kNameCaptionX, kNameRowY);
        gtk_fixed_move(GTK_FIXED(fixed), m_name, kNameEntryX, kNameRowY);
    }
    gtk_widget_set_sensitive(m_ok, FALSE);
    parts->focus = m_name;
    return true;
}

gboolean GUIchangelabel::OnTimer()
{
    const BlkUiChangeLabelPayloadTag &payload = m_record.payload.label;
    const uint32_t pin = ByteLength(m_pin);
    // The PIN entry takes any script: its cap and minimum are in bytes, what
    // the token holds, but the caption counts characters.
    if (NeedsPin())
        ShowCount(m_count, CharLength(m_pin));
    const bool nameOk = ByteLength(m_name) >= payload.labelMin;
    // With labelMin 1 and pinMin 6, a one-byte name and a five-byte PIN leave OK disabled; the
    // sixth byte enables it at the next call.
    gtk_widget_set_sensitive(m_ok, nameOk && (!NeedsPin() || pin >= payload.pinMin));
    return TRUE;
}

// Measures the texts afresh instead of relying on the state OnTimer last gave the button: the text
// may have changed since, and Enter in the name entry does not go through the button. A refusal
// leaves the record as it was.
bool GUIchangelabel::AcceptInput()
{
    const BlkUiChangeLabelPayloadTag &payload = m_record.payload.label;
    const char *name = EntryText(m_name);
    const size_t nameLength = strlen(name);
    if (nameLength < payload.labelMin || (NeedsPin() && ByteLength(m_pin) < payload.pinMin))
        return false;
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    BlkUiLabelAnswerTag &label = m_record.payload.label.label;
    // Cleared in full first, so that a shorter label leaves no bytes of an earlier one behind it;
    // the copy below adds no terminator of its own.
    memset(label.text, 0, sizeof label.text);
    memcpy(label.text, name, nameLength < UI_LABEL_MAX ? nameLength : UI_LABEL_MAX);
    label.length = static_cast<uint32_t>(nameLength);
    if (NeedsPin())
        StorePin(&m_record.payload.label.pin, EntryText(m_pin));
    return true;
}
