// The dialog kinds in process, on a virtual display of the test's own: a GLib
// timer drives each kind's widgets step by step through GTK+'s test
// functions while the kind's run shows its window, and the test then reads
// the record the kind answers with.
#include "dialog_server_support.h"
#include "kvdialogkinds.h"

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

// Checks what a user sees and can do in the PIN, label, remote unblock, token choice, confirmation
// and message dialogs, and which bytes come back as the answer. A test fills a request and hands
// RunKind a list of steps; RunKind installs DriveStep as a timer, blocks in the kind's run and
// then fetches the record. DriveStep runs at most one step per tick under the GDK lock, and a step
// finds its widgets by name and can ask for another try through the shared g_stepAgain. Many
// answers are compared at fixed payload offsets, so the record's layout is under test too. The
// display, the Xlib and GDK threading and GTK+ must be set up in main's order before a test runs.
extern "C" const uint8_t g_dialogKindsTestEdition[];

namespace {

using namespace dlgsrv;

// Longer than the dialogs' own 50 ms timer, so on an idle machine that timer has normally run
// between two steps and the next step sees its effect.
constexpr guint kStepMs = 80;
// Steps of a case; a window still open this many ticks after the last
// step is closed and the case fails.
constexpr int kGraceTicks = 60;

// ---- Widgets ------------------------------------------------------------------

void FindByName(GtkWidget *widget, gpointer data);

// GTK+ container callbacks get a single data pointer, so the wanted name and the result travel
// together in one struct.
struct Search {
    const char *name;
    GtkWidget *found;
};

// Depth-first search that matches GTK_CONTAINER's callback signature, so it can hand itself to
// gtk_container_forall. The first widget with the name wins; a later duplicate is ignored.
void FindByName(GtkWidget *widget, gpointer data)
{
    Search *search = static_cast<Search *>(data);
    // gtk_container_forall cannot be stopped early, so the remaining siblings still arrive here
    // after a match and must leave the result alone.
    if (search->found)
        return;
    // This is the name from the GtkBuilder definition. Widgets made in code, such as internal
    // children, may have none, hence the null test below.
    const char *name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    if (name && std::strcmp(name, search->name) == 0) {
        search->found = widget;
        return;
    }
    // forall also visits a container's internal children, which gtk_container_foreach would skip.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), FindByName, data);
}

// Looks a widget up from the window again at each use, so steps keep no pointers between ticks. A
// name that is not found is a non-fatal failure: the step goes on with a null widget, and the
// message carries the name.
GtkWidget *W(GtkWidget *window, const char *name)
{
    Search search = {name, nullptr};
    FindByName(window, &search);
    EXPECT_NE(nullptr, search.found) << name;
    return search.found;
}

// Typing: one insertion per character at the end (or at a position).
void Type(GtkWidget *entry, const char *text, gint position = -1)
{
    // Steps through bytes, one per insertion, so the entry's insert handler judges them singly, as
    // with real typing. Text beyond ASCII goes through TypeChars.
    for (const char *p = text; *p; ++p) {
        // The place is worked out afresh for each insertion, because a refused character leaves
        // the text length unchanged. With position 2 the characters go to 2, 3 and so on; with the
        // default -1 each goes to the current end.
        gint at = position >= 0 ? position++ : gtk_entry_get_text_length(GTK_ENTRY(entry));
        gtk_editable_insert_text(GTK_EDITABLE(entry), p, 1, &at);
    }
}

// Typing text of any script: one insertion per character, at the end.
void TypeChars(GtkWidget *entry, const char *text)
{
    // Moves by whole UTF-8 characters, so a limit in the entry meets complete characters and not
    // their separate bytes.
    for (const char *p = text; *p; p = g_utf8_next_char(p)) {
        gint at = gtk_entry_get_text_length(GTK_ENTRY(entry));
        // The length argument counts bytes while the position counts characters: a CJK character
        // passes 3 as its length but moves the end of the text by one.
        gtk_editable_insert_text(GTK_EDITABLE(entry), p, static_cast<gint>(g_utf8_next_char(p) - p), &at);
    }
}

// Runs the sources that are due, such as the dialog's own timer that
// refreshes counts and the strength meter: a step that checks what that timer
// shows calls it first, as a busy machine can make this step's timer and the
// dialog's fall due together and run this step first. Called from a step,
// which holds the GDK lock that the dialog's timer takes.
void RunDueSources()
{
    // The GDK lock is not recursive by default, so a dialog timer that takes it would block for
    // good if the step kept it here. It is taken back below because DriveStep releases it after
    // the step.
    gdk_threads_leave();
    // FALSE makes the iteration non-blocking: the loop ends once nothing is ready. GLib does not
    // dispatch a timeout source again while its callback is still running, so DriveStep cannot
    // start another step from in here.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_threads_enter();
}

// The press travels through the X server: the step waits until it is back and
// its handler ran, so the next step sees what the click did even when a busy
// machine delivers it later than the next tick.
void Click(GtkWidget *window, const char *button)
{
    // The test function simulates the press and the release at the widget through the X server, so
    // the button has to be shown and sensitive for the click to count.
    gtk_test_widget_click(W(window, button), 1, GdkModifierType(0));
    // The sync waits until the server has processed the simulated input; RunDueSources then
    // dispatches the events that came back. Without the sync the queue could still be empty when
    // it is drained.
    gdk_display_sync(gdk_display_get_default());
    RunDueSources();
}

// Returns a copy, because GTK+ owns the entry's buffer and changes it with later edits.
std::string Text(GtkWidget *window, const char *entry)
{
    return gtk_entry_get_text(GTK_ENTRY(W(window, entry)));
}

// Copies the text as displayed, that is, without any markup or mnemonic underscores.
std::string Label(GtkWidget *window, const char *label)
{
    return gtk_label_get_text(GTK_LABEL(W(window, label)));
}

// Asks for the effective state: a sensitive widget inside an insensitive parent counts as
// insensitive.
bool Sensitive(GtkWidget *window, const char *name) { return gtk_widget_is_sensitive(W(window, name)); }

// Acts like the title bar's close button without needing a window manager on the virtual display.
// The delete event goes straight into GTK+'s dispatcher, so the dialog's handler has run when this
// returns.
void CloseByWindowManager(GtkWidget *window)
{
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference on the event's window, so the event needs one of its own;
    // otherwise the dialog's window would lose a reference it still relies on.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Delivers a press of button 3, the one that opens an entry's context menu, directly to the entry.
// Any menu is therefore requested before this returns, and PopupShown can look at once.
void RightClick(GtkWidget *entry)
{
    GdkEvent *event = gdk_event_new(GDK_BUTTON_PRESS);
    // An entry receives its button presses on the inner text window, not on the outer frame
    // window. The extra reference is the one gdk_event_free gives back.
    event->button.window = GDK_WINDOW(g_object_ref(GTK_ENTRY(entry)->text_area));
    event->button.button = 3;
    event->button.time = GDK_CURRENT_TIME;
    event->button.device = gdk_device_get_core_pointer();
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Reports whether a popup window is on screen and also takes it down, so that a menu that did open
// cannot hold the pointer grab and disturb the following steps.
bool PopupShown()
{
    bool shown = false;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next) {
        GtkWindow *window = GTK_WINDOW(l->data);
        GtkWindowType type;
        // The window type is readable as a GObject property. GTK+ keeps popup windows in the
        // toplevel list while they are hidden, so the test below needs both the type and the
        // mapped state.
        g_object_get(window, "type", &type, nullptr);
        if (type != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(GTK_WIDGET(window)))
            continue;
        shown = true;
        // A menu sits in a popup window of its own; popping it down also ends its grabs, which
        // hiding the window alone would not do properly. Other popups, such as tooltips, are just
        // hidden.
        GtkWidget *child = gtk_bin_get_child(GTK_BIN(window));
        if (child && GTK_IS_MENU(child))
            gtk_menu_popdown(GTK_MENU(child));
        else
            gtk_widget_hide(GTK_WIDGET(window));
    }
    // Frees the list cells; the windows in them belong to GTK+.
    g_list_free(all);
    return shown;
}

// A PIN entry hides its text and takes neither Ctrl+V nor the context menu.
void ExpectProtected(GtkWidget *window, const char *name)
{
    GtkWidget *entry = W(window, name);
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry))) << name;
    EXPECT_EQ(static_cast<gunichar>('*'), gtk_entry_get_invisible_char(GTK_ENTRY(entry))) << name;
    // Comparing with the text from before lets the check run on an empty or a filled entry.
    const std::string before = gtk_entry_get_text(GTK_ENTRY(entry));
    // The clipboard must hold something, or an unchanged entry would prove nothing about Ctrl+V.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "PASTED", -1);
    // Key events go to the focused widget, so the entry needs the focus before the shortcut is
    // sent.
    gtk_widget_grab_focus(entry);
    gtk_test_widget_send_key(entry, GDK_KEY_v, GDK_CONTROL_MASK);
    RightClick(entry);
    EXPECT_FALSE(PopupShown()) << name;
    EXPECT_EQ(before, gtk_entry_get_text(GTK_ENTRY(entry))) << name;
}

