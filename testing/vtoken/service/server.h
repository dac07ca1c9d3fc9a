// The token service: one thread, one poll loop over a Unix stream socket.
// Context connections of the stand-in library receive hot-plug notices;
// every opened device handle has a connection of its own, so that claims
// die with it; control clients send text commands.
#pragma once

#include "service/bus_claim.h"
#include "service/device.h"
#include "wire/notice_page.h"

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vt {

class Server {
public:
    explicit Server(std::string socketPath);
    ~Server();
    // Creates the listening socket; false with a message on failure. A path
    // that is not a socket, or where a live service answers, is left alone.
    bool Listen(std::string &error);
    // Serves until a shutdown command, SIGTERM or SIGINT; returns the exit status.
    int Run();
    void Seed(uint64_t seed) { random_.Seed(seed); }

private:
    using Clock = std::chrono::steady_clock;

    struct Event {
        uint8_t kind; // LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED / _LEFT
        DeviceRecord record;
    };
    struct Parked {
        uint8_t endpoint = 0;
        uint32_t length = 0;
        bool timeoutOnly = false; // an injected time-out: nothing will come
        std::optional<Clock::time_point> deadline;
    };
    struct Connection {
        int fd = -1;
        uint64_t id = 0;
        Bytes in;
        Bytes out;
        uint32_t pid = 0;
        bool hotplug = false;
        std::deque<Event> events;
        bool handle = false;
        uint32_t deviceId = 0;
        uint32_t instance = 0;
        std::optional<Parked> parked;
        bool held = false; // a transfer waits in the input while its device holds transfers
        // Device instance -> 1 while the client holds the device; negative: unrefs too many.
        std::map<uint32_t, int> refs;
        uint32_t droppedEvents = 0; // hot-plug notices lost since the last fetch
        bool dead = false;
    };

    bool BindFresh(std::string &error);
    void Accept();
    // Input held for a connection: one whole message and its length at most.
    static bool InputFull(const Connection &c);
    void ReadFrom(Connection &c, bool hangUp);
    void WriteTo(Connection &c);
    void HandleMessages(Connection &c);
    void Reply(Connection &c, const Bytes &body);
    void Drop(Connection &c);
    Bytes Handle(Connection &c, Op op, Reader &r, bool &parked);
    Bytes HandleTransfer(Connection &c, Op op, Reader &r, bool &parked);
    Bytes TryBulkIn(Connection &c, Device &d, bool &stillParked);
    // Whether a message of operation op waits while its device holds transfers.
    bool TransferHeld(Connection &c, uint8_t op);
    void ServeParked();
    int PollTimeoutMs() const;

    Device *DeviceById(uint32_t id);
    Device *HandleDevice(Connection &c); // device of a handle connection while plugged
    void Notify(uint8_t kind, const DeviceRecord &record);
    void PlugDevice(Device &d);
    void UnplugDevice(Device &d);

    // Text control commands.
    std::string Control(const std::string &line);
    std::string RunControl(const std::string &line);
    std::string Counters(const std::map<std::string, std::string> &args);
    std::string TraceOf(Device &d, const std::string &what);

    std::string path_;
    int listen_ = -1;
    dev_t socketDevice_ = 0; // identity of the socket file this service made
    ino_t socketInode_ = 0;
    std::optional<Clock::time_point> acceptPausedUntil_; // out of descriptors: not accepting until then
    bool acceptFailing_ = false;                         // reported once until an accept succeeds
    bool stop_ = false;
    uint64_t nextConnection_ = 1;
    uint32_t nextDevice_ = 1;
    uint32_t nextInstance_ = 1;
    uint8_t nextAddress_ = 2;
    BusClaim busClaim_;
    uint8_t defaultBus_ = 1; // the bus of devices created without bus=
    bool immediateTimeouts_ = false;
    Random random_;
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::map<uint32_t, std::unique_ptr<Device>> devices_;
    std::array<uint64_t, static_cast<size_t>(Fn::Count)> calls_{};
    NoticePage *notices_ = nullptr; // shared with the stand-ins (null: none could be made)
    uint64_t malformed_ = 0;
};

} // namespace vt
