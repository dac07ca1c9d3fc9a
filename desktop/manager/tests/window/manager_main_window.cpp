// The main window and the program managertool under a virtual X display
// (the test runs under xvfb-run), on the virtual token with the scripted
// dialog responder: the device tree and the buttons as tokens come and go,
// the queued actions on the task thread, the other windows it opens, the
// online-service button, and the program's single instance, activation and
// WebSocket keep-alive. Every window shown is saved as a PNG.
#include "ManagerToolApp.h"
#include "ImportCert.h"
#include "ManagerUiStd.h"
#include "kv_own_ipc.h"
#include "kv_spawn.h"
#include "kvdialog_protocol.h"
#include "manager_test_support.h"
#include "responder_control.h"
#include "vtoken_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace {

using namespace korvane;
using namespace mgrtest;
using dlg::Answer;

#define MAIN_APP "KorvAppPlexoraV2"
#define MAIN_USER_PIN "12345678"

// Set while this program may be started as the fake browser: where it reports.
const char *const kFakeBrowserReport = "KV_TEST_FAKE_BROWSER_REPORT";

// As the fake browser: its arguments and what its descriptors name, into the report file.
int FakeBrowser(int argc, char **argv)
{
    const char *report = getenv(kFakeBrowserReport);
    if (!report)
        return 1;
    std::string tmp = std::string(report) + ".tmp";
    {
        std::ofstream out(tmp);
        out << argv[0] << "|" << (argc > 1 ? argv[1] : "") << "|" << argc - 1 << "\n";
        DIR *fds = opendir("/proc/self/fd");
        while (struct dirent *entry = fds ? readdir(fds) : nullptr) {
            char target[4096];
            ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof(target) - 1);
            if (n > 0)
                out << entry->d_name << " " << std::string(target, size_t(n)) << "\n";
        }
        if (fds)
            closedir(fds);
    }
    return rename(tmp.c_str(), report) == 0 ? 0 : 1;
}

// ---- Running the GUI thread ------------------------------------------------------------------

// The limits only catch a window that never gets there: on two busy cores the
// manager's refresh after a token change can take half a minute.
bool Pump(const std::function<bool()> &done, int timeoutMs = 120000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        for (int i = 0; i < 200 && gtk_events_pending(); ++i)
            gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs a program while the main loop keeps serving the display; its exit
// status and what it printed.
int RunProgram(const std::vector<std::string> &args, std::string *out = nullptr, int timeoutMs = 20000)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = kvtest::Spawn(args, {{{pipeFds[1], 1}}, {}});
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    int status = -1;
    bool ended = Pump(
        [&] {
            char buffer[512];
            ssize_t n;
            while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
                text.append(buffer, size_t(n));
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        timeoutMs);
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, size_t(n));
    close(pipeFds[0]);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Xdotool(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, out);
}

bool Visible(CWindow &window)
{
    return window.GetWindow() && gtk_widget_get_visible(GTK_WIDGET(window.GetWindow()));
}

bool Mapped(GtkWidget *widget)
{
    return Pump([&] { return gtk_widget_get_mapped(widget) && widget->window; });
}

std::string ShotPath(const std::string &step)
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(KV_MANAGER_SHOT_DIR) + "/" + info->test_suite_name() + "_" + info->name() + "_" +
           step + ".png";
}

void SavePng(GtkWidget *widget, const std::string &step)
{
    if (!Mapped(widget))
        return;
    Pump([] { return !gtk_events_pending(); });
    gdk_window_process_all_updates();
    int w = 0, h = 0;
    gdk_drawable_get_size(widget->window, &w, &h);
    GdkPixbuf *shot = gdk_pixbuf_get_from_drawable(nullptr, widget->window, nullptr, 0, 0, 0, 0, w, h);
    if (!shot)
        return;
    gdk_pixbuf_save(shot, ShotPath(step).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// Answers message boxes: the last text kept, OK pressed.
struct MessageBoxWatch {
    std::string text;
    int seen = 0;
    guint source = 0;
    static gboolean Poll(gpointer data)
    {
        MessageBoxWatch *self = static_cast<MessageBoxWatch *>(data);
        GList *tops = gtk_window_list_toplevels();
        for (GList *t = tops; t; t = t->next) {
            if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
                gchar *text = nullptr;
                g_object_get(t->data, "text", &text, nullptr);
                self->text = text ? text : "";
                g_free(text);
                ++self->seen;
                gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_OK);
            }
        }
        g_list_free(tops);
        return TRUE;
    }
    MessageBoxWatch() { source = g_timeout_add(20, Poll, this); }
    ~MessageBoxWatch() { g_source_remove(source); }
};

// Children of this process that ended and were never reaped.
int Zombies()
{
    int count = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        count += state == 'Z' && parent == getpid();
    }
    if (proc)
        closedir(proc);
    return count;
}

// What the descriptors of a process name (targets of /proc/<pid>/fd).
std::set<std::string> OpenFiles(pid_t pid)
{
    std::set<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(dir.c_str());
    while (struct dirent *entry = fds ? readdir(fds) : nullptr) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        if (n > 0)
            out.insert(std::string(target, size_t(n)));
    }
    if (fds)
        closedir(fds);
    return out;
}

// Processes whose program is the given file.
std::vector<pid_t> ProcessesOf(const std::string &program)
{
    std::vector<pid_t> out;
    char real[4096];
    if (!realpath(program.c_str(), real))
        return out;
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        pid_t pid = pid_t(atol(entry->d_name));
        if (pid <= 0)
            continue;
        char exe[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (n > 0 && std::string(exe, size_t(n)) == real) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z')
                out.push_back(pid);
        }
    }
    if (proc)
        closedir(proc);
    return out;
}

// ---- The main window on the virtual token ------------------------------------------------------

struct Row {
    int depth;
    std::string text;
    uint32_t kind;
    bool operator==(const Row &o) const { return depth == o.depth && text == o.text && kind == o.kind; }
};

std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << "{" << r.depth << ", " << r.text << ", " << r.kind << "}";
}

class MainWindowTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        KvCommonLibInit();
        dialogs_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(dialogs_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, dialogs_->Socket().c_str(), 1);
        // A dialog server left by an earlier program would take this test's
        // dialogs (its PIN dialogs would never reach this responder).
        std::string left;
        ASSERT_TRUE(dlg::WaitNoMainSessionServer(30000, &left)) << "dialog servers still run: " << left;
        config_ = IManagerFactory::GetInstance()->CreateConfig(1);
        ASSERT_NE(nullptr, config_);
        CMainToolManagerStd::SetTokenLibraryPath(TokenLibrary());
        window_ = new CMainToolManagerStd(config_, KV_UI_MAIN, nullptr);
        window_->AddRef();
        ASSERT_EQ(1, window_->DoModal(0));
        ASSERT_TRUE(Mapped(GTK_WIDGET(window_->GetWindow())));
        Settle();
    }

    void TearDown() override
    {
        if (window_) {
            if (window_->GetWindow())
                Close();
            window_->Release();
        }
        CMainToolManagerStd::SetTokenLibraryPath(nullptr);
        SafeRelease(config_);
        dialogs_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        KvCommonLibRelease();
        vt::VtokenTest::TearDown();
    }

    // The token library the window's device manager binds: the test build's.
    virtual const char *TokenLibrary() { return KV_PATH_TOKEN_LIB; }

    // Closes the main window the way the toolkit does, inside a main loop:
    // the window's end quits that loop.
    void Close()
    {
        g_idle_add(
            [](gpointer data) -> gboolean {
                gtk_widget_destroy(GTK_WIDGET(static_cast<CMainToolManagerStd *>(data)->GetWindow()));
                return FALSE;
            },
            window_);
        gtk_main();
    }

    // Waits until the window has carried out its refresh requests.
    void Settle()
    {
        Pump([&] { return gtk_events_pending() == FALSE; }, 2000);
        for (int i = 0; i < 3; ++i) {
            int ticks = 0;
            guint source = g_timeout_add(
                100,
                [](gpointer data) -> gboolean {
                    ++*static_cast<int *>(data);
                    return TRUE;
                },
                &ticks);
            Pump([&] { return ticks >= 1; });
            g_source_remove(source);
        }
    }

    uint32_t NewType2()
    {
        uint32_t id = Create("kind=hid2 pid=0xC10F card=type2 plug=0 ports=" + std::to_string(++ports_));
        Ok("card id=" + std::to_string(id) +
           " op=app name=" MAIN_APP " so=87654321 user=" MAIN_USER_PIN " tries=6");
        return id;
    }
    uint32_t NewType1()
    {
        uint32_t id = Create("kind=hid1 pid=0xD022 card=type1 plug=0 ports=" + std::to_string(++ports_));
        Ok("card id=" + std::to_string(id) + " op=fixture name=formatted");
        Ok("card id=" + std::to_string(id) +
           " op=set user_pin=" MAIN_USER_PIN " so_pin=Admin1234 pins_reset=1");
        return id;
    }
    void PutCert(uint32_t id, const std::string &container, int half, bool sm2, const std::string &cn)
    {
        CertSpec spec;
        spec.subject = {{"CN", cn}};
        spec.sm2 = sm2;
        PutCert(id, container, half, spec);
    }
    void PutCert(uint32_t id, const std::string &container, int half, const CertSpec &spec)
    {
        const bool sm2 = spec.sm2;
        std::string pem = service_->Folder() + (sm2 ? "/sm2.pem" : "/rsa.pem");
        if (access(pem.c_str(), R_OK) != 0) {
            FILE *f = fopen(pem.c_str(), "w");
            ASSERT_NE(nullptr, f);
            PEM_write_PrivateKey(f, TestKey(sm2), nullptr, nullptr, 0, nullptr, nullptr);
            fclose(f);
        }
        std::string card = "card id=" + std::to_string(id);
        Ok(card + " op=key app=" MAIN_APP " container=" + container + " half=" + std::to_string(half) +
           " pem=" + pem);
        Ok(card + " op=cert app=" MAIN_APP " container=" + container + " half=" + std::to_string(half) +
           " der=" + Hex(MakeCert(spec)));
    }

    // The slot of the window's token of the given kind; 0 when there is none.
    uint32_t SlotOfKind(uint32_t kind)
    {
        uint32_t position = 0, slot = 0;
        while (ICryptDevice *device = window_->DeviceManager()->EnumDevice(position)) {
            BlkTokenInfoTag info;
            memset(&info, 0, sizeof(info));
            info.u4Size = KV_TOKEN_INFO_SIZE;
            info.u4Version = KV_TOKEN_INFO_VERSION;
            if (!slot && SlotGetTokenInfo(device->GetSlotId(), &info) == KV_OK && info.u4TokenType == kind)
                slot = device->GetSlotId();
            device->Release();
        }
        return slot;
    }
    // Fills a new container of a type-1 token through the Slot API: an SM2
    // signature pair generated on the token and a certificate for its public key.
    void FillType1(uint32_t slot, const char *container, const std::string &cn)
    {
        ASSERT_EQ(KV_OK, SlotVerifyPin(slot, 1, MAIN_USER_PIN, uint32_t(strlen(MAIN_USER_PIN))));
        uint32_t cnt = 0;
        ASSERT_EQ(KV_OK, SlotCntCreate(slot, container, &cnt));
        ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 2, KV_ASYM_ALG_SM2, 256, 0, nullptr));
        BlkAsymKeyTag pub;
        memset(&pub, 0, sizeof(pub));
        ASSERT_EQ(KV_OK, SlotCntReadPubKey2(cnt, 2, &pub));
        uint8_t point[65] = {0x04};
        memcpy(point + 1, pub.body.sm2.x, 32);
        memcpy(point + 33, pub.body.sm2.y, 32);
        char group[] = "SM2";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
            OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        EVP_PKEY *key = nullptr;
        bool made = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
        EVP_PKEY_CTX_free(ctx);
        ASSERT_TRUE(made) << "the token's public key is no SM2 point";
        CertSpec spec;
        spec.subject = {{"CN", cn}};
        spec.sm2 = true;
        spec.publicKey = key;
        std::vector<uint8_t> der = MakeCert(spec);
        EVP_PKEY_free(key);
        ASSERT_EQ(KV_OK, SlotCntWriteCert(cnt, 2, der.data(), uint32_t(der.size())));
    }

    std::vector<Row> Rows()
    {
        std::vector<Row> rows;
        GtkTreeModel *model = gtk_tree_view_get_model(window_->DeviceTree().View());
        std::function<void(GtkTreeIter *, int)> walk = [&](GtkTreeIter *parent, int depth) {
            GtkTreeIter iter;
            for (bool ok = gtk_tree_model_iter_children(model, &iter, parent); ok;
                 ok = gtk_tree_model_iter_next(model, &iter)) {
                gchar *text = nullptr;
                gint kind = 0;
                gtk_tree_model_get(model, &iter, CTreeView::COL_TEXT, &text, CTreeView::COL_KIND, &kind, -1);
                rows.push_back({depth, text ? text : "", uint32_t(kind)});
                g_free(text);
                walk(&iter, depth + 1);
            }
        };
        walk(nullptr, 0);
        return rows;
    }
    size_t DeviceRows()
    {
        size_t n = 0;
        for (const Row &r : Rows())
            n += r.kind == KV_ROW_DEVICE;
        return n;
    }
    // Selects the n-th row (depth-first order) of the tree.
    void SelectRow(size_t n)
    {
        GtkTreeModel *model = gtk_tree_view_get_model(window_->DeviceTree().View());
        size_t at = 0;
        bool done = false;
        std::function<void(GtkTreeIter *)> walk = [&](GtkTreeIter *parent) {
            GtkTreeIter iter;
            for (bool ok = gtk_tree_model_iter_children(model, &iter, parent); ok && !done;
                 ok = gtk_tree_model_iter_next(model, &iter)) {
                if (at++ == n) {
                    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(window_->DeviceTree().View()),
                                                   &iter);
                    done = true;
                    return;
                }
                walk(&iter);
            }
        };
        walk(nullptr);
        ASSERT_TRUE(done) << "no row " << n;
        Settle();
    }
    std::string SelectedText()
    {
        char text[512] = "";
        window_->DeviceTree().GetSelectedItemText(text, sizeof(text));
        return text;
    }
    GtkWidget *Button(size_t i)
    {
        return GTK_WIDGET(gtk_builder_get_object(window_->GetBuilder(), pszBtnIds[i]));
    }
    std::string Sensitivity()
    {
        std::string out;
        for (size_t i = 0; i < KV_MAIN_BUTTON_COUNT; ++i)
            out += gtk_widget_get_sensitive(Button(i)) ? '1' : '0';
        return out;
    }
    bool WaitRows(const std::function<bool()> &done)
    {
        return Pump([&] { return done(); });
    }
    // Which way the last click of a queued action went, for a failure message.
    std::string Outcome(CMainToolManagerStd::Request request)
    {
        const CMainToolManagerStd::RequestRecord record = window_->LastRequest(request);
        switch (record.outcome) {
        case CMainToolManagerStd::Outcome::Refused:
            return "the click was refused: nothing it needs was selected";
        case CMainToolManagerStd::Outcome::Ran: {
            char text[64];
            snprintf(text, sizeof(text), "it ran on the token and returned 0x%08X", record.status);
            return text;
        }
        case CMainToolManagerStd::Outcome::None:
            break;
        }
        return "the click queued nothing";
    }

    uint32_t ports_ = 0;
    std::unique_ptr<dlg::ResponderControl> dialogs_;
    IConfig *config_ = nullptr;
    CMainToolManagerStd *window_ = nullptr;
};

const char *const kKeySm2 = "\u79D8\u94A5:SM2256";
const char *const kKeyRsa1024 = "\u79D8\u94A5:RSA1024";
const char *const kSign = "\u8BC1\u4E66:\u7B7E\u540D\u8BC1\u4E66";
const char *const kExchange = "\u8BC1\u4E66:\u52A0\u5BC6\u8BC1\u4E66";

