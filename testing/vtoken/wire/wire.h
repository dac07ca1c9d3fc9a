// Messages between the stand-in USB library, the control client and the
// token service. Every message is a u32 little-endian body length followed by
// the body. A request body starts with a one-byte operation; an answer body
// starts with an i32 result (a libusb error number or a byte count).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

// Largest body either side accepts; larger announcements drop the connection.
constexpr uint32_t kMaxMessage = 1u << 20;

enum class Op : uint8_t {
    Hello = 1,          // u32 pid; a context connection introduces itself
    HotplugRegister,    // u8 enumerate -> u32 n, n device records
    HotplugDeregister,  //
    FetchEvents,        // -> u32 n, n x (u8 event, device record), u32 notices dropped since the last fetch
    Note,               // u8 function: counts a call answered inside the stand-in
    Ref,                // u32 instance, i32 delta
    Open,               // u32 instance; turns the connection into a handle connection
    KernelDriverActive, // u8 interface
    DetachKernelDriver, // u8 interface
    ClaimInterface,     // u8 interface
    ReleaseInterface,   // u8 interface
    ControlTransfer,    // u8 type, u8 request, u16 value, u16 index, u16 length, u32 timeout, data
    BulkTransfer,       // u8 endpoint, u32 length, u32 timeout, data (OUT) -> data (IN)
    ClearHalt,          // u8 endpoint
    Control,            // text command -> text answer
    Count
};

// libusb functions whose calls the service counts, in export order.
#define VT_FUNCTIONS(X)                \
    X(init)                            \
    X(exit)                            \
    X(hotplug_register_callback)       \
    X(hotplug_deregister_callback)     \
    X(interrupt_event_handler)         \
    X(handle_events_timeout_completed) \
    X(get_device_descriptor)           \
    X(get_port_numbers)                \
    X(get_bus_number)                  \
    X(get_config_descriptor)           \
    X(free_config_descriptor)          \
    X(ref_device)                      \
    X(unref_device)                    \
    X(open)                            \
    X(close)                           \
    X(kernel_driver_active)            \
    X(detach_kernel_driver)            \
    X(claim_interface)                 \
    X(release_interface)               \
    X(control_transfer)                \
    X(bulk_transfer)                   \
    X(clear_halt)

enum class Fn : uint8_t {
#define VT_ENUM(name) name,
    VT_FUNCTIONS(VT_ENUM)
#undef VT_ENUM
    // One past the last function.
    Count
};

inline const char *FnName(Fn fn)
{
    static const char *const names[] = {
#define VT_NAME(name) #name,
        VT_FUNCTIONS(VT_NAME)
#undef VT_NAME
    };
    return fn < Fn::Count ? names[static_cast<int>(fn)] : "?";
}