// Every label (button texts included) and the title lay out without unknown
// glyphs.
void ExpectGlyphs(GtkWidget *widget, gpointer)
{
    // Reaches button texts as well, because a button's text is a label inside the button and the
    // recursion below descends into it.
    if (GTK_IS_LABEL(widget)) {
        const char *text = gtk_label_get_text(GTK_LABEL(widget));
        if (text && *text) {
            // A fresh layout from the widget uses the widget's own font and language, so missing
            // glyphs are counted for the font that would draw the text. The caller owns it and has
            // to release it.
            PangoLayout *layout = gtk_widget_create_pango_layout(widget, text);
            EXPECT_EQ(0, pango_layout_get_unknown_glyphs_count(layout)) << text;
            g_object_unref(layout);
        }
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), ExpectGlyphs, nullptr);
}

void ExpectAllGlyphs(GtkWidget *window)
{
    // The title is a property of the window and no child widget, so the walk through the labels
    // would miss it. It is laid out in the window's font.
    const char *title = gtk_window_get_title(GTK_WINDOW(window));
    if (title && *title) {
        PangoLayout *layout = gtk_widget_create_pango_layout(window, title);
        EXPECT_EQ(0, pango_layout_get_unknown_glyphs_count(layout)) << title;
        g_object_unref(layout);
    }
    ExpectGlyphs(window, nullptr);
}

// The meter's colour of a box (16-bit red, green, blue).
std::array<guint16, 3> BoxColour(GtkWidget *box)
{
    // Reads the colour that was set on this box, not the pixels on screen, so no redraw is needed
    // before the comparison. The style belongs to the widget and is not released here.
    GtkRcStyle *style = gtk_widget_get_modifier_style(box);
    const GdkColor &c = style->bg[GTK_STATE_NORMAL];
    return {c.red, c.green, c.blue};
}

// ---- Running a kind -------------------------------------------------------------

using Step = std::function<void(GtkWidget *window)>;

// State of one run, shared by the function that starts the run and the timer callback. It lives on
// the starter's stack, so the timer must be gone before that function returns.
struct Driver {
    UiEntryDialog *dialog;
    std::vector<Step> steps;
    size_t next = 0;
    // Counts ticks with the window still open after the last step; DriveStep gives up on tick 61,
    // after about 4.9 seconds at 80 ms.
    int grace = 0;
    int waits = 0; // ticks the current step asked to run again
    // Tells a window that has closed from one that has not appeared yet, since both show as a null
    // window.
    bool seen = false;
    bool ended = false; // the timer removed itself
};

// Set by a step whose condition the dialog's own timer has not met yet: the
// step runs again at the next tick.
bool g_stepAgain = false;

// Clicks the button once the dialog's 50 ms timer has made it sensitive: on
// a loaded machine the test's next tick can come before that timer ran.
Step ClickWhenSensitive(const char *button)
{
    // The closure keeps the pointer and not a copy of the name, which is fine for the string
    // literals passed here. While the button is insensitive no click is sent; the flag makes
    // DriveStep call the same step again.
    return [button](GtkWidget *w) {
        if (Sensitive(w, button))
            Click(w, button);
        else
            g_stepAgain = true;
    };
}

// Called by GLib on each tick until it returns FALSE. A tick before the window exists does
// nothing; then one step runs per tick, and the timer ends when the window is gone or the grace
// runs out.
gboolean DriveStep(gpointer data)
{
    Driver *driver = static_cast<Driver *>(data);
    // GLib calls timeouts added with g_timeout_add without the GDK lock, so it is taken here
    // around everything that touches widgets and released before returning.
    gdk_threads_enter();
    // Asked afresh on each tick, because the previous step may have closed the window.
    GtkWidget *window = driver->dialog->Window();
    gboolean more = TRUE;
    if (window && driver->next < driver->steps.size()) {
        driver->seen = true;
        // The glyph check runs once per window: the test on waits keeps a first step that is being
        // retried from repeating it.
        if (driver->next == 0 && driver->waits == 0)
            ExpectAllGlyphs(window);
        // Cleared before each attempt, so a request left by an earlier attempt cannot make a step
        // that succeeds run again.
        g_stepAgain = false;
        driver->steps[driver->next](window);
        // The retry counter rises only when the step asked to run again. Attempts 1 to 60 are
        // followed by another; attempt 61 brings the counter to 61, above 60, and fails.
        if (!g_stepAgain || ++driver->waits > kGraceTicks) {
            EXPECT_FALSE(g_stepAgain) << "step " << driver->next << " waited in vain";
            // Moves on even after a step that waited in vain, so the remaining steps run and the
            // list comes to its end. A step that closed the window is counted here too.
            ++driver->next;
            driver->waits = 0;
        }
    } else if (window && ++driver->grace > kGraceTicks) {
        ADD_FAILURE() << "the window stayed open after the last step";
        // Destroys the window so that a dialog no step closed does not keep the kind's run, and
        // with it the whole test program, waiting.
        gtk_widget_destroy(window);
        more = FALSE;
    } else if (!window && driver->seen) {
        // The window was there and is gone, whether or not steps are left; steps that did not run
        // show up in RunKind's comparison with next.
        more = FALSE;
    }
    // Returning FALSE makes GLib remove the source. RunKind reads this flag so that it does not
    // remove an id that no longer exists.
    driver->ended = !more;
    gdk_threads_leave();
    return more;
}

// As RunKind's default argument this is evaluated at each call, so two runs do not share one
// configuration object.
CConfig *ProductConfig() { return new CConfig(KvConfigData(), KvConfigDataLen()); }

