// Dialog windows on the common skeleton, on a virtual display of the test's
// own. In process: a GLib timer drives the one-window test kind through
// GTK+'s test functions while its run shows the window, and the test reads
// the dialog's record. From outside: the test server shows the kind for its
// clients and xdotool looks at and types into what appears.
#include "dialog_server_support.h"
#include "entry_window.h"
#include "responder_control.h"

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using namespace dlgsrv;

constexpr int kWaitMs = 10000;
// Borrowed pointer to main's local display, set before the tests run; SetUp reads it to give the
// server the same DISPLAY.
VirtualDisplay *g_display = nullptr;

// ---- In process -------------------------------------------------------------

GtkWidget *FindDialogWindow()
{
    GtkWidget *found = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next) {
        GtkWindow *window = GTK_WINDOW(l->data);
        const char *title = gtk_window_get_title(window);
        // A window without a title yields null, and a hidden one with a matching title does not
        // count. With several matches the last in the list wins.
        if (title && std::strncmp(title, "kvtest-", 7) == 0 && gtk_widget_get_visible(GTK_WIDGET(window)))
            found = GTK_WIDGET(window);
    }
    g_list_free(all);
    return found;
}

// Whether a popup (the entry's context menu) is shown; it is closed again,
// so that a failing case does not leave a grab behind.
bool PopupShown()
{
    bool shown = false;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next) {
        GtkWindow *window = GTK_WINDOW(l->data);
        GtkWindowType type;
        g_object_get(window, "type", &type, nullptr);
        if (type != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(GTK_WIDGET(window)))
            continue;
        shown = true;
        GtkWidget *child = gtk_bin_get_child(GTK_BIN(window));
        // A menu is popped down rather than hidden, since that also gives up its pointer and
        // keyboard grab; other popups are just hidden.
        if (child && GTK_IS_MENU(child))
            gtk_menu_popdown(GTK_MENU(child));
        else
            gtk_widget_hide(GTK_WIDGET(window));
    }
    g_list_free(all);
    return shown;
}

