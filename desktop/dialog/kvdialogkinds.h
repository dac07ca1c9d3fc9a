// The dialog kinds of the dialog server: the PIN entry dialogs, the label
// dialog, the confirmation and message dialogs, the remote-unblock and
// token-choice dialogs, the PIN checks with the strength meter and the
// message texts of status codes. Each kind builds its window from its
// GtkBuilder file in the program's "res" folder on the common skeleton.
#pragma once

#include "kvdialogserver.h"

#include <stddef.h>

#include <vector>

// ---- Text ids ------------------------------------------------------------------------

#define UI_TEXT_OK 0x210011u
#define UI_TEXT_CANCEL 0x210012u
#define UI_TEXT_YES 0x210013u
#define UI_TEXT_NO 0x210014u
#define UI_TEXT_CHAR_COUNT 0x210085u
// Our own: the remote-unblock code caption and its error, the token choice.
#define UI_TEXT_UNBLOCK_CODE 0x210180u
#define UI_TEXT_UNBLOCK_CODE_BAD 0x210181u
#define UI_TEXT_SELECT_TITLE 0x210182u
// Non-zero: PINs of one character class are not refused with a message.
#define UI_CFG_ALLOW_ONE_CLASS 0x220005u

// ---- PIN checks and the strength meter ----------------------------------------------

enum EnValidateResult : uint32_t {
    VALIDATE_INVALID = 0,
    VALIDATE_OK = 1,
    VALIDATE_CONSECUTIVE_CHARS = 2,
    VALIDATE_CONSECUTIVE_NUMBERS = 3,
    VALIDATE_CONSECUTIVE_LETTERS = 4,
    VALIDATE_REPEATED_CHARS = 5,
    VALIDATE_REPEATED_NUMBERS = 6,
    VALIDATE_REPEATED_LETTERS = 7,
    VALIDATE_SAME_AS_OLD = 10,
    VALIDATE_CONFIRM_DIFFERS = 11,
    VALIDATE_ONE_CLASS = 12,
    VALIDATE_NOT_MIXED = 14,
};

enum EnPinStrength : uint32_t {
    PIN_STRENGTH_NONE = 0,
    PIN_STRENGTH_STRONG = 1,
    PIN_STRENGTH_MEDIUM = 2,
    PIN_STRENGTH_WEAK = 3,
};

class CPinValidater {
public:
    CPinValidater() = default;

    EnValidateResult Validate(const char *oldPin, const char *newPin, const char *confirmation) const;
    EnValidateResult Validate(const char *pin) const;
    EnPinStrength CheckStrength(const char *pin) const;
    bool AreThereConsecutiveChars(const char *pin) const;
    bool AreThereAscendingConsecutiveCharsFromBegin(const char *text) const;
    bool AreThereDescendingConsecutiveCharsFromBegin(const char *text) const;
    // Set bits among the low four of a class mask (digit 1, upper 2, lower 4,
    // other 8).
    static uint32_t HowManyTypes(uint32_t mask);

private:
    bool Run(const char *text, int direction) const;

    uint32_t m_runLength = 6;
    uint32_t m_distinctMin = 3; // kept for the record; no check uses it
};

// The message a dialog shows for a check's result; an empty text when the
// result has none.
void ValidateResultToMsgString(uint32_t result, char *buffer, uint32_t size, CConfig *config);

// The meter's three boxes, set by the change-PIN dialog when it builds its
// window (NULL otherwise).
extern GtkWidget *s_strength_eventbox_weak;
extern GtkWidget *s_strength_eventbox_middle;
extern GtkWidget *s_strength_eventbox_strong;
// Paints the meter; values outside 0-3 change nothing.
void SetPinStrength(uint32_t strength);

// ---- Message texts --------------------------------------------------------------------

// Button modes of a message.
#define UI_MESSAGE_MODE_OK 0u
#define UI_MESSAGE_MODE_YES_NO 2u