TEST_F(MainWindowTest, TreeAndButtonsFollowTheTokens)
{
    // No token: empty tree, scroll bars hidden, every button insensitive.
    EXPECT_TRUE(Rows().empty());
    GtkPolicyType h = GTK_POLICY_ALWAYS, v = GTK_POLICY_ALWAYS;
    gtk_scrolled_window_get_policy(
        GTK_SCROLLED_WINDOW(gtk_builder_get_object(window_->GetBuilder(), "SCROLLED_WINDOW")), &h, &v);
    EXPECT_EQ(GTK_POLICY_NEVER, h);
    EXPECT_EQ(GTK_POLICY_NEVER, v);
    EXPECT_EQ("0000000000", Sensitivity());
    char title[256] = "";
    config_->GetString(0x210018, title, sizeof(title));
    EXPECT_EQ(std::string(title), gtk_window_get_title(window_->GetWindow()));
    EXPECT_EQ(GTK_IMAGE_PIXBUF, gtk_image_get_storage_type(
                                    GTK_IMAGE(gtk_builder_get_object(window_->GetBuilder(), "IMAGE_LOGO"))));
    char label[256] = "";
    config_->GetString(0x210024, label, sizeof(label));
    EXPECT_EQ("Verify USBKey User PIN", std::string(label));
    EXPECT_EQ(std::string(label), gtk_button_get_label(GTK_BUTTON(Button(0))));
    SavePng(GTK_WIDGET(window_->GetWindow()), "empty");

    // A type-2 token with an SM2 signature pair and an RSA exchange pair.
    uint32_t t2 = NewType2();
    PutCert(t2, "c1", 2, true, "Alice SM2");
    PutCert(t2, "c2", 1, false, "Bob RSA");
    Ok("plug id=" + std::to_string(t2));
    ASSERT_TRUE(WaitRows([&] { return Rows().size() == 7; })) << ::testing::PrintToString(Rows());
    std::vector<Row> rows = Rows();
    EXPECT_EQ(KV_ROW_DEVICE, rows[0].kind);
    // The certificates in the token's order; each with its key and usage rows.
    size_t alice = rows[1].text.find("Alice SM2(") == 0 ? 1 : 4, bob = alice == 1 ? 4 : 1;
    EXPECT_EQ(0u, rows[alice].text.find("Alice SM2(")) << rows[alice];
    EXPECT_EQ((Row{2, kKeySm2, KV_ROW_KEY}), rows[alice + 1]);
    EXPECT_EQ((Row{2, kSign, KV_ROW_USAGE}), rows[alice + 2]);
    EXPECT_EQ(0u, rows[bob].text.find("Bob RSA(")) << rows[bob];
    EXPECT_EQ((Row{2, kKeyRsa1024, KV_ROW_KEY}), rows[bob + 1]);
    EXPECT_EQ((Row{2, kExchange, KV_ROW_USAGE}), rows[bob + 2]);
    gtk_scrolled_window_get_policy(
        GTK_SCROLLED_WINDOW(gtk_builder_get_object(window_->GetBuilder(), "SCROLLED_WINDOW")), &h, &v);
    EXPECT_EQ(GTK_POLICY_AUTOMATIC, v);
    SavePng(GTK_WIDGET(window_->GetWindow()), "type2");

    // Sensitivity per selected row: the device row leaves the certificate
    // buttons off; a certificate, key or usage row resolves to its certificate.
    const struct {
        size_t row;
        const char *buttons;
    } selections[] = {
        {0, "1111001111"}, {1, "1111111111"}, {2, "1111111111"}, {3, "1111111111"}, {6, "1111111111"}};
    for (const auto &s : selections) {
        SCOPED_TRACE("row " + std::to_string(s.row));
        SelectRow(s.row);
        EXPECT_EQ(s.buttons, Sensitivity());
        ICert *cert = window_->GetSelectedCert();
        ICryptDevice *device = window_->GetSelectedDevice();
        EXPECT_NE(nullptr, device);
        EXPECT_EQ(s.row != 0, cert != nullptr);
        if (cert) {
            EXPECT_EQ(s.row >= bob && s.row < bob + 3 ? 1u : 2u, cert->GetKeySpec());
        }
        SafeRelease(cert);
        SafeRelease(device);
    }

    // A type-1 token appears within a few ticks, empty; its container filled
    // through the Slot API brings its certificate, key and usage rows.
    uint32_t t1 = NewType1();
    Ok("plug id=" + std::to_string(t1));
    ASSERT_TRUE(WaitRows([&] { return DeviceRows() == 2; }));
    EXPECT_EQ(8u, Rows().size()) << ::testing::PrintToString(Rows());
    const uint32_t t1Slot = SlotOfKind(1);
    ASSERT_NE(0u, t1Slot);
    FillType1(t1Slot, "t1c", "Tina SM2");
    ASSERT_TRUE(WaitRows([&] { return Rows().size() == 11; })) << ::testing::PrintToString(Rows());
    rows = Rows();
    size_t tina = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].text.find("Tina SM2(") == 0)
            tina = i;
    ASSERT_NE(0u, tina) << ::testing::PrintToString(rows);
    EXPECT_EQ(KV_ROW_DEVICE, rows[tina - 1].kind) << "the certificate under its own device row";
    EXPECT_EQ(1, rows[tina].depth);
    EXPECT_EQ(KV_ROW_CERT, rows[tina].kind);
    EXPECT_EQ((Row{2, kKeySm2, KV_ROW_KEY}), rows[tina + 1]);
    EXPECT_EQ((Row{2, kSign, KV_ROW_USAGE}), rows[tina + 2]);
    SelectRow(tina + 1);
    EXPECT_EQ("1111111111", Sensitivity());
    ICryptDevice *t1Device = window_->GetSelectedDevice();
    ICert *t1Cert = window_->GetSelectedCert();
    ASSERT_NE(nullptr, t1Device);
    ASSERT_NE(nullptr, t1Cert);
    EXPECT_EQ(t1Slot, t1Device->GetSlotId());
    EXPECT_EQ(2u, t1Cert->GetKeySpec());
    SafeRelease(t1Cert);
    SafeRelease(t1Device);
    SavePng(GTK_WIDGET(window_->GetWindow()), "two");
    Ok("unplug id=" + std::to_string(t1));
    ASSERT_TRUE(WaitRows([&] { return DeviceRows() == 1; }));
    EXPECT_EQ(7u, Rows().size());
    Ok("unplug id=" + std::to_string(t2));
    ASSERT_TRUE(WaitRows([&] { return Rows().empty() && Sensitivity() == "0000000000"; }));
}

TEST_F(MainWindowTest, NothingSelectedAndTheButtonTable)
{
    EXPECT_EQ(KV_ERR_NO_CERT_SELECTED, window_->ViewCertificate());
    EXPECT_EQ(KV_ERR_TOKEN_ABSENT, window_->ViewSystemAndDeviceInfo());
    BlkBtnCfgTag table[KV_MAIN_BUTTON_COUNT];
    memset(table, 0xAB, sizeof(table));
    uint32_t count = 9;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, window_->GetBtnCfg(table, &count));
    EXPECT_EQ(9u, count);
    EXPECT_EQ(0xABABABABu, table[0].u4TextId) << "nothing written";
    count = 10;
    ASSERT_EQ(KV_OK, window_->GetBtnCfg(table, &count));
    const uint32_t flags[] = {4, 4, 4, 4, 2, 2, 4, 4, 4, 4};
    const uint32_t texts[] = {0x210024, 0x210025, 0x210026, 0x210170, 0x21002E,
                              0x21002D, 0x21002A, 0x210027, 0x210029, 0x21002C};
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(flags[i], table[i].u4Flags) << i;
        EXPECT_EQ(texts[i], table[i].u4TextId) << i;
        EXPECT_EQ(std::string(32, '\0'), std::string(table[i].szText, 32));
    }
}