// Bounded little-endian writer and reader for message bodies.
class Writer {
public:
    Writer &U8(uint8_t v)
    {
        buf_.push_back(v);
        return *this;
    }
    Writer &U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
    Writer &U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
    Writer &I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
    Writer &Raw(const uint8_t *p, size_t n)
    {
        buf_.insert(buf_.end(), p, p + n);
        return *this;
    }
    Writer &Blob(const Bytes &b)
    {
        U32(static_cast<uint32_t>(b.size()));
        return Raw(b.data(), b.size());
    }
    Writer &Text(const std::string &s)
    {
        U32(static_cast<uint32_t>(s.size()));
        return Raw(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    Bytes &Body() { return buf_; }

private:
    Bytes buf_;
};

class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const Bytes &b) : Reader(b.data(), b.size()) {}
    bool Ok() const { return ok_; }
    size_t Left() const { return n_ - pos_; }
    uint8_t U8() { return Need(1) ? p_[pos_++] : 0; }
    uint16_t U16()
    {
        uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    uint32_t U32()
    {
        uint32_t lo = U16();
        return lo | (static_cast<uint32_t>(U16()) << 16);
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    Bytes Blob()
    {
        uint32_t n = U32();
        if (!Need(n))
            return {};
        Bytes b(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return b;
    }
    std::string Text()
    {
        Bytes b = Blob();
        return std::string(b.begin(), b.end());
    }

private:
    bool Need(size_t k)
    {
        if (!ok_ || n_ - pos_ < k) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// What the stand-in needs to know about a device: identity, place and the
// one configuration it offers.
struct EndpointRecord {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 64;
};

struct InterfaceRecord {
    uint8_t number = 0;
    uint8_t cls = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointRecord> endpoints;
};

struct DeviceRecord {
    uint32_t instance = 0; // new for every plug: a replugged token is a new libusb device
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::vector<uint8_t> ports;
    std::vector<InterfaceRecord> interfaces;
};

inline void PutDevice(Writer &w, const DeviceRecord &d)
{
    w.U32(d.instance).U16(d.vid).U16(d.pid).U8(d.bus).U8(d.address);
    w.U8(static_cast<uint8_t>(d.ports.size())).Raw(d.ports.data(), d.ports.size());
    w.U8(static_cast<uint8_t>(d.interfaces.size()));
    for (const auto &i : d.interfaces) {
        w.U8(i.number).U8(i.cls).U8(i.subClass).U8(i.protocol).U8(static_cast<uint8_t>(i.endpoints.size()));
        for (const auto &e : i.endpoints)
            w.U8(e.address).U8(e.attributes).U16(e.maxPacket);
    }
}

inline DeviceRecord GetDevice(Reader &r)
{
    DeviceRecord d;
    d.instance = r.U32();
    d.vid = r.U16();
    d.pid = r.U16();
    d.bus = r.U8();
    d.address = r.U8();
    uint8_t np = r.U8();
    for (uint8_t k = 0; k < np && r.Ok(); ++k)
        d.ports.push_back(r.U8());
    uint8_t ni = r.U8();
    for (uint8_t k = 0; k < ni && r.Ok(); ++k) {
        InterfaceRecord i;
        i.number = r.U8();
        i.cls = r.U8();
        i.subClass = r.U8();
        i.protocol = r.U8();
        uint8_t ne = r.U8();
        for (uint8_t j = 0; j < ne && r.Ok(); ++j) {
            EndpointRecord e;
            e.address = r.U8();
            e.attributes = r.U8();
            e.maxPacket = r.U16();
            i.endpoints.push_back(e);
        }
        d.interfaces.push_back(i);
    }
    return d;
}

// How long a client waits for the service. The service answers every request
// at once except a transfer, which it answers by the transfer's own time-out;
// the longest time-out the host gives a card operation is 60 s. A service that
// has not answered a few seconds after that is taken for stuck.
constexpr int kLongestCardOperationMs = 60000;
constexpr int kDefaultAnswerTimeoutMs = kLongestCardOperationMs + 5000;
constexpr int kMaxAnswerTimeoutMs = 24 * 3600 * 1000;
// Test-only setting of the answer time-out in milliseconds, read by the
// stand-in library and by kv-vtoken.
constexpr const char *kAnswerTimeoutVariable = "KV_VTOKEN_ANSWER_MS";

// Strict decimal or 0x-hexadecimal number in [low, high]: no sign, no spaces,
// nothing after the digits.
bool ParseNumber(const std::string &text, unsigned long long low, unsigned long long high,
                 unsigned long long &out);
// The answer time-out from kAnswerTimeoutVariable (kDefaultAnswerTimeoutMs when
// unset); false when it is set to something other than 1..kMaxAnswerTimeoutMs.
bool AnswerTimeoutFromEnvironment(int &timeoutMs);

// Helpers for clients: send one body, receive one body. timeoutMs < 0 waits
// without limit; otherwise false once that many milliseconds have passed.
bool SendMessage(int fd, const Bytes &body, int timeoutMs = -1);
bool ReceiveMessage(int fd, Bytes &body, int timeoutMs = -1);
// One request and its answer within timeoutMs in all.
bool Exchange(int fd, const Bytes &request, Bytes &answer, int timeoutMs);
// Connects to the service socket (a blocking descriptor); -1 on failure or
// when the service's queue of new connections stays full for timeoutMs.
int ConnectService(const std::string &path, int timeoutMs = kDefaultAnswerTimeoutMs);

} // namespace vt