// A press of the right mouse button in the entry's text area, as the X
// server delivers it.
void RightClick(GtkWidget *entry)
{
    GdkEvent *event = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free drops a reference on the event's window, so the event needs one of its own or
    // the entry's text window would be released too early.
    event->button.window = GDK_WINDOW(g_object_ref(GTK_ENTRY(entry)->text_area));
    event->button.button = 3;
    event->button.time = GDK_CURRENT_TIME;
    event->button.device = gdk_device_get_core_pointer();
    // Dispatched directly, without the X queue, so the entry's handlers have run by the time this
    // returns and PopupShown can be asked at once.
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Shared by RunDriven, on whose stack it lives, and the timer callback. The seen flag also tells
// whether the timer source is already gone, as DriveOnce removes itself after acting.
struct Driver {
    std::function<void(GtkWidget *window)> act;
    bool seen = false;
};

// Polls at the 20 ms interval set in RunDriven, from within the loop of the dialog under test:
// TRUE keeps the timer while no window is up, FALSE ends it after a single action.
gboolean DriveOnce(gpointer data)
{
    Driver *driver = static_cast<Driver *>(data);
    gdk_threads_enter();
    GtkWidget *window = FindDialogWindow();
    gdk_threads_leave();
    if (!window)
        return TRUE;
    driver->seen = true;
    // GLib timers run outside the toolkit lock.
    gdk_threads_enter();
    driver->act(window);
    gdk_threads_leave();
    return FALSE;
}

// Runs one dialog while the driver acts on its window; the result of run
// and the dialog's record.
KvResult RunDriven(const std::function<void(GtkWidget *)> &act, tagBlkUiParam *record, bool *seen)
{
    tagBlkUiParam request = Record(UI_REQ_VERIFY_PIN, 0);
    // EntryWindow puts this id into the title, so the window becomes kvtest-1, which
    // FindDialogWindow recognises by its prefix.
    request.threadId = 1;
    EntryWindow dialog(&request, new CConfig(KvConfigData(), KvConfigDataLen()));
    Driver driver{act};
    const guint timer = g_timeout_add(20, DriveOnce, &driver);
    KvResult r = dialog.run();
    // Without a window the timer is still pending and points at the local driver, so it has to go
    // before this returns. Once seen, the source has removed itself and its id must not be removed
    // again.
    if (!driver.seen)
        g_source_remove(timer);
    *seen = driver.seen;
    uint32_t length = sizeof *record;
    dialog.GetResponse(record, &length);
    EXPECT_EQ(driver.seen ? 1u : 0u, dialog.IsFinished());
    return r;
}

GtkWidget *Find(GtkWidget *window, const char *label, GType type)
{
    return gtk_test_find_widget(window, label, type);
}

// The entry next to the prompt label.
GtkWidget *Entry(GtkWidget *window) { return gtk_test_find_widget(window, "*", GTK_TYPE_ENTRY); }

TEST(WindowInProcess, ButtonsEntryAndClose)
{
    // Each case pairs one user action with the status and PIN expected in the record; the PIN is
    // compared for UI_STATUS_DONE alone.
    struct Case {
        const char *what;
        std::function<void(GtkWidget *)> act;
        uint32_t status;
        const char *pin;
    } cases[] = {
        {"typed and OK",
         [](GtkWidget *w) {
             gtk_test_text_set(Entry(w), "abc123");
             gtk_test_widget_click(Find(w, "OK", GTK_TYPE_BUTTON), 1, GdkModifierType(0));
         },
         UI_STATUS_DONE, "abc123"},
        {"typed and Return in the entry",
         [](GtkWidget *w) {
             gtk_test_text_set(Entry(w), "r3turn");
             gtk_widget_activate(Entry(w));
         },
         UI_STATUS_DONE, "r3turn"},
        {"Cancel",
         [](GtkWidget *w) {
             gtk_test_text_set(Entry(w), "secret");
             gtk_test_widget_click(Find(w, "Cancel", GTK_TYPE_BUTTON), 1, GdkModifierType(0));
         },
         UI_STATUS_CANCELLED, ""},
        {"closed by the window manager",
         [](GtkWidget *w) {
             GdkEvent *event = gdk_event_new(GDK_DELETE);
             event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
             gtk_main_do_event(event);
             gdk_event_free(event);
         },
         UI_STATUS_CANCELLED, ""},
        {"no pasting with Ctrl+V or the context menu",
         [](GtkWidget *w) {
             // A known clipboard text makes a paste visible: if either way worked, the PIN would
             // contain PASTED instead of being exactly 7.
             gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "PASTED", -1);
             GtkWidget *entry = Entry(w);
             gtk_widget_grab_focus(entry);
             gtk_test_widget_send_key(entry, GDK_KEY_v, GDK_CONTROL_MASK);
             RightClick(entry);
             EXPECT_FALSE(PopupShown());
             gtk_test_widget_send_key(entry, GDK_KEY_7, GdkModifierType(0));
             gtk_test_widget_click(Find(w, "OK", GTK_TYPE_BUTTON), 1, GdkModifierType(0));
         },
         UI_STATUS_DONE, "7"},
    };
    for (const Case &c : cases) {
        tagBlkUiParam record;
        bool seen = false;
        EXPECT_EQ(KV_OK, RunDriven(c.act, &record, &seen)) << c.what;
        EXPECT_TRUE(seen) << c.what;
        EXPECT_EQ(c.status, record.status) << c.what;
        if (c.status == UI_STATUS_DONE) {
            EXPECT_STREQ(c.pin, record.payload.verify.pin.text) << c.what;
            // The unary plus makes a temporary copy, so the macro binds its reference to that and
            // not to the record's field.
            EXPECT_EQ(std::strlen(c.pin), +record.payload.verify.pin.length) << c.what;
        }
        // By the time run has returned the window must be gone or hidden, or the next case would
        // find the old one.
        EXPECT_EQ(nullptr, FindDialogWindow()) << c.what;
    }
}

