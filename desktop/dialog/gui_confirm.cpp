// The confirmation window: shown while the user confirms an operation on
// the token itself; a text by operation kind, a picture and a countdown.
// The client changes it with updates and closes it with a terminate.
#include "kvdialogkinds.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t kTitle = 0x21006C;
constexpr uint32_t kCountdownText = 0x210077;
// These two kinds follow directly on the last index of kKindTexts, 14. ComposeTips handles them in
// branches of their own, and a row added to the table would take over kind 15.
constexpr uint32_t kKindFingerprint = 15;
constexpr uint32_t kKindFingerprintTries = 16;
constexpr uint32_t kWrongPin = 0xE06163CF;
constexpr int kPictureWidth = 200;
constexpr int kPictureHeight = 100;

// Text id, whether the number at offset 12 is printed in, and the byte
// length above which the text wraps (0: the label's width in characters).
struct KindText {
    uint32_t id;
    bool number;
    uint32_t wrapAbove;
};
// Indexed directly by confirmKind, so the order of the rows matters. An id of 0 makes ComposeTips
// return false, which leaves the label's text alone.
constexpr KindText kKindTexts[] = {
    {0, false, 0},         // 0: the builder file's text
    {0x210070, false, 99}, // 1
    {0x210072, false, 0},  // 2
    {0x21006F, true, 0},   // 3
    {0x21006D, true, 0},   // 4
    {0x210073, false, 0},  // 5
    {0x210078, true, 0},   // 6
    {0x210074, false, 0},  // 7
    {0x010044, true, 0},   // 8
    {0x210075, false, 0},  // 9
    {0x210076, false, 0},  // 10
    {0x21006E, true, 0},   // 11
    {0x210079, false, 0},  // 12
    {0, false, 0},         // 13
    {0, false, 0},         // 14
};

// Fingerprint state texts by the low byte of offset 12.
uint32_t FingerprintText(uint32_t state, uint32_t fallback)
{
    // The upper bytes are ignored: 0xEA and 0xE06163EA both give 0x210123. A value such as
    // 0xE06163CF ends in 0xCF, matches no case and gives the fallback.
    switch (state & 0xFFu) {
    case 0xEA:
        return 0x210123;
    case 0xEB:
        return 0x210124;
    case 0xEE:
        return 0x210125;
    case 0xEF:
        return 0x210126;
    default:
        return fallback;
    }
}

// Prints a configuration text with the number when it holds exactly one
// integer conversion; otherwise the text stands as it is.
void PrintWithNumber(char *out, size_t size, const char *format, uint32_t number)
{
    // The format comes from the configuration, so it reaches snprintf as a format only if its
    // first percent sign is directly followed by d or u and no other follows. "%d left" is filled
    // in; "%5d" and "100%% %d" are copied unchanged. Once p[1] has matched, p + 2 is at worst the
    // terminator.
    const char *p = strchr(format, '%');
    if (p && (p[1] == 'd' || p[1] == 'u') && !strchr(p + 2, '%'))
        snprintf(out, size, format, number);
    else
        snprintf(out, size, "%s", format);
}

} // namespace

// The window can be moved in either case; a nonzero display field adds closing.
GdkWMFunction GUIconfirm::WindowFunctions() const
{
    return m_record.payload.confirm.display != 0 ? static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE)
                                                 : GDK_FUNC_MOVE;
}

uint32_t GUIconfirm::Set_BG_Color(GtkWidget *widget)
{
    GdkColor white;
    gdk_color_parse("White", &white);
    gtk_widget_modify_bg(widget, GTK_STATE_NORMAL, &white);
    return 1;
}

