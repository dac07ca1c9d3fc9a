// Stand-in for the system USB library: the same interface (built against its
// header), every call forwarded over a Unix socket to the virtual token
// service named by the test environment variable KV_VTOKEN_SOCKET. Device
// references are counted here, as libusb counts them in the process.
//
// A context keeps one connection for hot-plug notices and call counts; every
// opened device handle gets a connection of its own, so that the service ties
// interface claims to it and frees them when the handle or the process ends.
#include "wire/notice_page.h"
#include "wire/wire.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

// C linkage keeps the plain libusb symbol names, and default visibility exports them even if the
// rest is built hidden. A program linked against libusb can then bind to these functions
// unchanged; a public function without the macro would not be found under its libusb name.
#define VT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vt::Bytes;
using vt::Fn;
using vt::Op;

// Read by libusb_init for the context's connection and notice page, and again by libusb_open for
// each handle, so it has to keep its value while devices are still being opened.
constexpr const char *kSocketVariable = "KV_VTOKEN_SOCKET";

// One connection to the service; requests and answers strictly alternate.
// An answer that does not come within the answer time-out (beyond the
// transfer's own time-out) means the service is stuck: the connection is
// closed, since a late answer would be taken for the next request's.
class Channel {
public:
    // Takes ownership of fd: the destructor, Shut or a failed Call closes it.
    Channel(int fd, int answerTimeoutMs) : fd_(fd), answerTimeoutMs_(answerTimeoutMs) {}
    ~Channel()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Sends a request and returns the answer body; false when the service is gone.
    bool Call(vt::Writer &request, Bytes &answer, unsigned int transferTimeoutMs = 0)
    {
        // The mutex stays locked from the request to its answer, so threads sharing a channel take
        // turns and none reads another's answer. A call can therefore wait for the full time-out
        // of the one before it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0)
            return false;
        // The sum is formed in 64 bits and then capped, as a transfer time-out may use the whole
        // unsigned range. An answer time-out of 5000 and a transfer time-out of 1000 give 6000 ms;
        // 4294967295 plus 5000 is cut to INT_MAX and does not wrap to a short or negative wait.
        long long wait = static_cast<long long>(answerTimeoutMs_) + transferTimeoutMs;
        if (vt::Exchange(fd_, request.Body(), answer, static_cast<int>(std::min<long long>(wait, INT_MAX))))
            return true;
        // Setting fd_ to -1 makes the failure final: each later Call returns false at once, and
        // neither Shut nor the destructor closes a descriptor number that may since belong to
        // something else.
        close(fd_);
        fd_ = -1;
        return false;
    }
    // Closes the connection while others may still share the channel. Devices that outlive their
    // context keep a pointer to it, and their later calls then fail in Call without touching a
    // socket.
    void Shut()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    std::mutex mutex_;
    int fd_;
    int answerTimeoutMs_;
};

// Result of a simple call: the i32 at the start of the answer.
int CallResult(Channel &channel, vt::Writer &request)
{
    // A lost service and an answer too short to hold the result both become LIBUSB_ERROR_IO, so
    // callers see a plain libusb code either way.
    Bytes answer;
    if (!channel.Call(request, answer))
        return LIBUSB_ERROR_IO;
    vt::Reader r(answer);
    int32_t result = r.I32();
    return r.Ok() ? result : LIBUSB_ERROR_IO;
}

// A new connection to the service, or null (result says why).
std::unique_ptr<Channel> Connect(int &result)
{
    // The answer time-out is checked before the socket is tried, so a bad setting is reported as
    // LIBUSB_ERROR_INVALID_PARAM and not mistaken for an absent service. An unset socket variable
    // and a failed connection both give LIBUSB_ERROR_NOT_FOUND.
    int answerTimeoutMs = 0;
    if (!vt::AnswerTimeoutFromEnvironment(answerTimeoutMs)) {
        std::fprintf(stderr, "libusb stand-in: %s must be 1 to %d milliseconds\n", vt::kAnswerTimeoutVariable,
                     vt::kMaxAnswerTimeoutMs);
        result = LIBUSB_ERROR_INVALID_PARAM;
        return nullptr;
    }
    const char *path = std::getenv(kSocketVariable);
    int fd = path ? vt::ConnectService(path, answerTimeoutMs) : -1;
    if (fd < 0) {
        result = LIBUSB_ERROR_NOT_FOUND;
        return nullptr;
    }
    result = 0;
    return std::make_unique<Channel>(fd, answerTimeoutMs);
}

} // namespace

