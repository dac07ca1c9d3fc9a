// A libusb context with a hot-plug callback that records every notice, as
// the product's device manager registers it (arrived + left, enumerate,
// every id and class).
#pragma once

#include <libusb.h>
#include <thread>
#include <vector>

namespace vt {

// The pointer is kept without a reference of its own. Once the device has left and its references
// are dropped, use it only to compare identities, not to query the device.
struct HotplugNotice {
    libusb_device *device;
    libusb_hotplug_event event;
    std::thread::id thread;
};

class UsbSession {
public:
    UsbSession()
    {
        // The result fields start at -99, which is also LIBUSB_ERROR_OTHER, so a step that was not
        // reached reads as a failure: if init fails, registerResult stays -99.
        initResult = libusb_init(&ctx);
        if (initResult == 0)
            registerResult = libusb_hotplug_register_callback(
                ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &UsbSession::OnEvent, this, &handle);
    }
    ~UsbSession()
    {
        if (ctx) {
            // Wakes a thread that may be waiting in event handling. The callback is then
            // deregistered before the references go, so no late notice can touch attached while it
            // is walked.
            libusb_interrupt_event_handler(ctx);
            libusb_hotplug_deregister_callback(ctx, handle);
            // References must be dropped while the context still exists, so this comes before
            // libusb_exit.
            for (libusb_device *d : attached)
                libusb_unref_device(d);
            libusb_exit(ctx);
        }
    }
    // Delivers pending notices the way the device manager does.
    void Pump()
    {
        // A zero timeout handles what is already pending and returns at once. OnEvent runs inside
        // this call, on the calling thread.
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(ctx, &zero, nullptr);
    }
    // Gives nullptr both for no device and for several, so a test that expects one device fails in
    // either case.
    libusb_device *Only() const { return attached.size() == 1 ? attached[0] : nullptr; }

    libusb_context *ctx = nullptr;
    libusb_hotplug_callback_handle handle = 0;
    int initResult = -99;
    int registerResult = -99;
    std::vector<HotplugNotice> notices;
    std::vector<libusb_device *> attached; // one reference held each, like the manager's table

private:
    static int OnEvent(libusb_context *, libusb_device *device, libusb_hotplug_event event, void *self)
    {
        auto *s = static_cast<UsbSession *>(self);
        s->notices.push_back({device, event, std::this_thread::get_id()});
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
            s->attached.push_back(libusb_ref_device(device));
        } else {
            // Drops the reference taken on arrival. The loop ends right after erase, because erase
            // invalidates the iterator.
            for (auto it = s->attached.begin(); it != s->attached.end(); ++it) {
                if (*it == device) {
                    libusb_unref_device(device);
                    s->attached.erase(it);
                    break;
                }
            }
        }
        // Zero keeps the callback registered; libusb removes a callback that returns 1.
        return 0;
    }
};

// An opened, claimed interface.
class OpenInterface {
public:
    OpenInterface(libusb_device *device, int number)
    {
        // The claim is tried only after a successful open, so claimResult stays -99 when the
        // device could not be opened.
        openResult = libusb_open(device, &handle);
        if (openResult == 0)
            claimResult = libusb_claim_interface(handle, number);
    }
    ~OpenInterface()
    {
        if (handle)
            libusb_close(handle);
    }
    bool Ready() const { return openResult == 0 && claimResult == 0; }

    libusb_device_handle *handle = nullptr;
    int openResult = -99;
    int claimResult = -99;
};

} // namespace vt
