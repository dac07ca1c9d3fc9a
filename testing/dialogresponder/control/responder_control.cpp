/*
 * Listens on a Unix socket and gives each accepted connection a reader thread, which sorts
 * incoming lines into acknowledgements, a stop request and a log. Command sends script lines to
 * ready responders and waits for their replies, or queues them until Go delivers them ahead of
 * "go". m_mutex guards the shared state and m_changed wakes those waiting on it; where the fork
 * gate is needed too, it is taken first. Teardown stops the accept thread, then ends the
 * connections, then removes the socket.
 */
#include "responder_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dlg {

namespace {

// A responder answers a command at once, but on a loaded two-core machine its
// process may not run for seconds: the limit only catches one that is stuck.
constexpr int kAckTimeoutMs = 120000;

// The field is size bytes of zero-padded text, then a four-byte length in host byte order. "1234"
// with size 33 gives 37 bytes: four characters, 29 zeros and the word 4. A length of zero or more
// replaces the real one, so a test can send one that does not match its text.
std::vector<uint8_t> TextField(const std::string &text, size_t size, int64_t length)
{
    std::vector<uint8_t> bytes(size + 4, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), size));
    uint32_t word = static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(text.size()) : length);
    std::memcpy(bytes.data() + size, &word, 4);
    return bytes;
}

bool ProcessGone(pid_t pid)
{
    int status;
    // Reaps an own child that has ended. A second call for the same pid then fails here and gets
    // its answer from /proc.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
        return true;
    if (r == 0)
        return false;
    // Not our child: gone once it no longer exists or only its zombie is left.
    FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return true;
    char line[512] = {};
    bool zombie = std::fgets(line, sizeof line, stat) && std::strstr(line, ") Z ") != nullptr;
    std::fclose(stat);
    return zombie;
}

// Tests fork programs while the control's threads run: a thread inside the
// allocator at the fork would leave its lock held in the child, which then
// hangs at its first allocation. The threads work only while they hold this
// gate, and a fork takes it first.
std::mutex &ForkGate()
{
    static std::mutex gate;
    static std::once_flag registered;
    // The child inherits the gate locked by the first handler, so it must unlock its copy too.
    // Registering twice would make one fork lock the gate twice and hang, hence the once flag.
    std::call_once(registered,
                   [] { pthread_atfork([] { gate.lock(); }, [] { gate.unlock(); }, [] { gate.unlock(); }); });
    return gate;
}

} // namespace

Answer &Answer::Set(uint32_t offset, const std::vector<uint8_t> &bytes)
{
    extra.push_back("set=" + std::to_string(offset) + ":" + ToHex(bytes.data(), bytes.size()));
    return *this;
}

Answer &Answer::Word(uint32_t offset, uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return Set(offset, bytes);
}

Answer &Answer::Pin(uint32_t offset, const std::string &text, int64_t length)
{
    return Set(offset, TextField(text, 33, length));
}

Answer &Answer::Label(uint32_t offset, const std::string &text, int64_t length)
{
    return Set(offset, TextField(text, 65, length));
}

Answer &Answer::Running(uint32_t polls)
{
    extra.push_back("running=" + std::to_string(polls));
    return *this;
}

Answer &Answer::FailStart()
{
    extra.push_back("start=fail");
    return *this;
}

Answer &Answer::Plain()
{
    extra.push_back("plain=1");
    return *this;
}

Answer &Answer::ExitAtFinal()
{
    extra.push_back("exit=1");
    return *this;
}

Answer &Answer::Times(int64_t n)
{
    extra.push_back("times=" + std::to_string(n));
    return *this;
}

std::string Answer::Command() const
{
    // Patches follow in the order they were added: Answer(2, 0) with Running(3) and Times(1) gives
    // "answer kind=2 status=0 running=3 times=1".
    std::string line = "answer kind=" + std::to_string(kind) + " status=" + std::to_string(status);
    for (const std::string &e : extra)
        line += " " + e;
    return line;
}

struct ResponderControl::Connection {
    int fd = -1;
    pid_t pid = 0;
    bool ready = false;
    bool closed = false;
    bool running = false;  // its reader has started
    bool released = false; // its reader may end
    bool held = false;     // said hello while starts were held: no "go" yet
    uint64_t answers = 0;
    std::string lastError;
    std::thread reader;
};