// A device as one context sees it, with the record received when it first became known. Its
// lifetime follows refs alone; userRefs only feeds the figure reported to the service. Sharing the
// channel lets a device referenced by the program outlive its context.
struct libusb_device {
    // Starts at 1 for the entry in the context's device map. That reference is given back when the
    // device leaves or the context ends.
    std::atomic<int> refs{1};
    vt::DeviceRecord record;
    std::shared_ptr<Channel> channel; // the context's connection, for call counts
    // References taken with libusb_ref_device and not yet given back. Real
    // libusb counts them in the process; the service only learns when the
    // device becomes held or no longer held here (and of every unref too many).
    std::mutex userMutex;
    // Guarded by userMutex. It may go below zero, which is how an unref too many becomes visible.
    int userRefs = 0;
};

// An open handle holds one reference on its device, taken in libusb_open and given back in
// libusb_close, so the device pointer stays valid after an unplug.
struct libusb_device_handle {
    libusb_device *device;
    std::unique_ptr<Channel> channel;
};

// One registered callback with its filter; vid, pid and cls may each be LIBUSB_HOTPLUG_MATCH_ANY.
struct HotplugCallback {
    libusb_hotplug_callback_handle handle;
    int events;
    int vid;
    int pid;
    int cls;
    libusb_hotplug_callback_fn fn;
    void *user;
};

// The largest 64-bit value, which a counter rising from a small number does not reach in practice,
// so the first event check of a context fetches.
constexpr uint64_t kNeverFetched = ~0ull;

// The mutex is recursive because a callback runs with it locked and may call back into the library
// on the same thread, for instance to deregister itself or list devices. Each entry in devices
// owns one reference.
struct libusb_context {
    std::shared_ptr<Channel> channel;
    std::recursive_mutex mutex;                  // devices and callbacks; held while callbacks run
    std::map<uint32_t, libusb_device *> devices; // attached devices known to this context
    std::vector<HotplugCallback> callbacks;
    // Handles start at 1, which leaves 0 free to mean "all callbacks" in Dispatch.
    int nextCallback = 1;
    int users = 1; // libusb_init(NULL) calls on the default context
    // The service's notice page, and its sequence number when this context
    // last fetched (kNeverFetched before the first fetch); read without the
    // mutex by the quiet check.
    vt::NoticePage *notices = nullptr;
    std::atomic<uint64_t> fetchedSequence{kNeverFetched};
};

namespace {

std::mutex g_defaultMutex;
libusb_context *g_default = nullptr;

// Maps a null context to the default one, as libusb's interface allows. The result is still null
// when no libusb_init(NULL) is in effect, so callers check it.
libusb_context *Resolve(libusb_context *ctx)
{
    if (ctx)
        return ctx;
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    return g_default;
}

// Tells the service that a function was called, for its call counts. The result is ignored: a
// failed count must not change what the counted function returns, also after the channel was shut.
void Note(const std::shared_ptr<Channel> &channel, Fn fn)
{
    if (!channel)
        return;
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::Note)).U8(static_cast<uint8_t>(fn));
    CallResult(*channel, w);
}

// References held by the library itself (attached list, open handles).
void Hold(libusb_device *dev) { dev->refs.fetch_add(1); }
// fetch_sub returns the value before the subtraction, so 1 means this was the last reference. A
// device that is attached and open has 2: the unplug leaves 1, and libusb_close then deletes it.
void Drop(libusb_device *dev)
{
    if (dev->refs.fetch_sub(1) == 1)
        delete dev;
}

// Finds or creates the device object for a record, with the context's mutex held by the caller.
// The key is the instance number, so repeated reports of one instance give the same pointer, which
// callers may compare. A new object's first reference belongs to the map, not to the caller.
libusb_device *Known(libusb_context *ctx, const vt::DeviceRecord &record)
{
    auto it = ctx->devices.find(record.instance);
    if (it != ctx->devices.end())
        return it->second;
    auto *dev = new libusb_device;
    dev->record = record;
    dev->channel = ctx->channel;
    ctx->devices[record.instance] = dev;
    return dev;
}