// The edition with the fingerprint text: a big-endian length, then the blob.
CConfig *FingerprintConfig()
{
    const uint8_t *blob = g_dialogKindsTestEdition;
    // The first byte weighs most: bytes 0, 0, 1, 2 give 256 + 2 = 258. The casts come before the
    // shifts because a byte promotes to int, and a top byte of 0x80 or more shifted by 24 would
    // overflow it.
    const uint32_t length =
        (uint32_t(blob[0]) << 24) | (uint32_t(blob[1]) << 16) | (uint32_t(blob[2]) << 8) | blob[3];
    // The blob itself starts after the four length bytes, which the length does not count.
    return new CConfig(blob + 4, length);
}

// Runs one dialog from creation to answer and returns its record, whatever the status. Failures
// inside are non-fatal, so the caller still gets a record to compare. The request has to outlive
// the call, and state captured by reference in the steps has to as well.
template <class Kind>
tagBlkUiParam RunKind(const tagBlkUiParam &request, std::vector<Step> steps,
                      CConfig *config = ProductConfig(), bool *seen = nullptr)
{
    Kind dialog(&request, config);
    Driver driver{&dialog, std::move(steps)};
    // Must be installed before run, which does not return until the dialog is over; nothing else
    // would work the widgets.
    const guint timer = g_timeout_add(kStepMs, DriveStep, &driver);
    EXPECT_EQ(KV_OK, dialog.run());
    // The dialog can close in a step and run can return before the next tick notices it. The timer
    // is then still installed and points at the driver on this stack, so it has to be removed
    // here.
    if (!driver.ended)
        g_source_remove(timer);
    EXPECT_TRUE(driver.seen);
    // Catches a window that closed too early: with four steps and a close in the second, next is 2
    // and not 4.
    EXPECT_EQ(driver.steps.size(), driver.next) << "steps left when the window closed";
    EXPECT_EQ(1u, dialog.IsFinished());
    if (seen)
        *seen = driver.seen;
    tagBlkUiParam record;
    uint32_t length = sizeof record;
    dialog.GetResponse(&record, &length);
    return record;
}

// Common start of the requests; a test then fills in the limits and values its kind reads.
tagBlkUiParam Request(uint32_t type)
{
    tagBlkUiParam request = Record(type, 0);
    request.status = 6;
    return request;
}

// Reads a PIN field as text without running past it: at most UI_PIN_MAX + 1 bytes are looked at.
// In the offsets used below a PIN's length follows 33 bytes after its text, as in 8 and 41 or 12
// and 45, which is room for 32 bytes and the terminator.
std::string PinAt(const tagBlkUiParam &record, size_t payloadOffset)
{
    const char *text = reinterpret_cast<const char *>(record.payload.raw + payloadOffset);
    return std::string(text, strnlen(text, UI_PIN_MAX + 1));
}

// Copies the bytes because offsets such as 41 or 2097 are not aligned for a 32-bit read. The value
// is taken in the machine's byte order.
uint32_t U32At(const tagBlkUiParam &record, size_t payloadOffset)
{
    uint32_t value;
    std::memcpy(&value, record.payload.raw + payloadOffset, sizeof value);
    return value;
}

// ---- PIN dialogs -------------------------------------------------------------------

TEST(PinDialogs, VerifyLimitsFilterAndAnswer)
{
    tagBlkUiParam request = Request(UI_REQ_VERIFY_PIN);
    // With these limits two characters are too few, and the ninth must be refused.
    request.payload.verify.minLength = 4;
    request.payload.verify.maxLength = 8;
    tagBlkUiParam record = RunKind<GUIverify>(request, {
                                                           [](GtkWidget *w) {
                                                               ExpectProtected(w, "verify_pin");
                                                               // The hyphen is there to be refused: the next step
                                                               // expects just the two letters.
                                                               Type(W(w, "verify_pin"), "ab-");
                                                           },
                                                           [](GtkWidget *w) {
                                                               EXPECT_EQ("ab", Text(w, "verify_pin"));
                                                               // Two characters against a minimum of four keep OK
                                                               // insensitive.
                                                               EXPECT_FALSE(Sensitive(w, "verify_idok"));
                                                               // Return below the minimum does nothing.
                                                               gtk_widget_activate(W(w, "verify_pin"));
                                                               // Two characters are in already, so six of these
                                                               // eight fit: ab plus c1xyz7 makes eight, and the
                                                               // final 89 is dropped.
                                                               Type(W(w, "verify_pin"), "c1xyz789");
                                                           },
                                                           [](GtkWidget *w) {
                                                               EXPECT_EQ("abc1xyz7", Text(w, "verify_pin"))
                                                                   << "the maximum stops the entry";
                                                               EXPECT_TRUE(Sensitive(w, "verify_idok"));
                                                               EXPECT_NE("", Label(w, "verify_inputtips"));
                                                               Click(w, "verify_idok");
                                                           },
                                                       });
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    EXPECT_EQ("abc1xyz7", PinAt(record, 8));
    // The length field must agree with the text, eight bytes without the terminator.
    EXPECT_EQ(8u, U32At(record, 41));
}

TEST(PinDialogs, MaximumsAboveTheFieldStopAt32)
{
    // 40 lies above what the field holds and 0 sets no maximum of its own; both have to end at 32.
    for (uint32_t maximum : {40u, 0u}) {
        tagBlkUiParam request = Request(UI_REQ_VERIFY_PIN);
        request.payload.verify.maxLength = maximum;
        tagBlkUiParam record = RunKind<GUIverify>(
            request,
            {
                [](GtkWidget *w) { Type(W(w, "verify_pin"), "0123456789abcdefghijABCDEFGHIJ0123456789"); },
                ClickWhenSensitive("verify_idok"),
            });
        EXPECT_EQ(UI_STATUS_DONE, record.status) << maximum;
        // Forty characters are typed: ten digits, twenty letters and ten digits again. Thirty of
        // them and the next two digits fit, which is why the text ends in 01.
        EXPECT_EQ("0123456789abcdefghijABCDEFGHIJ01", PinAt(record, 8)) << maximum;
        EXPECT_EQ(32u, U32At(record, 41)) << maximum;
    }
}

TEST(PinDialogs, CancelAndCloseGiveCancelled)
{
    // Both ways out must look the same to the caller. The widget name is spelled as the lookup
    // needs it, since FindByName compares exactly.
    const std::vector<std::pair<const char *, Step>> ways = {
        {"Cancel", [](GtkWidget *w) { Click(w, "verify_idcancle"); }},
        {"window manager", [](GtkWidget *w) { CloseByWindowManager(w); }},
    };
    for (const auto &way : ways) {
        tagBlkUiParam request = Request(UI_REQ_VERIFY_PIN);
        // A PIN is typed before leaving, so the empty answer below shows that a cancelled dialog
        // keeps typed text out of the record.
        tagBlkUiParam record =
            RunKind<GUIverify>(request, {[](GtkWidget *w) { Type(W(w, "verify_pin"), "abcd"); }, way.second});
        EXPECT_EQ(UI_STATUS_CANCELLED, record.status) << way.first;
        EXPECT_EQ("", PinAt(record, 8)) << way.first;
    }
}

