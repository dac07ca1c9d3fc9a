// One client session of the dialog server: receives dialog request records on
// the session channel, removes their payload protection, runs the dialog a
// request asks for (on the session thread or on a thread of its own) and
// answers every request with one record.
#include "kvdialogserver.h"

#include <string.h>

#include <chrono>

namespace {

constexpr uint32_t kProbeWaitMs = 500;
// What a channel probe gives when no heartbeat came within its wait.
constexpr KvResult kProbeExpired = EAGAIN;
// The silence after which a channel of this server counts as gone: the
// channel layer's rule for a peer whose heartbeat stopped.
constexpr uint64_t kChannelSilenceMs = 5000;
// A client joins the channel its session start named at once (the reply
// carries the name); one that has not within the channel's silence has
// given the session up.
constexpr uint64_t kClientJoinMs = kChannelSilenceMs;
// The pause between two client checks while a synchronous dialog is up:
// the session loop's listen wait, so both follow one schedule.
constexpr uint32_t kProbeRoundMs = 20;

// The remote-unblock request is served as a dialog like the start range.
bool IsDialogStart(uint32_t type)
{
    return (type >= UI_REQ_VERIFY_PIN && type <= UI_REQ_SET_LANGUAGE) || type == UI_REQ_REMOTE_UNBLOCK;
}

// Closing a window is a toolkit call from the session thread.
void StopUnderToolkitLock(GUIBase *dialog)
{
    dialog->Cancel();
    gdk_threads_enter();
    dialog->stop();
    gdk_threads_leave();
}

} // namespace

BlkCommInitParamTag UiChannelParam(const char *name)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof param);
    param.type = 1;
    KvStrCopy(param.shm.name, sizeof param.shm.name, name);
    param.shm.dataSize = UI_CHANNEL_DATA_SIZE;
    return param;
}

KvResult UiProbeChannel(const char *name, void **channel)
{
    BlkCommInitParamTag param = UiChannelParam(name);
    const uint64_t start = KvOsGetTickCount64();
    for (;;) {
        KvResult r = KvCommConnect(&param, kProbeWaitMs, channel);
        if (r != kProbeExpired || KvOsGetTickCount64() - start >= kChannelSilenceMs)
            return r;
    }
}

KvResult UiParamDec(tagBlkUiParam *record)
{
    if (record->enciphered != 1)
        return KV_OK;
    return UiPayloadDecipher(record);
}

KvResult UiParamEnc(tagBlkUiParam *record)
{
    if (record->enciphered == 1)
        return KV_OK;
    return UiPayloadEncipher(record);
}

GUIService::GUIService(const BlkUiServiceParamTag &param, const BlkUiKindTableTag &kinds)
    : m_param(param), m_kinds(kinds), m_startedMs(KvOsGetTickCount64())
{
}

GUIService::~GUIService() { TerminateUi(); }

KvResult GUIService::stop()
{
    m_stop = 1;
    KvOsSleep(10);
    return KV_OK;
}

uint32_t GUIService::IsSessionAvaliable()
{
    // The client's process first, by its hold of the session channel, which
    // the kernel drops with the process: the pid it reported is of its own
    // process-id namespace, which need not be this server's, and may have
    // been reused since.
    EnBool joined = 0;
    if (!m_param.channel || KvCommHasPeer(m_param.channel, &joined) != KV_OK)
        return 0;
    if (joined)
        m_clientJoined = true;
    else if (m_clientJoined || KvOsGetTickCount64() - m_startedMs >= kClientJoinMs)
        return 0;
    void *channel = nullptr;
    // Inside this process the probe finds the session's own channel.
    return UiProbeChannel(m_param.sessionName, &channel) == KV_OK ? 1u : 0u;
}