bool Matches(const HotplugCallback &cb, const libusb_device *dev, int event)
{
    if (!(cb.events & event))
        return false;
    if (cb.vid != LIBUSB_HOTPLUG_MATCH_ANY && cb.vid != dev->record.vid)
        return false;
    if (cb.pid != LIBUSB_HOTPLUG_MATCH_ANY && cb.pid != dev->record.pid)
        return false;
    // The class filter is compared with the interface classes, as the record's interfaces carry
    // the class here and the device descriptor reports class 0. One matching interface is enough;
    // a device without interfaces matches only LIBUSB_HOTPLUG_MATCH_ANY.
    if (cb.cls == LIBUSB_HOTPLUG_MATCH_ANY)
        return true;
    for (const auto &i : dev->record.interfaces)
        if (i.cls == cb.cls)
            return true;
    return false;
}

// Runs the matching callbacks; a callback answering 1 is deregistered.
void Dispatch(libusb_context *ctx, libusb_device *dev, int event, libusb_hotplug_callback_handle only = 0)
{
    // The loop walks a copy because a callback may register or deregister callbacks, which changes
    // the context's vector and would invalidate its iterators. A callback added during the round
    // is not called for this event. For the same reason the removal below searches by handle and
    // not by position.
    std::vector<HotplugCallback> callbacks = ctx->callbacks;
    for (const auto &cb : callbacks) {
        if ((only && cb.handle != only) || !Matches(cb, dev, event))
            continue;
        if (cb.fn(ctx, dev, static_cast<libusb_hotplug_event>(event), cb.user) == 1) {
            ctx->callbacks.erase(
                std::remove_if(ctx->callbacks.begin(), ctx->callbacks.end(),
                               [&](const HotplugCallback &c) { return c.handle == cb.handle; }),
                ctx->callbacks.end());
        }
    }
}

} // namespace

VT_EXPORT int libusb_init(libusb_context **out)
{
    // Only the default context is shared: a repeated libusb_init(NULL) just adds a user, while
    // each call with an out pointer makes a context and connection of its own.
    if (!out) {
        std::lock_guard<std::mutex> lock(g_defaultMutex);
        if (g_default) {
            ++g_default->users;
            return 0;
        }
    }
    int result = 0;
    std::shared_ptr<Channel> channel = Connect(result);
    if (!channel)
        return result;
    // Introduces the connection with the process id before any other request. If the service
    // refuses, the local channel pointer goes out of scope and closes the socket.
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::Hello)).U32(static_cast<uint32_t>(getpid()));
    result = CallResult(*channel, w);
    if (result != 0)
        return result;
    auto *ctx = new libusb_context;
    ctx->channel = channel;
    // The page may be null; event checks then ask the service each time.
    ctx->notices = vt::MapNoticePage(std::getenv(kSocketVariable), false);
    if (out) {
        *out = ctx;
    } else {
        std::lock_guard<std::mutex> lock(g_defaultMutex);
        g_default = ctx;
    }
    return 0;
}

VT_EXPORT void libusb_exit(libusb_context *ctx)
{
    if (!ctx) {
        std::lock_guard<std::mutex> lock(g_defaultMutex);
        // Each libusb_init(NULL) needs its own exit. With two users the first exit lowers the
        // count to 1 and returns; the second reaches 0 and tears the context down. Clearing
        // g_default lets a later init start afresh.
        if (!g_default || --g_default->users > 0)
            return;
        ctx = g_default;
        g_default = nullptr;
    }
    // Has to come before Shut, after which nothing more can be sent on this connection.
    Note(ctx->channel, Fn::exit);
    {
        // The inner block releases the mutex before the context that contains it is deleted.
        std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
        for (auto &d : ctx->devices)
            Drop(d.second); // devices still referenced live on until their last unref
        ctx->devices.clear();
    }
    ctx->channel->Shut();
    vt::UnmapNoticePage(ctx->notices);
    delete ctx;
}