TEST(PinDialogs, NewPinTypedTwice)
{
    tagBlkUiParam request = Request(UI_REQ_GET_NEW_PIN);
    request.payload.verify.minLength = 4;
    request.payload.verify.maxLength = 16;
    tagBlkUiParam record =
        RunKind<GUIgetpinconfirm>(request, {
                                               [](GtkWidget *w) {
                                                   ExpectProtected(w, "getpinconfirm_pin");
                                                   ExpectProtected(w, "getpinconfirm_pin_confirm");
                                                   // Both texts are within the limits and differ in the
                                                   // last character alone, so nothing but the
                                                   // comparison of the two can refuse them.
                                                   Type(W(w, "getpinconfirm_pin"), "abcd1234");
                                                   Type(W(w, "getpinconfirm_pin_confirm"), "abcd1235");
                                               },
                                               ClickWhenSensitive("getpinconfirm_idok"),
                                               [](GtkWidget *w) {
                                                   // The dialog stays open after the refusal, with a
                                                   // message and two empty entries, so the second
                                                   // attempt starts from nothing and can succeed in the
                                                   // same window.
                                                   EXPECT_EQ("两次输入的新PIN不一致，请重新输入！",
                                                             Label(w, "getpinconfirm_error_tips"));
                                                   EXPECT_EQ("", Text(w, "getpinconfirm_pin"));
                                                   EXPECT_EQ("", Text(w, "getpinconfirm_pin_confirm"));
                                                   Type(W(w, "getpinconfirm_pin"), "wxyz9876");
                                                   Type(W(w, "getpinconfirm_pin_confirm"), "wxyz9876");
                                               },
                                               ClickWhenSensitive("getpinconfirm_idok"),
                                           });
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    // The answer holds the second pair; nothing of the refused first pair may remain in it.
    EXPECT_EQ("wxyz9876", PinAt(record, 8));
    EXPECT_EQ(8u, U32At(record, 41));
}

TEST(PinDialogs, ChangePinChecksAndMeter)
{
    using Colour = std::array<guint16, 3>;
    // GDK colours have 16 bits per channel, so an 8-bit value is doubled up: 0xF0 becomes 0xF0F0
    // and 0xCC becomes 0xCCCC.
    const Colour grey = {0xF0F0, 0xF0F0, 0xF0F0}, red = {0xFFFF, 0, 0}, yellow = {0xFFFF, 0xFFFF, 0},
                 green = {0, 0xCCCC, 0};
    // One new PIN and the colours expected of the three boxes. The boxes fill from the left, so a
    // medium PIN colours two and leaves the third grey.
    struct Meter {
        const char *pin;
        Colour weak, middle, strong;
    };
    static const Meter meters[] = {
        {"", grey, grey, grey},          // none
        {"abc", red, grey, grey},        // shorter than the minimum: weak
        {"abcdef12", red, grey, grey},   // a run: weak
        {"abc123", red, yellow, grey},   // medium
        {"aB3dE5g", red, yellow, green}, // strong
    };
    tagBlkUiParam request = Request(UI_REQ_CHANGE_PIN);
    // The minimum of six matters to the table: abc is too short with three characters, while
    // abc123 just reaches it and can count as medium.
    request.payload.change.minLength = 6;
    request.payload.change.maxLength = 16;
    std::vector<Step> steps = {[](GtkWidget *w) {
        for (const char *entry : {"changepin_oldpin", "changepin_newpin", "changepin_confirm"})
            ExpectProtected(w, entry);
    }};
    for (const Meter &m : meters) {
        // The capture refers to the element of the static array and not to a loop copy, so it is
        // still valid when the step runs later. Setting the whole text replaces the PIN of the row
        // before.
        steps.push_back(
            [&m](GtkWidget *w) { gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_newpin")), m.pin); });
        // Checking is a step of its own, because the boxes change when the dialog's timer runs and
        // not when the text is set.
        steps.push_back([&m](GtkWidget *w) {
            RunDueSources();
            EXPECT_EQ(m.weak, BoxColour(W(w, "strength_eventbox_weak"))) << m.pin;
            EXPECT_EQ(m.middle, BoxColour(W(w, "strength_eventbox_middle"))) << m.pin;
            EXPECT_EQ(m.strong, BoxColour(W(w, "strength_eventbox_strong"))) << m.pin;
        });
    }
    // Values outside 0-3 leave the meter as it is.
    steps.push_back([&](GtkWidget *w) {
        // The last row left the meter at strong, with yellow and green showing, so an out-of-range
        // value that reset or repainted the boxes would be seen here.
        SetPinStrength(5);
        EXPECT_EQ(green, BoxColour(W(w, "strength_eventbox_strong")));
        EXPECT_EQ(yellow, BoxColour(W(w, "strength_eventbox_middle")));
    });
    // New equal to old, then an unequal confirmation: messages, entries emptied.
    steps.push_back([](GtkWidget *w) {
        // With all three texts equal the confirmation matches, so the refusal can come only from
        // the new PIN being the old one.
        gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_oldpin")), "old123");
        gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_newpin")), "old123");
        gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_confirm")), "old123");
    });
    steps.push_back(ClickWhenSensitive("changepin_idok"));
    steps.push_back([](GtkWidget *w) {
        EXPECT_EQ("新PIN不能与原PIN相同，请重新输入！", Label(w, "changepin_error_tips"));
        // The old PIN stays in its entry and just the new pair is emptied. The later attempts rely
        // on this and do not enter it again.
        EXPECT_EQ("old123", Text(w, "changepin_oldpin"));
        EXPECT_EQ("", Text(w, "changepin_newpin"));
        EXPECT_EQ("", Text(w, "changepin_confirm"));
        // The emptied entries are below the minimum of six, so OK must be insensitive again.
        EXPECT_FALSE(Sensitive(w, "changepin_idok"));
        // Differs from the old PIN and, in the last character, from its confirmation, so this
        // attempt gets past the first check and fails at the second.
        gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_newpin")), "new4567");
        gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_confirm")), "new4568");
    });
    steps.push_back(ClickWhenSensitive("changepin_idok"));
    steps.push_back([](GtkWidget *w) {
        EXPECT_EQ("两次输入的新PIN不一致，请重新输入！", Label(w, "changepin_error_tips"));
        EXPECT_EQ("", Text(w, "changepin_newpin"));
        gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_newpin")), "new4567");
        gtk_entry_set_text(GTK_ENTRY(W(w, "changepin_confirm")), "new4567");
    });
    steps.push_back(ClickWhenSensitive("changepin_idok"));
    tagBlkUiParam record = RunKind<GUIchangepin>(request, steps);
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    // Two PINs with their lengths lie one after the other: text at 12, length at 45, then text at
    // 49 and length at 82.
    EXPECT_EQ("old123", PinAt(record, 12));
    EXPECT_EQ(6u, U32At(record, 45));
    EXPECT_EQ("new4567", PinAt(record, 49));
    EXPECT_EQ(7u, U32At(record, 82));
}

TEST(PinDialogs, Unblock)
{
    tagBlkUiParam request = Request(UI_REQ_UNBLOCK_PIN);
    // The limits set here are for the user PIN, so that entry decides when OK becomes sensitive in
    // this test.
    request.payload.unblock.userMin = 4;
    request.payload.unblock.userMax = 12;
    tagBlkUiParam record = RunKind<GUIunblock>(request, {
                                                            [](GtkWidget *w) {
                                                                ExpectProtected(w, "unblock_so_pin");
                                                                ExpectProtected(w, "unblock_usr_pin");
                                                                Type(W(w, "unblock_so_pin"), "admin88");
                                                                // Three characters, one below the minimum of four;
                                                                // the next step adds the fourth and OK has to
                                                                // follow.
                                                                Type(W(w, "unblock_usr_pin"), "usr");
                                                            },
                                                            [](GtkWidget *w) {
                                                                EXPECT_FALSE(Sensitive(w, "unblock_idok"));
                                                                Type(W(w, "unblock_usr_pin"), "1");
                                                            },
                                                            ClickWhenSensitive("unblock_idok"),
                                                        });
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    EXPECT_EQ("admin88", PinAt(record, 8));
    EXPECT_EQ(7u, U32At(record, 41));
    EXPECT_EQ("usr1", PinAt(record, 45));
    EXPECT_EQ(4u, U32At(record, 78));
}

TEST(PinDialogs, ChangeLabel)
{
    // Without PIN: the name row alone; spaces only inside the name.
    tagBlkUiParam request = Request(UI_REQ_CHANGE_LABEL);
    request.payload.label.labelMin = 1;
    request.payload.label.labelMax = 32;
    tagBlkUiParam record = RunKind<GUIchangelabel>(
        request, {
                     [](GtkWidget *w) {
                         // The request sets no PIN limits at this point, and the dialog is
                         // expected to leave out the PIN entry and its caption.
                         EXPECT_FALSE(gtk_widget_get_visible(W(w, "changelabel_pin")));
                         EXPECT_FALSE(gtk_widget_get_visible(W(w, "changelabel_pos2")));
                         // Unlike a PIN, the name is shown in clear while it is typed.
                         EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(W(w, "changelabel_newname"))));
                         GtkWidget *name = W(w, "changelabel_newname");
                         // A space at the very start must be refused.
                         Type(name, " ");
                         Type(name, "My");
                         // This space goes in at the end of My and becomes an inner one when Key#1
                         // follows.
                         Type(name, " ");
                         Type(name, "Key#1");
                         // Position 2 lies between My and the space already there, so accepting
                         // this one would put two spaces side by side.
                         Type(name, " ", 2);
                         // The bytes of a letter outside ASCII; the next step expects that nothing
                         // of them stays and the name is still the eight characters My Key#1.
                         Type(name, "\xC3\xA9");
                     },
                     [](GtkWidget *w) {
                         EXPECT_EQ("My Key#1", Text(w, "changelabel_newname"));
                         Click(w, "changelabel_idok");
                     },
                 });
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    EXPECT_STREQ("My Key#1", record.payload.label.label.text);
    EXPECT_EQ(8u, U32At(record, 81));
    EXPECT_EQ("", PinAt(record, 85));
    // Without a PIN row both the PIN text and its length must come back empty.
    EXPECT_EQ(0u, U32At(record, 118));

    // With PIN: the PIN entry is protected (no character filter) and needed.
    request.payload.label.pinMin = 4;
    // The same request now carries PIN limits, and these alone bring the PIN row into the dialog.
    request.payload.label.pinMax = 8;
    record =
        RunKind<GUIchangelabel>(request, {
                                             [](GtkWidget *w) {
                                                 EXPECT_TRUE(gtk_widget_get_visible(W(w, "changelabel_pin")));
                                                 ExpectProtected(w, "changelabel_pin");
                                                 Type(W(w, "changelabel_newname"), "Token");
                                             },
                                             [](GtkWidget *w) {
                                                 // The name is valid, but the PIN entry is still
                                                 // empty, so OK must wait for it.
                                                 EXPECT_FALSE(Sensitive(w, "changelabel_idok"));
                                                 // Four characters meet the minimum, among them a
                                                 // hyphen, which the verify dialog's entry refuses,
                                                 // and an exclamation mark.
                                                 Type(W(w, "changelabel_pin"), "p-1!");
                                             },
                                             ClickWhenSensitive("changelabel_idok"),
                                         });
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    EXPECT_STREQ("Token", record.payload.label.label.text);
    EXPECT_EQ(5u, U32At(record, 81));
    EXPECT_EQ("p-1!", PinAt(record, 85));
    EXPECT_EQ(4u, U32At(record, 118));
}

