/*
 * Serves virtual USB devices to clients over a Unix socket from one poll loop. Listen must succeed
 * before Run is called. Each round accepts connections, sends waiting output and collects input,
 * which HandleMessages cuts into length-prefixed requests; Handle and HandleTransfer carry these
 * to a device and its models. A transfer that has to wait is parked in its connection, which
 * serves nothing further until ServeParked answers it. Failing connections are marked dead and
 * freed at the end of the round, because the loop still holds pointers to them.
 */
#include "service/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vt {

namespace {

constexpr uint8_t kSetReportType = 0x21;
constexpr uint8_t kSetReport = 9;
constexpr uint8_t kGetReportType = 0xA1;
constexpr uint8_t kGetReport = 1;
constexpr size_t kMaxPending = 4u << 20;  // unsent bytes before a client counts as dead
constexpr size_t kMaxQueuedEvents = 4096; // hot-plug notices waiting for one context
// How long accepting rests when the service has no descriptor left for a new
// connection (the listening socket stays readable, so polling it would spin).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler; Run tests it once per round.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int) { g_stopSignal = 1; }

// What is at a socket path: nothing, a socket where nobody listens any more,
// or a socket where a service accepts connections.
enum class Presence { None, Stale, Live, Unknown };

// Tells the cases apart by trying to connect. The socket is non-blocking, so a busy service cannot
// make the probe wait, and errno is saved before close can change it. The error text is set for
// Unknown alone.
Presence ProbeSocket(const sockaddr_un &addr, std::string &error)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return Presence::Unknown;
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    int err = errno;
    close(fd);
    if (rc == 0 || err == EAGAIN) // EAGAIN: listening, with a full queue of new connections
        return Presence::Live;
    if (err == ECONNREFUSED)
        return Presence::Stale;
    if (err == ENOENT)
        return Presence::None;
    error = std::strerror(err);
    return Presence::Unknown;
}

// "vt.sock" gives ".", "/vt.sock" gives "/" and "/tmp/vt.sock" gives "/tmp". The root needs its
// own case because cutting at position 0 would leave an empty name.
std::string FolderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Bytes Result(int32_t result)
{
    Writer w;
    w.I32(result);
    return w.Body();
}

// The count sent is the size of data, so this form suits failures and IN transfers. A bulk OUT
// answer reports bytes taken without returning data and is built by hand in HandleTransfer.
Bytes TransferResult(int32_t result, const Bytes &data = {})
{
    Writer w;
    w.I32(result).U32(static_cast<uint32_t>(data.size())).Blob(data);
    return w.Body();
}

} // namespace

Server::Server(std::string socketPath) : path_(std::move(socketPath)) {}

// A process that forks after Listen must leave the parent with _exit, as main does: running this
// destructor there would remove the socket the child is serving. A descriptor in listen_ means
// BindFresh succeeded, since its failure paths put back -1.
Server::~Server()
{
    for (auto &c : connections_)
        close(c.second->fd);
    if (notices_) {
        UnmapNoticePage(notices_);
        unlink(NoticePagePath(path_).c_str());
    }
    if (listen_ >= 0) {
        close(listen_);
        // Only the socket this service made: never a file that replaced it.
        struct stat st;
        if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice_ &&
            st.st_ino == socketInode_)
            unlink(path_.c_str());
    }
}

bool Server::Listen(std::string &error)
{
    sockaddr_un addr{};
    // The >= keeps one byte for the terminating zero. With the 108-byte sun_path of Linux, a path
    // of 107 characters fits and one of 108 is refused. BindFresh copies without checking and
    // depends on this test.
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
        error = "socket path empty or too long";
        return false;
    }
    // Services started at the same moment on one path take turns: the look at
    // what is at the path and the bind happen under a lock on its folder.
    std::string folder = FolderOf(path_);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = "cannot open the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    while (flock(dir, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool bound = BindFresh(error);
    // The notice page belongs to the path as the socket does, so it is set up while the folder
    // lock is still held. The result may be null; Notify and the destructor test for that, and the
    // service runs without the page.
    if (bound)
        notices_ = MapNoticePage(path_, true);
    close(dir); // releases the lock
    if (bound)
        defaultBus_ = busClaim_.Take();
    return bound;
}

