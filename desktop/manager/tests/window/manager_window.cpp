// The manager's windows under a virtual X display (the test runs under
// xvfb-run): the wrappers and the six window definitions, the certificate
// window, the device status window and the import window driven with
// xdotool, on the virtual token with the scripted dialog responder: what they
// show, one import per click sequence, no password left in the import
// window, and tokens removed while they show. Every window shown is saved as
// a PNG for people to look at; what it shows is checked on the widgets.
#include "CertInfoDlg.h"
#include "DevStatusInfoDlg.h"
#include "ImportCert.h"
#include "library_fixture.h"

#include "kv_spawn.h"
#include "kvdialog_protocol.h"

#include <locale.h>
#include <openssl/pkcs12.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <set>

namespace {

using namespace korvane;
using namespace mgrtest;
using dlg::Answer;

// ---- Running the GUI thread ------------------------------------------------------------------

// Runs the main loop until done() holds.
bool Pump(const std::function<bool()> &done, int timeoutMs = 10000)
{
    // The steady clock keeps the limit independent of changes to the system time. done() is asked
    // before the limit is checked, so a condition that already holds returns true even with a very
    // short timeout.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Bounded: a source that is always ready must not keep the check away.
        for (int i = 0; i < 200 && gtk_events_pending(); ++i)
            gtk_main_iteration_do(FALSE);
        // The short sleep keeps the loop from spinning and gives the worker and monitor threads
        // time. A condition is therefore noticed within a few milliseconds, not at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs xdotool while the main loop keeps serving the display; its exit status.
int Xdotool(const std::vector<std::string> &args)
{
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    const pid_t pid = kvtest::Spawn(command);
    if (pid < 0)
        return -1;
    int status = -1;
    // Polls with WNOHANG inside Pump, since a blocking waitpid would freeze the window that
    // xdotool is acting on. If the child has not ended after 20 seconds it is killed, reaped so
    // that no zombie stays, and reported as -1.
    if (!Pump([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal has no exit status and gives -1 too, so callers need to compare
    // with 0 only.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A window whose definition is not loaded yet has no GtkWindow and counts as not visible. This
// reads GTK's visible flag, which can be set before the X server has mapped the window; Mapped
// waits for that.
bool Visible(CWindow &window)
{
    return window.GetWindow() && gtk_widget_get_visible(GTK_WIDGET(window.GetWindow()));
}

// Waits until the window is mapped on the display.
bool Mapped(GtkWidget *widget)
{
    // widget->window is the GdkWindow of a GTK 2 widget and is null until the widget is realized.
    // Callers use it for coordinates and pixels, so both conditions must hold.
    return Pump([&] { return gtk_widget_get_mapped(widget) && widget->window; });
}

// Saves what the window shows as folder/test_step.png.
void SavePng(GtkWidget *widget, const std::string &step)
{
    // A screenshot that cannot be taken is skipped without failing the test; the pictures are an
    // aid, not a check.
    if (!Mapped(widget))
        return;
    // The pending events are served first and the outstanding redraws are then forced, so the
    // pixels read below show the current state of the widgets.
    Pump([] { return !gtk_events_pending(); });
    gdk_window_process_all_updates();
    int w = 0, h = 0;
    gdk_drawable_get_size(widget->window, &w, &h);
    // With no target pixbuf given, GDK allocates a new one that belongs to the caller, hence the
    // unref at the end.
    GdkPixbuf *shot = gdk_pixbuf_get_from_drawable(nullptr, widget->window, nullptr, 0, 0, 0, 0, w, h);
    if (!shot)
        return;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test and step together make the name, so that shots do not overwrite each other: for
    // example WindowTest_CertificateWindow_general.png.
    std::string path = std::string(KV_MANAGER_SHOT_DIR) + "/" + info->test_suite_name() + "_" + info->name() +
                       "_" + step + ".png";
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

std::string LabelText(CWindow &window, const char *id)
{
    GObject *object = gtk_builder_get_object(window.GetBuilder(), id);
    return object && GTK_IS_LABEL(object) ? gtk_label_get_text(GTK_LABEL(object)) : "<none>";
}

// The id must name a text view of the loaded definition; unlike LabelText, there is no substitute
// value for a missing one.
std::string TextViewText(CWindow &window, const char *id)
{
    GtkTextBuffer *buffer =
        gtk_text_view_get_buffer(GTK_TEXT_VIEW(gtk_builder_get_object(window.GetBuilder(), id)));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // GTK returns a newly allocated string, so it is copied into the std::string and freed before
    // returning.
    gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

// A window object of the model's kind: counted, deleted by the last Release.
template <typename W> struct Held {
    W *p;
    // The reference taken here is the one the destructor gives back. Do not copy a Held: two
    // destructors would then release a single reference.
    template <typename... A> explicit Held(A... a) : p(new W(a...)) { p->AddRef(); }
    ~Held() { p->Release(); }
    W *operator->() { return p; }
};

// Release returns the count that is left, and the AddRef before it keeps the object alive: with
// one holder the count goes 1, 2, 1 and the answer is 1. Other threads may change it at any
// moment, so tests that wait for a value poll this.
uint32_t RefCount(IObject *object)
{
    object->AddRef();
    return object->Release();
}

// ---- Wrappers and window definitions ----------------------------------------------------------

class PlainWindow : public CWindow {
public:
    // With the default index of -1 no definition is chosen, and the test names one in Create or
    // DoModal instead.
    explicit PlainWindow(int index = -1) : CWindow(index, nullptr) {}
    // What OnInit answers. A test sets it to 0 to play a window whose initialisation fails.
    int init = 1;
    // Counts the DoTimer calls, which is how a test sees that the window's timer is running.
    std::atomic<int> ticks{0};
    int OnInit() override { return init; }
    int DoTimer() override
    {
        ++ticks;
        return 1;
    }
    // Destroying a test window must not end a main loop that is not running.
    int DoDestroy() override { return 1; }
};

// Widget ids the windows address, per window definition.
const std::vector<std::vector<const char *>> kWidgetIds = {
    {"WINDOW_MAIN", "IMAGE_LOGO", "FRAM_MAIN", "FRAM_LABEL", "SCROLLED_WINDOW", "TREEVIEW_DEV_INFO",
     "BUTTON_BOX", "BUTTON_VERIFY_USER_PASSWORD", "BUTTON_CHANGE_USER_PASSWORD", "BUTTON_VIEW_USBKEY_INFO",
     "BUTTON_ONLINE_SERVICE", "BUTTON_VIEW_CERTIFICATE", "BUTTON_DELETE_CERTIFICATE", "BUTTON_CHANGE_SO_PIN",
     "BUTTON_INITIALIZE_USBKEY", "BUTTON_UNLOCK_USER_PIN", "BUTTON_IMPORT_CERT"},
    {"WINDOW_MAIN", "SYS_VERSION_LABEL", "MANAGER_TOOL_VERSION_LABEL", "USBKEY_STATUS_LABEL",
     "USBKEY_MODEL_NUM_LABEL", "USBKEY_SERIAL_NUM_LABEL", "PIN_REMAINDER_LABEL", "SYS_VERSION_TEXT",
     "MANAGER_TOOL_VERSION_TEXT", "USBKEY_STATUS_TEXT", "USBKEY_MODEL_NUM_TEXT", "USBKEY_SERIAL_NUM_TEXT",
     "PIN_REMAINDER_TEXT"},
    {"WINDOW_MAIN"},
    {"WINDOW_MAIN", "NOTE_BOOK", "TABLE_LABEL_COMMON", "TABLE_LABEL_DETAIL", "CERT_LOGO", "SUBJECT_LABEL",
     "ISSURE_LABEL", "VALIDITY_LABEL", "SUBJECT_LABEL_TEXT", "ISSURE_LABEL_TEXT", "VALIDITY_LABEL_TEXT",
     "FRAM_TREE_VIEW_LABEL", "SCROLLED_WINDOW_TABLE", "TREE_VIEW_CERT_INFO", "FRAM_TEXT_VIEW_LABEL",
     "SCROLLED_WINDOW_TEXT", "TEXT_VIEW_TEXT"},
    {"WINDOW_MAIN"},
    {"WINDOW_MAIN", "STATIC_CERT_TYPE", "RADIO_SIGN", "RADIO_EXCHANGE", "STATIC_CERT_PATH",
     "IMPORTCERT_CertPath", "STATIC_CERT_PIN", "IMPORTCERT_CertPin", "IMPORTCERT_Ok", "IMPORTCERT_Cancle"},
};

// Every label of a widget tree.
void CollectLabels(GtkWidget *widget, std::vector<GtkLabel *> *out)
{
    if (GTK_IS_LABEL(widget))
        out->push_back(GTK_LABEL(widget));
    // The children a notebook reports are its pages. The tab captions are not among them and have
    // to be fetched page by page.
    if (GTK_IS_NOTEBOOK(widget)) {
        GtkNotebook *book = GTK_NOTEBOOK(widget);
        for (int i = 0; i < gtk_notebook_get_n_pages(book); ++i)
            if (GtkWidget *tab = gtk_notebook_get_tab_label(book, gtk_notebook_get_nth_page(book, i)))
                CollectLabels(tab, out);
    }
    if (GTK_IS_FRAME(widget))
        if (GtkWidget *label = gtk_frame_get_label_widget(GTK_FRAME(widget)))
            CollectLabels(label, out);
    if (GTK_IS_CONTAINER(widget)) {
        // The list is a fresh one and is freed, but the widgets in it still belong to the
        // container.
        GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList *c = children; c; c = c->next)
            CollectLabels(GTK_WIDGET(c->data), out);
        g_list_free(children);
    }
}

TEST(Wrappers, CreateShowEntriesTreesAndScrollBars)
{
    {
        PlainWindow w;
        // Valid indexes run from 0 to 5 for the six definitions, so -1 and 6 are the nearest
        // values outside. A refused Create leaves the object usable, as the next call shows.
        EXPECT_EQ(0, w.Create(-1, nullptr));
        EXPECT_EQ(0, w.Create(6, nullptr));
        EXPECT_EQ(1, w.Create(1, nullptr));
        EXPECT_EQ(1, w.Create(3, nullptr)) << "a second Create answers 1";
        // SYS_VERSION_TEXT stands in definition 1 and NOTE_BOOK in definition 3, so the two
        // lookups tell which of them the builder holds after both calls.
        EXPECT_NE(nullptr, gtk_builder_get_object(w.GetBuilder(), "SYS_VERSION_TEXT"));
        EXPECT_EQ(nullptr, gtk_builder_get_object(w.GetBuilder(), "NOTE_BOOK")) << "the first document stays";
        EXPECT_EQ(0, w.SetLabelText("NO_SUCH_WIDGET", "x"));
        EXPECT_TRUE(Pump([&] { return w.ticks >= 2; })) << "the 100 ms timer does not run";
    }
    {
        PlainWindow w;
        // A failing OnInit must make DoModal answer 0 and leave the window hidden.
        w.init = 0;
        EXPECT_EQ(0, w.DoModal(1));
        EXPECT_FALSE(Visible(w));
    }
    {
        // The entry: 33 characters do not go into 32 bytes; the output stays as it was.
        PlainWindow w;
        ASSERT_EQ(1, w.Create(KV_UI_IMPORT_CERT, nullptr));
        std::string text(33, 'a');
        ASSERT_EQ(1, w.SetEntryData("IMPORTCERT_CertPin", text.c_str()));
        // One byte more than the room announced in len, and filled with x, so that a partial copy
        // or a terminator written past the 32 bytes would show in the comparison.
        char out[33];
        memset(out, 'x', sizeof(out));
        uint32_t len = 32;
        EXPECT_EQ(0, w.GetEntryData("IMPORTCERT_CertPin", out, &len));
        EXPECT_EQ(std::string(33, 'x'), std::string(out, 33));
        ASSERT_EQ(1, w.SetEntryData("IMPORTCERT_CertPin", "secret"));
        // len carries the room in and the text length out, so it is set again before each call.
        // After the successful one it is 6, the length of "secret".
        len = 32;
        EXPECT_EQ(1, w.GetEntryData("IMPORTCERT_CertPin", out, &len));
        EXPECT_EQ("secret", std::string(out, len));
    }
    {
        // Tree rows: a missing icon adds none; scroll bars hidden go back to the origin.
        PlainWindow w(KV_UI_MAIN);
        // No Create is needed first: the index given to the constructor is enough for Show to load
        // the definition, and the builder is used right after.
        ASSERT_EQ(1, w.Show());
        CTreeView tree;
        ASSERT_EQ(1, tree.Create(w.GetBuilder(), "TREEVIEW_DEV_INFO", ""));
        GtkTreeIter row, top;
        EXPECT_EQ(0, tree.InsertItem(nullptr, &row, "res/NO_SUCH.ico", "missing", 1, 1));
        // An empty tree after the refused insert shows that no half-filled row was left behind.
        EXPECT_EQ(0, tree.GetFirstIter(&row));
        ASSERT_EQ(1, tree.InsertItem(nullptr, &top, "res/DEV.ico", "token", 7, 1));
        // Forty child rows make the tree taller than its viewport; without them there would be
        // nothing to scroll below. Their ids 100 to 139 stay clear of the parent's 7.
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(1, tree.InsertItem(&top, &row, "res/CERT.ico",
                                         ("certificate " + std::to_string(i)).c_str(), uint32_t(100 + i), 2));
        uint32_t id = 0;
        ASSERT_EQ(1, tree.GetFirstIter(&row));
        EXPECT_EQ(1, tree.GetIntegerData(&row, CTreeView::COL_ID, &id));
        EXPECT_EQ(7u, id);
        w.SetWindowShow(1, 0);
        ASSERT_TRUE(Mapped(GTK_WIDGET(w.GetWindow())));
        GtkScrolledWindow *scrolled =
            GTK_SCROLLED_WINDOW(gtk_builder_get_object(w.GetBuilder(), "SCROLLED_WINDOW"));
        GtkAdjustment *v = gtk_scrolled_window_get_vadjustment(scrolled);
        // The adjustment gets its real range only when the window is laid out. GTK limits the
        // value to upper minus page size, so at least 50 must be spare or the next call could not
        // reach 50.
        ASSERT_TRUE(Pump([&] { return gtk_adjustment_get_upper(v) > gtk_adjustment_get_page_size(v) + 50; }));
        gtk_adjustment_set_value(v, 50);
        SavePng(GTK_WIDGET(w.GetWindow()), "scrolled");
        w.SetScrolledBarShow("SCROLLED_WINDOW", 0);
        // Both start as ALWAYS, so that NEVER can only come from the scrolled window itself.
        GtkPolicyType h = GTK_POLICY_ALWAYS, vp = GTK_POLICY_ALWAYS;
        gtk_scrolled_window_get_policy(scrolled, &h, &vp);
        EXPECT_EQ(GTK_POLICY_NEVER, h);
        EXPECT_EQ(GTK_POLICY_NEVER, vp);
        EXPECT_EQ(0.0, gtk_adjustment_get_value(v));
        EXPECT_EQ(0.0, gtk_adjustment_get_value(gtk_scrolled_window_get_hadjustment(scrolled)));
        // A hide request from another thread is carried out by the GUI thread.
        std::thread([&] { w.SetWindowShow(0, 1); }).join();
        // The thread has ended by now, but the hiding still waits for the main loop, so the state
        // is polled and not read once.
        EXPECT_TRUE(Pump([&] { return !Visible(w); }));
    }
}

TEST(Wrappers, EveryDefinitionParsesAndItsCaptionsRender)
{
    // Asserted and not just expected, because the loop below uses the index on the table of widget
    // ids, which has six rows.
    ASSERT_EQ(6, g_GtkGladeSetNum);
    for (int index = 0; index < g_GtkGladeSetNum; ++index) {
        SCOPED_TRACE("document " + std::to_string(index));
        EXPECT_NE(nullptr, strstr(g_GtkGladeSet[index], "version=\"2.16\""));
        PlainWindow w;
        ASSERT_EQ(1, w.Create(index, nullptr));
        // Windows look these objects up by name at run time. An id renamed in a definition but not
        // in the code fails here instead of giving a null object later.
        for (const char *id : kWidgetIds[size_t(index)])
            EXPECT_NE(nullptr, gtk_builder_get_object(w.GetBuilder(), id)) << id;
        std::vector<GtkLabel *> labels;
        CollectLabels(GTK_WIDGET(w.GetWindow()), &labels);
        for (GtkLabel *label : labels) {
            const char *text = gtk_label_get_text(label);
            if (!text || !*text)
                continue;
            // Pango counts the characters for which no font offers a glyph. Zero means that the
            // whole caption can be drawn with the fonts installed.
            EXPECT_EQ(0, pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(label)))
                << "boxes instead of glyphs in " << text;
        }
        // The empty definition is parsed and searched like the others but has no picture taken.
        if (index != KV_UI_EMPTY) {
            w.SetWindowShow(1, 0);
            SavePng(GTK_WIDGET(w.GetWindow()), "document" + std::to_string(index));
        }
    }
}

// ---- The windows on the virtual token ----------------------------------------------------------

class WindowTest : public LibraryTest {
protected:
    // The library fixture is set up before the config is created and torn down after it is
    // released, so config_ lives inside the library's lifetime. A failed assertion here makes
    // GoogleTest skip the test body.
    void SetUp() override
    {
        LibraryTest::SetUp();
        config_ = IManagerFactory::GetInstance()->CreateConfig(1);
        ASSERT_NE(nullptr, config_);
    }
    void TearDown() override
    {
        SafeRelease(config_);
        LibraryTest::TearDown();
    }
    // Looks up a string by its id, so that tests compare a widget with the configured text and not
    // with a literal. The buffer starts empty, which gives "" if nothing is written.
    std::string Text(uint32_t id)
    {
        char text[128] = "";
        config_->GetString(id, text, sizeof(text));
        return text;
    }
    IConfig *config_ = nullptr;
};

// A certificate of fixed DER that counts its reads.
class CountingCert : public FixedCert {
public:
    using FixedCert::FixedCert;
    // Counted before the call is passed on, so a read that fails counts as well. A rising number
    // shows that the window fetched the certificate again.
    int reads = 0;
    KvResult GetCertData(uint8_t *buffer, uint32_t *length) override
    {
        ++reads;
        return FixedCert::GetCertData(buffer, length);
    }
};

// Returns the details table as the user sees it, in row order. Column 1 of the model holds the key
// and column 2 the value; a null cell becomes an empty string.
std::vector<std::pair<std::string, std::string>> Rows(CertInfoDlg *dlg)
{
    std::vector<std::pair<std::string, std::string>> rows;
    GtkTreeModel *model = gtk_tree_view_get_model(dlg->Table().View());
    GtkTreeIter iter;
    for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        // gtk_tree_model_get hands out copies of the strings, and both are freed after use.
        gchar *key = nullptr, *value = nullptr;
        gtk_tree_model_get(model, &iter, 1, &key, 2, &value, -1);
        rows.push_back({key ? key : "", value ? value : ""});
        g_free(key);
        g_free(value);
    }
    return rows;
}

// Selects the table row with the key; the text shown below it.
std::string Detail(CertInfoDlg *dlg, const std::string &key)
{
    GtkTreeModel *model = gtk_tree_view_get_model(dlg->Table().View());
    GtkTreeIter iter;
    for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        gchar *k = nullptr;
        gtk_tree_model_get(model, &iter, 1, &k, -1);
        // The comparison is made before k is freed, and the answer kept for afterwards.
        bool match = k && key == k;
        g_free(k);
        if (match) {
            // The text is read right after the selection with no main loop in between, so this
            // relies on the window filling the text view while the selection changes.
            dlg->Table().SetSelectedItem(&iter);
            return TextViewText(*dlg, "TEXT_VIEW_TEXT");
        }
    }
    // A marker that no certificate text equals, so a missing row cannot be taken for an empty
    // detail.
    return "<no row>";
}

TEST_F(WindowTest, CertificateWindow)
{
    uint32_t id = NewType2();
    PutCert(
        id, "c1", 2,
        CertSpec{{{"CN", "Alice Example"}, {"O", "Example Org"}, {"C", "CN"}}, 30L * 86400 + 3600, false});
    uint32_t slot = Plug(id);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    uint32_t position = 0;
    ICert *cert = device->EnumCert(position);
    ASSERT_NE(nullptr, cert);

    Held<CertInfoDlg> dlg(config_, nullptr);
    // The certificate is set before the window is opened, as DoModal parses what it finds there.
    dlg->RsetCert(cert);
    // DoModal returns while the window is still showing, which lets the test go on and inspect it.
    ASSERT_EQ(1, dlg->DoModal(1));
    EXPECT_TRUE(Visible(*dlg.p));
    SavePng(GTK_WIDGET(dlg->GetWindow()), "general");
    EXPECT_EQ("Alice Example", LabelText(*dlg.p, "SUBJECT_LABEL_TEXT"));
    EXPECT_EQ("Alice Example", LabelText(*dlg.p, "ISSURE_LABEL_TEXT"));
    // The dates begin with year, month and day as eight digits. With 20250101 and 20260101 the
    // expected text becomes 2025/01/01-2026/01/01.
    std::string start = dlg->StartDate(), end = dlg->EndDate();
    ASSERT_GE(start.size(), 8u);
    ASSERT_GE(end.size(), 8u);
    std::string validity = start.substr(0, 4) + "/" + start.substr(4, 2) + "/" + start.substr(6, 2) + "-" +
                           end.substr(0, 4) + "/" + end.substr(4, 2) + "/" + end.substr(6, 2);
    EXPECT_EQ(validity, LabelText(*dlg.p, "VALIDITY_LABEL_TEXT"));
    // The storage type tells that a picture was really set on the widget.
    EXPECT_EQ(GTK_IMAGE_PIXBUF,
              gtk_image_get_storage_type(GTK_IMAGE(gtk_builder_get_object(dlg->GetBuilder(), "CERT_LOGO"))));
    EXPECT_EQ("CERT", std::string(gtk_window_get_title(dlg->GetWindow())));

    // The details: five rows, the full texts below.
    const std::vector<std::pair<std::string, std::string>> rows = {{"Version", "V3"},
                                                                   {"Serial Number", "07"},
                                                                   {"Subject", "Alice Example"},
                                                                   {"Issure", "Alice Example"},
                                                                   {"Validity", validity}};
    // The table shows short values, with the common name alone for subject and issuer; the text
    // below the table, read through Detail, carries the full name.
    EXPECT_EQ(rows, Rows(dlg.p));
    dlg->SetNoteBookPage("NOTE_BOOK", 1);
    EXPECT_EQ("V3", Detail(dlg.p, "Version"));
    EXPECT_EQ("07", Detail(dlg.p, "Serial Number"));
    EXPECT_EQ(std::string(dlg->SubjectDn()), Detail(dlg.p, "Subject"));
    EXPECT_NE(std::string::npos, std::string(dlg->SubjectDn()).find("Example Org"))
        << "the DN text stays whole";
    EXPECT_EQ("Validity:" + validity + "\nleft day:" + std::to_string(dlg->DaysLeft()) + "day",
              Detail(dlg.p, "Validity"));
    // The certificate runs for 30 days and one hour, which is shown as 31. The extra hour keeps
    // the number from changing while the test runs.
    EXPECT_EQ(31, dlg->DaysLeft());
    SavePng(GTK_WIDGET(dlg->GetWindow()), "details");

    // The version row and its text say the certificate's own version: a
    // version-1 certificate has no version field at all.
    {
        const struct {
            // The X.509 version field holds the version minus one, so 0 is shown as V1 and 2 as
            // V3.
            long field;
            const char *shown;
        } versions[] = {{0, "V1"}, {1, "V2"}, {2, "V3"}};
        // One window serves all three certificates in turn, so a version left over from the round
        // before would be noticed.
        Held<CertInfoDlg> other(config_, nullptr);
        for (const auto &v : versions) {
            SCOPED_TRACE(v.shown);
            CertSpec spec{{{"CN", "Versioned"}}};
            spec.version = v.field;
            CountingCert *versioned = new CountingCert(MakeCert(spec));
            versioned->AddRef();
            other->RsetCert(versioned);
            ASSERT_EQ(1, other->DoModal(1));
            EXPECT_EQ((std::pair<std::string, std::string>("Version", v.shown)), Rows(other.p).at(0));
            other->SetNoteBookPage("NOTE_BOOK", 1);
            EXPECT_EQ(v.shown, Detail(other.p, "Version"));
            SavePng(GTK_WIDGET(other->GetWindow()), std::string("version_") + v.shown);
            other->DoDelete();
            versioned->Release();
        }
    }

    // A device removal on the monitor thread hides the window and drops the certificate.
    ASSERT_EQ(KV_OK, manager_->RegisterEventHandler(dlg.p));
    // First makes sure that the window holds a reference of its own; otherwise the wait for a
    // count of 1 below would prove nothing.
    EXPECT_LT(1u, RefCount(cert));
    Unplug(id, slot);
    // The removal arrives on another thread while the hiding is done by the GUI thread, so both
    // effects are waited for.
    EXPECT_TRUE(Pump([&] { return !Visible(*dlg.p); }));
    EXPECT_TRUE(Pump([&] { return RefCount(cert) == 1; })) << "only the test's own reference stays";
    // Unregistered while the window object still exists, so the manager has no handler left that
    // is about to be deleted.
    manager_->UnregisterEventHandler(dlg.p);
    cert->Release();
    device->Release();
}

TEST_F(WindowTest, CertificateWindowFieldsStandOnTheirOwn)
{
    // No CN in the subject: the issuer, the dates and the serial number still show.
    CertSpec spec{{{"O", "No Name Org"}}, 86400, false};
    // The DER bytes are kept because the start of them serves as the broken certificate further
    // down.
    std::vector<uint8_t> der = MakeCert(spec);
    CountingCert *cert = new CountingCert(der);
    cert->AddRef();
    Held<CertInfoDlg> dlg(config_, nullptr);
    dlg->RsetCert(cert);
    ASSERT_EQ(1, dlg->DoModal(1));
    // A missing common name leaves just this label empty; DoModal has still answered 1.
    EXPECT_EQ("", LabelText(*dlg.p, "SUBJECT_LABEL_TEXT"));
    EXPECT_EQ("07", std::string(dlg->SerialNumber()));
    EXPECT_NE("", LabelText(*dlg.p, "VALIDITY_LABEL_TEXT"));
    // "O=No Name Org" is 13 characters long. Comparing just the beginning leaves open what may
    // follow it in the name.
    EXPECT_EQ("O=No Name Org", std::string(dlg->IssuerDn()).substr(0, 13));
    SavePng(GTK_WIDGET(dlg->GetWindow()), "no_cn");
    // Opened again on the details page: parsed anew, page 0 shown.
    dlg->SetNoteBookPage("NOTE_BOOK", 1);
    // DoDelete hides the window but the object can be opened again, which the next steps depend
    // on.
    dlg->DoDelete();
    EXPECT_FALSE(Visible(*dlg.p));
    // Remembered so that the second opening can be seen to read the certificate anew, although it
    // is the same object.
    int reads = cert->reads;
    dlg->RsetCert(cert);
    ASSERT_EQ(1, dlg->DoModal(1));
    EXPECT_GT(cert->reads, reads);
    // The window was left on page 1, so page 0 here shows that opening it resets the notebook.
    EXPECT_EQ(0, gtk_notebook_get_current_page(
                     GTK_NOTEBOOK(gtk_builder_get_object(dlg->GetBuilder(), "NOTE_BOOK"))));
    // A certificate that does not parse: the window is not shown.
    dlg->DoDelete();
    // The first 40 bytes still announce the full length in their DER header, so the content ends
    // too early and the parse fails.
    CountingCert *broken = new CountingCert(std::vector<uint8_t>(der.begin(), der.begin() + 40));
    broken->AddRef();
    dlg->RsetCert(broken);
    EXPECT_EQ(0, dlg->DoModal(1));
    EXPECT_FALSE(Visible(*dlg.p));
    // The window is told to let go of the certificate before the test gives up its own references.
    dlg->RsetCert(nullptr);
    broken->Release();
    cert->Release();
}

// A certificate with a serial number of the given bytes and a subject CN of the given length.
std::vector<uint8_t> OversizedCert(size_t serialBytes, size_t cnChars)
{
    // The key comes from a helper and is not freed here, unlike the OpenSSL objects created below.
    EVP_PKEY *key = TestKey(false);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    // The top bit of 0x5A is clear, so DER adds no leading zero byte and the encoded number has
    // exactly serialBytes bytes.
    std::vector<uint8_t> serial(serialBytes, 0x5A);
    BIGNUM *bn = BN_bin2bn(serial.data(), int(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    std::string cn(cnChars, 'n');
    X509_NAME *name = X509_NAME_new();
    X509_NAME_ENTRY *entry =
        X509_NAME_ENTRY_create_by_txt(nullptr, "CN", V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char *>(cn.c_str()), int(cn.size()));
    X509_NAME_add_entry(name, entry, -1, 0); // adds a copy
    X509_NAME_ENTRY_free(entry);
    // Both setters copy the name, so one X509_NAME serves subject and issuer and is freed once.
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(x, key, EVP_sha256());
    // The first i2d_X509 call only measures. The second writes and moves its pointer to the end of
    // the data, which is why it gets the separate variable.
    std::vector<uint8_t> der(size_t(i2d_X509(x, nullptr)));
    unsigned char *at = der.data();
    i2d_X509(x, &at);
    X509_free(x);
    return der;
}

TEST_F(WindowTest, CertificateWindowOversizedFields)
{
    const struct {
        const char *what;
        size_t serialBytes, cnChars;
        // mustShow is false where the parser may refuse the certificate altogether. Then either
        // outcome is accepted, but each one is held to its own checks below.
        bool serialShown, nameShown, mustShow;
    } cases[] = {
        {"127-byte serial number fits", 127, 20, true, true, true},
        {"200-byte serial number stays empty", 200, 20, false, true, false},
        {"4100-character name stays empty", 8, 4100, true, false, true},
    };
    // The window is reused on purpose: the second case expects an empty serial number although the
    // first has just filled it with 254 characters.
    Held<CertInfoDlg> dlg(config_, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CountingCert *cert = new CountingCert(OversizedCert(c.serialBytes, c.cnChars));
        cert->AddRef();
        dlg->RsetCert(cert);
        int shown = dlg->DoModal(1);
        if (c.mustShow)
            EXPECT_EQ(1, shown);
        if (shown) {
            // Each serial byte gives two hex digits, so 127 bytes show as 254 characters. A value
            // that does not fit is expected to be empty, not cut short.
            EXPECT_EQ(c.serialShown ? c.serialBytes * 2 : 0u, strlen(dlg->SerialNumber()));
            EXPECT_EQ(c.nameShown ? c.cnChars : 0u, LabelText(*dlg.p, "SUBJECT_LABEL_TEXT").size());
            dlg->DoDelete();
        } else {
            // A certificate the parser refuses is not shown at all.
            EXPECT_FALSE(Visible(*dlg.p));
        }
        dlg->RsetCert(nullptr);
        cert->Release();
    }
}

TEST(Wrappers, WideTextGoesToUtf8InAnyLocale)
{
    // Copied into a string, because the pointer setlocale returns may be overwritten by the calls
    // that follow.
    const std::string saved = setlocale(LC_ALL, nullptr);
    const struct {
        const wchar_t *text;
        // The room in characters, at four bytes each including the end. A count of 2 allows 8
        // bytes, and the 4-byte emoji, the letter and the end take 6.
        uint32_t count;
        int ok;
        const char *utf8;
    } cases[] = {
        {L"\u5F20\u4E09(20250101-20260101)", 65, 1, "\u5F20\u4E09(20250101-20260101)"},
        {L"abcdef", 3, 1, "abc"},              // count characters at most
        {L"\U0001F600a", 2, 1, "\U0001F600a"}, // 5 bytes and the end in 8
        {L"\U0001F600", 1, 0, ""},             // 4 bytes leave no room for the end
        {L"", 4, 1, ""},
        {L"a\xD800", 2, 0, ""}, // no character
    };
    // The C locale has no characters for most of these texts. Equal results in both locales show
    // that the conversion does not depend on the locale.
    for (const char *locale : {"C", "C.UTF-8"}) {
        if (!setlocale(LC_ALL, locale)) {
            // A missing locale is reported as a failure, so the cases are not dropped unnoticed,
            // and the other locale is still tried.
            ADD_FAILURE() << "no locale " << locale;
            continue;
        }
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(locale) + ": " + c.utf8);
            std::vector<char> out(size_t(c.count) * 4 + 16, 'x');
            ASSERT_EQ(c.ok, CWindow::WcharToChar(c.text, c.count, out.data()));
            // After a refusal the content of the buffer is not judged, just the return value.
            if (c.ok)
                EXPECT_STREQ(c.utf8, out.data());
        }
    }
    // The locale belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    setlocale(LC_ALL, saved.c_str());
}

TEST(Wrappers, ResourcePathsTooLongLeaveTheWidget)
{
    PlainWindow w(KV_UI_CERT_INFO);
    ASSERT_EQ(1, w.Create(KV_UI_CERT_INFO, nullptr));
    // The folder that resource paths start from is a global buffer. It is saved here and restored
    // below, as later windows load their pictures through it.
    std::string saved = g_szExePath;
    EXPECT_EQ(0, w.SetImageFromFile("CERT_LOGO", "res/NO_SUCH.bmp"));
    // Together with the 17 characters of "res/Logo_Long.bmp" this folder makes exactly
    // KV_EXE_PATH_ROOM characters, which leaves no place for the terminating zero. The icon's name
    // is two characters longer still.
    std::string longDir(KV_EXE_PATH_ROOM - strlen("res/Logo_Long.bmp"), 'd');
    snprintf(g_szExePath, sizeof(g_szExePath), "%s", longDir.c_str());
    EXPECT_EQ(0, w.SetImageFromFile("CERT_LOGO", "res/Logo_Long.bmp"));
    EXPECT_EQ(0, w.SetWindoIcon("res/ManagerTool.ico"));
    snprintf(g_szExePath, sizeof(g_szExePath), "%s", saved.c_str());
    // The same calls succeed with the old folder back, so it was the length that made them answer
    // 0.
    EXPECT_EQ(1, w.SetImageFromFile("CERT_LOGO", "res/Logo_Long.bmp"));
    EXPECT_EQ(1, w.SetWindoIcon("res/ManagerTool.ico"));
}

// The first line of an issue file may carry escapes, a backslash and a letter, and these go
// together with the white space at either end. A plain letter must stay: "Some Linux Level" keeps
// its last l, and a lone "l" is a valid text.
TEST(DeviceStatus, OperatingSystemLineCleanUp)
{
    const struct {
        const char *line, *shown;
    } cases[] = {
        {"Debian GNU/Linux 12 \\n \\l\n", "Debian GNU/Linux 12"},
        {"\t Debian GNU/Linux 12 (bookworm)\n", "Debian GNU/Linux 12 (bookworm)"},
        {"Some Linux Level\n", "Some Linux Level"},
        {"Kernel\\r \t\r\n", "Kernel"},
        {"l\n", "l"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        CDevStatusInfoDlg::CleanOsLine(c.line, out, sizeof(out));
        EXPECT_STREQ(c.shown, out) << c.line;
    }
}

TEST(DeviceStatus, OperatingSystemLineInTheLocalesEncoding)
{
    // The commands print in the process locale's encoding; GTK takes UTF-8.
    const std::string saved = setlocale(LC_ALL, nullptr);
    const struct {
        const char *locale, *line, *shown;
        // The room in bytes, including the end. With 4, two letters of two bytes each would need
        // 5, so just the first is kept and the result takes 3.
        uint32_t room;
    } cases[] = {
        {"C.UTF-8", "Debian GNU/Linux 12", "Debian GNU/Linux 12", 64},
        {"C.UTF-8", "Caf\xC3\xA9 Linux", "Caf\xC3\xA9 Linux", 64},
        {"C.UTF-8", "Broken \xFF Linux", "", 64},
        {"C.UTF-8", "\xC3\xA9\xC3\xA9", "\xC3\xA9", 4}, // cut after a whole character
        {"C", "Debian GNU/Linux 12", "Debian GNU/Linux 12", 64},
        {"C", "Caf\xC3\xA9 Linux", "", 64}, // bytes the locale has no characters for
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ": " + c.line);
        if (!setlocale(LC_ALL, c.locale)) {
            ADD_FAILURE() << "no locale " << c.locale;
            continue;
        }
        char out[64];
        // Filled with x, so that an empty result must have been written by the function and was
        // not there from the start.
        memset(out, 'x', sizeof(out));
        CDevStatusInfoDlg::LocaleTextToUtf8(c.line, out, c.room);
        // Text that cannot be converted gives an empty string, not the part before the bad byte:
        // "Broken" is not kept.
        EXPECT_STREQ(c.shown, out);
    }
    setlocale(LC_ALL, saved.c_str());
}

std::string ExpectedOsText()
{
    // lsb_release shows the distribution's PRETTY_NAME; without it, /etc/issue's first line.
    if (system("command -v lsb_release > /dev/null 2>&1") == 0) {
        std::ifstream in("/etc/os-release");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                // 12 is the length of "PRETTY_NAME=".
                std::string v = line.substr(12);
                // The value usually stands in quotes, which are not part of the name. The size
                // check keeps the subtraction of 2 from wrapping round on shorter values.
                if (v.size() >= 2 && v.front() == '"')
                    v = v.substr(1, v.size() - 2);
                return v;
            }
    }
    // Reached without lsb_release, and also when the file above has no such entry. If this file
    // cannot be read the line stays empty, and so does the expected text.
    std::ifstream in("/etc/issue");
    std::string line;
    std::getline(in, line);
    char out[KV_OS_TEXT_ROOM];
    // Uses the window's own clean-up, whose rules have a separate test with fixed lines.
    CDevStatusInfoDlg::CleanOsLine(line.c_str(), out, sizeof(out));
    return out;
}

// The device status window with a count of the events it has handled.
class CountedStatusDlg : public CDevStatusInfoDlg {
public:
    using CDevStatusInfoDlg::CDevStatusInfoDlg;
    // Atomic, because events are handled on the monitor thread while the test reads the count on
    // the GUI thread.
    std::atomic<int> events{0};
    KvResult HandleEvent(EnDeviceEventTag event, ICryptDevice *device) override
    {
        // The base class runs first and the count goes up afterwards, so a test that sees the new
        // count knows the window has finished handling the event.
        KvResult rc = CDevStatusInfoDlg::HandleEvent(event, device);
        ++events;
        return rc;
    }
};

TEST_F(WindowTest, DeviceStatusWindow)
{
    // The two serial numbers differ in the last digit only, so the label shows which of the tokens
    // the window describes.
    uint32_t a = NewType2("A1B2C3D4E5F60001"), b = NewType2("A1B2C3D4E5F60002");
    uint32_t slotA = Plug(a), slotB = Plug(b);
    ICryptDevice *deviceA = manager_->GetDevice(slotA);
    ASSERT_NE(nullptr, deviceA);
    Held<CountedStatusDlg> dlg(config_, nullptr);
    // Registered before the window is shown, so the removal of either token reaches it.
    ASSERT_EQ(KV_OK, manager_->RegisterEventHandler(dlg.p));
    dlg->ResetDevice(deviceA);
    ASSERT_EQ(1, dlg->DoModal(1));
    SavePng(GTK_WIDGET(dlg->GetWindow()), "shown");
    char serial[128] = "";
    ASSERT_EQ(KV_OK, deviceA->GetSn(serial, sizeof(serial)));
    uint32_t maxTries = 0, left = 0;
    EnBool unchanged = 0;
    // The expected number of remaining tries is read from the token itself, so the test does not
    // depend on how many the virtual token starts with.
    ASSERT_EQ(KV_OK, deviceA->GetPinInfo(1, &maxTries, &left, &unchanged));
    EXPECT_EQ(ExpectedOsText(), LabelText(*dlg.p, "SYS_VERSION_TEXT"));
    EXPECT_EQ("6.3.0.3", LabelText(*dlg.p, "MANAGER_TOOL_VERSION_TEXT"));
    EXPECT_EQ(serial, LabelText(*dlg.p, "USBKEY_SERIAL_NUM_TEXT"));
    EXPECT_EQ(std::to_string(left), LabelText(*dlg.p, "PIN_REMAINDER_TEXT"));
    EXPECT_EQ(Text(0x210063), LabelText(*dlg.p, "USBKEY_STATUS_TEXT"));
    EXPECT_EQ(Text(0x210069), LabelText(*dlg.p, "USBKEY_MODEL_NUM_TEXT"));
    EXPECT_EQ(Text(0x21005F), LabelText(*dlg.p, "SYS_VERSION_LABEL"));
    EXPECT_EQ(Text(0x21005E), std::string(gtk_window_get_title(dlg->GetWindow())));
    EXPECT_EQ("USBKey Info", Text(0x21005E)) << "the reference in the title is expanded";

    // Another token's removal keeps the window; its own closes it.
    Unplug(b, slotB);
    // Waits until the foreign removal has been handled; checking the window earlier would prove
    // nothing.
    EXPECT_TRUE(Pump([&] { return dlg->events >= 1; }));
    // A hide request would still be queued for the GUI thread at this point. Serving the queue
    // first gives a wrong one the chance to take effect before the check.
    Pump([] { return !gtk_events_pending(); });
    EXPECT_TRUE(Visible(*dlg.p));
    Unplug(a, slotA);
    EXPECT_TRUE(Pump([&] { return !Visible(*dlg.p); }));
    manager_->UnregisterEventHandler(dlg.p);
    deviceA->Release();
}

// ---- The import window --------------------------------------------------------------------------

// Answers the outcome's message box: its text kept, OK pressed.
struct MessageBoxWatch {
    std::string text;
    // Starts with a type that neither a success nor a failure box uses, so the checks for INFO and
    // ERROR depend on a box really seen.
    GtkMessageType type = GTK_MESSAGE_OTHER;
    // The number of boxes answered so far, which lets tests tell one outcome from two.
    int seen = 0;
    guint source = 0;
    // Runs as a timer so that it is also served while a modal box runs its own main loop and the
    // test's code is held up below it.
    static gboolean Poll(gpointer data)
    {
        MessageBoxWatch *self = static_cast<MessageBoxWatch *>(data);
        GList *tops = gtk_window_list_toplevels();
        for (GList *t = tops; t; t = t->next) {
            // Hidden boxes are passed over, so one that was answered and hidden is not counted
            // again at the next tick.
            if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
                gchar *text = nullptr;
                // The text is read before the response is sent, since the dialog may be gone
                // afterwards. g_object_get returns a copy, which is freed.
                g_object_get(t->data, "text", &text, "message-type", &self->type, nullptr);
                self->text = text ? text : "";
                g_free(text);
                ++self->seen;
                gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_OK);
            }
        }
        g_list_free(tops);
        // TRUE keeps the timer alive for the next box; the destructor is what ends it.
        return TRUE;
    }
    // The timer holds a plain pointer to this object, so the object must stay where it is and
    // remove the source before it goes.
    MessageBoxWatch() { source = g_timeout_add(20, Poll, this); }
    ~MessageBoxWatch() { g_source_remove(source); }
};

// Clicks the middle of a widget through the X server.
int ClickOn(GtkWidget *widget)
{
    if (!Mapped(widget))
        return -1;
    int x = 0, y = 0;
    gdk_window_get_origin(widget->window, &x, &y);
    // A widget without its own X window lies in its parent's, and its allocation is relative to
    // that. With the window at 100,50 and an allocation of 80 by 30 at 20,10, the click goes to
    // 160,75.
    if (!gtk_widget_get_has_window(widget))
        x += widget->allocation.x, y += widget->allocation.y;
    x += widget->allocation.width / 2;
    y += widget->allocation.height / 2;
    // --sync waits until the pointer has arrived, so the click does not land at the old position.
    return Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// The file chooser dialog of the chooser button, once it is up.
GtkWidget *ChooserDialog()
{
    // Answers null until the dialog is mapped, and again once it is closed. The pointer is good
    // only as long as the dialog is, so callers ask anew.
    GtkWidget *found = nullptr;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data)))
            found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}