// Every PIN entry holds its maximum in bytes, the label dialog's too,
// which has no character filter: twelve CJK characters (36 bytes) typed one
// by one stop at the last whole character within the maximum, the counter
// says how many characters that is, as its caption reads, and OK answers the
// PIN whole.
TEST(PinDialogs, ChangeLabelPinHoldsItsMaximumInBytes)
{
    static const char kTwelve[] = "一二三四五六七八九十百千";
    // Each CJK character takes 3 bytes. With a maximum of 16, five make 15 and a sixth would make
    // 18; the free byte then takes x but not y. A maximum of 40 is held to 32: ten make 30, and x
    // and y fill the last two bytes while z is refused.
    const struct {
        uint32_t maximum;
        const char *kept;  // what the entry holds after the twelve characters
        const char *count; // its counter
        const char *final; // after "xyz" more
    } cases[] = {
        {16, "一二三四五", "已输入5个字符", "一二三四五x"},
        {40, "一二三四五六七八九十", "已输入10个字符", "一二三四五六七八九十xy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maximum);
        tagBlkUiParam request = Request(UI_REQ_CHANGE_LABEL);
        request.payload.label.labelMin = 1;
        request.payload.label.labelMax = 32;
        request.payload.label.pinMin = 4;
        request.payload.label.pinMax = c.maximum;
        tagBlkUiParam record =
            RunKind<GUIchangelabel>(request, {
                                                 [](GtkWidget *w) {
                                                     Type(W(w, "changelabel_newname"), "My Token");
                                                     TypeChars(W(w, "changelabel_pin"), kTwelve);
                                                 },
                                                 [&c](GtkWidget *w) {
                                                     // The counter label is refreshed by the dialog's
                                                     // timer, which may be due but not yet run.
                                                     RunDueSources();
                                                     EXPECT_EQ(c.kept, Text(w, "changelabel_pin"));
                                                     // The counter gives characters, 5 or 10, although
                                                     // the limit works in bytes, 15 or 30 of them used
                                                     // here.
                                                     EXPECT_EQ(c.count, Label(w, "changelabel_count"));
                                                     TypeChars(W(w, "changelabel_pin"), "xyz");
                                                 },
                                                 [&c](GtkWidget *w) {
                                                     EXPECT_EQ(c.final, Text(w, "changelabel_pin"));
                                                     // Return in the entry confirms like OK once the PIN
                                                     // is long enough.
                                                     gtk_widget_activate(W(w, "changelabel_pin"));
                                                 },
                                             });
        EXPECT_EQ(UI_STATUS_DONE, record.status);
        EXPECT_EQ(c.final, PinAt(record, 85));
        // The length in the answer is in bytes, 16 and 32 for the two cases, not the number of
        // characters.
        EXPECT_EQ(std::strlen(c.final), U32At(record, 118));
    }
}

// The captions of the label dialog lie whole to the left of their entries,
// with the PIN row and in the label-only layout that moves the name row.
TEST(PinDialogs, ChangeLabelCaptionsAreWholeBesideTheirEntries)
{
    const struct {
        const char *what;
        uint32_t pinMax;
        std::vector<std::pair<const char *, const char *>> rows; // caption, entry
    } cases[] = {
        {"with PIN",
         16,
         {{"changelabel_pos1", "changelabel_newname"}, {"changelabel_pos2", "changelabel_pin"}}},
        {"label only", 0, {{"changelabel_pos1", "changelabel_newname"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tagBlkUiParam request = Request(UI_REQ_CHANGE_LABEL);
        request.payload.label.pinMin = c.pinMax ? 4 : 0;
        // A maximum of 0 selects the layout without the PIN row, so its caption and entry are left
        // out of that case's rows.
        request.payload.label.pinMax = c.pinMax;
        RunKind<GUIchangelabel>(
            request, {[&c](GtkWidget *w) {
                for (const auto &row : c.rows) {
                    GtkWidget *caption = W(w, row.first);
                    GtkWidget *entry = W(w, row.second);
                    GtkAllocation captionBox, entryBox, overlap;
                    gtk_widget_get_allocation(caption, &captionBox);
                    gtk_widget_get_allocation(entry, &entryBox);
                    // The result is FALSE when the two rectangles share no area, that is, when
                    // caption and entry do not lie over each other.
                    EXPECT_FALSE(gdk_rectangle_intersect(&captionBox, &entryBox, &overlap)) << row.first;
                    // The drawn text: from its offset over the layout's width.
                    gint x = 0, y = 0, width = 0, height = 0;
                    // These offsets are in the same coordinates as the label's allocation, so the
                    // text's extent can be compared directly with both boxes.
                    gtk_label_get_layout_offsets(GTK_LABEL(caption), &x, &y);
                    pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(caption)), &width, &height);
                    // An empty caption would pass the position checks below, so the width must be
                    // above zero first.
                    EXPECT_GT(width, 0) << row.first;
                    EXPECT_GE(x, captionBox.x) << row.first;
                    // Text wider than its label would be cut off at the edge; this is the check
                    // for a whole caption, while the next one keeps it clear of the entry.
                    EXPECT_LE(x + width, captionBox.x + captionBox.width) << row.first;
                    EXPECT_LE(x + width, entryBox.x) << row.first;
                }
                // Handles pending redraws and waits for the server, so the picture is taken of a
                // drawn window. The names differ so that the second case does not replace the
                // first one's picture.
                RunDueSources();
                gdk_display_sync(gdk_display_get_default());
                Screenshot(std::string("changelabel-") + (c.pinMax ? "with-pin" : "label-only"));
                Click(w, "changelabel_idcancle");
            }});
    }
}

// ---- Remote unblock and token choice ------------------------------------------------

std::string Base64(const std::vector<uint8_t> &bytes)
{
    // Room for the padded text and a terminator: 40 bytes need 56 characters, and 4 * 40 / 3 + 8
    // gives 61.
    std::string text(4 * bytes.size() / 3 + 8, '\0');
    // The encoder's return value is taken as the length of the text and cuts off the spare room.
    text.resize(KvBase64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()), &text[0],
                               static_cast<uint32_t>(text.size())));
    return text;
}