ResponderControl::ResponderControl(bool replay, const std::string &socketPath) : m_replay(replay)
{
    if (socketPath.empty()) {
        char folder[] = "/tmp/dlgresp-XXXXXX";
        if (!mkdtemp(folder))
            return;
        m_folder = folder;
        m_socket = m_folder + "/control.sock";
    } else {
        m_socket = socketPath;
        unlink(m_socket.c_str());
    }
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The wake pipe comes last. If a step fails, m_listen stays -1, so Listening() is false and
    // the destructor finds no thread to join.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0) {
        close(fd);
        return;
    }
    m_listen = fd;
    ForkGate();
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    // A thread's start allocates: a test forks as soon as the control is made.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_accepting; });
}

ResponderControl::~ResponderControl()
{
    // No responder is accepted from here on: one that connected while the
    // known ones were ended would get a reader nobody joins.
    if (m_acceptThread.joinable()) {
        char byte = 1;
        if (write(m_wake[1], &byte, 1) != 1) {
        }
        m_acceptThread.join();
    }
    EndResponders();
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
    if (!m_socket.empty())
        unlink(m_socket.c_str());
    if (!m_folder.empty())
        rmdir(m_folder.c_str());
}

void ResponderControl::AcceptLoop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = true;
        m_changed.notify_all();
    }
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        std::lock_guard<std::mutex> gate(ForkGate());
        // The readers of closed connections end here, where no fork runs.
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto &c : m_connections)
                if (c->closed && c->reader.joinable()) {
                    c->released = true;
                    ended.push_back(std::move(c->reader));
                }
            m_changed.notify_all();
        }
        // Joining under the gate cannot deadlock: a reader sets closed while holding the gate, so
        // one seen closed here has already let it go. m_mutex must be free, since the reader needs
        // it to wake and end.
        for (std::thread &reader : ended)
            reader.join();
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::unique_lock<std::mutex> lock(m_mutex);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection *raw = connection.get();
        m_connections.push_back(std::move(connection));
        raw->reader = std::thread([this, raw] { ReadLoop(raw); });
        // A thread's start allocates as well.
        m_changed.wait(lock, [raw] { return raw->running; });
    }
}

bool ResponderControl::WriteLine(int fd, const std::string &text)
{
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // send may take only part of the line. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE, which by default ends the test program.
        ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ResponderControl::ReadLoop(Connection *connection)
{
    {
        // Must not take the fork gate here: AcceptLoop holds it while waiting for this flag.
        std::lock_guard<std::mutex> lock(m_mutex);
        connection->running = true;
        m_changed.notify_all();
    }
    std::string buffer;
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(connection->fd, chunk, sizeof chunk);
        // Taken only after read returns: held during a blocking read, it would stall forks until
        // the responder spoke.
        std::lock_guard<std::mutex> gate(ForkGate());
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection->closed = true;
            m_changed.notify_all();
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t newline;
        // A read may end inside a line: after "ok", a newline and "hel", the "ok" is handled and
        // "hel" stays in the buffer for the next read.
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const std::string text = buffer.substr(0, newline);
            ControlLine line = ParseControlLine(text);
            buffer.erase(0, newline + 1);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (line.word == "shutdown") {
                m_shutdown = true;
            } else if (line.word == "ok" || line.word == "error") {
                connection->answers++;
                if (line.word == "error")
                    connection->lastError = text;
            } else {
                if (line.word == "hello") {
                    // The process as this one sees it: a responder in a process-id
                    // namespace of its own says a number that names another process here.
                    ucred peer = {};
                    socklen_t size = sizeof(peer);
                    connection->pid = getsockopt(connection->fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0
                                          ? peer.pid
                                          : static_cast<pid_t>(line.Number("pid"));
                    if (m_startsHeld)
                        connection->held = true;
                    else
                        Go(connection);
                }
                // The callback runs with the fork gate and m_mutex held, so it must neither call
                // the control's locking methods nor fork. The line enters the log only after it
                // returns.
                if (m_onLine)
                    m_onLine(text);
                m_log.push_back(std::move(line));
            }
            m_changed.notify_all();
        }
    }
    // A thread's end frees memory too: it ends only when let go, by the next
    // accept or by EndResponders.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [connection] { return connection->released; });
}

void ResponderControl::Go(Connection *connection)
{
    // Responders do not acknowledge lines sent before "go", so these leave answers unchanged.
    // Without replay, the first responder to get here takes the whole queue, and one right after
    // it gets only "go".
    for (const std::string &command : m_replay ? m_history : m_pending)
        WriteLine(connection->fd, command);
    if (!m_replay)
        m_pending.clear();
    WriteLine(connection->fd, "go");
    connection->held = false;
    connection->ready = true;
}

