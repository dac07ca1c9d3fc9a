// What the entry dialogs share: texts from the configuration, the logo, the
// hidden PIN entries with their protections and character filters, the
// counters and the PIN answer fields.
#include "kvdialogkinds.h"

#include <string.h>

#include <utility>

namespace {

constexpr int kEntryPoints = 10;
constexpr int kLabelPoints = 9;
constexpr gunichar kHiddenChar = '*';

} // namespace

// The flag is only ever cleared, so a caller can set it to true once, look up several widgets and
// test it at the end. The builder keeps its own reference; the returned pointer adds none.
GtkWidget *UiEntryDialog::Object(GtkBuilder *builder, const char *name, bool *complete)
{
    GObject *object = gtk_builder_get_object(builder, name);
    if (!object || !GTK_IS_WIDGET(object)) {
        *complete = false;
        return nullptr;
    }
    return GTK_WIDGET(object);
}

void UiEntryDialog::Text(uint32_t id, char *buffer, uint32_t size)
{
    // GetString can refuse without writing, so the buffer starts empty; on any failure the caller
    // gets an empty string. The size must be at least 1.
    buffer[0] = '\0';
    if (m_config->GetString(id, buffer, size) != KV_OK)
        buffer[0] = '\0';
}

void UiEntryDialog::SetLabel(GtkWidget *label, uint32_t id)
{
    char text[1024];
    Text(id, text, sizeof text);
    gtk_label_set_text(GTK_LABEL(label), text);
    SetWidgetFont(label, "Sans", kLabelPoints, false);
}

void UiEntryDialog::SetTitle(GtkWidget *window, uint32_t id)
{
    char text[1024];
    Text(id, text, sizeof text);
    gtk_window_set_title(GTK_WINDOW(window), text);
}

void UiEntryDialog::SetButtons(GtkWidget *ok, uint32_t okId, GtkWidget *cancel, uint32_t cancelId)
{
    char text[256];
    for (auto [button, id] : {std::pair<GtkWidget *, uint32_t>{ok, okId}, {cancel, cancelId}}) {
        if (!button)
            continue;
        Text(id, text, sizeof text);
        gtk_button_set_label(GTK_BUTTON(button), text);
        // The font comes after the text, because GTK makes the button's label child when the text
        // is set, and the font goes on that child.
        SetWidgetFont(button, "Sans", kLabelPoints, true);
    }
}

void UiEntryDialog::LoadLogo(GtkWidget *image, const char *programDir)
{
    // Has room for the 4096-byte directory buffer of RunWindow plus the file's suffix.
    char path[4352];
    KvStrPrintf(path, sizeof path, "%s/res/Logo_Long.bmp", programDir);
    gtk_image_set_from_file(GTK_IMAGE(image), path);
}

// The limit used for an entry: 0 and 40 both give 32, 8 stays 8.
uint32_t UiEntryDialog::PinMaximum(uint32_t maximum)
{
    // GTK reads 0 as "no limit"; the answer field holds 32 characters.
    return maximum == 0 || maximum > UI_PIN_MAX ? UI_PIN_MAX : maximum;
}

void UiEntryDialog::SetupPinEntry(GtkWidget *entry, uint32_t maximum, bool filter)
{
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_invisible_char(GTK_ENTRY(entry), kHiddenChar);
    gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(PinMaximum(maximum)));
    SetWidgetFont(entry, "Sans", kEntryPoints, false);
    // Handlers run in the order they are connected. Without the filter, multi-byte characters get
    // through, and the byte cap below matters.
    if (filter)
        g_signal_connect(entry, "insert-text", G_CALLBACK(on_entry_insert), this);
    // After the filter, so that it sees only what the filter let through.
    g_signal_connect(entry, "insert-text", G_CALLBACK(on_pin_insert_cap), this);
    // Enter in the entry acts like the OK button, including the AcceptInput check.
    g_signal_connect(entry, "activate", G_CALLBACK(OnOk_callback), this);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(Copypaste_callback), this);
    g_signal_connect(entry, "button-press-event", G_CALLBACK(Copypaste_callback), this);
}

// A length of 0 clears the label. The configured text serves as a format only if its first
// conversion is %d and no other percent sign follows; any other text is shown as it stands, so it
// cannot make the formatter read arguments that were not passed.
void UiEntryDialog::ShowCount(GtkWidget *label, uint32_t length)
{
    char text[256] = "";
    if (length >= 1) {
        char format[256];
        Text(UI_TEXT_CHAR_COUNT, format, sizeof format);
        // The counter text has one integer conversion.
        const char *p = strchr(format, '%');
        if (p && p[1] == 'd' && !strchr(p + 2, '%'))
            KvStrPrintf(text, sizeof text, format, static_cast<int>(length));
        else
            KvStrCopy(text, sizeof text, format);
    }
    gtk_label_set_text(GTK_LABEL(label), text);
}