TEST(RemoteUnblock, CodeAndNewPin)
{
    // Forty bytes from 0xA0 to 0xC7, each different, so a shifted or shortened decoding fails the
    // comparison at the end.
    std::vector<uint8_t> code(40);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(0xA0 + i);
    std::string pasted = Base64(code);
    // A space and a line break inside the text imitate a code copied from a wrapped message;
    // decoding has to skip both.
    pasted.insert(8, " ");
    pasted.insert(24, "\n");
    // One byte more than the field can hold, so the text is valid Base64 and is refused for its
    // decoded size.
    const std::string tooLong = Base64(std::vector<uint8_t>(UI_UNBLOCK_DATA_MAX + 1, 7));
    const std::string bad = "这不是解锁码";

    struct Case {
        const char *what;
        std::string code;
        const char *pin, *confirmation;
        const char *error; // the message shown, or NULL when accepted
    } cases[] = {
        {"not Base64", "@@@@", "abcd1234", "abcd1234", "解锁码无效，请重新输入！"},
        {"decodes to nothing", "  \n ", "abcd1234", "abcd1234", "解锁码无效，请重新输入！"},
        {"more than 2048 bytes", tooLong, "abcd1234", "abcd1234", "解锁码无效，请重新输入！"},
        {"unequal PINs", pasted, "abcd1234", "abcd1235", "两次输入的新PIN不一致，请重新输入！"},
    };
    tagBlkUiParam request = Request(UI_REQ_REMOTE_UNBLOCK);
    request.payload.remote.minLength = 6;
    request.payload.remote.maxLength = 16;
    // The refused cases and the accepted one run in a single window, which shows that the dialog
    // can be used again after each message.
    std::vector<Step> steps = {[](GtkWidget *w) {
        ExpectProtected(w, "remoteunblock_pin");
        ExpectProtected(w, "remoteunblock_pin_confirm");
    }};
    for (const Case &c : cases) {
        // Fills all three entries for each case, because a refusal may have emptied some of them.
        steps.push_back([&c](GtkWidget *w) {
            gtk_entry_set_text(GTK_ENTRY(W(w, "remoteunblock_code")), c.code.c_str());
            gtk_entry_set_text(GTK_ENTRY(W(w, "remoteunblock_pin")), c.pin);
            gtk_entry_set_text(GTK_ENTRY(W(w, "remoteunblock_pin_confirm")), c.confirmation);
        });
        steps.push_back(ClickWhenSensitive("remoteunblock_idok"));
        steps.push_back([&c](GtkWidget *w) {
            EXPECT_EQ(c.error, Label(w, "remoteunblock_error_tips")) << c.what;
            // Three cases in a row expect the same message. Clearing the label makes sure that
            // each check sees a message set by its own click.
            gtk_label_set_text(GTK_LABEL(W(w, "remoteunblock_error_tips")), "");
        });
    }
    steps.push_back([&](GtkWidget *w) {
        gtk_entry_set_text(GTK_ENTRY(W(w, "remoteunblock_code")), pasted.c_str());
        gtk_entry_set_text(GTK_ENTRY(W(w, "remoteunblock_pin")), "newpin12");
        gtk_entry_set_text(GTK_ENTRY(W(w, "remoteunblock_pin_confirm")), "newpin12");
    });
    steps.push_back(ClickWhenSensitive("remoteunblock_idok"));
    tagBlkUiParam record = RunKind<GUIremoteunblock>(request, steps);
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    // The decoded bytes, not the Base64 text, start at 12; their length follows after 2048 bytes
    // at 2060, and the PIN after that at 2064.
    EXPECT_EQ(0, std::memcmp(code.data(), record.payload.raw + 12, code.size()));
    EXPECT_EQ(40u, U32At(record, 2060));
    EXPECT_EQ("newpin12", PinAt(record, 2064));
    EXPECT_EQ(8u, U32At(record, 2097));

    record = RunKind<GUIremoteunblock>(request, {[](GtkWidget *w) { Click(w, "remoteunblock_idcancle"); }});
    EXPECT_EQ(UI_STATUS_CANCELLED, record.status);
    // After a cancel the length of the code must read 0.
    EXPECT_EQ(0u, U32At(record, 2060));
}

// The second row's middle in the list's own window.
void RowMiddle(GtkTreeView *view, gint *x, gint *y)
{
    // Row indices count from 0, so 1 is the second row; -1 ends the argument list.
    GtkTreePath *second = gtk_tree_path_new_from_indices(1, -1);
    GdkRectangle cell;
    // Without a column GTK+ fills in the row's vertical place and height and leaves x at 0, so the
    // click lands 20 pixels from the left edge. The coordinates belong to the list's bin window.
    gtk_tree_view_get_cell_area(view, second, nullptr, &cell);
    gtk_tree_path_free(second);
    *x = cell.x + 20;
    *y = cell.y + cell.height / 2;
}