VT_EXPORT int libusb_hotplug_register_callback(libusb_context *ctx, int events, int flags, int vendor_id,
                                               int product_id, int dev_class,
                                               libusb_hotplug_callback_fn cb_fn, void *user_data,
                                               libusb_hotplug_callback_handle *callback_handle)
{
    ctx = Resolve(ctx);
    if (!ctx || !cb_fn ||
        !(events & (LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)))
        return LIBUSB_ERROR_INVALID_PARAM;
    // Locked through the request and the callbacks, so a concurrent event check cannot deliver
    // notices between the list of attached devices and their report.
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    bool enumerate = (flags & LIBUSB_HOTPLUG_ENUMERATE) != 0;
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::HotplugRegister)).U8(enumerate ? 1 : 0);
    Bytes answer;
    if (!ctx->channel->Call(w, answer))
        return LIBUSB_ERROR_IO;
    vt::Reader r(answer);
    int result = r.I32();
    uint32_t n = r.U32();
    std::vector<vt::DeviceRecord> attached;
    // Stops as soon as the reader runs out, so a wrong count cannot keep the loop going. Nothing
    // is registered until the whole answer has been read and its result is 0.
    for (uint32_t i = 0; i < n && r.Ok(); ++i)
        attached.push_back(vt::GetDevice(r));
    if (!r.Ok())
        return LIBUSB_ERROR_IO;
    if (result != 0)
        return result;
    HotplugCallback cb{ctx->nextCallback++, events, vendor_id, product_id, dev_class, cb_fn, user_data};
    // Stored, and its handle handed out, before the first report: a callback that returns 1 during
    // enumeration can then be removed by Dispatch, and one that needs its own handle finds it set.
    ctx->callbacks.push_back(cb);
    if (callback_handle)
        *callback_handle = cb.handle;
    // Attached devices are reported before this call returns, on this thread.
    for (const auto &record : attached)
        Dispatch(ctx, Known(ctx, record), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, cb.handle);
    return 0;
}

VT_EXPORT void libusb_hotplug_deregister_callback(libusb_context *ctx, libusb_hotplug_callback_handle handle)
{
    ctx = Resolve(ctx);
    if (!ctx)
        return;
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    ctx->callbacks.erase(std::remove_if(ctx->callbacks.begin(), ctx->callbacks.end(),
                                        [&](const HotplugCallback &c) { return c.handle == handle; }),
                         ctx->callbacks.end());
    // The service is asked to stop only once no callback is left. While others remain they still
    // need notices, so the call is merely counted. An unknown handle removes nothing.
    if (ctx->callbacks.empty()) {
        vt::Writer w;
        w.U8(static_cast<uint8_t>(Op::HotplugDeregister));
        CallResult(*ctx->channel, w);
    } else {
        Note(ctx->channel, Fn::hotplug_deregister_callback);
    }
}

VT_EXPORT void libusb_interrupt_event_handler(libusb_context *ctx)
{
    ctx = Resolve(ctx);
    if (ctx)
        Note(ctx->channel, Fn::interrupt_event_handler);
}

