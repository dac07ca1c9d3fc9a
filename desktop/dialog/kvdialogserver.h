// The dialog server's core: the main session that hands every client a
// session channel of its own, the per-session service that runs the dialogs a
// client asks for, the dialog base with the window skeleton every dialog kind
// follows, and the configuration accessor. Dialog kinds are created through a
// table (request type -> constructor) that the program hands to the server.
#pragma once

#include "kv_build_settings.h"
#include "kvbase.h"
#include "kvconfig.h"
#include "kvdialog_protocol.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

// ---- Configuration accessor ---------------------------------------------------

class CConfig {
public:
    CConfig(const uint8_t *blob, uint32_t length);
    ~CConfig();
    CConfig(const CConfig &) = delete;
    CConfig &operator=(const CConfig &) = delete;

    // The language of the product: always 0.
    uint32_t GetProductLanguage(uint32_t *language);
    void SetLanguage(uint32_t language);
    // The text of the id in the selected column; the reader's status. The
    // buffer keeps what it held when the id is absent.
    KvResult GetString(uint32_t id, char *buffer, uint32_t size);
    uint32_t GetU4(uint32_t id, uint32_t fallback);

private:
    BlkCfgHandleTag *m_handle = nullptr;
};

// ---- Dialog base ------------------------------------------------------------------

class GUIBase {
public:
    // Copies the request (NULL: an all-zero record) with status 5; owns config.
    GUIBase(const tagBlkUiParam *request, CConfig *config);
    virtual ~GUIBase();
    GUIBase(const GUIBase &) = delete;
    GUIBase &operator=(const GUIBase &) = delete;

    // Slots in their fixed order.
    virtual KvResult run() { return KV_OK; }
    virtual KvResult stop() { return KV_OK; }
    virtual KvResult update(const void *bytes, uint32_t length);
    virtual KvResult GetResponse(void *buffer, uint32_t *length);
    virtual uint32_t IsFinished();
    virtual bool SetWidgetFont(GtkWidget *widget, const char *family, int points, bool onChild);
    virtual uint32_t Set_BG_Color(GtkWidget *widget);
    virtual void FocusEvent(GtkWidget *window);
    virtual void SetInputFoucs(GtkWidget *widget);

    // The directory of the running program, without the final slash.
    static KvResult GetModuleFileName(char *buffer, uint32_t size);

    // Held by a dialog from before it builds its window until its main loop
    // has ended: one dialog window in the whole program.
    static GMutex s_GuiMutex;

    // Marks the dialog cancelled; a dialog not yet shown never shows.
    void Cancel();
    bool Cancelled() const { return m_cancelled; }
    // The record with status 4 while the dialog has not finished, taken as
    // one snapshot with the finished flag.
    KvResult StatusSnapshot(void *buffer, uint32_t *length);
    // A dialog whose run failed ends with its record as it stands (status 5).
    void SetFinished();

protected:
    // Takes the dialog mutex, giving up as soon as the dialog is cancelled.
    bool AcquireGuiMutex();
    static void ReleaseGuiMutex();

    // The record and the finished flag change together under this lock, so
    // that a status reply is one consistent snapshot.
    std::recursive_mutex &RecordLock() { return m_recordMutex; }
    void SetStatus(uint32_t status);