TEST_F(MainWindowTest, QueuedActionsOpenedWindowsAndRowActivation)
{
    uint32_t t2 = NewType2();
    PutCert(t2, "c1", 2, true, "Carol SM2");
    PutCert(t2, "c2", 2, false, "Dave RSA");
    Ok("plug id=" + std::to_string(t2));
    ASSERT_TRUE(WaitRows([&] { return Rows().size() == 7; }));

    // Verify PIN: the blocker comes up at the click, the task thread runs the
    // dialog, the blocker goes afterwards.
    SelectRow(0);
    ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MAIN_USER_PIN)));
    ASSERT_TRUE(dialogs_->Script(Answer(3, UI_STATUS_DONE).Word(1348, 0)));
    gtk_button_clicked(GTK_BUTTON(Button(0)));
    EXPECT_TRUE(Visible(window_->BusyBlocker()));
    EXPECT_TRUE(window_->RequestPending());
    ASSERT_TRUE(Pump([&] { return !window_->RequestPending(); }, 30000));
    ASSERT_TRUE(Pump([&] { return !Visible(window_->BusyBlocker()); }));
    bool pinDialog = false;
    for (const auto &line : dialogs_->Log("req"))
        pinDialog = pinDialog || line.Number("kind") == 1;
    EXPECT_TRUE(pinDialog) << "the PIN dialog was not asked for; "
                           << Outcome(CMainToolManagerStd::REQ_VERIFY_USER_PIN);

    // Delete Cert.: the row goes, the same device is selected again.
    SelectRow(1);
    std::string deleted = SelectedText();
    ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MAIN_USER_PIN)));
    gtk_button_clicked(GTK_BUTTON(Button(5)));
    ASSERT_TRUE(Pump([&] { return !window_->RequestPending() && Rows().size() == 4; }, 30000))
        << ::testing::PrintToString(Rows()) << "; " << Outcome(CMainToolManagerStd::REQ_DELETE_CERT);
    Settle();
    for (const Row &r : Rows())
        EXPECT_NE(deleted, r.text);
    ICryptDevice *device = window_->GetSelectedDevice();
    ICert *cert = window_->GetSelectedCert();
    EXPECT_NE(nullptr, device);
    EXPECT_EQ(nullptr, cert) << "the device row, not a certificate, is selected";
    EXPECT_EQ(KV_ROW_DEVICE, Rows()[0].kind);
    EXPECT_EQ(Rows()[0].text, SelectedText());
    SafeRelease(device);
    SafeRelease(cert);

    // Double-click on the key row (through the X server) opens the certificate window.
    GtkTreeView *view = window_->DeviceTree().View();
    GtkTreePath *keyPath = gtk_tree_path_new_from_string("0:0:0");
    GdkRectangle cell;
    gtk_tree_view_get_cell_area(view, keyPath, nullptr, &cell);
    int bx = 0, by = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(view, cell.x + cell.width / 2, cell.y + cell.height / 2,
                                                      &bx, &by);
    int ox = 0, oy = 0;
    gdk_window_get_origin(GTK_WIDGET(view)->window, &ox, &oy);
    gtk_tree_path_free(keyPath);
    ASSERT_EQ(0, Xdotool({"mousemove", "--sync", std::to_string(ox + bx), std::to_string(oy + by), "click",
                          "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(Pump([&] { return Visible(*window_->CertWindow()); }));
    std::string kept = Rows()[1].text;
    EXPECT_EQ(kept.substr(0, kept.find('(')), std::string(window_->CertWindow()->SubjectCn()));
    SavePng(GTK_WIDGET(window_->CertWindow()->GetWindow()), "certificate");
    window_->CertWindow()->SetWindowShow(0, 0);

    // Activating a certificate row collapses it, again expands it.
    GtkTreePath *certPath = gtk_tree_path_new_from_string("0:0");
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(view), certPath);
    ASSERT_TRUE(gtk_tree_view_row_expanded(view, certPath));
    gtk_tree_view_row_activated(view, certPath, gtk_tree_view_get_column(view, 0));
    EXPECT_FALSE(gtk_tree_view_row_expanded(view, certPath));
    gtk_tree_view_row_activated(view, certPath, gtk_tree_view_get_column(view, 0));
    EXPECT_TRUE(gtk_tree_view_row_expanded(view, certPath));
    gtk_tree_path_free(certPath);
    EXPECT_FALSE(Visible(*window_->CertWindow()));

    // USBKey Info opens the device status window on the selected token.
    SelectRow(0);
    gtk_button_clicked(GTK_BUTTON(Button(2)));
    EXPECT_TRUE(Visible(*window_->StatusWindow()));
    window_->StatusWindow()->SetWindowShow(0, 0);
}

TEST_F(MainWindowTest, QueuedActionsWithoutTheirTargetAreRefusedWithAMessage)
{
    // A click that finds nothing to work on (the selection went between the
    // button's state and the click) queues nothing and says why.
    uint32_t t2 = NewType2();
    Ok("plug id=" + std::to_string(t2));
    ASSERT_TRUE(WaitRows([&] { return Rows().size() == 1; })) << ::testing::PrintToString(Rows());
    char noDevice[256] = "", notFound[256] = "";
    config_->GetString(0x01002D, noDevice, sizeof(noDevice));
    config_->GetString(0x01002B, notFound, sizeof(notFound));
    ASSERT_STRNE("", noDevice);
    ASSERT_STRNE("", notFound);
    using Handler = void (*)(GtkButton *, gpointer);
    const struct {
        const char *what;
        Handler click;
        CMainToolManagerStd::Request request;
        bool deviceSelected;
        const char *text;
    } cases[] = {
        {"Verify PIN, no row", CMainToolManagerStd::OnClickButtonVerifyUserPassword,
         CMainToolManagerStd::REQ_VERIFY_USER_PIN, false, noDevice},
        {"Change PIN, no row", CMainToolManagerStd::OnClickButtonChangeUserPassword,
         CMainToolManagerStd::REQ_CHANGE_USER_PIN, false, noDevice},
        {"Initialize, no row", CMainToolManagerStd::OnClickButtonInitializeUsbKey,
         CMainToolManagerStd::REQ_FORMAT, false, noDevice},
        {"Unlock, no row", CMainToolManagerStd::OnClickButtonUnlockUserPin,
         CMainToolManagerStd::REQ_UNLOCK_USER_PIN, false, noDevice},
        {"Change Admin PIN, no row", CMainToolManagerStd::OnClickButtonChangeSoPin,
         CMainToolManagerStd::REQ_CHANGE_SO_PIN, false, noDevice},
        {"Delete Cert., no row", CMainToolManagerStd::OnClickButtonDeleteCertificate,
         CMainToolManagerStd::REQ_DELETE_CERT, false, notFound},
        {"Delete Cert., the device row", CMainToolManagerStd::OnClickButtonDeleteCertificate,
         CMainToolManagerStd::REQ_DELETE_CERT, true, notFound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.deviceSelected)
            SelectRow(0);
        else
            gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(window_->DeviceTree().View()));
        const size_t before = dialogs_->Log("req").size();
        MessageBoxWatch watch;
        c.click(nullptr, window_);
        EXPECT_EQ(1, watch.seen);
        EXPECT_EQ(std::string(c.text), watch.text);
        EXPECT_FALSE(window_->RequestPending());
        EXPECT_EQ(CMainToolManagerStd::Outcome::Refused, window_->LastRequest(c.request).outcome);
        Settle();
        EXPECT_FALSE(Visible(window_->BusyBlocker()));
        EXPECT_EQ(before, dialogs_->Log("req").size()) << "a token dialog was asked for";
    }
}

TEST_F(MainWindowTest, MissingIconsLeaveRowsOut)
{
    // Resources resolved against a folder without pictures: the token's
    // rows cannot get their icons and are left out; nothing else fails.
    std::string saved = g_szExePath;
    snprintf(g_szExePath, sizeof(g_szExePath), "%s", service_->Folder().c_str());
    uint32_t t2 = NewType2();
    PutCert(t2, "c1", 2, true, "Erin SM2");
    Ok("plug id=" + std::to_string(t2));
    EXPECT_TRUE(Pump([&] { return window_->DeviceManager()->GetDeviceCount() == 1; }));
    window_->RefreshDeviceTree();
    Settle();
    EXPECT_TRUE(Rows().empty()) << ::testing::PrintToString(Rows());
    EXPECT_EQ("0000000000", Sensitivity());
    snprintf(g_szExePath, sizeof(g_szExePath), "%s", saved.c_str());
    window_->RefreshDeviceTree();
    EXPECT_TRUE(WaitRows([&] { return Rows().size() == 4; })) << ::testing::PrintToString(Rows());
}

// Names are UTF-8 in the widgets whatever the process locale: this case
// also runs under LC_ALL=C (a CTest entry of its own), where the locale's
// own encoding has no Chinese characters.
TEST_F(MainWindowTest, ChineseNamesShowInAnyLocale)
{
    const char *all = getenv("LC_ALL");
    if (all && std::string(all) == "C") {
        EXPECT_STRNE("UTF-8", nl_langinfo(CODESET)) << "the program did not take the environment's locale";
    }
    const std::string label = "\u6D4B\u8BD5\u4EE4\u724C";                    // 测试令牌
    const std::string org = "\u6D4B\u8BD5\u673A\u6784", cn = "\u5F20\u4E09"; // 测试机构, 张三
    uint32_t t2 = NewType2();
    Ok("card id=" + std::to_string(t2) + " op=set label=" + label);
    CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", org}, {"CN", cn}};
    spec.sm2 = true;
    PutCert(t2, "c1", 2, spec);
    Ok("plug id=" + std::to_string(t2));
    ASSERT_TRUE(WaitRows([&] { return Rows().size() == 4; })) << ::testing::PrintToString(Rows());
    std::vector<Row> rows = Rows();
    EXPECT_EQ((Row{0, label, KV_ROW_DEVICE}), rows[0]);
    EXPECT_EQ(0u, rows[1].text.find(cn + "(")) << rows[1];
    EXPECT_EQ((Row{2, kSign, KV_ROW_USAGE}), rows[3]);
    // The tree's font has glyphs for every character of both rows.
    for (const Row &r : {rows[0], rows[1]}) {
        PangoLayout *layout =
            gtk_widget_create_pango_layout(GTK_WIDGET(window_->DeviceTree().View()), r.text.c_str());
        EXPECT_EQ(0, pango_layout_get_unknown_glyphs_count(layout)) << r;
        g_object_unref(layout);
    }
    const char *ctype = setlocale(LC_CTYPE, nullptr);
    SavePng(GTK_WIDGET(window_->GetWindow()), std::string("locale_") + (ctype ? ctype : "none"));
}

// A token removed while a queued PIN verification waits in its dialog: the
// dialog's late answer ends the action without a message, the blocker goes
// and so do the token's rows.
TEST_F(MainWindowTest, TokenRemovedWhileAQueuedPinDialogWaits)
{
    uint32_t t2 = NewType2();
    PutCert(t2, "c1", 2, true, "Gina SM2");
    Ok("plug id=" + std::to_string(t2));
    ASSERT_TRUE(WaitRows([&] { return Rows().size() == 4; }));
    SelectRow(0);
    ASSERT_TRUE(dialogs_->Command("delay ms=2000"));
    ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MAIN_USER_PIN)));
    dialogs_->ClearLog();
    gtk_button_clicked(GTK_BUTTON(Button(0)));
    EXPECT_TRUE(Visible(window_->BusyBlocker()));
    ASSERT_TRUE(Pump([&] {
        for (const auto &line : dialogs_->Log("req"))
            if (line.Number("kind") == 1)
                return true;
        return false;
    })) << "no PIN dialog";
    Ok("unplug id=" + std::to_string(t2));
    ASSERT_TRUE(WaitRows([&] { return Rows().empty(); })) << ::testing::PrintToString(Rows());
    ASSERT_TRUE(Pump([&] { return !window_->RequestPending() && !Visible(window_->BusyBlocker()); }));
    ASSERT_TRUE(dialogs_->Command("delay ms=0"));
    std::vector<uint64_t> kinds;
    for (const auto &line : dialogs_->Log("req"))
        if (line.Number("type") > 0x10000)
            kinds.push_back(line.Number("kind"));
    EXPECT_EQ(std::vector<uint64_t>{1}, kinds) << "a message followed the PIN dialog";
    EXPECT_EQ("0000000000", Sensitivity());
}