// Fetches the queued notices and runs the callbacks on the calling thread. The tv and completed
// arguments have no effect, so the call does not wait for a notice to arrive.
VT_EXPORT int libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv, int *completed)
{
    (void)tv;
    (void)completed;
    ctx = Resolve(ctx);
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Read before the fetch: a notice queued meanwhile moves the number on,
    // so the next check fetches again.
    const uint64_t sequence = ctx->notices ? ctx->notices->sequence.load(std::memory_order_acquire) : 0;
    // The quiet path takes no lock and sends no message, which keeps frequent polling cheap. Since
    // the service sees no request, the check is counted in the shared page instead.
    if (ctx->notices && sequence == ctx->fetchedSequence.load(std::memory_order_acquire)) {
        ctx->notices->quietChecks.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::FetchEvents));
    Bytes answer;
    if (!ctx->channel->Call(w, answer))
        return LIBUSB_ERROR_IO;
    vt::Reader r(answer);
    int result = r.I32();
    uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        uint8_t event = r.U8();
        vt::DeviceRecord record = vt::GetDevice(r);
        // A broken record ends the loop, and the check after it returns LIBUSB_ERROR_IO. The
        // fetched sequence is then not stored, so the next call fetches again and does not take
        // the quiet path.
        if (!r.Ok())
            break;
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
            Dispatch(ctx, Known(ctx, record), event);
        } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
            auto it = ctx->devices.find(record.instance);
            if (it == ctx->devices.end())
                continue; // arrived and left before this context saw it
            libusb_device *dev = it->second;
            // The callback runs first, while the map's reference still keeps the device alive.
            // After Drop the pointer is valid only for holders of a reference of their own, such
            // as an open handle.
            Dispatch(ctx, dev, event);
            ctx->devices.erase(it);
            Drop(dev);
        }
    }
    // Notices the service could not queue for this context: its view of the
    // attached devices is no longer complete, which the caller must learn.
    uint32_t dropped = r.U32();
    if (!r.Ok())
        return LIBUSB_ERROR_IO;
    // Stored also when notices were dropped, so the overflow is returned by this call and the next
    // quiet check succeeds. The number is the one read before the fetch, not the page's current
    // one.
    ctx->fetchedSequence.store(sequence, std::memory_order_release);
    if (dropped > 0) {
        std::fprintf(stderr, "libusb stand-in: the service dropped %u hot-plug notices of this context\n",
                     dropped);
        return LIBUSB_ERROR_OVERFLOW;
    }
    return result;
}

VT_EXPORT int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    Note(dev->channel, Fn::get_device_descriptor);
    // Zeroed first, so the fields not set below read as 0: no string descriptors, and a device
    // class of 0, which in USB means that the interfaces define the class.
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->record.vid;
    desc->idProduct = dev->record.pid;
    desc->bcdDevice = 0x0100;
    desc->bNumConfigurations = 1;
    return 0;
}

