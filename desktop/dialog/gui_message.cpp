// The message window: the text of a status code, with a single OK button or
// Yes and No; the answer goes back in the record.
#include "kvdialogkinds.h"

namespace {

constexpr uint32_t kTitle = 0x21009C;
constexpr uint32_t kLockedCode = 0xE06163CF;
// Where the single OK button goes.
constexpr gint kSingleOkX = 117;
constexpr gint kSingleOkY = 69;

} // namespace

bool GUImessage::BuildWindow(GtkBuilder *builder, const char *, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "message_window", &complete);
    parts->okButton = Object(builder, "message_idok", &complete);
    parts->cancelButton = Object(builder, "message_idcancle", &complete);
    GtkWidget *fixed = Object(builder, "message_fixed", &complete);
    GtkWidget *tips = Object(builder, "message_tips", &complete);
    if (!complete || !GTK_IS_FIXED(fixed))
        return false;
    SetTitle(parts->window, kTitle);
    SetButtons(parts->okButton, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    char text[1024];
    ParseMessage(text, sizeof text);
    gtk_label_set_text(GTK_LABEL(tips), text);
    SetWidgetFont(tips, "Sans", 9, false);
    // The OK and Cancel captions set above remain for a mode that is neither of these two.
    if (m_mode == UI_MESSAGE_MODE_YES_NO) {
        SetButtons(parts->okButton, UI_TEXT_YES, parts->cancelButton, UI_TEXT_NO);
    } else if (m_mode == UI_MESSAGE_MODE_OK) {
        // Asks the window manager to leave out the close button, so that the window offers the
        // single OK button and no second way to dismiss it.
        gtk_window_set_deletable(GTK_WINDOW(parts->window), FALSE);
        gtk_widget_set_no_show_all(parts->cancelButton, TRUE);
        gtk_widget_hide(parts->cancelButton);
        gtk_fixed_move(GTK_FIXED(fixed), parts->okButton, kSingleOkX, kSingleOkY);
    }
    parts->focus = parts->okButton;
    return true;
}

bool GUImessage::AcceptInput()
{
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    BlkUiMessageTag &message = m_record.payload.message;
    // Outside Yes/No mode OK normally answers 0. The exception is a record with flags 1 and
    // kLockedCode, which answers UI_ANSWER_YES in whatever mode.
    uint32_t answer = m_mode == UI_MESSAGE_MODE_YES_NO ? UI_ANSWER_YES : 0;
    if (message.flags == 1 && message.code == kLockedCode)
        answer = UI_ANSWER_YES;
    message.answer = answer;
    return true;
}

// Gives UI_ANSWER_NO only in Yes/No mode. In other modes the answer is 0, the same as OK normally
// gives, so the answer alone does not tell the two apart.
void GUImessage::RejectInput()
{
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    m_record.payload.message.answer = m_mode == UI_MESSAGE_MODE_YES_NO ? UI_ANSWER_NO : 0;
}