// The text of a message record (code at payload offset 0, detail at 4) cut to
// the buffer, and its button mode.
void UiParseMessage(const BlkUiMessageTag &message, CConfig *config, char *buffer, uint32_t size,
                    uint32_t *mode);
// The text id the code table names for a code; 0 for codes it does not name.
uint32_t UiMessageTableId(uint32_t code);
// Every code the table names, in table order (for tests).
size_t UiMessageTableCodes(const uint32_t **codes, const uint32_t **ids);

// ---- The common parts of the entry dialogs --------------------------------------------

class UiEntryDialog : public GUIBase {
public:
    using GUIBase::GUIBase;
    KvResult stop() override { return CloseWindow(); }
    // The window while it is shown (tests drive it).
    GtkWidget *Window() const { return m_window; }

    // Character filters of the entries.
    static bool IsPinChar(char c);
    static bool IsLabelChar(char c);

protected:
    GtkWidget *Object(GtkBuilder *builder, const char *name, bool *complete);
    // A text of the configuration; empty when the id is absent.
    void Text(uint32_t id, char *buffer, uint32_t size);
    void SetLabel(GtkWidget *label, uint32_t id);
    void SetTitle(GtkWidget *window, uint32_t id);
    void SetButtons(GtkWidget *ok, uint32_t okId, GtkWidget *cancel, uint32_t cancelId);
    void LoadLogo(GtkWidget *image, const char *programDir);
    // A hidden PIN entry: "*", its maximum (the record's, at most 32, 0
    // counting as 32) in characters and in bytes, OK on Return, no pasting,
    // and the character filter.
    void SetupPinEntry(GtkWidget *entry, uint32_t maximum, bool filter);
    static uint32_t PinMaximum(uint32_t maximum);
    // The counter shows the length when there is one, nothing otherwise.
    void ShowCount(GtkWidget *label, uint32_t length);
    static uint32_t ByteLength(GtkWidget *entry);
    // The characters of the entry's text, which the counter's caption counts.
    static uint32_t CharLength(GtkWidget *entry);
    static const char *EntryText(GtkWidget *entry);
    // Text (cut to 32 characters) and its full length.
    static void StorePin(BlkUiPinAnswerTag *field, const char *text);
    static void on_entry_insert(GtkEditable *editable, gchar *text, gint length, gint *position,
                                gpointer self);
    static void on_label_insert(GtkEditable *editable, gchar *text, gint length, gint *position,
                                gpointer self);
    static void on_pin_insert_cap(GtkEditable *editable, gchar *text, gint length, gint *position,
                                  gpointer self);
};

// ---- The kinds ------------------------------------------------------------------------

class GUIverify : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("verify.glade", 0); }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    uint32_t TimerPeriodMs() const override { return 50; }
    gboolean OnTimer() override;
    bool AcceptInput() override;

private:
    GtkWidget *m_ok = nullptr;
    GtkWidget *m_pin = nullptr;
    GtkWidget *m_count = nullptr;
};

class GUIgetpinconfirm : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("getpinconfirm.glade", 0); }
    static void ValidateResultToMsgString(uint32_t result, char *buffer, uint32_t size, CConfig *config)
    {
        ::ValidateResultToMsgString(result, buffer, size, config);
    }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    uint32_t TimerPeriodMs() const override { return 50; }
    gboolean OnTimer() override;
    bool AcceptInput() override;

private:
    GtkWidget *m_ok = nullptr;
    GtkWidget *m_pin = nullptr;
    GtkWidget *m_confirm = nullptr;
    GtkWidget *m_pinCount = nullptr;
    GtkWidget *m_confirmCount = nullptr;
    GtkWidget *m_error = nullptr;
};

class GUIchangepin : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    ~GUIchangepin() override;
    KvResult run() override { return RunWindow("changepin.glade", 0); }
    static void ValidateResultToMsgString(uint32_t result, char *buffer, uint32_t size, CConfig *config)
    {
        ::ValidateResultToMsgString(result, buffer, size, config);
    }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    uint32_t TimerPeriodMs() const override { return 50; }
    gboolean OnTimer() override;
    bool AcceptInput() override;