VT_EXPORT int libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int port_numbers_len)
{
    if (!dev || !port_numbers || port_numbers_len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    Note(dev->channel, Fn::get_port_numbers);
    int n = static_cast<int>(dev->record.ports.size());
    // A buffer that is too small gets nothing, not a shortened path: three ports and room for two
    // give LIBUSB_ERROR_OVERFLOW. Otherwise the return value is the number of ports written.
    if (n > port_numbers_len)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(dev->record.ports.begin(), dev->record.ports.end(), port_numbers);
    return n;
}

VT_EXPORT uint8_t libusb_get_bus_number(libusb_device *dev)
{
    if (!dev)
        return 0;
    Note(dev->channel, Fn::get_bus_number);
    return dev->record.bus;
}

// Answered from the record without a Note, so this call does not appear in the service's counts.
VT_EXPORT uint8_t libusb_get_device_address(libusb_device *dev) { return dev ? dev->record.address : 0; }

// Builds the descriptor tree from the record in separate heap blocks: the configuration, the
// interface array, and for each interface one alternate setting and its endpoints. The caller owns
// it and gives it back through libusb_free_config_descriptor, which relies on this layout. Only
// index 0 exists.
VT_EXPORT int libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                           struct libusb_config_descriptor **config)
{
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    Note(dev->channel, Fn::get_config_descriptor);
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const auto &ifs = dev->record.interfaces;
    auto *c = static_cast<libusb_config_descriptor *>(std::calloc(1, sizeof(libusb_config_descriptor)));
    // One element more than needed, because calloc of zero elements may return null, which would
    // look like a lack of memory. The endpoint array below does the same.
    auto *interfaces = static_cast<libusb_interface *>(std::calloc(ifs.size() + 1, sizeof(libusb_interface)));
    if (!c || !interfaces) {
        std::free(c);
        std::free(interfaces);
        return LIBUSB_ERROR_NO_MEM;
    }
    // Adds up the length the descriptors would have on the wire. One interface with three
    // endpoints gives 9 + 9 + 3 * 7 = 39.
    uint16_t total = LIBUSB_DT_CONFIG_SIZE;
    for (size_t i = 0; i < ifs.size(); ++i) {
        auto *alt =
            static_cast<libusb_interface_descriptor *>(std::calloc(1, sizeof(libusb_interface_descriptor)));
        auto *eps = static_cast<libusb_endpoint_descriptor *>(
            std::calloc(ifs[i].endpoints.size() + 1, sizeof(libusb_endpoint_descriptor)));
        if (!alt || !eps) {
            // The blocks of the current interface are not linked in yet and are freed here.
            // Setting the count to i lets the free function walk just the finished ones: a failure
            // at i = 1 frees interface 0, the array and the configuration.
            std::free(alt);
            std::free(eps);
            c->interface = interfaces;
            c->bNumInterfaces = static_cast<uint8_t>(i);
            libusb_free_config_descriptor(c);
            return LIBUSB_ERROR_NO_MEM;
        }
        alt->bLength = LIBUSB_DT_INTERFACE_SIZE;
        alt->bDescriptorType = LIBUSB_DT_INTERFACE;
        alt->bInterfaceNumber = ifs[i].number;
        alt->bNumEndpoints = static_cast<uint8_t>(ifs[i].endpoints.size());
        alt->bInterfaceClass = ifs[i].cls;
        alt->bInterfaceSubClass = ifs[i].subClass;
        alt->bInterfaceProtocol = ifs[i].protocol;
        for (size_t j = 0; j < ifs[i].endpoints.size(); ++j) {
            eps[j].bLength = LIBUSB_DT_ENDPOINT_SIZE;
            eps[j].bDescriptorType = LIBUSB_DT_ENDPOINT;
            eps[j].bEndpointAddress = ifs[i].endpoints[j].address;
            eps[j].bmAttributes = ifs[i].endpoints[j].attributes;
            eps[j].wMaxPacketSize = ifs[i].endpoints[j].maxPacket;
            // Only interrupt endpoints get a polling interval; the others report 0.
            eps[j].bInterval = ifs[i].endpoints[j].attributes == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 1 : 0;
        }
        alt->endpoint = eps;
        interfaces[i].altsetting = alt;
        interfaces[i].num_altsetting = 1;
        total = static_cast<uint16_t>(total + LIBUSB_DT_INTERFACE_SIZE +
                                      LIBUSB_DT_ENDPOINT_SIZE * ifs[i].endpoints.size());
    }
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->wTotalLength = total;
    c->bNumInterfaces = static_cast<uint8_t>(ifs.size());
    c->bConfigurationValue = 1;
    // Bit 7 is set in every USB configuration; with the self-powered bit clear, the device counts
    // as bus powered. MaxPower is in units of 2 mA at USB 2.0, so 50 means 100 mA.
    c->bmAttributes = 0x80;
    c->MaxPower = 50;
    c->interface = interfaces;
    *config = c;
    return 0;
}

VT_EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    if (!config)
        return;
    // Frees from the leaves up, since each block holds the pointers to the next level. The casts
    // are needed because libusb declares these pointers const.
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a)
            std::free(const_cast<libusb_endpoint_descriptor *>(itf.altsetting[a].endpoint));
        std::free(const_cast<libusb_interface_descriptor *>(itf.altsetting));
    }
    std::free(const_cast<libusb_interface *>(config->interface));
    std::free(config);
}

namespace {

// Counts a reference of the caller's. The service's figure for the device in
// this client is 1 while the count is positive and the count itself when it
// is not, so a device left held shows as 1 and an unref too many as -1.
void CountUserRef(libusb_device *dev, int delta)
{
    // Held during the request too, so the service receives the changes in the order they were
    // counted.
    std::lock_guard<std::mutex> lock(dev->userMutex);
    int before = dev->userRefs;
    dev->userRefs += delta;
    // Only steps that touch zero or below are sent. Going 0, 1, 2, 1, 0, -1 sends +1, nothing,
    // nothing, -1, -1, and the deltas add up to -1, the same as the local count.
    if (before > 0 && dev->userRefs > 0)
        return;
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::Ref)).U32(dev->record.instance).I32(delta);
    CallResult(*dev->channel, w);
}

} // namespace

VT_EXPORT libusb_device *libusb_ref_device(libusb_device *dev)
{
    if (!dev)
        return nullptr;
    Hold(dev);
    CountUserRef(dev, 1);
    return dev;
}