    // ---- The common window skeleton ----
    // What a kind adds to the skeleton: look its objects up, fill texts and
    // fonts, connect its own handlers; returns its first entry (or NULL).
    struct WindowParts {
        GtkWidget *window = nullptr;
        GtkWidget *okButton = nullptr;
        GtkWidget *cancelButton = nullptr;
        GtkWidget *focus = nullptr;
    };
    virtual bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts)
    {
        (void)builder, (void)programDir, (void)parts;
        return false;
    }
    // Periodic timer of the kind (0: none) and its callback.
    virtual uint32_t TimerPeriodMs() const { return 0; }
    virtual gboolean OnTimer() { return FALSE; }
    // Window-manager functions of the shown window: move and close.
    virtual GdkWMFunction WindowFunctions() const
    {
        return static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE);
    }
    // Steps 1-9: builder file formatted from "%s/res/<file>" with the
    // program directory, after waiting delayMs before the dialog mutex.
    KvResult RunWindow(const char *builderFile, uint32_t delayMs);
    // Common handlers, connected by the skeleton and by kinds.
    static gboolean OnOk_callback(GtkWidget *widget, gpointer self);
    static gboolean OnCancle_callback(GtkWidget *widget, gpointer self);
    static void destroy_callback(GtkWidget *widget, gpointer self);
    static gboolean Copypaste_callback(GtkWidget *widget, GdkEvent *event, gpointer self);
    static gboolean entry_callback(gpointer self);
    // What OK does for the kind (fill the record, status 2); false keeps
    // the window open.
    virtual bool AcceptInput() { return true; }
    // What Cancel does for the kind before the status becomes 5.
    virtual void RejectInput() {}
    // Closes the window from any thread (the skeleton's stop).
    KvResult CloseWindow();

    tagBlkUiParam m_record;
    CConfig *m_config;
    uint32_t m_finished = 0;
    guint m_timer = 0;
    GtkWidget *m_window = nullptr;
    // Set while the window is up: its loop runs until the window is gone.
    std::atomic<bool> m_windowUp{false};

private:
    std::atomic<bool> m_cancelled{false};
    std::recursive_mutex m_recordMutex;
};

// ---- Dialog kinds --------------------------------------------------------------------

typedef GUIBase *(*UiDialogFactory)(const tagBlkUiParam *request, CConfig *config);

struct BlkUiKindEntryTag {
    uint32_t type; // request type 0x10001...
    UiDialogFactory create;
};

struct BlkUiKindTableTag {
    const BlkUiKindEntryTag *entries;
    uint32_t count;
};

// ---- Session service -------------------------------------------------------------------

struct BlkUiServiceParamTag {
    uint32_t sessionKey;
    char sessionName[UI_SESSION_NAME_SIZE];
    void *channel;
    uint32_t sessionKey2;
    uint32_t clientPid; // as the client reported it, in its own process-id namespace
};

class GUIService {
public:
    GUIService(const BlkUiServiceParamTag &param, const BlkUiKindTableTag &kinds);
    ~GUIService();
    GUIService(const GUIService &) = delete;
    GUIService &operator=(const GUIService &) = delete;

    // The session loop; returns when the client is gone, the channel died
    // or stop was called.
    KvResult run();
    KvResult stop();
    uint32_t IsSessionAvaliable();

    KvResult ProcessRequestSvc(const uint8_t *request, uint32_t length, uint8_t *reply,
                               uint32_t *replyLength);
    KvResult ProcessRequestSync(const tagBlkUiParam *request, tagBlkUiParam *reply);
    KvResult ProcessRequestAsync(const tagBlkUiParam *request, tagBlkUiParam *reply);
    KvResult RunUi(const tagBlkUiParam *request);
    KvResult GetStatus(tagBlkUiParam *reply, uint32_t *length);
    KvResult Update(const void *bytes, uint32_t length);
    void TerminateUi();

    const BlkUiServiceParamTag &Param() const { return m_param; }

private:
    struct ClientWatch;
    static long UiModalThreadEntry(void *dialog);
    // A synchronous dialog runs on the session thread while a thread of
    // its own keeps checking the client as the session loop does between
    // records; a client gone or a stop closes the dialog as a cancel.
    KvResult RunWatched(GUIBase *dialog);
    static long ClientWatchEntry(void *watch);

    BlkUiServiceParamTag m_param;
    BlkUiKindTableTag m_kinds;
    GUIBase *m_dialog = nullptr;
    BlkThreadTag *m_dialogThread = nullptr; // asynchronous dialogs only
    std::atomic<uint32_t> m_stop{0};
    // When the session started, and whether its client has joined its
    // channel since (the session thread and the client watch both look).
    const uint64_t m_startedMs;
    std::atomic<bool> m_clientJoined{false};
};