// Must run under the folder lock taken by Listen. Between bind and listen a connection is refused,
// which another starter would take for a stale socket and unlink.
bool Server::BindFresh(std::string &error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "the path exists and is not a socket";
            return false;
        }
        switch (ProbeSocket(addr, error)) {
        case Presence::Live:
            error = "a service already answers there";
            return false;
        case Presence::Unknown:
            error = "cannot tell whether a service answers there: " + error;
            return false;
        case Presence::Stale:
            // Left by a service that was killed: nobody listens, so it may go.
            if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
                error = std::string("cannot remove the stale socket: ") + std::strerror(errno);
                return false;
            }
            break;
        // The entry vanished between lstat and the probe, so there is nothing left to remove.
        case Presence::None:
            break;
        }
    } else if (errno != ENOENT) {
        error = std::strerror(errno);
        return false;
    }
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        error = std::strerror(errno);
        close(listen_);
        listen_ = -1;
        return false;
    }
    // The second call overwrites st, so the identity kept is that of the directory entry at the
    // path. The descriptor's own inode belongs to the kernel's socket file system and would not
    // match the destructor's lstat.
    if (fstat(listen_, &st) == 0 && lstat(path_.c_str(), &st) == 0) {
        socketDevice_ = st.st_dev;
        socketInode_ = st.st_ino;
    }
    if (::listen(listen_, 64) != 0) {
        error = std::strerror(errno);
        close(listen_);
        listen_ = -1;
        unlink(path_.c_str());
        return false;
    }
    return true;
}

int Server::Run()
{
    // SIGTERM and SIGINT end the service as a shutdown command does (so the
    // socket is removed). They get through only while ppoll waits, so none
    // can arrive between the look at the flag and the wait.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The old mask is the base for waitMask, so other signals the starter had blocked stay blocked
    // during the wait as well.
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::vector<pollfd> fds;
    // Slot 0 of fds is the listening socket, so order[i - 1] is the connection polled in fds[i].
    // The pointers survive an Accept in the same round because the map owns each connection
    // through a unique_ptr.
    std::vector<Connection *> order;
    while (!stop_ && !g_stopSignal) {
        fds.clear();
        order.clear();
        if (acceptPausedUntil_ && Clock::now() >= *acceptPausedUntil_)
            acceptPausedUntil_.reset();
        fds.push_back({acceptPausedUntil_ ? -1 : listen_, POLLIN, 0}); // poll skips a negative descriptor
        for (auto &entry : connections_) {
            Connection &c = *entry.second;
            // A connection holding a whole unserved message (its client sends
            // while a transfer is held) is not read until that message is served.
            short events = InputFull(c) ? 0 : POLLIN;
            if (!c.out.empty())
                events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            order.push_back(&c);
        }
        // A negative value means that nothing has a deadline, and ppoll then waits for a
        // descriptor or a signal. Otherwise the time is split for timespec: 1500 ms becomes 1 s
        // and 500000000 ns.
        int timeoutMs = PollTimeoutMs();
        timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        int n = ppoll(fds.data(), fds.size(), timeoutMs < 0 ? nullptr : &wait, &waitMask);
        if (n < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        // After an interrupted wait the revents fields say nothing, so they are read for a
        // positive count alone. A round that timed out skips this block but still reaches
        // ServeParked, which is how deadlines take effect.
        if (n > 0) {
            if (fds[0].revents & POLLIN)
                Accept();
            for (size_t i = 1; i < fds.size(); ++i) {
                Connection &c = *order[i - 1];
                if (fds[i].revents & POLLOUT)
                    WriteTo(c);
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    ReadFrom(c, (fds[i].revents & (POLLHUP | POLLERR)) != 0);
            }
        }
        // Runs after the reads, so parked transfers see what this round's requests changed in the
        // devices without waiting for another wake-up.
        ServeParked();
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second->dead) {
                // Drop must come before erase: it uses the connection's id to release its claims
                // and closes the descriptor, which the loop's erase does not do by itself.
                Drop(*it->second);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Answers already queued (the shutdown acknowledgement) still go out.
    for (auto &c : connections_)
        WriteTo(*c.second);
    return 0;
}

// Takes connections until accept4 fails, which is how an empty queue shows on a non-blocking
// socket. acceptFailing_ limits the message to one per run of failures, while the pause is renewed
// at each failure.
void Server::Accept()
{
    for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            // New connections wait in the queue until a descriptor is free again.
            if (!acceptFailing_)
                std::fprintf(stderr, "vtoken: cannot accept connections: %s\n", std::strerror(errno));
            acceptFailing_ = true;
            acceptPausedUntil_ = Clock::now() + kAcceptPause;
            return;
        }
        if (fd < 0)
            return;
        acceptFailing_ = false;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = nextConnection_++;
        connections_[c->id] = std::move(c);
    }
}