VT_EXPORT void libusb_unref_device(libusb_device *dev)
{
    if (!dev)
        return;
    // Must come before Drop, which may delete the device along with the mutex and channel used
    // here.
    CountUserRef(dev, -1);
    Drop(dev);
}

VT_EXPORT int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    if (!dev || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    int result = 0;
    std::unique_ptr<Channel> channel = Connect(result);
    // The caller already has a device, so an unreachable service is passed on as an I/O error and
    // not as "not found". Other codes go through unchanged.
    if (!channel)
        return result == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_IO : result;
    vt::Writer w;
    // Names the instance and not the bus address, so a stale pointer from before a replug does not
    // stand for a newer instance. On refusal the channel's destructor closes the new connection.
    w.U8(static_cast<uint8_t>(Op::Open)).U32(dev->record.instance);
    result = CallResult(*channel, w);
    if (result != 0)
        return result;
    auto *h = new libusb_device_handle;
    h->device = dev;
    h->channel = std::move(channel);
    Hold(dev);
    *handle = h;
    return 0;
}

VT_EXPORT void libusb_close(libusb_device_handle *handle)
{
    if (!handle)
        return;
    // The count goes over the context's connection, reached through the device, so it has to
    // precede Drop, which may delete that device.
    Note(handle->device->channel, Fn::close);
    handle->channel.reset(); // the service frees the claims of this connection
    Drop(handle->device);
    delete handle;
}

namespace {

int InterfaceCall(libusb_device_handle *handle, Op op, int number)
{
    // The number travels as one byte, so values outside 0 to 255 are refused; 256 would otherwise
    // be sent as interface 0.
    if (!handle || number < 0 || number > 255)
        return LIBUSB_ERROR_INVALID_PARAM;
    vt::Writer w;
    w.U8(static_cast<uint8_t>(op)).U8(static_cast<uint8_t>(number));
    return CallResult(*handle->channel, w);
}

} // namespace

VT_EXPORT int libusb_kernel_driver_active(libusb_device_handle *handle, int interface_number)
{
    return InterfaceCall(handle, Op::KernelDriverActive, interface_number);
}

VT_EXPORT int libusb_detach_kernel_driver(libusb_device_handle *handle, int interface_number)
{
    return InterfaceCall(handle, Op::DetachKernelDriver, interface_number);
}

VT_EXPORT int libusb_claim_interface(libusb_device_handle *handle, int interface_number)
{
    return InterfaceCall(handle, Op::ClaimInterface, interface_number);
}

VT_EXPORT int libusb_release_interface(libusb_device_handle *handle, int interface_number)
{
    return InterfaceCall(handle, Op::ReleaseInterface, interface_number);
}

VT_EXPORT int libusb_clear_halt(libusb_device_handle *handle, unsigned char endpoint)
{
    if (!handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::ClearHalt)).U8(endpoint);
    return CallResult(*handle->channel, w);
}

VT_EXPORT int libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t bRequest,
                                      uint16_t wValue, uint16_t wIndex, unsigned char *data, uint16_t wLength,
                                      unsigned int timeout)
{
    // A null buffer is accepted only when wLength is 0, as for requests without a data stage.
    if (!handle || (wLength > 0 && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::ControlTransfer)).U8(request_type).U8(bRequest).U16(wValue).U16(wIndex);
    // The last number is the size of the data that follows: 0 for an IN transfer, which has
    // nothing to send, and wLength for OUT.
    w.U16(wLength).U32(timeout).U32(in ? 0 : wLength);
    if (!in)
        w.Raw(data, wLength);
    Bytes answer;
    // Passing the time-out on extends the wait for the answer, so a transfer that uses its full
    // time is not taken for a stuck service.
    if (!handle->channel->Call(w, answer, timeout))
        return LIBUSB_ERROR_IO;
    vt::Reader r(answer);
    int32_t result = r.I32();
    // Skips the count of bytes moved, which a bulk transfer uses; it must be read to reach the
    // data behind it.
    r.U32();
    Bytes got = r.Blob();
    if (!r.Ok())
        return LIBUSB_ERROR_IO;
    if (in && result > 0) {
        // The copy is bounded by the data received, the caller's buffer and the reported result,
        // and the return value is what was copied. With wLength 64, a result of 18 and 18 bytes
        // received, it returns 18. Errors and OUT results pass through as they are.
        size_t n = std::min<size_t>({got.size(), wLength, static_cast<size_t>(result)});
        if (n > 0)
            std::memcpy(data, got.data(), n);
        result = static_cast<int32_t>(n);
    }
    return result;
}