TEST(TokenChoice, ReturnsThePickedEntry)
{
    tagBlkUiParam request = Request(UI_REQ_SELECT_TOKEN);
    char *list = request.payload.select.entries;
    // Entries are terminated strings laid end to end, and an empty one ends the list. The
    // literal's own terminator after the last written one supplies it, and sizeof copies both. The
    // third entry is not valid UTF-8 and must still give a row.
    const char entries[] = "SN: 0001 Name: first\0SN: 0002 Name: second\0\xFF\xFE bad text\0";
    std::memcpy(list, entries, sizeof entries);
    // The second row chosen with OK, with Return on the row and with a
    // double click on it.
    const std::vector<std::pair<const char *, Step>> ways = {
        {"OK",
         [](GtkWidget *w) {
             GtkTreeView *view = GTK_TREE_VIEW(W(w, "select_list"));
             GtkTreePath *second = gtk_tree_path_new_from_indices(1, -1);
             // Selects without input events, so this way tests OK with a changed selection.
             gtk_tree_selection_select_path(gtk_tree_view_get_selection(view), second);
             gtk_tree_path_free(second);
             Click(w, "select_idok");
         }},
        {"Return on the row",
         [](GtkWidget *w) {
             GtkWidget *view = W(w, "select_list");
             gtk_widget_grab_focus(view);
             // The first row is selected when the dialog opens, so one Down reaches the second and
             // Return then activates it.
             gtk_test_widget_send_key(view, GDK_KEY_Down, GdkModifierType(0));
             gtk_test_widget_send_key(view, GDK_KEY_Return, GdkModifierType(0));
             // Both keys travel through the X server; syncing and draining here lets the dialog
             // handle them within this step.
             gdk_display_sync(gdk_display_get_default());
             RunDueSources();
         }},
        {"double click on the row",
         [](GtkWidget *w) {
             GtkTreeView *view = GTK_TREE_VIEW(W(w, "select_list"));
             gint x = 0, y = 0;
             RowMiddle(view, &x, &y);
             GdkWindow *rows = gtk_tree_view_get_bin_window(view);
             // Two complete clicks at the same spot in quick succession are what GDK reports as a
             // double click, which activates the row.
             for (int click = 0; click < 2; ++click) {
                 gdk_test_simulate_button(rows, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
                 gdk_test_simulate_button(rows, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
             }
             gdk_display_sync(gdk_display_get_default());
             RunDueSources();
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.first);
        tagBlkUiParam record = RunKind<GUIselect>(
            request,
            {
                [](GtkWidget *w) {
                    GtkTreeView *view = GTK_TREE_VIEW(W(w, "select_list"));
                    // With a null parent the model counts its top-level rows, here one per entry.
                    EXPECT_EQ(3, gtk_tree_model_iter_n_children(gtk_tree_view_get_model(view), nullptr));
                },
                way.second,
            });
        EXPECT_EQ(UI_STATUS_DONE, record.status);
        EXPECT_STREQ("SN: 0002 Name: second", record.payload.select.chosen);
    }

    // The first entry is preselected; the bytes go back as they came.
    std::memcpy(list, "\xFF\xFE bad text\0", 12);
    // The twelve bytes copied above are 11 of text and a terminator. The rest of the former list
    // still follows them, but the new text is the first entry and so the preselected one.
    tagBlkUiParam record = RunKind<GUIselect>(request, {[](GtkWidget *w) { Click(w, "select_idok"); }});
    EXPECT_STREQ("\xFF\xFE bad text", record.payload.select.chosen);

    // An unterminated list shows no entry; OK then does nothing.
    std::memset(list, 'x', UI_TOKEN_LIST_SIZE);
    record = RunKind<GUIselect>(
        request, {
                     [](GtkWidget *w) {
                         GtkTreeView *view = GTK_TREE_VIEW(W(w, "select_list"));
                         EXPECT_EQ(0, gtk_tree_model_iter_n_children(gtk_tree_view_get_model(view), nullptr));
                         // With nothing selected OK must leave the window open; the next step
                         // needs it to cancel.
                         Click(w, "select_idok");
                     },
                     [](GtkWidget *w) { Click(w, "select_idcancle"); },
                 });
    EXPECT_EQ(UI_STATUS_CANCELLED, record.status);
    EXPECT_EQ('\0', record.payload.select.chosen[0]);
}

// ---- Confirmation and message -------------------------------------------------------

TEST(Confirmation, CountdownTextsAndPicture)
{
    tagBlkUiParam request = Request(UI_REQ_CONFIRM);
    request.payload.confirm.confirmKind = 3;
    // Stands out in the text: the first step looks for the digit 2 in the message.
    request.payload.confirm.operationValue = 2;
    request.payload.confirm.countdownSeconds = 30;
    std::string first;
    RunKind<GUIconfirm>(request, {
                                     [&](GtkWidget *w) {
                                         // Kept in a variable of the test because the first count
                                         // is compared after the run: with a countdown of 30 the
                                         // window starts at 29.
                                         first = Label(w, "confirm_remaincounts");
                                         EXPECT_NE(std::string::npos, Label(w, "confirm_tips").find("2"));
                                     },
                                     // A second later the count is down by one.
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *) {},
                                     [](GtkWidget *w) {
                                         // Fifteen ticks of 80 ms after the first step make 1.2
                                         // seconds, enough for one decrement from 29 to 28. 27 is
                                         // accepted as well, for a machine on which the ticks come
                                         // late.
                                         const std::string later = Label(w, "confirm_remaincounts");
                                         EXPECT_TRUE(later == "剩余28秒" || later == "剩余27秒") << later;
                                         CloseByWindowManager(w);
                                     },
                                 });
    EXPECT_EQ("剩余29秒", first);

    // Countdown 0 shows 0 and stays there.
    request.payload.confirm.countdownSeconds = 0;
    // Fourteen ticks lie between the first and the last of these steps, about 1.1 seconds, so a
    // countdown that went on below 0 would show by the last one.
    std::vector<Step> idle(15, [](GtkWidget *) {});
    idle.front() = [](GtkWidget *w) { EXPECT_EQ("剩余0秒", Label(w, "confirm_remaincounts")); };
    idle.back() = [](GtkWidget *w) {
        EXPECT_EQ("剩余0秒", Label(w, "confirm_remaincounts"));
        CloseByWindowManager(w);
    };
    RunKind<GUIconfirm>(request, idle);

    // Kind 15 with state 0xEB: the fingerprint text from an edition that
    // holds it, and the fingerprint picture.
    request.payload.confirm.confirmKind = 15;
    request.payload.confirm.operationValue = 0xEB;
    request.payload.confirm.display = 1;
    RunKind<GUIconfirm>(request, {[](GtkWidget *w) {
                            EXPECT_EQ("指纹匹配成功，请在USBKey上确认。", Label(w, "confirm_tips"));
                            GdkPixbuf *picture = gtk_image_get_pixbuf(GTK_IMAGE(W(w, "confirm_image2")));
                            // A fatal assertion leaves just this step. The window then stays open
                            // until DriveStep's grace runs out and closes it, so the run still
                            // ends.
                            ASSERT_NE(nullptr, picture);
                            EXPECT_EQ(200, gdk_pixbuf_get_width(picture));
                            EXPECT_EQ(100, gdk_pixbuf_get_height(picture));
                            CloseByWindowManager(w);
                        }},
                        FingerprintConfig());
}

// Kind 16: the attempts left (1 or 2, at offset 16) between the edition's
// two texts; any other count shows the second text alone.
TEST(Confirmation, FingerprintAttemptsText)
{
    const struct {
        uint32_t attempts;
        const char *text;
    } cases[] = {
        {1, "指纹不匹配，剩余次数：1\n请重新按压手指。"},
        {2, "指纹不匹配，剩余次数：2\n请重新按压手指。"},
        {0, "请重新按压手指。"},
        {3, "请重新按压手指。"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attempts);
        tagBlkUiParam request = Request(UI_REQ_CONFIRM);
        request.payload.confirm.confirmKind = 16;
        request.payload.confirm.display = 1;
        // The count lies in the operation data as a plain 32-bit number in the machine's byte
        // order.
        std::memcpy(request.payload.confirm.operationData, &c.attempts, sizeof c.attempts);
        RunKind<GUIconfirm>(request, {[&](GtkWidget *w) {
                                EXPECT_EQ(c.text, Label(w, "confirm_tips"));
                                CloseByWindowManager(w);
                            }},
                            FingerprintConfig());
    }
}

// A kind's text wraps when it is longer than its limit: 99 bytes for kind 1,
// the label's width in characters (60) for the others. Both product texts
// lie between the two limits.
TEST(Confirmation, KindTextsWrapAboveTheirLimit)
{
    // The same range of lengths must give different results: a text of 61 to 99 bytes stays on one
    // line for kind 1 and wraps for kind 2.
    const struct {
        uint32_t kind;
        bool wraps;
    } cases[] = {{1, false}, {2, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        tagBlkUiParam request = Request(UI_REQ_CONFIRM);
        request.payload.confirm.confirmKind = c.kind;
        request.payload.confirm.display = 1;
        RunKind<GUIconfirm>(request, {[&](GtkWidget *w) {
                                GtkWidget *tips = W(w, "confirm_tips");
                                const size_t length = std::strlen(gtk_label_get_text(GTK_LABEL(tips)));
                                // Guards the test itself: if a product text moved outside 61 to 99
                                // bytes, the wrap result would no longer tell the two limits
                                // apart.
                                EXPECT_GT(length, 60u);
                                EXPECT_LE(length, 99u);
                                EXPECT_EQ(c.wraps, gtk_label_get_line_wrap(GTK_LABEL(tips)) != FALSE);
                                CloseByWindowManager(w);
                            }});
    }
}

TEST(Confirmation, UpdateWithEndedStatus)
{
    tagBlkUiParam request = Request(UI_REQ_CONFIRM);
    request.payload.confirm.confirmKind = 1;
    request.payload.confirm.display = 1;
    request.payload.confirm.countdownSeconds = 10;
    // Built by hand instead of through RunKind, because a step has to call the dialog object
    // itself while it runs.
    GUIconfirm dialog(&request, ProductConfig());
    tagBlkUiParam update = request;
    update.status = UI_STATUS_ENDED;
    tagBlkUiParam snapshot;
    uint32_t length = sizeof snapshot;
    Driver driver{&dialog,
                  {
                      [&](GtkWidget *) {
                          // The session thread's update comes outside the toolkit lock.
                          gdk_threads_leave();
                          // Called with the lock released by the line above; DriveStep expects it
                          // held again when the step returns.
                          EXPECT_EQ(KV_OK, dialog.update(&update, sizeof update));
                          gdk_threads_enter();
                          dialog.StatusSnapshot(&snapshot, &length);
                          // An update that carries the ended status must not make the running
                          // dialog report itself as ended; the next step can still close the
                          // window.
                          EXPECT_EQ(UI_STATUS_RUNNING, snapshot.status);
                      },
                      [](GtkWidget *w) { CloseByWindowManager(w); },
                  }};
    const guint timer = g_timeout_add(kStepMs, DriveStep, &driver);
    EXPECT_EQ(KV_OK, dialog.run());
    if (!driver.ended)
        g_source_remove(timer);
    // The length was passed by address before, so it is set to the full size again for the second
    // call.
    length = sizeof snapshot;
    dialog.StatusSnapshot(&snapshot, &length);
    // The close by the window manager decides the final status, not the one in the update.
    EXPECT_EQ(UI_STATUS_CANCELLED, snapshot.status);
}

TEST(Message, ButtonsAndAnswers)
{
    // One message code with the single action that ends its window, and the status and answer
    // expected afterwards.
    struct Case {
        const char *what;
        uint32_t code, detail;
        Step act;
        uint32_t status, answer;
    } cases[] = {
        {"Yes", 0xE06163C3, 0,
         [](GtkWidget *w) {
             EXPECT_NE(std::string::npos, Label(w, "message_tips").find("3"));
             EXPECT_EQ("是", std::string(gtk_button_get_label(GTK_BUTTON(W(w, "message_idok")))));
             EXPECT_EQ("否", std::string(gtk_button_get_label(GTK_BUTTON(W(w, "message_idcancle")))));
             Click(w, "message_idok");
         },
         UI_STATUS_DONE, UI_ANSWER_YES},
        {"No", 0xE06163C3, 0, [](GtkWidget *w) { Click(w, "message_idcancle"); }, UI_STATUS_CANCELLED,
         UI_ANSWER_NO},
        {"closed", 0xE06163C3, 0, [](GtkWidget *w) { CloseByWindowManager(w); }, UI_STATUS_CANCELLED, 0x77},
        {"locked: a single OK", 0xE06163C0, 0,
         [](GtkWidget *w) {
             // The window asks for no close button, and with the second button hidden, OK is the
             // way out left to the user.
             EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(w)));
             EXPECT_FALSE(gtk_widget_get_visible(W(w, "message_idcancle")));
             Click(w, "message_idok");
         },
         UI_STATUS_DONE, 0},
        {"unknown code", 0x12345678, 0,
         [](GtkWidget *w) {
             // A code without a text of its own is shown as a hexadecimal number, so the user can
             // still report it.
             EXPECT_NE(std::string::npos, Label(w, "message_tips").find("0x12345678"));
             Click(w, "message_idok");
         },
         UI_STATUS_DONE, 0},
    };
    for (const Case &c : cases) {
        tagBlkUiParam request = Request(UI_REQ_MESSAGE);
        request.payload.message.code = c.code;
        request.payload.message.flags = c.detail;
        // A marker that tells an untouched answer from a written one: closing the window leaves
        // 0x77, while the single OK writes 0.
        request.payload.message.answer = 0x77;
        tagBlkUiParam record = RunKind<GUImessage>(request, {c.act});
        EXPECT_EQ(c.status, record.status) << c.what;
        // The unary plus makes a value of the field, so the comparison macro binds its reference
        // to that copy and not to a member inside the record.
        EXPECT_EQ(c.answer, +record.payload.message.answer) << c.what;
    }
}

TEST(Texts, TheChineseColumnRenders)
{
    // The titles are read in the Simplified Chinese column.
    tagBlkUiParam request = Request(UI_REQ_VERIFY_PIN);
    // The run also passes through DriveStep's glyph check, so the fonts of the machine must cover
    // the Chinese texts.
    RunKind<GUIverify>(request, {[](GtkWidget *w) {
                           EXPECT_STREQ("验证USBKey 用户 PIN", gtk_window_get_title(GTK_WINDOW(w)));
                           Click(w, "verify_idcancle");
                       }});
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    KvCommonLibInit();
    // Declared in main so that the virtual display lasts until the tests and the library release
    // are done.
    VirtualDisplay display;
    // Without a display no dialog could open, so the program fails here with a message instead of
    // letting each test fail.
    if (!display.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // GTK+ reads DISPLAY when gtk_init opens the connection, so it must point at the virtual
    // display before that; the 1 replaces a value already set.
    setenv("DISPLAY", display.Display().c_str(), 1);
    // Has to come before any other Xlib call in this process, and gdk_threads_init before
    // gtk_init; the steps and dialog timers depend on the GDK lock this sets up.
    XInitThreads();
    gdk_threads_init();
    gtk_init(&argc, &argv);
    // The result is kept so that the library can be released before the exit code goes back.
    const int result = RUN_ALL_TESTS();
    KvCommonLibRelease();
    return result;
}