KvResult GUIService::run()
{
    if (!m_param.channel)
        return KV_ERR_INVALID_DATA;
    m_stop = 0;
    static_assert(sizeof(tagBlkUiParam) == UI_RECORD_SIZE, "record size");
    uint8_t request[UI_RECORD_SIZE];
    uint8_t reply[UI_RECORD_SIZE];
    KvResult last = KV_OK;
    while (m_stop == 0 && IsSessionAvaliable()) {
        uint32_t size = sizeof request;
        last = KvCommListen(m_param.channel, request, &size);
        if (last != KV_OK)
            continue;
        uint32_t replyLength = sizeof reply;
        ProcessRequestSvc(request, size, reply, &replyLength);
        BlkCommNotifyDataTag answer = {kUiAnswerSignal, reply, replyLength};
        last = KvCommNotify(m_param.channel, &answer);
        KvMemSafeClear(request, sizeof request);
        KvMemSafeClear(reply, sizeof reply);
    }
    TerminateUi();
    KvCommDisconnect(m_param.channel);
    m_param.channel = nullptr;
    return last;
}

KvResult GUIService::ProcessRequestSvc(const uint8_t *bytes, uint32_t length, uint8_t *replyBytes,
                                       uint32_t *replyLength)
{
    tagBlkUiParam request;
    tagBlkUiParam reply;
    // A short record reads as zeros after its end.
    memset(&request, 0, sizeof request);
    memcpy(&request, bytes, length < sizeof request ? length : sizeof request);
    const bool enciphered = request.enciphered == 1;
    KvResult r = enciphered ? UiParamDec(&request) : KV_OK;
    if (r != KV_OK) {
        memset(replyBytes, 0, UI_RECORD_SIZE);
        *replyLength = UI_RECORD_SIZE;
        KvMemSafeClear(&request, sizeof request);
        return r;
    }
    memcpy(&reply, &request, sizeof reply);
    const bool async = request.type == UI_REQ_UPDATE || request.type == UI_REQ_TERMINATE ||
                       request.type == UI_REQ_GET_STATUS || request.async == 1;
    r = async ? ProcessRequestAsync(&request, &reply) : ProcessRequestSync(&request, &reply);
    // Failures are answered in clear, as they stand.
    if (r == KV_OK && enciphered)
        r = UiParamEnc(&reply);
    memcpy(replyBytes, &reply, UI_RECORD_SIZE);
    *replyLength = UI_RECORD_SIZE;
    KvMemSafeClear(&request, sizeof request);
    KvMemSafeClear(&reply, sizeof reply);
    return r;
}

KvResult GUIService::ProcessRequestSync(const tagBlkUiParam *request, tagBlkUiParam *reply)
{
    if (!IsDialogStart(request->type)) {
        reply->status = UI_STATUS_NONE;
        return KV_OK;
    }
    KvResult r = RunUi(request);
    if (r == KV_OK && m_dialog) {
        uint32_t length = sizeof *reply;
        m_dialog->GetResponse(reply, &length);
        // Closed by this service (its client gone, or the server ending),
        // not by the person: the request failed rather than was cancelled.
        if (m_dialog->Cancelled() && reply->status != UI_STATUS_DONE)
            reply->status = UI_STATUS_FAILED;
        delete m_dialog;
        m_dialog = nullptr;
        return KV_OK;
    }
    // A dialog that failed to run is not kept as the current one.
    TerminateUi();
    memcpy(reply, request, sizeof *reply);
    reply->status = UI_STATUS_NONE;
    return r;
}

KvResult GUIService::ProcessRequestAsync(const tagBlkUiParam *request, tagBlkUiParam *reply)
{
    KvResult r = KV_OK;
    switch (request->type) {
    case UI_REQ_UPDATE:
        r = Update(request, sizeof *request);
        reply->status = r == KV_OK ? UI_STATUS_DONE : UI_STATUS_RUNNING;
        return r;
    case UI_REQ_TERMINATE:
        TerminateUi();
        reply->status = UI_STATUS_DONE;
        return KV_OK;
    case UI_REQ_GET_STATUS: {
        uint32_t length = sizeof *reply;
        r = GetStatus(reply, &length);
        if (r != KV_OK)
            reply->status = UI_STATUS_CANCELLED;
        return r;
    }
    default:
        break;
    }
    if (!IsDialogStart(request->type)) {
        reply->status = UI_STATUS_NONE;
        return KV_OK;
    }
    r = RunUi(request);
    reply->status = r == KV_OK ? UI_STATUS_RUNNING : UI_STATUS_FAILED;
    return r;
}