// The token chosen for an action leaves while the action waits in its first
// question or PIN dialog, and another token takes its slot: the action stops
// with "No device is connected!", shows no success, and the other token keeps
// its key pair and certificate.
TEST_F(MainWindowTest, AnActionStopsWhenAnotherTokenTookTheChosenOnesSlot)
{
    char noDevice[256] = "";
    config_->GetString(0x01002D, noDevice, sizeof(noDevice));
    ASSERT_STRNE("", noDevice);
    const uint64_t kNoDevice = 0xE0601001u;
    const Answer yes = Answer(3, UI_STATUS_DONE).Word(1348, 1), ok = Answer(3, UI_STATUS_DONE).Word(1348, 0);
    const Answer userPin = Answer(1, UI_STATUS_DONE).Pin(320, MAIN_USER_PIN).Times(2);
    const Answer soPin = Answer(1, UI_STATUS_DONE).Pin(320, "87654321");
    // A user PIN still as issued is changed in dialog 6, any other in 5.
    const Answer change = Answer(5, UI_STATUS_DONE).Pin(324, MAIN_USER_PIN).Pin(361, "11112222");
    Answer changeIssued = change;
    changeIssued.kind = 6;
    const struct {
        const char *what;
        size_t row;      // selected: 0 the token's row, 1 its certificate's
        size_t button;   // the import window's OK when it is the import button
        uint64_t waitIn; // the dialog kind the action waits in while the tokens change
        std::vector<Answer> script;
    } cases[] = {
        {"Initialize USBKey, in its question", 0, 7, 3, {yes, soPin, ok}},
        {"Delete Cert., in its user-PIN dialog", 1, 5, 1, {userPin, ok}},
        {"Verify PIN, in its dialog", 0, 0, 1, {userPin, ok}},
        {"Change PIN, in its dialog", 0, 1, 5, {change, changeIssued, ok}},
        {"the PKCS#12 import window, in its user-PIN dialog", 0, 9, 1, {userPin}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t a = NewType2(), b = NewType2();
        PutCert(a, "c1", 2, true, "Anna SM2");
        PutCert(b, "c1", 2, false, "Bert RSA");
        const std::string bContainer =
            "card id=" + std::to_string(b) + " op=container-info app=" MAIN_APP " container=c1";
        const std::vector<std::string> bHolds = Ok(bContainer);
        Ok("plug id=" + std::to_string(a));
        ASSERT_TRUE(WaitRows([&] { return Rows().size() == 4; })) << ::testing::PrintToString(Rows());
        const uint32_t aSlot = SlotOfKind(2);
        SelectRow(c.row);
        ASSERT_TRUE(dialogs_->Command("clear"));
        for (const Answer &answer : c.script)
            ASSERT_TRUE(dialogs_->Script(answer));
        ASSERT_TRUE(dialogs_->Command("hold on=1"));
        dialogs_->ClearLog();
        MessageBoxWatch box;
        gtk_button_clicked(GTK_BUTTON(Button(c.button)));
        if (c.button == 9) {
            CImportCert *import = window_->ImportWindow();
            ASSERT_TRUE(Pump([&] { return Visible(*import); }));
            const std::string file = std::string(KV_PKI_DATA_DIR) + "/p12_sm2.p12";
            gtk_file_chooser_select_filename(
                GTK_FILE_CHOOSER(gtk_builder_get_object(import->GetBuilder(), "IMPORTCERT_CertPath")),
                file.c_str());
            ASSERT_TRUE(Pump([&] { return import->ChosenFile() == file; }));
            ASSERT_EQ(1, import->SetEntryData("IMPORTCERT_CertPin", "secret"));
            gtk_button_clicked(GTK_BUTTON(gtk_builder_get_object(import->GetBuilder(), "IMPORTCERT_Ok")));
        }
        ASSERT_TRUE(Pump([&] {
            for (const auto &line : dialogs_->Log("req"))
                if (line.Number("kind") == c.waitIn || (c.waitIn == 5 && line.Number("kind") == 6))
                    return true;
            return false;
        })) << "the action asked for nothing";
        Ok("unplug id=" + std::to_string(a));
        ASSERT_TRUE(WaitRows([&] { return Rows().empty(); })) << ::testing::PrintToString(Rows());
        Ok("plug id=" + std::to_string(b));
        ASSERT_TRUE(WaitRows([&] { return Rows().size() == 4; })) << ::testing::PrintToString(Rows());
        ASSERT_EQ(aSlot, SlotOfKind(2)) << "the second token did not take the first one's slot";
        ASSERT_TRUE(dialogs_->Command("hold on=0"));
        if (c.button == 9) {
            ASSERT_TRUE(Pump([&] { return box.seen > 0; }, 60000)) << "the import did not end";
            EXPECT_EQ(std::string(noDevice), box.text);
        } else {
            ASSERT_TRUE(Pump([&] { return !window_->RequestPending(); }, 60000)) << "the action did not end";
            std::vector<uint64_t> codes;
            for (const auto &line : dialogs_->Log("req"))
                if (line.Number("kind") == 3)
                    codes.push_back(line.Number("code"));
            EXPECT_EQ(1, std::count(codes.begin(), codes.end(), kNoDevice))
                << ::testing::PrintToString(codes);
            EXPECT_EQ(0, std::count(codes.begin(), codes.end(), 0u)) << "a success was shown";
        }
        EXPECT_EQ(bHolds, Ok(bContainer)) << "the other token's key pair or certificate changed";
        uint32_t bApp = 0;
        EXPECT_EQ(KV_OK, SlotAppOpen(aSlot, MAIN_APP, &bApp));
        EXPECT_EQ(KV_OK, SlotVerifyPin(bApp, 1, MAIN_USER_PIN, uint32_t(strlen(MAIN_USER_PIN))))
            << "the other token's user PIN changed";
        SlotAppClose(bApp);
        Ok("unplug id=" + std::to_string(b));
        ASSERT_TRUE(WaitRows([&] { return Rows().empty(); }));
    }
}

// While a token does not answer (its answers are lost on the way back), a
// refresh drops the rows it cannot read and is tried again; once the token
// answers, the tree shows what the card holds, without another plug or
// published change. Meanwhile each try waits for the token for many seconds,
// and a click for another token is served at once all the same.
TEST_F(MainWindowTest, RowsARefreshDroppedComeBackOnceTheTokenAnswers)
{
    const uint32_t healthy = NewType2();
    Ok("card id=" + std::to_string(healthy) + " op=set label=Healthy");
    Ok("plug id=" + std::to_string(healthy));
    ASSERT_TRUE(WaitRows([&] { return DeviceRows() == 1; })) << ::testing::PrintToString(Rows());
    const uint32_t healthySlot = SlotOfKind(2);
    const Answer userPin = Answer(1, UI_STATUS_DONE).Pin(320, MAIN_USER_PIN),
                 ok = Answer(3, UI_STATUS_DONE).Word(1348, 0);
    const struct {
        const char *what;
        const char *lose; // the command whose answer is lost; none: the next one
        std::function<void(uint32_t slot)> change;
        const char *gone; // the certificate the card no longer holds afterwards
    } cases[] = {
        {"a change published as a program that wrote the token does", nullptr,
         [](uint32_t slot) {
             ASSERT_EQ(KV_OK, XSlotSetParamEx(slot, kSlotParamNotifyChange, nullptr, 0, 0));
         },
         nullptr},
        // 8048: the type-2 card's delete of a container (its only pair goes with the certificate).
        {"a certificate deleted on the card, the answer of the delete lost", "8048",
         [&](uint32_t) {
             const std::vector<Row> rows = Rows();
             const auto jo = std::find_if(rows.begin(), rows.end(),
                                          [](const Row &r) { return r.text.compare(0, 7, "Jo SM2(") == 0; });
             ASSERT_NE(rows.end(), jo);
             SelectRow(size_t(jo - rows.begin()));
             ASSERT_TRUE(dialogs_->Command("clear"));
             ASSERT_TRUE(dialogs_->Script(userPin));
             ASSERT_TRUE(dialogs_->Script(ok));
             gtk_button_clicked(GTK_BUTTON(Button(5)));
             ASSERT_TRUE(Pump([&] { return !window_->RequestPending(); }, 60000)) << "the delete did not end";
             EXPECT_NE(KV_OK, window_->LastRequest(CMainToolManagerStd::REQ_DELETE_CERT).status);
         },
         "Jo SM2("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t mute = NewType2();
        PutCert(mute, "c1", 2, true, "Ida SM2");
        PutCert(mute, "c2", 2, true, "Jo SM2");
        Ok("plug id=" + std::to_string(mute));
        ASSERT_TRUE(WaitRows([&] { return Rows().size() == 8; })) << ::testing::PrintToString(Rows());
        const std::vector<Row> shown = Rows();
        // What the card holds afterwards: every row, but the certificate gone with its key and usage.
        std::vector<Row> expected;
        bool skipping = false;
        for (const Row &r : shown) {
            if (r.depth <= 1)
                skipping = c.gone && r.depth == 1 && r.text.compare(0, strlen(c.gone), c.gone) == 0;
            if (!skipping)
                expected.push_back(r);
        }
        uint32_t position = 0, muteSlot = 0;
        while (ICryptDevice *device = window_->DeviceManager()->EnumDevice(position)) {
            if (device->GetSlotId() != healthySlot)
                muteSlot = device->GetSlotId();
            device->Release();
        }
        ASSERT_NE(0u, muteSlot);
        Ok("switch immediate_timeouts=1");
        Ok("fault id=" + std::to_string(mute) + " name=lost_answer" +
           (c.lose ? std::string(" prefix=") + c.lose : ""));
        ASSERT_NO_FATAL_FAILURE(c.change(muteSlot));
        ASSERT_TRUE(WaitRows([&] { return Rows().size() < shown.size(); })) << "the refresh kept every row";
        // From here on each try of the refresh waits for the token.
        Ok("switch immediate_timeouts=0");
        const long long transfers = Counter("calls.control_transfer");
        ASSERT_TRUE(Pump([&] { return Counter("calls.control_transfer") > transfers; }, 30000))
            << "the refresh is not tried again";
        const std::vector<Row> rows = Rows();
        const auto other = std::find(rows.begin(), rows.end(), Row{0, "Healthy", KV_ROW_DEVICE});
        ASSERT_NE(rows.end(), other);
        SelectRow(size_t(other - rows.begin()));
        ASSERT_TRUE(dialogs_->Command("clear"));
        ASSERT_TRUE(dialogs_->Script(userPin));
        ASSERT_TRUE(dialogs_->Script(ok));
        dialogs_->ClearLog();
        gtk_button_clicked(GTK_BUTTON(Button(0)));
        EXPECT_TRUE(Pump(
            [&] {
                for (const auto &line : dialogs_->Log("req"))
                    if (line.Number("kind") == 1)
                        return true;
                return false;
            },
            3000))
            << "the click for the other token waited";
        Ok("clear-faults id=" + std::to_string(mute));
        EXPECT_TRUE(Pump([&] { return !window_->RequestPending(); }, 60000))
            << Outcome(CMainToolManagerStd::REQ_VERIFY_USER_PIN);
        EXPECT_TRUE(Pump([&] { return Rows() == expected; }, 60000)) << ::testing::PrintToString(Rows());
        Ok("unplug id=" + std::to_string(mute));
        ASSERT_TRUE(WaitRows([&] { return DeviceRows() == 1; })) << ::testing::PrintToString(Rows());
    }
}

// The main window over the recording stand-in token library, which plays one
// token and fails the calls a test asks it to fail.
class StandinWindowTest : public MainWindowTest {
protected:
    const char *TokenLibrary() override { return KV_MANAGER_RECORDING_LIB; }
};

TEST_F(StandinWindowTest, FailingContainerInformationLeavesCertificateRowsBare)
{
    RecStandinState *token = ResetStandin();
    ASSERT_NE(nullptr, token);
    token->tokenType = 1;
    snprintf(token->label, sizeof(token->label), "Stand-in");
    token->cntCount = 1;
    token->cntInfo.blkSignKey.u4Flags = KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE | KV_CNT_KEY_CERT;
    token->cntInfo.blkSignKey.u4Alg = 1;
    token->cntInfo.blkSignKey.u4Bits = 256;
    CertSpec spec;
    spec.subject = {{"CN", "Sam SM2"}};
    spec.sm2 = true;
    std::vector<uint8_t> der = MakeCert(spec);
    ASSERT_LE(der.size(), sizeof(token->cert));
    memcpy(token->cert, der.data(), der.size());
    token->certLen = uint32_t(der.size());
    // The library reports the token in slot 5 as its callback does.
    CDeviceManager::SlotEventCallBack(5, SLOT_EVENT_INSERTED);
    ASSERT_TRUE(WaitRows([&] { return Rows().size() == 4; })) << ::testing::PrintToString(Rows());
    EXPECT_EQ((Row{0, "Stand-in", KV_ROW_DEVICE}), Rows()[0]);
    EXPECT_EQ(0u, Rows()[1].text.find("Sam SM2(")) << Rows()[1];
    EXPECT_EQ((Row{2, kKeySm2, KV_ROW_KEY}), Rows()[2]);

    // The container information fails when the token's node is built (the
    // tree is drawn from what the node read, asking the token nothing): the
    // certificate row stays, without its key and usage rows.
    ICryptDevice *device = window_->DeviceManager()->GetDevice(5u);
    ASSERT_NE(nullptr, device);
    const uint32_t kSlotCntGetInfo = 27;
    token->results[kSlotCntGetInfo] = 0xE0603000u;
    window_->OnRefreshDevice(device);
    Settle();
    std::vector<Row> rows = Rows();
    ASSERT_EQ(2u, rows.size()) << ::testing::PrintToString(rows);
    EXPECT_EQ(KV_ROW_DEVICE, rows[0].kind);
    EXPECT_EQ(1, rows[1].depth);
    EXPECT_EQ(KV_ROW_CERT, rows[1].kind);
    EXPECT_EQ(0u, rows[1].text.find("Sam SM2(")) << rows[1];
    SelectRow(1);
    EXPECT_EQ("1111111111", Sensitivity());
    SavePng(GTK_WIDGET(window_->GetWindow()), "bare");

    token->results[kSlotCntGetInfo] = KV_OK;
    window_->OnRefreshDevice(device);
    device->Release();
    EXPECT_TRUE(WaitRows([&] { return Rows().size() == 4; })) << ::testing::PrintToString(Rows());
}

// The three browser paths of the build.
std::vector<std::string> BrowserPaths()
{
    std::vector<std::string> out;
    std::stringstream all(KV_BROWSER_PATHS);
    std::string path;
    while (std::getline(all, path, ':'))
        out.push_back(path);
    return out;
}

TEST_F(MainWindowTest, OnlineService)
{
    std::vector<std::string> browsers = BrowserPaths();
    ASSERT_EQ(3u, browsers.size());
    for (const auto &b : browsers)
        unlink(b.c_str());
    const std::string address = std::string("https://") + KV_SERVICE_HOST + "/ukeyservice/krv/";
    {
        MessageBoxWatch box;
        gtk_button_clicked(GTK_BUTTON(Button(3)));
        EXPECT_EQ("Cannot open \"" + address + "\"\n,please install firefox", box.text);
    }

    // A fake browser at the second path (this program under another name)
    // records its arguments and descriptors.
    std::string report = service_->Folder() + "/browser.txt";
    std::string marker = service_->Folder() + "/marker";
    RunProgram({"mkdir", "-p", browsers[1].substr(0, browsers[1].rfind('/'))});
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(0, symlink(self, browsers[1].c_str()));
    setenv(kFakeBrowserReport, report.c_str(), 1);
    int markerFd = open(marker.c_str(), O_CREAT | O_WRONLY, 0600); // inheritable on purpose
    ASSERT_GE(markerFd, 0);
    {
        MessageBoxWatch box;
        gtk_button_clicked(GTK_BUTTON(Button(3)));
        ASSERT_TRUE(Pump([&] { return access(report.c_str(), R_OK) == 0; }));
        EXPECT_EQ(0, box.seen);
    }
    close(markerFd);
    unsetenv(kFakeBrowserReport);
    std::ifstream in(report);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ("firefox|" + address + "|1", first);
    std::stringstream rest;
    rest << in.rdbuf();
    EXPECT_EQ(std::string::npos, rest.str().find(marker)) << rest.str();
    // The browser was left to the init process: no child stays a zombie here.
    Pump([&] { return Zombies() == 0; }, 2000);
    EXPECT_EQ(0, Zombies());
    unlink(browsers[1].c_str());
}

// The window closed with a token in the tree, or while the monitor thread
// attaches one just plugged in that stopped answering, or one pulled during
// its attach, or right after a token in the tree was pulled: the close ends
// (within the card read under way, 3 s on HID, and a second), the window's
// threads have ended, the token library is unbound and no handle of the
// token stays open.
enum class CloseWhile { kListed, kSilentAttach, kPulledAttach, kPulled };

class MainWindowCloseTest : public MainWindowTest, public ::testing::WithParamInterface<CloseWhile> {};

TEST_P(MainWindowCloseTest, ClosingEndsThreadsAndHandles)
{
    const CloseWhile row = GetParam();
    uint32_t t2 = NewType2();
    const std::string token = " id=" + std::to_string(t2);
    if (row == CloseWhile::kSilentAttach || row == CloseWhile::kPulledAttach) {
        const bool silent = row == CloseWhile::kSilentAttach;
        Ok("fault" + token + (silent ? " name=xfer_timeout count=-1" : " name=xfer_held"));
        Ok("plug" + token);
        ASSERT_TRUE(Pump([&] { return Counter(silent ? "timing_out" : "held") > 0; }, 10000))
            << "no attach waits for the card";
        if (!silent)
            Ok("unplug" + token);
    } else {
        Ok("plug" + token);
        ASSERT_TRUE(WaitRows([&] { return DeviceRows() == 1; }));
        if (row == CloseWhile::kPulled)
            Ok("unplug" + token);
    }
    IDeviceManager *manager = window_->DeviceManager();
    manager->AddRef();
    EXPECT_TRUE(window_->TaskThreadRunning());
    EXPECT_TRUE(window_->RetryThreadRunning());
    const auto start = std::chrono::steady_clock::now();
    Close();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count(),
              4000)
        << "the close";
    EXPECT_FALSE(window_->TaskThreadRunning());
    EXPECT_FALSE(window_->RetryThreadRunning());
    EXPECT_EQ(0u, manager->GetDeviceCount()) << "monitoring ended";
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotGetEvent(1, nullptr)) << "the token library is unbound";
    Ok("clear-faults" + token);
    EXPECT_EQ(0, Counter("handles"));
    manager->Release();
}