TEST(WindowInProcess, MissingResourcesShowNoWindowAndReleaseTheMutex)
{
    char directory[4096];
    ASSERT_EQ(KV_OK, GUIBase::GetModuleFileName(directory, sizeof directory));
    const std::string res = std::string(directory) + "/res";
    ASSERT_EQ(0, rename(res.c_str(), (res + ".away").c_str()));
    tagBlkUiParam record;
    bool seen = false;
    const KvResult missing = RunDriven([](GtkWidget *) {}, &record, &seen);
    // Put back before any result is checked, as the second half and later tests need the
    // directory.
    ASSERT_EQ(0, rename((res + ".away").c_str(), res.c_str()));
    EXPECT_EQ(0xE0600003u, missing);
    EXPECT_FALSE(seen);
    EXPECT_EQ(UI_STATUS_CANCELLED, record.status);

    // The dialog mutex was released: the next dialog opens.
    EXPECT_EQ(KV_OK, RunDriven(
                         [](GtkWidget *w) {
                             // OK on an empty entry is accepted, since AcceptInput does not refuse
                             // an empty text; the status is thus UI_STATUS_DONE.
                             gtk_test_widget_click(Find(w, "OK", GTK_TYPE_BUTTON), 1, GdkModifierType(0));
                         },
                         &record, &seen));
    EXPECT_TRUE(seen);
    EXPECT_EQ(UI_STATUS_DONE, record.status);
}

// ---- From outside -------------------------------------------------------------

class WindowServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KvCommonLibInit();
        // The control listens before the server starts, because its socket path goes into the
        // server's environment; the client connects only after WaitReady.
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        name_ = FreshMainName();
        ASSERT_TRUE(server_.Start({DIALOG_TEST_SERVER, name_, "60000", "--window"},
                                  {"DISPLAY=" + g_display->Display(),
                                   std::string(KV_DIALOG_RESPONDER_SOCKET_VAR) + "=" + control_->Socket()}));
        ASSERT_TRUE(control_->WaitReady(1, kWaitMs)) << server_.Stderr();
        ASSERT_TRUE(client_->ConnectMain(name_));
    }
    void TearDown() override
    {
        client_.reset();
        control_.reset();
        EXPECT_NE(-1, server_.WaitExit(kWaitMs));
        server_.ExpectNoSanitizerReport();
        KvCommonLibRelease();
    }

    // Begins a dialog without waiting for its end: Exchange overwrites the record with the answer,
    // whose status is UI_STATUS_RUNNING while the dialog goes on. The tid ends up in the window
    // title.
    uint32_t Start(void *session, uint32_t tid)
    {
        tagBlkUiParam record = Record(UI_REQ_VERIFY_PIN, 1);
        record.threadId = tid;
        EXPECT_TRUE(Exchange(session, &record));
        return record.status;
    }

    std::unique_ptr<dlg::ResponderControl> control_;
    std::string name_;
    Process server_;
    std::unique_ptr<RawClient> client_ = std::make_unique<RawClient>();
};

TEST_F(WindowServerTest, TwoClientsNeverGetTwoWindows)
{
    void *first = client_->OpenSession(1);
    void *second = client_->OpenSession(2);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(UI_STATUS_RUNNING, Start(first, 1));
    EXPECT_EQ(UI_STATUS_RUNNING, Start(second, 2));
    ASSERT_TRUE(WaitUntil([] { return DialogWindows().size() == 1; }, kWaitMs));
    const std::string shown = Xdotool({"getwindowname", DialogWindows().front()});
    // The second dialog waits for the first: never two windows.
    const auto start = Clock::now();
    while (ElapsedMs(start) < 500)
        ASSERT_EQ(1u, DialogWindows().size());

    // Either client may have won, so the title decides whose session is ended first; xdotool ends
    // its output with a newline, hence the one in the comparison.
    const bool firstShown = shown == "kvtest-1\n";
    tagBlkUiParam terminate = Record(UI_REQ_TERMINATE, 1);
    ASSERT_TRUE(Exchange(firstShown ? first : second, &terminate));
    const std::string next = firstShown ? "^kvtest-2$" : "^kvtest-1$";
    ASSERT_TRUE(WaitUntil([&] { return DialogWindows(next).size() == 1; }, kWaitMs));
    EXPECT_EQ(1u, DialogWindows().size());
    // Built anew because the previous exchange replaced the record's content with the answer.
    terminate = Record(UI_REQ_TERMINATE, 1);
    ASSERT_TRUE(Exchange(firstShown ? second : first, &terminate));
    EXPECT_TRUE(WaitUntil([] { return DialogWindows().empty(); }, kWaitMs));
}