const char *UiEntryDialog::EntryText(GtkWidget *entry)
{
    const char *text = entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr;
    return text ? text : "";
}

// Bytes, the unit of StorePin and of the cap; a two-byte character counts 2 here and 1 in
// CharLength.
uint32_t UiEntryDialog::ByteLength(GtkWidget *entry)
{
    return static_cast<uint32_t>(strlen(EntryText(entry)));
}

uint32_t UiEntryDialog::CharLength(GtkWidget *entry)
{
    return static_cast<uint32_t>(g_utf8_strlen(EntryText(entry), -1));
}

void UiEntryDialog::StorePin(BlkUiPinAnswerTag *field, const char *text)
{
    // Cleared first, so a shorter PIN leaves no tail of an earlier one.
    memset(field->text, 0, sizeof field->text);
    const size_t length = strlen(text);
    memcpy(field->text, text, length < UI_PIN_MAX ? length : UI_PIN_MAX);
    field->length = static_cast<uint32_t>(length);
}

// Tests a single byte: every byte of a multi-byte UTF-8 character falls outside these ranges, so
// only ASCII letters and digits pass.
bool UiEntryDialog::IsPinChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool UiEntryDialog::IsLabelChar(char c) { return c >= 0x21 && c <= 0x7E; }

// All or nothing: one bad byte refuses the whole insertion, so pasting "12-4" adds nothing. A
// negative length means the text is NUL-terminated.
void UiEntryDialog::on_entry_insert(GtkEditable *editable, gchar *text, gint length, gint *, gpointer)
{
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    for (size_t i = 0; i < n; ++i) {
        if (!IsPinChar(text[i])) {
            g_signal_stop_emission_by_name(editable, "insert-text");
            return;
        }
    }
}

void UiEntryDialog::on_pin_insert_cap(GtkEditable *editable, gchar *text, gint length, gint *position,
                                      gpointer self)
{
    // The entry's maximum counts characters; the answer field counts bytes.
    // Held to the maximum in bytes, a multi-byte PIN can never be longer
    // than the field, and the counter, the cap and the answer agree.
    const size_t cap = static_cast<size_t>(gtk_entry_get_max_length(GTK_ENTRY(editable)));
    const size_t have = strlen(gtk_entry_get_text(GTK_ENTRY(editable)));
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    if (cap == 0 || have + n <= cap)
        return;
    // What does not fit is cut at a character's start, as the character
    // maximum cuts an insertion.
    const size_t room = have < cap ? cap - have : 0;
    // Grows by whole characters while they fit. With cap 32, 28 bytes present and two three-byte
    // characters inserted, room is 4 and fit ends at 3, so one character goes in.
    size_t fit = 0;
    for (const gchar *p = text; p < text + n;) {
        const gchar *next = g_utf8_next_char(p);
        if (static_cast<size_t>(next - text) > room)
            break;
        fit = static_cast<size_t>(next - text);
        p = next;
    }
    // Stops the original insertion, or GTK's default handler would still add the uncut text.
    g_signal_stop_emission_by_name(editable, "insert-text");
    if (fit == 0)
        return;
    // The cut text goes in through a nested insert-text emission, for which this handler is
    // blocked; a connected filter still sees it. Passing position on lets the caller's cursor
    // follow the shortened text.
    g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(on_pin_insert_cap), self);
    gtk_editable_insert_text(editable, text, static_cast<gint>(fit), position);
    g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(on_pin_insert_cap), self);
}

void UiEntryDialog::on_label_insert(GtkEditable *editable, gchar *text, gint length, gint *position, gpointer)
{
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    // One space is taken only strictly inside the text.
    if (n == 1 && text[0] == ' ') {
        // This counts bytes while position counts characters; the two agree for ASCII text, which
        // is all this handler lets in.
        const gint end = static_cast<gint>(strlen(gtk_entry_get_text(GTK_ENTRY(editable))));
        // In "AB" a space is taken at position 1, but not at 0 or 2.
        if (*position > 0 && *position < end)
            return;
        g_signal_stop_emission_by_name(editable, "insert-text");
        return;
    }
    // A space is below 0x21, so a longer insertion that contains one is refused whole.
    for (size_t i = 0; i < n; ++i) {
        if (!IsLabelChar(text[i])) {
            g_signal_stop_emission_by_name(editable, "insert-text");
            return;
        }
    }
}