std::string CloseRowName(const ::testing::TestParamInfo<CloseWhile> &info)
{
    static const char *const names[] = {"TokenListed", "AttachOfASilentToken", "AttachWhoseTokenIsPulled",
                                        "TokenPulled"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Closes, MainWindowCloseTest,
                         ::testing::Values(CloseWhile::kListed, CloseWhile::kSilentAttach,
                                           CloseWhile::kPulledAttach, CloseWhile::kPulled),
                         CloseRowName);

// ---- The program managertool ---------------------------------------------------------------------

const char *const kShellWithLibrary = "--shell-with-library";
// Runs the program after it in an IPC folder of its own (kv_own_ipc.h),
// ending with kNoOwnFolder when the machine allows none.
const char *const kInOwnFolder = "--in-own-folder";
constexpr int kNoOwnFolder = 125;
const char *const kTitlePart = "^TOLVEN";

// Zombie children of a process.
int ZombiesOf(pid_t parent)
{
    int count = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        count += state == 'Z' && ppid == parent;
    }
    if (proc)
        closedir(proc);
    return count;
}

std::set<std::string> Sockets(pid_t pid)
{
    std::set<std::string> out;
    for (const std::string &f : OpenFiles(pid))
        if (f.compare(0, 7, "socket:") == 0)
            out.insert(f);
    return out;
}