TEST_F(WindowServerTest, MissingResourcesEndTheDialog)
{
    void *session = client_->OpenSession(4);
    ASSERT_NE(nullptr, session);
    const std::string server = DIALOG_TEST_SERVER;
    const std::string res = server.substr(0, server.rfind('/')) + "/res";
    // The server is already running here; the directory is missed when the dialog opens. Until the
    // rename back no fatal assertion is used, so a failure cannot return early and leave the
    // directory displaced for later tests.
    ASSERT_EQ(0, rename(res.c_str(), (res + ".away").c_str()));
    const uint32_t started = Start(session, 4);
    tagBlkUiParam status;
    const bool ended = WaitUntil(
        [&] {
            status = Record(UI_REQ_GET_STATUS, 1);
            return Exchange(session, &status) && status.status != UI_STATUS_RUNNING;
        },
        kWaitMs);
    // Synchronous: status 0, the failed exchange.
    tagBlkUiParam sync = Record(UI_REQ_VERIFY_PIN, 0);
    const bool syncAnswered = Exchange(session, &sync);
    ASSERT_EQ(0, rename((res + ".away").c_str(), res.c_str()));
    EXPECT_EQ(UI_STATUS_RUNNING, started);
    EXPECT_TRUE(ended) << "status stayed running";
    EXPECT_EQ(UI_STATUS_CANCELLED, status.status);
    EXPECT_TRUE(syncAnswered);
    EXPECT_EQ(UI_STATUS_NONE, sync.status);
    EXPECT_TRUE(DialogWindows().empty());
}

// When the focus is left at PointerRoot, X sends keys to the window under the pointer, which could
// hide a missing focus. With the pointer away, the text arrives only if the dialog took the focus.
TEST_F(WindowServerTest, TypedKeysReachTheDialogWithThePointerOutside)
{
    void *session = client_->OpenSession(3);
    ASSERT_NE(nullptr, session);
    // The pointer rests on the root window, far from the centred dialog.
    Xdotool({"mousemove", "1010", "750"});
    EXPECT_EQ(UI_STATUS_RUNNING, Start(session, 3));
    ASSERT_TRUE(WaitUntil([] { return DialogWindows().size() == 1; }, kWaitMs));
    const std::string window = DialogWindows().front();
    // Keys typed before the dialog has the focus would be lost, so the typing waits for it.
    ASSERT_TRUE(WaitUntil([&] { return Xdotool({"getwindowfocus"}) == window + "\n"; }, kWaitMs))
        << "focus on " << Xdotool({"getwindowfocus"});
    Xdotool({"type", "pin4711"});
    Xdotool({"key", "Return"});
    tagBlkUiParam status;
    ASSERT_TRUE(WaitUntil(
        [&] {
            status = Record(UI_REQ_GET_STATUS, 1);
            return Exchange(session, &status) && status.status != UI_STATUS_RUNNING;
        },
        kWaitMs));
    EXPECT_EQ(UI_STATUS_DONE, status.status);
    EXPECT_STREQ("pin4711", status.payload.verify.pin.text);
    EXPECT_TRUE(DialogWindows().empty());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    KvCommonLibInit();
    VirtualDisplay display;
    if (!display.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    g_display = &display;
    // gtk_init connects to whatever DISPLAY names, so it has to be set before.
    setenv("DISPLAY", display.Display().c_str(), 1);
    // XInitThreads has to precede other Xlib calls, and gdk_threads_init has to come before
    // gtk_init; DriveOnce relies on the toolkit lock set up here.
    XInitThreads();
    gdk_threads_init();
    gtk_init(&argc, &argv);
    const int result = RUN_ALL_TESTS();
    KvCommonLibRelease();
    return result;
}
