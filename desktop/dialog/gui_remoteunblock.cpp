// The remote-unblock dialog: the unblock code as Base64 text (typed or
// pasted) and a new PIN typed twice.
#include "kvdialogkinds.h"

#include <string.h>

namespace {

// The code entry takes a Base64 text of up to 4096 characters.
constexpr gint kCodeMaximum = 4096;

} // namespace

// Works in three steps: drop the white space, ask for the decoded size, then decode. The buffer at
// out must have room for UI_UNBLOCK_DATA_MAX bytes; length is written only on success.
bool GUIremoteunblock::DecodeCode(const char *text, uint8_t *out, uint32_t *length)
{
    char compact[kCodeMaximum + 1];
    size_t n = 0;
    for (const char *p = text; *p; ++p) {
        // A pasted code may be broken into lines or groups; these characters are skipped and do
        // not count towards the maximum.
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            continue;
        // Keeps one byte for the terminator: the 4096th character still goes in, and a 4097th
        // makes the whole text fail rather than be cut short.
        if (n + 1 >= sizeof compact)
            return false;
        compact[n++] = *p;
    }
    compact[n] = '\0';
    // Also reached by a text of nothing but white space, which OnTimer lets through because it
    // only looks at the length.
    if (n == 0)
        return false;
    uint32_t needed = 0;
    // The null output makes this a query for the size, so a code that is too large is refused
    // before any byte is written.
    if (KvBase64DecodeEx(compact, static_cast<uint32_t>(n), nullptr, &needed) != KV_OK || needed == 0 ||
        needed > UI_UNBLOCK_DATA_MAX)
        return false;
    // Goes in as the room available and comes back as the number of bytes decoded.
    uint32_t size = UI_UNBLOCK_DATA_MAX;
    if (KvBase64DecodeEx(compact, static_cast<uint32_t>(n), out, &size) != KV_OK || size == 0)
        return false;
    *length = size;
    return true;
}

bool GUIremoteunblock::BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "remoteunblock_window", &complete);
    GtkWidget *image = Object(builder, "remoteunblock_image", &complete);
    m_ok = parts->okButton = Object(builder, "remoteunblock_idok", &complete);
    parts->cancelButton = Object(builder, "remoteunblock_idcancle", &complete);
    m_code = Object(builder, "remoteunblock_code", &complete);
    m_pin = Object(builder, "remoteunblock_pin", &complete);
    m_confirm = Object(builder, "remoteunblock_pin_confirm", &complete);
    m_pinCount = Object(builder, "remoteunblock_pin_count", &complete);
    m_confirmCount = Object(builder, "remoteunblock_confirm_count", &complete);
    GtkWidget *tips = Object(builder, "remoteunblock_tips", &complete);
    m_error = Object(builder, "remoteunblock_error_tips", &complete);
    GtkWidget *codePos = Object(builder, "remoteunblock_code_pos", &complete);
    GtkWidget *pos1 = Object(builder, "remoteunblock_pos1", &complete);
    GtkWidget *pos2 = Object(builder, "remoteunblock_pos2", &complete);
    if (!complete)
        return false;
    const BlkUiRemoteUnblockPayloadTag &payload = m_record.payload.remote;
    LoadLogo(image, programDir);
    SetTitle(parts->window, 0x21007B);
    SetLabel(tips, 0x21007E);
    SetLabel(codePos, UI_TEXT_UNBLOCK_CODE);
    SetLabel(pos1, 0x210083);
    SetLabel(pos2, 0x210084);
    gtk_label_set_text(GTK_LABEL(m_error), "");
    SetWidgetFont(m_error, "Sans", 9, false);
    SetButtons(m_ok, UI_TEXT_OK, parts->cancelButton, UI_TEXT_CANCEL);
    // White space does count towards this limit, as the entry holds the text before DecodeCode
    // strips it.
    gtk_entry_set_max_length(GTK_ENTRY(m_code), kCodeMaximum);
    SetWidgetFont(m_code, "Sans", 10, false);
    g_signal_connect(m_code, "activate", G_CALLBACK(OnOk_callback), this);
    SetupPinEntry(m_pin, payload.maxLength, true);
    SetupPinEntry(m_confirm, payload.maxLength, true);
    gtk_widget_set_sensitive(m_ok, FALSE);
    parts->focus = m_code;
    return true;
}

gboolean GUIremoteunblock::OnTimer()
{
    const uint32_t pin = ByteLength(m_pin);
    const uint32_t confirm = ByteLength(m_confirm);
    ShowCount(m_pinCount, pin);
    ShowCount(m_confirmCount, confirm);
    const uint32_t minimum = m_record.payload.remote.minLength;
    // The code only has to be nonempty here. It is not decoded on every tick, so a malformed one
    // still enables OK and is reported by AcceptInput.
    gtk_widget_set_sensitive(m_ok, ByteLength(m_code) > 0 && pin >= minimum && confirm >= minimum);
    return TRUE;
}

// Checks the lengths, then the code, then the PIN pair, and stops at the first failure. The record
// is not touched until they have all passed.
bool GUIremoteunblock::AcceptInput()
{
    const uint32_t minimum = m_record.payload.remote.minLength;
    if (ByteLength(m_pin) < minimum || ByteLength(m_confirm) < minimum)
        return false;
    uint8_t code[UI_UNBLOCK_DATA_MAX];
    uint32_t codeLength = 0;
    char message[1024];
    if (!DecodeCode(EntryText(m_code), code, &codeLength)) {
        Text(UI_TEXT_UNBLOCK_CODE_BAD, message, sizeof message);
        gtk_label_set_text(GTK_LABEL(m_error), message);
        // The PIN entries keep their text, as only the code has to be corrected.
        gtk_widget_grab_focus(m_code);
        return false;
    }
    const EnValidateResult result = CPinValidater().Validate("", EntryText(m_pin), EntryText(m_confirm));
    // As in the new-PIN dialog, other results do not stop the input.
    if (result == VALIDATE_SAME_AS_OLD || result == VALIDATE_CONFIRM_DIFFERS ||
        result == VALIDATE_NOT_MIXED) {
        ValidateResultToMsgString(result, message, sizeof message, m_config);
        gtk_label_set_text(GTK_LABEL(m_error), message);
        // The code entry is left filled, so a mistake in the PIN does not cost the user the long
        // code as well.
        gtk_entry_set_text(GTK_ENTRY(m_pin), "");
        gtk_entry_set_text(GTK_ENTRY(m_confirm), "");
        gtk_widget_grab_focus(m_pin);
        // The decoded code lies in a local buffer, so it is wiped before this return, as it is
        // after being stored.
        KvMemSafeClear(code, sizeof code);
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(RecordLock());
        BlkUiRemoteUnblockPayloadTag &payload = m_record.payload.remote;
        // Bytes beyond codeLength keep their earlier content; dataLength, set under the same lock,
        // tells where the code ends.
        memcpy(payload.data, code, codeLength);
        payload.dataLength = codeLength;
        StorePin(&payload.pin, EntryText(m_pin));
    }
    KvMemSafeClear(code, sizeof code);
    return true;
}