bool PortAnswers(int port)
{
    return RunProgram({"/usr/bin/env", "bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}) ==
           0;
}

class ShellTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        dir_ = std::string(KV_MANAGER_PROGRAM).substr(0, std::string(KV_MANAGER_PROGRAM).rfind('/'));
        service_program_ = dir_ + "/KvTOLVENWebSocket";
        ASSERT_TRUE(Pump([&] { return ProcessesOf(service_program_).empty(); }))
            << "a WebSocket service of this build still runs";
    }
    void TearDown() override
    {
        // A manager that did not do what was asked shows where its threads stood.
        if (HasFailure())
            for (pid_t pid : managers_)
                PrintStacks(pid);
        for (pid_t pid : managers_)
            Stop(pid);
        for (pid_t pid : ProcessesOf(service_program_))
            kill(pid, SIGTERM);
        Pump([&] { return ProcessesOf(service_program_).empty(); });
        vt::VtokenTest::TearDown();
    }
    pid_t StartManager()
    {
        const pid_t pid = kvtest::SpawnProgram(KV_MANAGER_PROGRAM, {"managertool"});
        if (pid > 0)
            managers_.push_back(pid);
        return pid;
    }
    void PrintStacks(pid_t pid)
    {
        std::string out;
        RunProgram({"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 30"}, &out,
                   60000);
        std::cout << "manager " << pid << ":\n" << out << std::endl;
    }
    void Stop(pid_t pid)
    {
        kill(pid, SIGTERM);
        int status = 0;
        Pump([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    }
    // The visible main windows (X window ids).
    std::vector<std::string> MainWindows()
    {
        std::string out;
        Xdotool({"search", "--onlyvisible", "--name", kTitlePart}, &out);
        std::vector<std::string> ids;
        std::istringstream lines(out);
        std::string id;
        while (lines >> id)
            ids.push_back(id);
        return ids;
    }
    std::string Position(const std::string &window)
    {
        std::string out;
        Xdotool({"getwindowgeometry", window}, &out);
        size_t at = out.find("Position: ");
        return at == std::string::npos ? "" : out.substr(at + 10, out.find(' ', at + 10) - at - 10);
    }
    // Starts managertool again; it must end at once with 0.
    void SecondStart() { EXPECT_EQ(0, RunProgram({KV_MANAGER_PROGRAM})); }
    // The logo area of the screen (the top 440x92 of a window at x, y) as a PNG.
    std::string LogoShot(const std::string &step, int x, int y)
    {
        std::string path = ShotPath(step);
        EXPECT_EQ(0, RunProgram({"import", "-window", "root", "-crop",
                                 "440x92+" + std::to_string(x) + "+" + std::to_string(y), "+repage", path}));
        return path;
    }
    long Difference(const std::string &a, const std::string &b)
    {
        std::string out;
        RunProgram({"/bin/sh", "-c", "compare -metric AE '" + a + "' '" + b + "' null: 2>&1"}, &out);
        return out.empty() ? -1 : atol(out.c_str());
    }

    std::string dir_, service_program_;
    std::vector<pid_t> managers_;
};

TEST_F(ShellTest, SecondStartRaisesTheOnlyWindow)
{
    StartManager();
    ASSERT_TRUE(Pump([&] { return MainWindows().size() == 1; }, 30000)) << "no main window";
    std::string window = MainWindows()[0];
    const int x = gdk_screen_width() / 2 - 245, y = gdk_screen_height() / 2 - 250;
    const std::string centre = std::to_string(x) + "," + std::to_string(y);
    SecondStart();
    ASSERT_TRUE(Pump([&] { return Position(window) == centre; })) << Position(window);
    EXPECT_EQ(1u, MainWindows().size());
    RunProgram({"import", "-window", "root", ShotPath("activated")});
    std::string before = LogoShot("logo_before", x, y);

    // A window of this program covers it; the next start brings it to the front.
    GtkWidget *cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(cover), gdk_screen_width(), gdk_screen_height());
    gtk_window_move(GTK_WINDOW(cover), 0, 0);
    GdkColor grey;
    gdk_color_parse("#808080", &grey);
    gtk_widget_modify_bg(cover, GTK_STATE_NORMAL, &grey);
    gtk_widget_show(cover);
    ASSERT_TRUE(Mapped(cover));
    std::string covered;
    ASSERT_TRUE(Pump([&] {
        covered = LogoShot("logo_covered", x, y);
        return Difference(before, covered) > 0;
    })) << "the cover did not cover the logo";
    SecondStart();
    std::string after;
    EXPECT_TRUE(Pump([&] {
        after = LogoShot("logo_after", x, y);
        return Difference(before, after) == 0;
    })) << "the window did not come to the front";
    EXPECT_EQ(0, Difference(before, after));
    EXPECT_EQ(1u, MainWindows().size());
    gtk_widget_destroy(cover);
}

TEST_F(ShellTest, AnotherUsersStartLeavesTheWindowAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start the manager as another user";
    struct passwd *user = getpwnam("nobody");
    if (!user)
        GTEST_SKIP() << "no user nobody";
    std::vector<std::string> asOther{"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                     "--regid=" + std::to_string(user->pw_gid), "--clear-groups"};
    std::vector<std::string> probe = asOther;
    probe.insert(probe.end(), {"test", "-x", KV_MANAGER_PROGRAM});
    if (RunProgram(probe) != 0)
        GTEST_SKIP() << "user nobody cannot run the program from the build tree";

    // The first user's window, activated once (from then on it keeps the
    // position it is given), moved to the top left, away from the centre
    // where a window of the other user's manager opens.
    StartManager();
    ASSERT_TRUE(Pump([&] { return MainWindows().size() == 1; }, 30000)) << "no main window";
    std::string window = MainWindows()[0];
    const std::string centre =
        std::to_string(gdk_screen_width() / 2 - 245) + "," + std::to_string(gdk_screen_height() / 2 - 250);
    SecondStart();
    ASSERT_TRUE(Pump([&] { return Position(window) == centre; })) << Position(window);
    ASSERT_EQ(0, Xdotool({"windowmove", "--sync", window, "0", "0"}));
    ASSERT_TRUE(Pump([&] { return Position(window) == "0,0"; })) << Position(window);
    std::string before = LogoShot("logo_before", 0, 0);
    GtkWidget *cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(cover), gdk_screen_width(), gdk_screen_height());
    gtk_window_move(GTK_WINDOW(cover), 0, 0);
    GdkColor grey;
    gdk_color_parse("#808080", &grey);
    gtk_widget_modify_bg(cover, GTK_STATE_NORMAL, &grey);
    gtk_widget_show(cover);
    ASSERT_TRUE(Mapped(cover));
    std::string covered;
    ASSERT_TRUE(Pump([&] {
        covered = LogoShot("logo_covered", 0, 0);
        return Difference(before, covered) > 0;
    })) << "the cover did not cover the logo";

    // The other user's manager gets an instance of its own: it opens its own
    // window or, without a place for its events, ends.
    asOther.insert(asOther.end(), {"env", "ASAN_OPTIONS=detect_leaks=0", KV_MANAGER_PROGRAM});
    const pid_t other = kvtest::Spawn(asOther);
    ASSERT_GT(other, 0) << "the other user's manager did not start";
    managers_.push_back(other);
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(Pump(
        [&] {
            ended = waitpid(other, &status, WNOHANG) == other;
            return ended || MainWindows().size() == 2;
        },
        30000))
        << "the other user's manager neither opened a window nor ended";
    if (ended) {
        managers_.pop_back();
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
            gtk_widget_destroy(cover);
            GTEST_SKIP() << "user nobody cannot run the program";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    RunProgram({"import", "-window", "root", ShotPath("other_user")});

    // Over five of the first manager's activation waits its window neither
    // moves nor comes to the front.
    std::string after;
    EXPECT_FALSE(Pump(
        [&] {
            after = LogoShot("logo_after", 0, 0);
            return Position(window) != "0,0" || Difference(covered, after) != 0;
        },
        1000))
        << "the other user's start activated the first user's window";
    // The first user's own start still reaches it.
    SecondStart();
    EXPECT_TRUE(Pump([&] { return Position(window) == centre; })) << Position(window);
    gtk_widget_destroy(cover);
}

// A manager of another IPC folder (a sandbox with a folder of its own that
// shares System V IPC) is an instance of its own: it opens its own window and
// leaves this folder's alone, whose own second start still reaches it.
TEST_F(ShellTest, AManagerOfAnotherIpcFolderOpensItsOwnWindow)
{
    StartManager();
    ASSERT_TRUE(Pump([&] { return MainWindows().size() == 1; }, 30000)) << "no main window";
    const std::string window = MainWindows()[0];
    const std::string centre =
        std::to_string(gdk_screen_width() / 2 - 245) + "," + std::to_string(gdk_screen_height() / 2 - 250);
    // Activated once, it keeps the place it is given from then on.
    SecondStart();
    ASSERT_TRUE(Pump([&] { return Position(window) == centre; })) << Position(window);
    ASSERT_EQ(0, Xdotool({"windowmove", "--sync", window, "0", "0"}));
    ASSERT_TRUE(Pump([&] { return Position(window) == "0,0"; })) << Position(window);

    const pid_t other = kvtest::SpawnProgram("/proc/self/exe",
                                             {"manager_main_window_test", kInOwnFolder, KV_MANAGER_PROGRAM});
    ASSERT_GT(other, 0);
    managers_.push_back(other);
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(Pump(
        [&] {
            ended = waitpid(other, &status, WNOHANG) == other;
            return ended || MainWindows().size() == 2;
        },
        30000))
        << "the other folder's manager neither opened a window nor ended";
    if (ended) {
        managers_.pop_back();
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNoOwnFolder)
            GTEST_SKIP() << "the machine gives a program no folder of its own";
    }
    EXPECT_FALSE(ended) << "the other folder's manager ended with status " << status;
    EXPECT_EQ(2u, MainWindows().size());
    EXPECT_EQ("0,0", Position(window)) << "the other folder's start activated this folder's window";
    RunProgram({"import", "-window", "root", ShotPath("other_folder")});
    // This folder's own start still reaches its window.
    SecondStart();
    EXPECT_TRUE(Pump([&] { return Position(window) == centre; })) << Position(window);
}

TEST_F(ShellTest, KeepAliveStartsTheServiceOnce)
{
    // The service's port is fixed: a program outside this test holding it
    // (another build's web tests) would make the service end at once.
    ASSERT_FALSE(PortAnswers(8672)) << "port 8672 is held by a program outside this test";
    std::string marker = service_->Folder() + "/marker";
    int markerFd = open(marker.c_str(), O_CREAT | O_WRONLY, 0600); // inheritable on purpose
    ASSERT_GE(markerFd, 0);
    pid_t manager = StartManager();
    close(markerFd);
    std::vector<pid_t> services;
    ASSERT_TRUE(Pump([&] { return (services = ProcessesOf(service_program_)).size() == 1; }, 30000))
        << "the service was not started";
    ASSERT_TRUE(Pump([&] { return MainWindows().size() == 1; }, 30000));
    pid_t service = services[0];
    std::set<std::string> files = OpenFiles(service);
    EXPECT_EQ(0u, files.count(marker)) << "the service inherited the marker";
    EXPECT_EQ(1u, OpenFiles(manager).count(marker)) << "the manager holds it, as inherited";
    for (const std::string &socket : Sockets(manager))
        EXPECT_EQ(0u, Sockets(service).count(socket)) << "the service shares the manager's " << socket;
    EXPECT_EQ(0, ZombiesOf(manager));
    // Running: an activation round later still one service.
    SecondStart();
    SecondStart();
    EXPECT_EQ(1u, ProcessesOf(service_program_).size());
    // The service outlives the manager and keeps serving.
    Stop(manager);
    managers_.clear();
    EXPECT_TRUE(Pump([&] { return PortAnswers(8672); })) << "the service does not answer";
    EXPECT_EQ(std::vector<pid_t>{service}, ProcessesOf(service_program_));
    kill(service, SIGTERM);
    EXPECT_TRUE(Pump([&] { return ProcessesOf(service_program_).empty(); }));
}

TEST_F(ShellTest, RunningServiceIsLeftAlone)
{
    ASSERT_FALSE(PortAnswers(8672)) << "port 8672 is held by a program outside this test";
    const pid_t starter = kvtest::SpawnProgram(service_program_, {"KvTOLVENWebSocket"});
    ASSERT_GT(starter, 0) << "the WebSocket service did not start";
    ASSERT_TRUE(Pump([&] { return PortAnswers(8672); }, 30000));
    StartManager();
    ASSERT_TRUE(Pump([&] { return MainWindows().size() == 1; }, 30000));
    std::string window = MainWindows()[0];
    // Two activations: the probe after the first wait has long run.
    SecondStart();
    const std::string centre =
        std::to_string(gdk_screen_width() / 2 - 245) + "," + std::to_string(gdk_screen_height() / 2 - 250);
    ASSERT_TRUE(Pump([&] { return Position(window) == centre; }));
    SecondStart();
    EXPECT_EQ(std::vector<pid_t>{starter}, ProcessesOf(service_program_));
    kill(starter, SIGTERM);
    int status = 0;
    Pump([&] { return waitpid(starter, &status, WNOHANG) == starter; });
}

TEST_F(ShellTest, MissingTokenLibraryShowsNothing)
{
    std::string out;
    EXPECT_EQ(0, RunProgram({"/proc/self/exe", kShellWithLibrary, service_->Folder() + "/no/libKvTOLVEN.so"},
                            &out, 30000));
    EXPECT_TRUE(MainWindows().empty());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && std::string(argv[0]) == "firefox")
        return FakeBrowser(argc, argv);
    // As the program's start-up with another token library.
    if (argc == 3 && std::string(argv[1]) == kShellWithLibrary)
        return KvManagerToolMain(1, argv, argv[2]);
    // Still one thread here, as entering the namespaces needs.
    if (argc >= 3 && std::string(argv[1]) == kInOwnFolder) {
        if (!kvtest::EnterOwnFolder())
            return kNoOwnFolder;
        execv(argv[2], argv + 2);
        return 127;
    }
    // The locale is the environment's, as for the program itself (gtk_init
    // takes it too): the CTest entries name it.
    setlocale(LC_ALL, "");
    mkdir(KV_MANAGER_SHOT_DIR, 0755);
    std::string data = std::string(KV_MANAGER_SHOT_DIR) + "/data";
    mkdir(data.c_str(), 0755);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    gtk_init(&argc, &argv);
    snprintf(g_szExePath, sizeof(g_szExePath), "%s", KV_MANAGER_RES_PARENT);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
