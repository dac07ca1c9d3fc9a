// The dialog server as the responder plays it: the main session that opens a
// session channel per request, and one thread per session that answers
// dialog request records from the script.
#pragma once

#include "kvdialog_folder.h"
#include "responder_script.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dlg {

using LogFn = std::function<void(const std::string &)>;

class Responder {
public:
    Responder(std::string mainName, Script &script, LogFn log);
    ~Responder();

    // Claims the IPC folder for the main session (logs "second" when another
    // server holds it) and opens the main channel.
    bool Start();
    // Serves the main session until stop is set, or, with an idle limit,
    // until no request came for that long, or until the main session's
    // files are gone from the IPC folder.
    // True when it ended because its main session's files left the IPC folder.
    bool Run(const std::atomic<bool> &stop, uint32_t idleLimitMs);
    // Ends every session of the key and closes its channel; how many ended.
    int DropSessions(uint32_t key);
    // Ends every session and closes its channel.
    void EndSessions();

private:
    struct Dialog {
        bool active = false;
        tagBlkUiParam start;
        tagBlkUiParam final;
        uint32_t running = 0;
        bool exitAtFinal = false;
    };
    struct Session {
        uint32_t key = 0;
        uint32_t clientPid = 0;
        std::string name;
        void *channel = nullptr;
        std::atomic<bool> stop{false};
        std::thread thread;
        Dialog dialog;
    };

    void HandleMain(const BlkUiMainSessionMsgTag &request, BlkUiMainSessionMsgTag *reply);
    bool OpenSession(uint32_t key, uint32_t clientPid, std::string *name);
    void Serve(Session *session);
    void HandleRecord(Session *session, const tagBlkUiParam &request, tagBlkUiParam *reply);
    void HandleAsync(Session *session, const tagBlkUiParam &request, tagBlkUiParam *reply, bool *failure);
    void LogRequest(const Session &session, const tagBlkUiParam &raw, const tagBlkUiParam &plain,
                    const tagBlkUiParam &reply);
    void Touch();
    // Whether the main session's files are still those of its name in the IPC folder.
    bool InFolder();

    std::string m_mainName;
    Script &m_script;
    LogFn m_log;
    BlkMutexTag *m_claim = nullptr;
    void *m_main = nullptr;
    std::mutex m_sessionsMutex;
    std::list<std::unique_ptr<Session>> m_sessions;
    std::atomic<uint64_t> m_lastActivity{0};
};

} // namespace dlg