void ResponderControl::HoldStarts(bool held)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startsHeld = held;
    if (held)
        return;
    for (auto &c : m_connections)
        if (c->held && !c->closed)
            Go(c.get());
}

bool ResponderControl::Command(const std::string &line, std::string *error)
{
    // One lock covers the history, the sends and the queue, so a responder becoming ready
    // meanwhile cannot slip between them and miss the line.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_history.push_back(line);
    std::vector<std::pair<Connection *, uint64_t>> targets;
    // Each target must reach one more answer than it has now: with 3 counted, the wait ends at 4.
    for (auto &c : m_connections)
        if (c->ready && !c->closed && WriteLine(c->fd, line))
            targets.emplace_back(c.get(), c->answers + 1);
    if (targets.empty()) {
        // True means only that the line is queued; if a responder rejects it later, before its
        // "go", that is not reported.
        m_pending.push_back(line);
        return true;
    }
    // A connection that closes counts as done, so a responder that exits on a command does not use
    // up the time limit.
    bool answered = m_changed.wait_for(lock, std::chrono::milliseconds(kAckTimeoutMs), [&] {
        for (auto &t : targets)
            if (!t.first->closed && t.first->answers < t.second)
                return false;
        return true;
    });
    bool ok = answered;
    // One error makes the result false; with several, *error keeps the last. Clearing lastError
    // keeps an old refusal from failing the next command. A timeout alone leaves *error as it was.
    for (auto &t : targets) {
        if (!t.first->lastError.empty()) {
            ok = false;
            if (error)
                *error = t.first->lastError;
            t.first->lastError.clear();
        }
    }
    return ok;
}

std::vector<ControlLine> ResponderControl::Log()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

std::vector<ControlLine> ResponderControl::Log(const std::string &word)
{
    std::vector<ControlLine> out;
    for (ControlLine &line : Log())
        if (line.word == word)
            out.push_back(std::move(line));
    return out;
}

bool ResponderControl::WaitFor(const std::function<bool(const std::vector<ControlLine> &)> &predicate,
                               int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs under m_mutex, at once and again after notifications, so it must use the
    // log it is given and not call Log().
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return predicate(m_log); });
}

bool ResponderControl::WaitReady(size_t responders, int timeoutMs)
{
    return WaitForCount("ready", responders, timeoutMs);
}

bool ResponderControl::WaitForCount(const std::string &word, size_t n, int timeoutMs)
{
    return WaitFor(
        [&](const std::vector<ControlLine> &log) {
            // Counts the whole log since the last ClearLog: to wait for one more line when two are
            // there, ask for 3.
            size_t count = 0;
            for (const ControlLine &line : log)
                count += line.word == word;
            return count >= n;
        },
        timeoutMs);
}

void ResponderControl::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

void ResponderControl::OnLine(std::function<void(const std::string &)> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onLine = std::move(callback);
}

void ResponderControl::WaitShutdown()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flag is never reset, so a request that came before this call ends the wait at once.
    m_changed.wait(lock, [&] { return m_shutdown; });
}

size_t ResponderControl::Connections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

std::vector<pid_t> ResponderControl::Pids()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<pid_t> pids;
    for (auto &c : m_connections)
        if (c->pid > 0)
            pids.push_back(c->pid);
    return pids;
}

void ResponderControl::EndResponders(int timeoutMs)
{
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moved out under the lock so that Command and AcceptLoop no longer see them. The joins
        // below then run without m_mutex, which the readers need to finish.
        connections.swap(m_connections);
        for (auto &c : connections) {
            c->released = true;
            // Wakes a reader blocked in read. The responder's own read ends as well, which makes
            // it leave by itself.
            shutdown(c->fd, SHUT_RDWR);
        }
        m_changed.notify_all();
    }
    for (auto &c : connections) {
        if (c->reader.joinable())
            c->reader.join();
        // Closed only after the join: the number could otherwise be reused while the reader still
        // reads from it.
        close(c->fd);
    }
    for (auto &c : connections) {
        if (c->pid <= 0)
            continue;
        // The limit applies to each responder in turn: two stuck ones at 3000 ms can take about 6
        // seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ProcessGone(c->pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ProcessGone(c->pid)) {
            kill(c->pid, SIGKILL);
            waitpid(c->pid, nullptr, WNOHANG);
        }
    }
}

} // namespace dlg
