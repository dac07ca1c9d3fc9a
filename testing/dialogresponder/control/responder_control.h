// The test side of the responder's control channel: a Unix socket that every
// responder started while it exists connects to. Script commands go to the
// connected responders (each acknowledged) or wait for the next one to
// connect; every line a responder logs is kept for the test to read.
#pragma once

#include "control_text.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dlg {

// One scripted answer for a request kind, written as record patches.
struct Answer {
    Answer(uint32_t kind, uint32_t status) : kind(kind), status(status) {}
    // Raw bytes at a record offset.
    Answer &Set(uint32_t offset, const std::vector<uint8_t> &bytes);
    Answer &Word(uint32_t offset, uint32_t value);
    // A PIN or label answer: text, NUL, its length (the text's own unless given).
    Answer &Pin(uint32_t offset, const std::string &text, int64_t length = -1);
    Answer &Label(uint32_t offset, const std::string &text, int64_t length = -1);
    Answer &Running(uint32_t polls);
    Answer &FailStart();
    Answer &Plain();
    // The responder exits when it would answer the asynchronous dialog's final status.
    Answer &ExitAtFinal();
    Answer &Times(int64_t n);
    std::string Command() const;

    uint32_t kind;
    uint32_t status;
    std::vector<std::string> extra;
};

// Dialog servers of the token library's main session (the test edition's
// product code and this user) still running, for example left by an earlier
// test program; other programs run dialog servers of sessions of their own.
std::vector<pid_t> MainSessionServers();
// Waits until none runs: such a server would take this program's dialogs.
// False after timeoutMs, with the ids of those left in *left.
bool WaitNoMainSessionServer(int timeoutMs, std::string *left = nullptr);

class ResponderControl {
public:
    // replay: every responder that connects gets the whole script so far
    // (a shared service); otherwise queued commands go to the next one only.
    // socketPath: where to listen; empty for a fresh temporary folder.
    explicit ResponderControl(bool replay = false, const std::string &socketPath = "");
    ~ResponderControl();
    ResponderControl(const ResponderControl &) = delete;
    ResponderControl &operator=(const ResponderControl &) = delete;

    const std::string &Socket() const { return m_socket; }
    bool Listening() const { return m_listen >= 0; }

    // Sends one command; with responders connected, waits for their answers.
    bool Command(const std::string &line, std::string *error = nullptr);
    bool Script(const Answer &answer) { return Command(answer.Command()); }

    // Lines logged so far, all responders together, in arrival order.
    std::vector<ControlLine> Log();
    std::vector<ControlLine> Log(const std::string &word);
    // Waits until the predicate holds over the log.
    bool WaitFor(const std::function<bool(const std::vector<ControlLine> &)> &predicate, int timeoutMs);
    bool WaitReady(size_t responders, int timeoutMs);
    // Waits until at least n lines of the word arrived: a responder's line
    // travels on its own socket, so it may come after the call it logs returned.
    bool WaitForCount(const std::string &word, size_t n, int timeoutMs);
    void ClearLog();

    // Called with every line a responder logs (under the control's lock).
    void OnLine(std::function<void(const std::string &)> callback);
    // Waits until a client sent "shutdown" (the CTest fixture's stop).
    void WaitShutdown();

    size_t Connections();
    std::vector<pid_t> Pids();
    // Closes every connection (the responders exit) and waits for them to end.
    void EndResponders(int timeoutMs = 3000);
    // While held, a responder that says hello waits for its "go" (as a
    // server whose start takes long): it neither claims its folder nor
    // opens its main session. Letting go sends the held ones theirs.
    void HoldStarts(bool held);

private:
    struct Connection;
    void AcceptLoop();
    void ReadLoop(Connection *connection);
    bool WriteLine(int fd, const std::string &line);
    // Under m_mutex: the responder's script so far, then "go".
    void Go(Connection *connection);

    std::string m_folder;
    std::string m_socket;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    bool m_replay;
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<std::string> m_pending;
    std::vector<std::string> m_history;
    std::vector<ControlLine> m_log;
    std::function<void(const std::string &)> m_onLine;
    bool m_shutdown = false;
    bool m_startsHeld = false;
    bool m_accepting = false; // the accept thread has started
};

} // namespace dlg