// The 4 is the length prefix, so a full buffer holds at least one whole message of the largest
// permitted size. A smaller limit would leave such a message incomplete for good, because reading
// stops here.
bool Server::InputFull(const Connection &c) { return c.in.size() >= kMaxMessage + 4; }

void Server::ReadFrom(Connection &c, bool hangUp)
{
    uint8_t buf[65536];
    // A full buffer stops the recv loop below from running, so the end of the connection would go
    // unseen and poll would report the hang-up again at once.
    if (InputFull(c) && hangUp) {
        c.dead = true; // the client is gone while its held transfer waits: nobody to answer
        return;
    }
    // At most one whole message is held; the rest stays in the socket, so a
    // client that keeps sending is slowed down instead of growing the service.
    while (!InputFull(c)) {
        size_t room = std::min(sizeof buf, kMaxMessage + 4 - c.in.size());
        ssize_t k = recv(c.fd, buf, room, 0);
        if (k > 0) {
            c.in.insert(c.in.end(), buf, buf + k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            c.dead = true;
        break;
    }
    // Also reached when the client has closed, but HandleMessages serves nothing on a dead
    // connection, so requests that arrived together with the close are discarded.
    HandleMessages(c);
}

void Server::WriteTo(Connection &c)
{
    while (!c.out.empty() && !c.dead) {
        ssize_t k = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (k > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        // The socket takes no more for now. The rest stays in out, and Run asks for POLLOUT as
        // long as out is not empty.
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        c.dead = true;
    }
}

// Sends at once if the socket has room, so a short answer need not wait for the next poll. The
// limit is tested on what remains after that attempt: a large answer the client takes quickly does
// not count against it.
void Server::Reply(Connection &c, const Bytes &body)
{
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        c.out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    c.out.insert(c.out.end(), body.begin(), body.end());
    WriteTo(c);
    if (c.out.size() > kMaxPending)
        c.dead = true;
}

// Serves complete messages in order and stops at the first that is incomplete, held or parked. pos
// counts the bytes used up, which are removed together at the end. A parked request is used up too
// and owes its answer, so later requests must wait or their answers would overtake it.
void Server::HandleMessages(Connection &c)
{
    size_t pos = 0;
    while (!c.dead && !c.parked && c.in.size() - pos >= 4) {
        const uint8_t *p = c.in.data() + pos;
        // The length is little-endian: bytes 05 01 00 00 give 5 + 256 = 261. The last byte is
        // widened to unsigned first, because shifting a value of 0x80 or more by 24 would overflow
        // an int.
        uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        // A wrong length leaves no way to find the next message, so the connection ends. Refusing
        // 0 also guarantees that the operation byte p[4], read below, belongs to this message.
        if (n > kMaxMessage || n == 0) {
            ++malformed_;
            std::fprintf(stderr, "vtoken: connection %llu sent a bad message length %u\n",
                         static_cast<unsigned long long>(c.id), n);
            c.dead = true;
            break;
        }
        if (c.in.size() - pos - 4 < n)
            break;
        // A held transfer stays unread until the faults are cleared.
        if (TransferHeld(c, p[4])) {
            c.held = true;
            break;
        }
        Reader r(p + 4, n);
        pos += 4 + n;
        uint8_t op = r.U8();
        bool parked = false;
        Bytes answer;
        if (op == 0 || op >= static_cast<uint8_t>(Op::Count)) {
            ++malformed_;
            std::fprintf(stderr, "vtoken: unknown operation %u\n", op);
            answer = Result(LIBUSB_ERROR_NOT_SUPPORTED);
        } else {
            // One failing request is answered as failed; the service goes on.
            try {
                answer = Handle(c, static_cast<Op>(op), r, parked);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "vtoken: operation %u failed: %s\n", op, e.what());
                // Handling may have parked the transfer before it threw. Left in place, that entry
                // would earn the request a second answer from ServeParked.
                c.parked.reset();
                parked = false;
                answer = TransferResult(LIBUSB_ERROR_OTHER);
            }
        }
        if (!parked)
            Reply(c, answer);
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(pos));
}

// Releases the claims on all devices, whatever handle the connection had. Without this, other
// connections would get "busy" for these interfaces until the device was unplugged.
void Server::Drop(Connection &c)
{
    for (auto &d : devices_) {
        for (auto it = d.second->claims.begin(); it != d.second->claims.end();) {
            if (it->second == c.id)
                it = d.second->claims.erase(it);
            else
                ++it;
        }
    }
    close(c.fd);
    c.fd = -1;
}

Device *Server::DeviceById(uint32_t id)
{
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second.get();
}

// A handle is good for one plug instance. If a device was opened as instance 5 and replugged as 6,
// the old handle yields null although the device id still exists, and its requests fail as "no
// device".
Device *Server::HandleDevice(Connection &c)
{
    if (!c.handle)
        return nullptr;
    Device *d = DeviceById(c.deviceId);
    return d && d->plugged && d->instance == c.instance ? d : nullptr;
}

void Server::Notify(uint8_t kind, const DeviceRecord &record)
{
    for (auto &entry : connections_) {
        Connection &c = *entry.second;
        if (!c.hotplug)
            continue;
        if (c.events.size() < kMaxQueuedEvents) {
            // Each connection gets its own copy of the record, so a notice still describes the
            // device as it was even if the device has changed by the time it is fetched.
            c.events.push_back({kind, record});
        } else if (c.droppedEvents++ == 0) {
            std::fprintf(stderr, "vtoken: connection %llu fetches no hot-plug notices; dropping them\n",
                         static_cast<unsigned long long>(c.id));
        }
    }
    // Raised after the notices are queued: a client that sees the new number and then fetches
    // finds them, or finds them counted as dropped.
    if (notices_)
        notices_->sequence.fetch_add(1, std::memory_order_release);
}

void Server::PlugDevice(Device &d)
{
    if (d.plugged)
        return;
    d.Plug(nextInstance_++);
    // The address must be set before Record() is taken for the notice. USB addresses have seven
    // bits, so the sequence runs 126, 127, 2, 3 and does not return to 0 or 1.
    d.address = nextAddress_;
    nextAddress_ = static_cast<uint8_t>(nextAddress_ >= 127 ? 2 : nextAddress_ + 1);
    Notify(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, d.Record());
}

void Server::UnplugDevice(Device &d)
{
    if (!d.plugged)
        return;
    DeviceRecord record = d.Record();
    d.Unplug();
    Notify(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, record);
}

Bytes Server::Handle(Connection &c, Op op, Reader &r, bool &parked)
{
    switch (op) {
    case Op::Hello:
        c.pid = r.U32();
        ++calls_[static_cast<size_t>(Fn::init)];
        return Result(r.Ok() ? 0 : LIBUSB_ERROR_INVALID_PARAM);
    case Op::HotplugRegister: {
        uint8_t enumerate = r.U8();
        ++calls_[static_cast<size_t>(Fn::hotplug_register_callback)];
        c.hotplug = true;
        Writer w;
        // The number of devices comes before the devices in the answer, so they are gathered
        // first. Registering and listing happen in one request, so no arrival or departure can
        // fall between the list and the first notice.
        w.I32(0);
        std::vector<const Device *> attached;
        if (enumerate)
            for (auto &d : devices_)
                if (d.second->plugged)
                    attached.push_back(d.second.get());
        w.U32(static_cast<uint32_t>(attached.size()));
        for (const Device *d : attached)
            PutDevice(w, d->Record());
        return w.Body();
    }
    case Op::HotplugDeregister:
        ++calls_[static_cast<size_t>(Fn::hotplug_deregister_callback)];
        c.hotplug = false;
        c.events.clear();
        c.droppedEvents = 0;
        return Result(0);
    case Op::FetchEvents: {
        ++calls_[static_cast<size_t>(Fn::handle_events_timeout_completed)];
        Writer w;
        w.I32(0).U32(static_cast<uint32_t>(c.events.size()));
        for (const Event &e : c.events) {
            w.U8(e.kind);
            PutDevice(w, e.record);
        }
        // The dropped count tells the client that its picture has gaps. Resetting it also lets
        // Notify log again if the queue overflows another time.
        w.U32(c.droppedEvents);
        c.events.clear();
        c.droppedEvents = 0;
        return w.Body();
    }
    case Op::Note: {
        uint8_t fn = r.U8();
        if (!r.Ok() || fn >= static_cast<uint8_t>(Fn::Count))
            return Result(LIBUSB_ERROR_INVALID_PARAM);
        ++calls_[fn];
        return Result(0);
    }
    case Op::Ref: {
        uint32_t instance = r.U32();
        int32_t delta = r.I32();
        if (!r.Ok() || (delta != 1 && delta != -1))
            return Result(LIBUSB_ERROR_INVALID_PARAM);
        ++calls_[static_cast<size_t>(delta > 0 ? Fn::ref_device : Fn::unref_device)];
        // Keeps the balance per plug instance: one ref and one unref bring it to 0 and remove the
        // entry. An unref without a ref leaves -1, so an imbalance in either direction stays
        // visible.
        int &count = c.refs[instance];
        count += delta;
        if (count == 0)
            c.refs.erase(instance);
        return Result(0);
    }
    case Op::Open: {
        uint32_t instance = r.U32();
        ++calls_[static_cast<size_t>(Fn::open)];
        // A connection carries one handle at most, and one registered for hot-plug notices cannot
        // open a device. Clients therefore need separate connections for these uses.
        if (!r.Ok() || c.handle || c.hotplug)
            return Result(LIBUSB_ERROR_INVALID_PARAM);
        for (auto &entry : devices_) {
            Device &d = *entry.second;
            if (!d.plugged || d.instance != instance)
                continue;
            if (d.faults.Take(Fault::open_fail))
                return Result(LIBUSB_ERROR_ACCESS);
            c.handle = true;
            c.deviceId = d.id;
            c.instance = instance;
            return Result(0);
        }
        return Result(LIBUSB_ERROR_NO_DEVICE);
    }
    case Op::Control: {
        std::string line = r.Text();
        if (!r.Ok())
            return Result(LIBUSB_ERROR_INVALID_PARAM);
        std::string text = Control(line);
        Writer w;
        w.I32(0).Text(text);
        return w.Body();
    }
    default:
        return HandleTransfer(c, op, r, parked);
    }
}

Bytes Server::HandleTransfer(Connection &c, Op op, Reader &r, bool &parked)
{
    static const std::map<Op, Fn> counted = {
        {Op::KernelDriverActive, Fn::kernel_driver_active},
        {Op::DetachKernelDriver, Fn::detach_kernel_driver},
        {Op::ClaimInterface, Fn::claim_interface},
        {Op::ReleaseInterface, Fn::release_interface},
        {Op::ControlTransfer, Fn::control_transfer},
        {Op::BulkTransfer, Fn::bulk_transfer},
        {Op::ClearHalt, Fn::clear_halt},
    };
    auto fn = counted.find(op);
    if (fn == counted.end())
        return Result(LIBUSB_ERROR_NOT_SUPPORTED);
    // Counted before any check, so the totals show attempted calls, including those that fail.
    ++calls_[static_cast<size_t>(fn->second)];
    if (!c.handle) {
        ++malformed_;
        return Result(LIBUSB_ERROR_INVALID_PARAM);
    }
    Device *d = HandleDevice(c);
    bool transfer = op == Op::ControlTransfer || op == Op::BulkTransfer;
    if (!d)
        return transfer ? TransferResult(LIBUSB_ERROR_NO_DEVICE) : Result(LIBUSB_ERROR_NO_DEVICE);

    switch (op) {
    case Op::KernelDriverActive:
    case Op::DetachKernelDriver:
    case Op::ClaimInterface:
    case Op::ReleaseInterface: {
        uint8_t number = r.U8();
        if (!r.Ok())
            return Result(LIBUSB_ERROR_INVALID_PARAM);
        if (d->InterfaceIndex(number) < 0)
            return Result(LIBUSB_ERROR_NOT_FOUND);
        bool bound = d->kernelDriver.count(number) != 0;
        auto claim = d->claims.find(number);
        if (op == Op::KernelDriverActive)
            return Result(bound ? 1 : 0);
        if (op == Op::DetachKernelDriver) {
            d->kernelDriver.erase(number);
            return Result(bound ? 0 : LIBUSB_ERROR_NOT_FOUND);
        }
        // Claiming again from the same connection succeeds without change. A bound kernel driver
        // makes the claim fail as "busy", so it has to be detached first.
        if (op == Op::ClaimInterface) {
            if (claim != d->claims.end())
                return Result(claim->second == c.id ? 0 : LIBUSB_ERROR_BUSY);
            if (bound)
                return Result(LIBUSB_ERROR_BUSY);
            d->claims[number] = c.id;
            return Result(0);
        }
        if (claim == d->claims.end() || claim->second != c.id)
            return Result(LIBUSB_ERROR_NOT_FOUND);
        d->claims.erase(claim);
        return Result(0);
    }
    case Op::ClearHalt: {
        uint8_t endpoint = r.U8();
        if (!r.Ok())
            return Result(LIBUSB_ERROR_INVALID_PARAM);
        if (d->InterfaceOfEndpoint(endpoint) < 0)
            return Result(LIBUSB_ERROR_NOT_FOUND);
        d->stalled.erase(endpoint);
        return Result(0);
    }
    default:
        break;
    }

    // Transfers: injected USB faults first.
    uint32_t timeout = 0;
    int index = -1;
    Bytes data;
    uint8_t type = 0, request = 0, endpoint = 0;
    uint16_t value = 0, wIndex = 0;
    uint32_t length = 0;
    if (op == Op::ControlTransfer) {
        type = r.U8();
        request = r.U8();
        value = r.U16();
        wIndex = r.U16();
        length = r.U16();
        timeout = r.U32();
        data = r.Blob();
        // Bit 7 of the request type means device to host. In the other direction the data must be
        // exactly as long as announced; for a read, length is just the room the client offers.
        if (!r.Ok() || ((type & 0x80) == 0 && data.size() != length)) {
            ++malformed_;
            return TransferResult(LIBUSB_ERROR_INVALID_PARAM);
        }
        // For an interface request the low byte of wIndex is the interface number, so 0x0001
        // addresses interface 1.
        index = d->InterfaceIndex(static_cast<uint8_t>(wIndex));
    } else {
        endpoint = r.U8();
        length = r.U32();
        timeout = r.U32();
        data = r.Blob();
        // The bound on length applies to both directions and leaves 64 bytes of a message for the
        // fields around the data.
        if (!r.Ok() || ((endpoint & 0x80) == 0 && data.size() != length) || length > kMaxMessage - 64) {
            ++malformed_;
            return TransferResult(LIBUSB_ERROR_INVALID_PARAM);
        }
        index = d->InterfaceOfEndpoint(endpoint);
    }
    if (index < 0)
        return TransferResult(LIBUSB_ERROR_NOT_FOUND);
    auto claim = d->claims.find(d->interfaces[static_cast<size_t>(index)].number);
    // Checked before the injected faults, so a transfer without a claim is reported as such and
    // does not reach Take.
    if (claim == d->claims.end() || claim->second != c.id) {
        d->trace.Problem("transfer on an interface this handle has not claimed");
        return TransferResult(LIBUSB_ERROR_IO);
    }
    if (op == Op::BulkTransfer && d->stalled.count(endpoint))
        return TransferResult(LIBUSB_ERROR_PIPE);
    if (d->faults.Take(Fault::xfer_no_device))
        return TransferResult(LIBUSB_ERROR_NO_DEVICE);
    // A bulk endpoint stays stalled, and later transfers on it fail above, until ClearHalt or an
    // unplug. A control stall is not recorded, since in USB the next setup packet ends it.
    if (d->faults.Take(Fault::xfer_pipe)) {
        if (op == Op::BulkTransfer)
            d->stalled.insert(endpoint);
        return TransferResult(LIBUSB_ERROR_PIPE);
    }
    if (d->faults.Take(Fault::xfer_overflow))
        return TransferResult(LIBUSB_ERROR_OVERFLOW);
    if (d->faults.Take(Fault::xfer_timeout)) {
        if (immediateTimeouts_)
            return TransferResult(LIBUSB_ERROR_TIMEOUT);
        // The model is not asked, so no data can complete this transfer. With a timeout of 0 there
        // is no deadline, as in libusb: it then ends when the device goes away or
        // immediateTimeouts_ is on.
        Parked p;
        p.timeoutOnly = true;
        if (timeout)
            p.deadline = Clock::now() + std::chrono::milliseconds(timeout);
        c.parked = p;
        parked = true;
        return {};
    }
    TransportModel *model = d->Model(index);
    Bytes answer;
    if (op == Op::ControlTransfer) {
        if (d->faults.Take(Fault::control_zero))
            return TransferResult(0);
        int result;
        if (type == kSetReportType && request == kSetReport) {
            result = model->SetReport(value, data);
        } else if (type == kGetReportType && request == kGetReport) {
            result = model->GetReport(value, length, answer);
        } else {
            d->trace.Problem("control request not supported");
            result = LIBUSB_ERROR_PIPE;
        }
        // Stored before the answer is built, so a client that has its answer can expect
        // PersistCard to have been tried. Failed requests get here too, as they may have changed
        // the card.
        d->PersistCard();
        return TransferResult(result, answer);
    }
    if ((endpoint & 0x80) == 0) {
        int result = model->BulkOut(data);
        d->PersistCard();
        if (result < 0)
            return TransferResult(result);
        Writer w;
        // If the model takes 31 bytes, the answer is result 0, count 31 and no data.
        w.I32(0).U32(static_cast<uint32_t>(result)).Blob({});
        return w.Body();
    }
    Parked p;
    p.endpoint = endpoint;
    p.length = length;
    if (timeout)
        p.deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // Set before the first attempt because TryBulkIn reads endpoint and length from c.parked. If
    // the attempt finishes, the entry is cleared again and the reply goes out in the ordinary way.
    c.parked = p;
    bool still = false;
    Bytes reply = TryBulkIn(c, *d, still);
    if (still && immediateTimeouts_) {
        c.parked.reset();
        return TransferResult(LIBUSB_ERROR_TIMEOUT);
    }
    if (still) {
        parked = true;
        return {};
    }
    c.parked.reset();
    return reply;
}

// Makes one attempt without waiting. Exceptions are caught here because ServeParked calls it
// outside the try block of HandleMessages, where one would end the service.
Bytes Server::TryBulkIn(Connection &c, Device &d, bool &stillParked)
{
    int index = d.InterfaceOfEndpoint(c.parked->endpoint);
    Bytes out;
    int result;
    try {
        result = d.Model(index)->BulkIn(c.parked->length, out);
        d.PersistCard();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vtoken: held transfer failed: %s\n", e.what());
        stillParked = false;
        return TransferResult(LIBUSB_ERROR_OTHER);
    }
    // kNothingYet is tested before the error codes, so "no data so far" keeps the transfer waiting
    // and is not sent to the client as a result.
    stillParked = result == TransportModel::kNothingYet;
    if (stillParked)
        return {};
    if (result < 0)
        return TransferResult(result);
    return TransferResult(0, out);
}

// Looks at the fault with Armed and leaves it in place, so it holds transfers until it is cleared.
// Other operations pass, but wait if they stand behind a held transfer on the same connection.
bool Server::TransferHeld(Connection &c, uint8_t op)
{
    if (op != static_cast<uint8_t>(Op::ControlTransfer) && op != static_cast<uint8_t>(Op::BulkTransfer))
        return false;
    const Device *d = HandleDevice(c);
    return d && d->faults.Armed(Fault::xfer_held);
}

void Server::ServeParked()
{
    auto now = Clock::now();
    for (auto &entry : connections_) {
        Connection &c = *entry.second;
        if (c.held && !c.dead && !c.parked) {
            // Cleared before the retry, because HandleMessages sets it again if the fault is still
            // armed.
            c.held = false;
            HandleMessages(c);
        }
        if (!c.parked || c.dead)
            continue;
        Device *d = HandleDevice(c);
        Bytes reply;
        bool still = true;
        if (!d) {
            reply = TransferResult(LIBUSB_ERROR_NO_DEVICE);
            still = false;
        } else if (!c.parked->timeoutOnly) {
            reply = TryBulkIn(c, *d, still);
        }
        // Data is tried before the deadline is looked at, so a transfer that can finish in this
        // round succeeds even if its time has just run out.
        if (still && (immediateTimeouts_ || (c.parked->deadline && now >= *c.parked->deadline))) {
            reply = TransferResult(LIBUSB_ERROR_TIMEOUT);
            still = false;
        }
        if (still)
            continue;
        c.parked.reset();
        Reply(c, reply);
        // Requests that arrived behind the parked one are already in the buffer, and poll would
        // not report them again. The parked entry must be gone by now, or HandleMessages would
        // stop at once.
        HandleMessages(c);
    }
}

int Server::PollTimeoutMs() const
{
    int best = -1;
    auto now = Clock::now();
    if (acceptPausedUntil_) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*acceptPausedUntil_ - now).count();
        // Whole milliseconds are cut off, so one is added to avoid waking too early: 99.4 ms left
        // gives 99 + 1 = 100. Waking before the time would bring short extra rounds.
        best = ms < 0 ? 0 : static_cast<int>(ms) + 1;
    }
    for (const auto &entry : connections_) {
        const Connection &c = *entry.second;
        if (!c.parked || !c.parked->deadline)
            continue;
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*c.parked->deadline - now).count() + 1;
        // A passed deadline gives 0, so poll returns at once. The cap of 60000 keeps a distant
        // deadline within int; the loop then wakes early, finds nothing due and computes the wait
        // anew.
        int v = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
        if (best < 0 || v < best)
            best = v;
    }
    return best;
}

} // namespace vt