class ImportWindowTest : public WindowTest {
protected:
    // Picks the file through the chooser button's dialog: its name typed into
    // the location entry, Enter. The folder is set beforehand so the typed
    // text is a plain name (long typed paths race the entry's completion).
    void ChooseFile(CImportCert *dlg, const std::string &folder, const std::string &name)
    {
        GtkWidget *button = GTK_WIDGET(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_CertPath"));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(button), folder.c_str());
        MessageBoxWatch errors; // a complaint of the chooser would otherwise wait for a person
        ASSERT_EQ(0, ClickOn(button));
        ASSERT_TRUE(Pump([] { return ChooserDialog() != nullptr; })) << "no chooser dialog";
        GtkWidget *chooser = ChooserDialog();
        ASSERT_TRUE(Mapped(chooser));
        // The keys below go to the window that has the focus, so the dialog is brought to the
        // front first.
        gtk_window_present(GTK_WINDOW(chooser));
        // Ctrl+L opens the location entry that the name is typed into.
        ASSERT_EQ(0, Xdotool({"key", "--clearmodifiers", "ctrl+l"}));
        ASSERT_EQ(0, Xdotool({"type", "--delay", "40", name}));
        ASSERT_EQ(0, Xdotool({"key", "Return"}));
        std::string path = folder + "/" + name;
        // Waits for the path and for the dialog to close. While it is open it would take the next
        // click or key meant for the import window.
        ASSERT_TRUE(Pump([&] { return dlg->ChosenFile() == path && !ChooserDialog(); }))
            << "not chosen: " << path << " " << errors.text;
        EXPECT_EQ("", errors.text);
    }
};

TEST_F(ImportWindowTest, DrivenWithXdotool)
{
    uint32_t id = NewType2();
    uint32_t slot = Plug(id);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    // Two files in one folder: the second one chosen is the one imported.
    std::string folder = service_->Folder() + "/pfx";
    mkdir(folder.c_str(), 0700);
    std::string first = folder + "/first.pfx", second = folder + "/second.pfx";
    {
        // Copied byte for byte. The block closes the streams, so both files are complete before
        // the chooser looks at them.
        std::ifstream a(std::string(KV_PKI_DATA_DIR) + "/p12_default.p12", std::ios::binary);
        std::ofstream(first, std::ios::binary) << a.rdbuf();
        std::ifstream b(std::string(KV_PKI_DATA_DIR) + "/p12_sm2.p12", std::ios::binary);
        std::ofstream(second, std::ios::binary) << b.rdbuf();
    }
    Held<CImportCert> dlg(config_, nullptr);
    dlg->ResetDevice(device);
    ASSERT_EQ(1, dlg->DoModal(0));
    ASSERT_TRUE(Mapped(GTK_WIDGET(dlg->GetWindow())));
    EXPECT_EQ(Text(0x21003C), std::string(gtk_window_get_title(dlg->GetWindow())));
    // The signature type is selected when the window opens, and the test leaves it so.
    EXPECT_EQ(KV_IMPORT_SIGNATURE, dlg->CertType());
    SavePng(GTK_WIDGET(dlg->GetWindow()), "opened");
    ChooseFile(dlg.p, folder, "first.pfx");
    ChooseFile(dlg.p, folder, "second.pfx");

    GtkWidget *entry = GTK_WIDGET(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_CertPin"));
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
    EXPECT_EQ(gunichar('*'), gtk_entry_get_invisible_char(GTK_ENTRY(entry)));
    ASSERT_EQ(0, ClickOn(entry));
    ASSERT_EQ(0, Xdotool({"type", "--delay", "5", "secret"}));
    // The typed keys arrive as X events, so the text is complete only after the main loop has run
    // for a while.
    ASSERT_TRUE(Pump([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "secret"; }));
    // What the entry lays out is the invisible character only.
    EXPECT_EQ(std::string::npos,
              std::string(pango_layout_get_text(gtk_entry_get_layout(GTK_ENTRY(entry)))).find('s'));
    SavePng(GTK_WIDGET(dlg->GetWindow()), "filled");

    // The answers are queued before OK is pressed, because the import asks for the user PIN while
    // the test is only waiting for the outcome.
    ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MGR_USER_PIN)));
    ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MGR_USER_PIN)));
    MessageBoxWatch box;
    ASSERT_EQ(0, ClickOn(GTK_WIDGET(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_Ok"))));
    // The box and the hiding of the window can come in either order, so both are awaited. The
    // minute leaves time for the work on the token.
    ASSERT_TRUE(Pump([&] { return !box.text.empty() && !Visible(*dlg.p); }, 60000));
    EXPECT_EQ(KV_IMPORT_OK_TEXT, box.text);
    EXPECT_EQ(GTK_MESSAGE_INFO, box.type);
    // The outcome is an atomic static member that outlives the window's closing, so it can be read
    // after the box is gone.
    EXPECT_EQ(KV_OK, CImportCert::m_u4ImportResult.load());
    EXPECT_EQ("", std::string(gtk_entry_get_text(GTK_ENTRY(entry))));
    // The SM2 file (the second) is on the token.
    uint32_t app = 0, handles[8], count = 8;
    ASSERT_EQ(KV_OK, SlotAppOpen(slot, MGR_APP, &app));
    // count goes in as the room in handles and comes back as the number found. Exactly one shows
    // that the file chosen first was not imported as well.
    ASSERT_EQ(KV_OK, SlotCntList(app, handles, &count));
    ASSERT_EQ(1u, count);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(KV_OK, SlotCntGetInfo(handles[0], &info));
    EXPECT_EQ(1u, info.blkSignKey.u4Alg) << "the signature pair is SM2";
    SlotAppClose(app);
    device->Release();
}

TEST_F(ImportWindowTest, NoFileOrNoPasswordFails)
{
    uint32_t id = NewType2();
    uint32_t slot = Plug(id);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    Held<CImportCert> dlg(config_, nullptr);
    const struct {
        const char *what;
        bool file;
        KvResult status;
    } cases[] = {{"no file", false, KV_IMPORT_NO_FILE}, {"empty password", true, KV_IMPORT_NO_PASSWORD}};
    // The same window goes through both cases, so the second also shows that a failed import
    // leaves it usable.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dlg->ResetDevice(device);
        ASSERT_EQ(1, dlg->DoModal(0));
        if (c.file) {
            GtkFileChooser *chooser =
                GTK_FILE_CHOOSER(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_CertPath"));
            std::string path = std::string(KV_PKI_DATA_DIR) + "/p12_default.p12";
            // Selected through the chooser's own functions; the mouse path has its own test. The
            // choice is taken over asynchronously, hence the wait.
            gtk_file_chooser_select_filename(chooser, path.c_str());
            ASSERT_TRUE(Pump([&] { return dlg->ChosenFile() == path; }));
        }
        // Created anew in each round, so its text starts empty and the wait cannot be satisfied by
        // the box of the round before.
        MessageBoxWatch box;
        gtk_button_clicked(GTK_BUTTON(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_Ok")));
        ASSERT_TRUE(Pump([&] { return !box.text.empty() && !Visible(*dlg.p); }));
        EXPECT_EQ(KV_IMPORT_FAILED_TEXT, box.text);
        EXPECT_EQ(GTK_MESSAGE_ERROR, box.type);
        // The message is the same in both cases, and only the status tells which input was
        // missing.
        EXPECT_EQ(c.status, CImportCert::m_u4ImportResult.load());
    }
    device->Release();
}

// Enveloped imports of a signature key pair the card received (the plain
// command 80 33 00 00; the secure channel's wrappers carry "SM" in P1 P2).
size_t EnvelopedImports(const std::vector<std::string> &trace)
{
    size_t n = 0;
    // Compares the first eight hex digits and ignores their case. A line starting 80330000 counts,
    // while a wrapped one starting 8033534D, with "SM" in P1 P2, does not.
    for (const std::string &line : trace)
        n += strncasecmp(line.c_str(), "80330000", 8) == 0;
    return n;
}

// How often the text stands in the window object's own bytes.
size_t CopiesIn(CImportCert *dlg, const std::string &text)
{
    // Searches the object's own memory. Text that a member merely points to on the heap is not
    // covered, and dlg must be exactly a CImportCert for the size to be right.
    const char *start = reinterpret_cast<const char *>(static_cast<void *>(dlg));
    const char *end = start + sizeof(CImportCert);
    size_t n = 0;
    for (const char *at = start; at < end;) {
        // memmem goes on over zero bytes, which a string search would stop at.
        const void *found = memmem(at, size_t(end - at), text.data(), text.size());
        if (!found)
            break;
        ++n;
        // Moves on by one byte and not by the whole match, so overlapping copies count too.
        at = static_cast<const char *>(found) + 1;
    }
    return n;
}

TEST_F(ImportWindowTest, DoubleClickOnOkImportsOnce)
{
    uint32_t id = NewType2();
    uint32_t slot = Plug(id);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    // A second SM2 file, for one import after the double click.
    std::string later = service_->Folder() + "/later.pfx";
    {
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        CertSpec spec{{{"CN", "Later SM2"}}, 86400, true, key};
        std::vector<uint8_t> der = MakeCert(spec);
        const unsigned char *at = der.data();
        X509 *x = d2i_X509(nullptr, &at, long(der.size()));
        // The password must match the one the show lambda enters. The zeros leave algorithms and
        // iteration counts to OpenSSL's defaults.
        PKCS12 *p12 = PKCS12_create("secret", nullptr, key, x, nullptr, 0, 0, 0, 0, 0);
        ASSERT_NE(nullptr, p12);
        FILE *f = fopen(later.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        i2d_PKCS12_fp(f, p12);
        // Closing the file writes out what is still buffered, so it is complete before the import
        // reads it.
        fclose(f);
        PKCS12_free(p12);
        X509_free(x);
        EVP_PKEY_free(key);
    }
    // This one script answers the PIN dialogs of both imports in this test.
    ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MGR_USER_PIN).Times(-1)));
    Held<CImportCert> dlg(config_, nullptr);
    // Loaded ahead of DoModal so that the widgets can be looked up once. The pointers stay good
    // for both showings, since a further Create keeps the definition already loaded.
    ASSERT_EQ(1, dlg->Create(KV_UI_IMPORT_CERT, nullptr));
    GtkFileChooser *chooser =
        GTK_FILE_CHOOSER(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_CertPath"));
    GtkWidget *ok = GTK_WIDGET(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_Ok"));
    auto show = [&](const std::string &path) {
        dlg->ResetDevice(device);
        ASSERT_EQ(1, dlg->DoModal(0));
        gtk_file_chooser_select_filename(chooser, path.c_str());
        ASSERT_TRUE(Pump([&] { return dlg->ChosenFile() == path; }));
        // Entered on each showing, because the outcome of an import empties the password entry.
        ASSERT_EQ(1, dlg->SetEntryData("IMPORTCERT_CertPin", "secret"));
    };
    // Counts the containers on the token. EXPECT is used since ASSERT returns without a value and
    // cannot stand in a lambda that returns one.
    auto containers = [&] {
        uint32_t app = 0, handles[8], count = 8;
        EXPECT_EQ(KV_OK, SlotAppOpen(slot, MGR_APP, &app));
        EXPECT_EQ(KV_OK, SlotCntList(app, handles, &count));
        SlotAppClose(app);
        return count;
    };
    MessageBoxWatch box;
    show(std::string(KV_PKI_DATA_DIR) + "/p12_sm2.p12");
    // Clears the trace after the window is prepared, so that what is counted later comes from the
    // two imports alone.
    Ok("clear-trace id=" + std::to_string(id));

    // OK double-clicked through the X server, 150 ms apart: one import, one box.
    ASSERT_TRUE(Mapped(ok));
    int x = 0, y = 0;
    gdk_window_get_origin(ok->window, &x, &y);
    x += ok->allocation.x + ok->allocation.width / 2;
    y += ok->allocation.y + ok->allocation.height / 2;
    // A single xdotool call makes both clicks. Two calls of ClickOn would add the start of a
    // process and could not keep to 150 ms.
    ASSERT_EQ(0, Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "--repeat",
                          "2", "--delay", "150", "1"}));
    ASSERT_TRUE(Pump([&] { return box.seen == 1 && !Visible(*dlg.p); }, 60000));
    EXPECT_EQ(KV_IMPORT_OK_TEXT, box.text);
    EXPECT_EQ(1u, containers());

    // Shown again, OK is sensitive, and the one import it starts is the next
    // the worker takes: nothing of the double click is still waiting.
    show(later);
    EXPECT_TRUE(gtk_widget_get_sensitive(ok));
    SavePng(GTK_WIDGET(dlg->GetWindow()), "shown_again");
    gtk_button_clicked(GTK_BUTTON(ok));
    // Checked straight after the click with no main loop in between: the handler itself must
    // disable the button, or a second click could slip in.
    EXPECT_FALSE(gtk_widget_get_sensitive(ok)) << "OK stays insensitive while the import runs";
    gtk_button_clicked(GTK_BUTTON(ok)); // a click from code while it runs starts nothing either
    // Waits for at least two boxes and not exactly two, so that a surplus one fails the exact
    // check below instead of running into the timeout.
    ASSERT_TRUE(Pump([&] { return box.seen >= 2 && !Visible(*dlg.p); }, 60000));
    EXPECT_EQ(KV_IMPORT_OK_TEXT, box.text);
    EXPECT_EQ(2u, containers());
    // One from the double click and one from the later file. The count comes from the commands the
    // card received, so a repeated import would show even without a box.
    EXPECT_EQ(2u, EnvelopedImports(Ok("trace id=" + std::to_string(id) + " what=commands")));
    // A few more timer ticks: no outcome box comes after.
    int ticks = 0;
    // The callback has no captures, as GLib takes a plain function pointer, and reaches ticks
    // through its data argument. Three ticks give a late box about 300 ms to appear.
    guint source = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            ++*static_cast<int *>(data);
            return TRUE;
        },
        &ticks);
    Pump([&] { return ticks >= 3; });
    // Removed before ticks goes out of scope, because the timer writes to it.
    g_source_remove(source);
    EXPECT_EQ(2, box.seen);
    EXPECT_TRUE(gtk_widget_get_sensitive(ok));
    device->Release();
}