bool GUIconfirm::BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
{
    bool complete = true;
    parts->window = Object(builder, "confirm_window", &complete);
    GtkWidget *logo = Object(builder, "confirm_image1", &complete);
    m_tips = Object(builder, "confirm_tips", &complete);
    m_remain = Object(builder, "confirm_remaincounts", &complete);
    GtkWidget *picture = Object(builder, "confirm_image2", &complete);
    if (!complete)
        return false;
    LoadLogo(logo, programDir);
    // Read from the label before its text is replaced; GTK gives -1 when no width is set, which
    // becomes a limit of 0 below, so that any nonempty text wraps.
    const gint widthChars = gtk_label_get_width_chars(GTK_LABEL(m_tips));
    gtk_label_set_justify(GTK_LABEL(m_tips), GTK_JUSTIFY_CENTER);
    gtk_misc_set_alignment(GTK_MISC(m_tips), 0.5f, 0.5f);
    SetWidgetFont(m_tips, "Sans", 9, false);
    SetWidgetFont(m_remain, "Sans", 9, false);
    const BlkUiConfirmPayloadTag &payload = m_record.payload.confirm;
    // A countdown of 0 stays at 0 instead of wrapping round.
    m_countdown = payload.countdownSeconds > 0 ? payload.countdownSeconds - 1u : 0u;
    SetTitle(parts->window, kTitle);

    char text[1024] = "";
    uint32_t wrapAbove = 0;
    // On false the label keeps the text and wrapping it got from the builder file.
    if (ComposeTips(text, sizeof text, &wrapAbove)) {
        gtk_label_set_text(GTK_LABEL(m_tips), text);
        // A limit of 99 leaves a text of 99 bytes unwrapped and wraps one of 100. strlen counts
        // bytes, so text outside ASCII reaches the limit with fewer characters.
        const uint32_t limit = wrapAbove ? wrapAbove : static_cast<uint32_t>(widthChars > 0 ? widthChars : 0);
        gtk_label_set_line_wrap(GTK_LABEL(m_tips), strlen(text) > limit);
    }

    const uint32_t kind = payload.confirmKind;
    char path[4352];
    const bool fingerprint = kind == kKindFingerprint || kind == kKindFingerprintTries;
    KvStrPrintf(path, sizeof path,
                fingerprint ? "%s/res/USBKey_Fingerprint_Confirm.gif" : "%s/res/USBKey_Confirm.png",
                programDir);
    // FALSE gives up the aspect ratio, so the picture fills exactly 200 by 100. If the file cannot
    // be loaded, the image widget stays as it is. The widget takes its own reference, which is why
    // ours is dropped afterwards.
    if (GdkPixbuf *pixbuf =
            gdk_pixbuf_new_from_file_at_scale(path, kPictureWidth, kPictureHeight, FALSE, nullptr)) {
        gtk_image_set_from_pixbuf(GTK_IMAGE(picture), pixbuf);
        g_object_unref(pixbuf);
    }
    // Prints the first value at once instead of waiting for the timer: 30 seconds in the record
    // show as 29 here and leave 28 for the next call.
    ShowCountdown();
    gtk_window_set_modal(GTK_WINDOW(parts->window), TRUE);
    return true;
}