KvResult GUIService::RunUi(const tagBlkUiParam *request)
{
    // A new start first ends the dialog that is current, so that nothing is
    // left running without an owner.
    TerminateUi();
    UiDialogFactory create = nullptr;
    for (uint32_t i = 0; i < m_kinds.count; ++i)
        if (m_kinds.entries[i].type == request->type)
            create = m_kinds.entries[i].create;
    if (!create)
        return KV_ERR_NOT_SUPPORTED;
    CConfig *config = new CConfig(KvConfigData(), KvConfigDataLen());
    uint32_t language = 0;
    if (config->GetProductLanguage(&language) != 0) {
        int32_t system = 0;
        KvOsGetLanguage(&system);
        language = static_cast<uint32_t>(system);
    }
    config->SetLanguage(language);
    GUIBase *dialog = create(request, config);
    if (!dialog) {
        delete config;
        return KV_ERR_NO_MEMORY;
    }
    m_dialog = dialog;
    if (request->async != 1)
        return RunWatched(dialog);
    KvResult r = KvThreadBegin(UiModalThreadEntry, dialog, &m_dialogThread);
    if (r != KV_OK) {
        m_dialogThread = nullptr;
        delete m_dialog;
        m_dialog = nullptr;
    }
    return r;
}

struct GUIService::ClientWatch {
    ClientWatch(GUIService *watching, GUIBase *shown) : service(watching), dialog(shown) {}
    GUIService *const service;
    GUIBase *const dialog;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

KvResult GUIService::RunWatched(GUIBase *dialog)
{
    ClientWatch watch(this, dialog);
    BlkThreadTag *thread = nullptr;
    // Without the watch the dialog still runs; the loop checks the client
    // once it has ended.
    if (KvThreadBegin(ClientWatchEntry, &watch, &thread) != KV_OK)
        return dialog->run();
    const KvResult r = dialog->run();
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.done = true;
    }
    watch.ended.notify_all();
    LinuxWaitThreadToExit(thread->threadId, nullptr);
    KvThreadCloseHandle(thread);
    return r;
}

long GUIService::ClientWatchEntry(void *arg)
{
    ClientWatch *watch = static_cast<ClientWatch *>(arg);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(watch->mutex);
            if (watch->ended.wait_for(lock, std::chrono::milliseconds(kProbeRoundMs),
                                      [watch] { return watch->done; }))
                return 0;
        }
        if (watch->service->m_stop == 0 && watch->service->IsSessionAvaliable())
            continue;
        // The dialog (shown or still waiting for the dialog mutex) ends as a
        // cancel, so the dialog mutex is free for the next program's dialog.
        StopUnderToolkitLock(watch->dialog);
        return 0;
    }
}

long GUIService::UiModalThreadEntry(void *arg)
{
    GUIBase *dialog = static_cast<GUIBase *>(arg);
    // A dialog that could not show its window has ended: the client's status
    // polls see its cancelled record instead of "running" for ever.
    if (dialog->run() != KV_OK)
        dialog->SetFinished();
    return 0;
}

KvResult GUIService::GetStatus(tagBlkUiParam *reply, uint32_t *length)
{
    if (!m_dialog)
        return KV_OK;
    return m_dialog->StatusSnapshot(reply, length);
}

KvResult GUIService::Update(const void *bytes, uint32_t length)
{
    if (!m_dialog)
        return KV_OK;
    return m_dialog->update(bytes, length);
}

void GUIService::TerminateUi()
{
    if (!m_dialog)
        return;
    StopUnderToolkitLock(m_dialog);
    // Waits for this dialog's own run, not for the dialog mutex, which
    // another session's dialog may hold.
    if (m_dialogThread) {
        LinuxWaitThreadToExit(m_dialogThread->threadId, nullptr);
        KvThreadCloseHandle(m_dialogThread);
        m_dialogThread = nullptr;
    }
    delete m_dialog;
    m_dialog = nullptr;
}