TEST_F(ImportWindowTest, PasswordLeavesNoCopyInTheWindow)
{
    const std::string password = "S3cretPfxPass";
    Held<CImportCert> dlg(config_, nullptr);
    ASSERT_EQ(1, dlg->DoModal(0)); // without a device: the import ends at once
    ASSERT_EQ(1, dlg->SetEntryData("IMPORTCERT_CertPin", password.c_str()));
    // Up to here the password is in the entry widget, outside the window object, so even this
    // first count must be zero.
    EXPECT_EQ(0u, CopiesIn(dlg.p, password)) << "before OK";
    {
        MessageBoxWatch box;
        gtk_button_clicked(GTK_BUTTON(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_Ok")));
        ASSERT_TRUE(Pump([&] { return !box.text.empty() && !Visible(*dlg.p); }));
        EXPECT_EQ(KV_IMPORT_FAILED_TEXT, box.text);
    }
    // With no device set the import ends with this status, after OK has already taken the password
    // over.
    EXPECT_EQ(KV_ERR_TOKEN_ABSENT, CImportCert::m_u4ImportResult.load());
    EXPECT_EQ(0u, CopiesIn(dlg.p, password)) << "after the outcome";
    dlg->DoDelete();
    EXPECT_EQ(0u, CopiesIn(dlg.p, password)) << "after the window was closed";
}

TEST_F(ImportWindowTest, TokenRemovedWhileShownOrWaitingForThePin)
{
    const std::string file = std::string(KV_PKI_DATA_DIR) + "/p12_sm2.p12";
    Held<CImportCert> dlg(config_, nullptr);
    ASSERT_EQ(KV_OK, manager_->RegisterEventHandler(dlg.p));
    // As the window is loaded once, the chooser and the button found here serve both cases.
    ASSERT_EQ(1, dlg->Create(KV_UI_IMPORT_CERT, nullptr));
    GtkFileChooser *chooser =
        GTK_FILE_CHOOSER(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_CertPath"));
    GtkButton *ok = GTK_BUTTON(gtk_builder_get_object(dlg->GetBuilder(), "IMPORTCERT_Ok"));
    auto show = [&](ICryptDevice *device) {
        dlg->ResetDevice(device);
        ASSERT_EQ(1, dlg->DoModal(0));
        gtk_file_chooser_select_filename(chooser, file.c_str());
        ASSERT_TRUE(Pump([&] { return dlg->ChosenFile() == file; }));
        ASSERT_EQ(1, dlg->SetEntryData("IMPORTCERT_CertPin", "secret"));
    };
    // Takes the slot as an argument, because the token is plugged in again during the test and its
    // slot is assigned anew.
    auto containers = [&](uint32_t slot) {
        uint32_t app = 0, handles[8], count = 8;
        EXPECT_EQ(KV_OK, SlotAppOpen(slot, MGR_APP, &app));
        EXPECT_EQ(KV_OK, SlotCntList(app, handles, &count));
        SlotAppClose(app);
        return count;
    };
    const struct {
        const char *what;
        bool importing;
    } cases[] = {{"shown and idle", false}, {"an import waiting in the user-PIN dialog", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = NewType2();
        uint32_t slot = Plug(id);
        ICryptDevice *device = manager_->GetDevice(slot);
        ASSERT_NE(nullptr, device);
        MessageBoxWatch box;
        show(device);
        if (c.importing) {
            // The PIN dialog stays open for two seconds: the token goes meanwhile.
            ASSERT_TRUE(dialogs_->Command("delay ms=2000"));
            ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MGR_USER_PIN)));
            // Empties the log, so that a PIN request found below belongs to the import started
            // next.
            dialogs_->ClearLog();
            gtk_button_clicked(ok);
            // The token must go while the dialog is open. Waiting for the logged request makes
            // sure that the import has reached it and is not still on its way there.
            ASSERT_TRUE(Pump([&] {
                for (const auto &line : dialogs_->Log("req"))
                    if (line.Number("kind") == 1)
                        return true;
                return false;
            })) << "no PIN dialog";
        }
        Unplug(id, slot);
        EXPECT_TRUE(Pump([&] { return !Visible(*dlg.p); })) << "the window stays";
        if (c.importing) {
            // The window hides as soon as the token goes, but the worker comes back only when the
            // dialog does, so the outcome is waited for separately.
            ASSERT_TRUE(Pump([&] { return box.seen == 1; }, 60000)) << "the import did not end";
            // Nothing was changed on the token: the outcome names it missing.
            ASSERT_NE("", Text(0x01002D));
            EXPECT_EQ(Text(0x01002D), box.text);
            ASSERT_TRUE(dialogs_->Command("delay ms=0"));
        }
        // The worker and the window each let go in their own time, so the count is polled until
        // the test's reference is the last.
        EXPECT_TRUE(Pump([&] { return RefCount(device) == 1; })) << "a reference to the device is kept";
        EXPECT_EQ(0u, CopiesIn(dlg.p, "secret")) << "the password stays in the window";
        device->Release();

        // Plugged in again: nothing of the interrupted import is on the token,
        // and the worker takes the next import.
        slot = Plug(id);
        EXPECT_EQ(0u, containers(slot));
        // The old object was released above. A new one is fetched for the slot given on plugging
        // in again.
        device = manager_->GetDevice(slot);
        ASSERT_NE(nullptr, device);
        show(device);
        ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MGR_USER_PIN).Times(2)));
        // The box may already have been seen once: the count goes from 0 to 1 in the idle case and
        // from 1 to 2 after an interrupted import.
        int seen = box.seen;
        gtk_button_clicked(ok);
        ASSERT_TRUE(Pump([&] { return box.seen == seen + 1 && !Visible(*dlg.p); }, 60000));
        EXPECT_EQ(KV_IMPORT_OK_TEXT, box.text);
        EXPECT_EQ(1u, containers(slot));
        Unplug(id, slot);
        // The references must go after an import that succeeded as well, not just after an
        // interrupted one.
        EXPECT_TRUE(Pump([&] { return RefCount(device) == 1; }));
        device->Release();
    }
    manager_->UnregisterEventHandler(dlg.p);
}

} // namespace

int main(int argc, char **argv)
{
    // The locale is the environment's (gtk_init takes it too): the CTest entry names it.
    setlocale(LC_ALL, "");
    std::string data = std::string(KV_MANAGER_SHOT_DIR) + "/data";
    // The parent folder is made before the one inside it. The results are not looked at, since the
    // folders may exist from an earlier run.
    mkdir(KV_MANAGER_SHOT_DIR, 0755);
    mkdir(data.c_str(), 0755);
    // The file chooser records recently used files: in the build tree, not the home folder.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Comes after the locale and the data folder are set, because GTK and GLib read both from the
    // process. It also takes GTK's own options out of the arguments before GoogleTest reads them.
    gtk_init(&argc, &argv);
    // Resource paths such as res/DEV.ico start from this folder, so it must be set before a test
    // loads a window's pictures.
    snprintf(g_szExePath, sizeof(g_szExePath), "%s", KV_MANAGER_RES_PARENT);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