// Returns false for kinds 0, 13 and 14 and for those above 16, meaning that there is no text to
// set. Where wrapAbove stays 0, the caller uses the label's own width as the limit.
bool GUIconfirm::ComposeTips(char *text, size_t size, uint32_t *wrapAbove)
{
    const BlkUiConfirmPayloadTag &payload = m_record.payload.confirm;
    const uint32_t kind = payload.confirmKind;
    char format[1024] = "";
    *wrapAbove = 0;
    if (kind < sizeof kKindTexts / sizeof kKindTexts[0]) {
        const KindText &entry = kKindTexts[kind];
        if (entry.id == 0)
            return false;
        Text(entry.id, format, sizeof format);
        if (entry.number)
            PrintWithNumber(text, size, format, payload.operationValue);
        else
            KvStrCopy(text, static_cast<uint32_t>(size), format);
        *wrapAbove = entry.wrapAbove;
        return true;
    }
    if (kind == kKindFingerprint) {
        Text(FingerprintText(payload.operationValue, 0x210121), text, static_cast<uint32_t>(size));
        return true;
    }
    if (kind == kKindFingerprintTries) {
        uint32_t tries = 0;
        // Copied bytewise, so the position of the number within the record need not suit a
        // uint32_t.
        memcpy(&tries, payload.operationData, sizeof tries);
        char second[1024] = "";
        Text(0x210122, second, sizeof second);
        // The count is shown only for 1 or 2: a value of 2 gives the first text, "2", a line break
        // and the second text. For 0, or 3 and more, the second text stands alone.
        if (tries == 1 || tries == 2) {
            char first[1024] = "";
            Text(0x210120, first, sizeof first);
            snprintf(text, size, "%s%u\n%s", first, tries, second);
        } else {
            KvStrCopy(text, static_cast<uint32_t>(size), second);
        }
        return true;
    }
    return false;
}

// Prints first and counts down afterwards, stopping at 0: starting from 2, successive calls show
// 2, 1, 0 and 0 again.
void GUIconfirm::ShowCountdown()
{
    char format[256] = "";
    char text[256] = "";
    Text(kCountdownText, format, sizeof format);
    const char *p = strchr(format, '%');
    // Only a plain %d passes, matching the int argument; another text is shown without the number.
    if (p && p[1] == 'd' && !strchr(p + 2, '%'))
        snprintf(text, sizeof text, format, static_cast<int>(m_countdown));
    else
        KvStrCopy(text, sizeof text, format);
    gtk_label_set_text(GTK_LABEL(m_remain), text);
    if (m_countdown != 0)
        --m_countdown;
}

// Each call takes one step off the countdown. Reaching 0 ends nothing here: the timer goes on and
// the label stays at 0.
gboolean GUIconfirm::OnTimer()
{
    if (m_remain)
        ShowCountdown();
    return TRUE;
}

// Takes over a new record from the client, then brings the window into line with it. A null
// pointer changes nothing and still returns KV_OK.
KvResult GUIconfirm::update(const void *bytes, uint32_t length)
{
    if (!bytes)
        return KV_OK;
    uint32_t newText = 0;
    bool newCountdown = false;
    uint32_t countdown = 0;
    {
        // Held for this block only, and so released before the toolkit lock is taken. This
        // function never holds both, so it cannot deadlock with a thread that takes them in the
        // opposite order.
        std::lock_guard<std::recursive_mutex> lock(RecordLock());
        // A shorter update replaces just the front of the record and the rest keeps its old
        // content; a longer one is cut off. The kind tested below is the one in the merged record.
        memcpy(&m_record, bytes, length < sizeof m_record ? length : sizeof m_record);
        const BlkUiConfirmPayloadTag &payload = m_record.payload.confirm;
        if (payload.confirmKind == kKindFingerprint || payload.confirmKind == kKindFingerprintTries) {
            newCountdown = true;
            countdown = payload.countdownSeconds;
            // 0xCF is not among the state bytes, so kWrongPin ends at the fallback 0x010056. Other
            // unknown states give 0, and the label keeps its present text.
            newText =
                FingerprintText(payload.operationValue, payload.operationValue == kWrongPin ? 0x010056 : 0);
        }
    }
    char text[1024] = "";
    const bool haveText = newText != 0 && m_config->GetString(newText, text, sizeof text) == KV_OK;
    // The countdown and the labels belong to the window's thread: changed
    // under the toolkit lock, as its timer changes them.
    gdk_threads_enter();
    // Taken as it is, without the one BuildWindow subtracts: an update with 30 shows 30 at the
    // next tick.
    if (newCountdown)
        m_countdown = countdown;
    if (haveText && m_window && m_tips)
        gtk_label_set_text(GTK_LABEL(m_tips), text);
    gdk_threads_leave();
    return KV_OK;
}