private:
    GtkWidget *m_ok = nullptr;
    GtkWidget *m_old = nullptr;
    GtkWidget *m_new = nullptr;
    GtkWidget *m_confirm = nullptr;
    GtkWidget *m_counts[3] = {};
    GtkWidget *m_error = nullptr;
};

class GUIunblock : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("unblock.glade", 500); }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    uint32_t TimerPeriodMs() const override { return 50; }
    gboolean OnTimer() override;
    bool AcceptInput() override;

private:
    GtkWidget *m_ok = nullptr;
    GtkWidget *m_admin = nullptr;
    GtkWidget *m_user = nullptr;
    GtkWidget *m_adminCount = nullptr;
    GtkWidget *m_userCount = nullptr;
};

class GUIchangelabel : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("changelabel.glade", 0); }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    uint32_t TimerPeriodMs() const override { return 50; }
    gboolean OnTimer() override;
    bool AcceptInput() override;

private:
    bool NeedsPin() const;

    GtkWidget *m_ok = nullptr;
    GtkWidget *m_name = nullptr;
    GtkWidget *m_pin = nullptr;
    GtkWidget *m_count = nullptr;
};

class GUIremoteunblock : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("remoteunblock.glade", 0); }
    // The code typed or pasted as Base64 (white space ignored) decoded into
    // out; false unless it decodes to 1-2048 bytes.
    static bool DecodeCode(const char *text, uint8_t *out, uint32_t *length);

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    uint32_t TimerPeriodMs() const override { return 50; }
    gboolean OnTimer() override;
    bool AcceptInput() override;

private:
    GtkWidget *m_ok = nullptr;
    GtkWidget *m_code = nullptr;
    GtkWidget *m_pin = nullptr;
    GtkWidget *m_confirm = nullptr;
    GtkWidget *m_pinCount = nullptr;
    GtkWidget *m_confirmCount = nullptr;
    GtkWidget *m_error = nullptr;
};

class GUIselect : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("select.glade", 0); }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    bool AcceptInput() override;
    // Where the entries the list shows start in the record's list.
    static std::vector<size_t> ListedEntries(const BlkUiSelectListTag &list);
    // Answers with the entry that starts at the offset (one of those listed).
    bool StoreChoice(gint at);

private:
    static void on_row_activated(GtkTreeView *view, GtkTreePath *path, GtkTreeViewColumn *column,
                                 gpointer self);

    GtkWidget *m_list = nullptr;
};

class GUIconfirm : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("confirm.glade", 500); }
    KvResult update(const void *bytes, uint32_t length) override;

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    uint32_t TimerPeriodMs() const override { return 1000; }
    gboolean OnTimer() override;
    GdkWMFunction WindowFunctions() const override;
    // The confirmation window is white instead of the common grey.
    uint32_t Set_BG_Color(GtkWidget *widget) override;
    // The text the record's operation kind shows, and the byte length above
    // which it wraps (0: the label's width); false when the kind keeps the
    // builder file's text.
    bool ComposeTips(char *text, size_t size, uint32_t *wrapAbove);

private:
    void ShowCountdown();

    GtkWidget *m_tips = nullptr;
    GtkWidget *m_remain = nullptr;
    uint32_t m_countdown = 0;
};

class GUImessage : public UiEntryDialog {
public:
    using UiEntryDialog::UiEntryDialog;
    KvResult run() override { return RunWindow("message.glade", 500); }
    void ParseMessage(char *buffer, uint32_t size);
    uint32_t Mode() const { return m_mode; }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    bool AcceptInput() override;
    void RejectInput() override;

private:
    uint32_t m_mode = UI_MESSAGE_MODE_OK;
};

// Language requests: answered done without a window; the dialogs keep the
// fixed language column.
class GUIlanguage : public GUIBase {
public:
    using GUIBase::GUIBase;
    KvResult run() override;
};

// The program's kind table: the nine dialog kinds by request type.
BlkUiKindTableTag UiDialogKinds();