// The signal a session answers a request with.
constexpr uint32_t kUiAnswerSignal = 3;

// The parameters of a dialog channel (shared memory of the protocol's size) by name.
BlkCommInitParamTag UiChannelParam(const char *name);

// Probes a channel of this server by name: inside this process the probe
// finds the channel's own record and yields its handle. A heartbeat missed
// for one probe's wait (500 ms) is a late one, of a heartbeat thread not
// scheduled for a while, and the probe is made again; the channel is gone
// once it has been silent for 5 s, or at once when its objects are.
KvResult UiProbeChannel(const char *name, void **channel);

// Payload protection of a record in place: 0 when there was nothing to do.
KvResult UiParamDec(tagBlkUiParam *record);
KvResult UiParamEnc(tagBlkUiParam *record);

// ---- Main session -------------------------------------------------------------------------

#define UI_KEEP_ALIVE_PERIOD_MS (KV_DIALOG_CHECK_SECONDS * 1000u)

class MainServer {
public:
    explicit MainServer(const BlkUiKindTableTag &kinds, uint32_t keepAliveMs = UI_KEEP_ALIVE_PERIOD_MS);
    // Stops the keep-alive thread and every session, and waits for them.
    ~MainServer();
    MainServer(const MainServer &) = delete;
    MainServer &operator=(const MainServer &) = delete;

    KvResult CreateMainSession(const char *name);
    // Starts the keep-alive thread for the name.
    KvResult StartKeepAlive(const char *name);
    // The serve loop; returns once the stop flag is set.
    void ServerThreadEntry();
    KvResult ProcessRequestSer(const uint8_t *request, uint32_t length, uint8_t *reply,
                               uint32_t *replyLength);
    KvResult StartSession(uint32_t key, uint32_t clientPid, char *name, uint32_t size);
    void FinishSession(uint32_t key) { (void)key; }
    // One keep-alive round: probe the main channel; when it is dead, stop
    // every session and have the serve loop rebuild it; when its files are
    // gone from the IPC folder, stop every session and end the serve loop.
    void KeepAliveRound();
    // Ends the serve loop (the program's end; also for tests).
    void RequestStop() { m_bStopServer = 1; }
    // Closes the main channel after the serve loop.
    void CloseMainSession();

private:
    struct BlkSessionInfoTag {
        char name[UI_SESSION_NAME_SIZE];
        GUIService *service;
    };
    struct SessionStart {
        MainServer *server;
        GUIService *service;
        BlkThreadTag *thread;
    };
    static long SessionThreadEntry(void *start);
    static long ThreadKeepAlive(void *server);
    // Serves a main channel of the name kept.
    KvResult OpenMainChannel();
    // The serve loop's rebuild of a dead main channel (a failure ends the loop).
    void ReplaceMainSession();
    // Whether the main channel's files are still those of its name in the IPC folder.
    bool MainChannelInFolder();
    // Asks every session to stop and forgets them.
    void StopSessions();

    BlkUiKindTableTag m_kinds;
    uint32_t m_keepAliveMs;
    char m_mainName[UI_MAIN_NAME_MAX_SERVER + 1] = {};
    void *m_hServerSession = nullptr;
    std::mutex m_channelMutex;              // the channel handle: its replacement and the probe's look at it
    std::atomic<bool> m_replaceMain{false}; // set by a keep-alive round that found the channel dead
    std::atomic<uint32_t> m_bStopServer{0};
    std::mutex m_mapMutex;
    std::condition_variable m_sessionsEnded;
    std::map<uint32_t, BlkSessionInfoTag> m_mapSessionManager;
    std::set<GUIService *> m_running; // every session thread still running
    BlkThreadTag *m_keepAlive = nullptr;
    std::mutex m_keepAliveMutex;
    std::condition_variable m_keepAliveWake;
    bool m_keepAliveQuit = false;
};

// The program: steps after the toolkit start (base library, main session,
// keep-alive, serve loop); the base library's release result.
int UiServerMain(int argc, char **argv, const BlkUiKindTableTag &kinds);