VT_EXPORT int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                                   int length, int *actual_length, unsigned int timeout)
{
    // Cleared before the checks, so an early error return leaves 0 and not an old count.
    if (actual_length)
        *actual_length = 0;
    if (!handle || length < 0 || (length > 0 && !data) ||
        static_cast<uint32_t>(length) > vt::kMaxMessage - 64)
        return LIBUSB_ERROR_INVALID_PARAM;
    bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    vt::Writer w;
    w.U8(static_cast<uint8_t>(Op::BulkTransfer)).U8(endpoint).U32(static_cast<uint32_t>(length)).U32(timeout);
    w.U32(in ? 0 : static_cast<uint32_t>(length));
    if (!in)
        w.Raw(data, static_cast<size_t>(length));
    Bytes answer;
    if (!handle->channel->Call(w, answer, timeout))
        return LIBUSB_ERROR_IO;
    vt::Reader r(answer);
    int32_t result = r.I32();
    uint32_t moved = r.U32();
    Bytes got = r.Blob();
    if (!r.Ok())
        return LIBUSB_ERROR_IO;
    // Data is handed over whatever the result says, so a transfer that timed out partway still
    // delivers its bytes. If 512 are asked for and 13 arrive with LIBUSB_ERROR_TIMEOUT, data gets
    // 13 bytes, actual_length is 13 and the time-out is returned.
    if (in) {
        size_t n = std::min<size_t>(got.size(), static_cast<size_t>(length));
        if (n > 0)
            std::memcpy(data, got.data(), n);
        moved = static_cast<uint32_t>(n);
    }
    // For OUT the count comes from the service, so it is limited to length before the caller sees
    // it.
    if (actual_length)
        *actual_length = static_cast<int>(std::min<uint32_t>(moved, static_cast<uint32_t>(length)));
    return result;
}

// Extras for diagnostics; the product does not depend on them.

VT_EXPORT const char *libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    default:
        // Positive codes are not libusb errors and read as unknown; LIBUSB_ERROR_OTHER and
        // unlisted negative codes share one name.
        return code > 0 ? "**UNKNOWN**" : "LIBUSB_ERROR_OTHER";
    }
}

VT_EXPORT const char *libusb_strerror(int code) { return libusb_error_name(code); }

VT_EXPORT int libusb_has_capability(uint32_t capability)
{
    // Programs commonly ask this before they register hot-plug callbacks; capabilities other than
    // these two are answered with 0.
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_HAS_HOTPLUG;
}

VT_EXPORT int libusb_set_option(libusb_context *ctx, enum libusb_option option, ...)
{
    (void)ctx;
    (void)option;
    // Options are accepted without effect, so a program that sets a log level, for example,
    // carries on.
    return 0;
}

// Returns the devices this context has learned of through callback registration and event fetches;
// no request goes to the service. Each entry carries a reference taken with Hold, which does not
// enter the user count reported to the service.
VT_EXPORT ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    ctx = Resolve(ctx);
    if (!ctx || !list)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    // The extra zeroed element is the null that ends the list; libusb_free_device_list depends on
    // it to stop.
    auto **out = static_cast<libusb_device **>(std::calloc(ctx->devices.size() + 1, sizeof(libusb_device *)));
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    size_t i = 0;
    for (auto &d : ctx->devices) {
        Hold(d.second);
        out[i++] = d.second;
    }
    *list = out;
    return static_cast<ssize_t>(i);
}

VT_EXPORT void libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    // Gives back the references taken for the list. With unref_devices at 0 only the array is
    // freed and the references stay with the caller.
    if (unref_devices)
        for (libusb_device **p = list; *p; ++p)
            Drop(*p);
    std::free(list);
}
