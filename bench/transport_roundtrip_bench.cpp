// APDU round trips per second through each transport against the token
// service, with the number of USB library calls each exchange costs (the
// device is opened, claimed, released and closed around every exchange).
#include "transport/kvtransport.h"
#include "bench_service.h"
#include "client/control_client.h"
#include "kv_build_settings.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

long long UsbCalls(vt::ControlClient &control)
{
    long long total = 0;
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test: "calls.x" is added, "usb.calls.x" is not.
    for (const auto &[name, value] : control.Counters())
        if (name.rfind("calls.", 0) == 0)
            total += value;
    return total;
}

void RoundTrip(benchmark::State &state, const char *kind, uint32_t transport, uint32_t tokenType)
{
    vt::ControlClient control(vt::TheBenchService().socket);
    vt::BenchToken token(std::string("kind=") + kind);
    // Makes the token answer any command starting 00 B0 with 255 patterned bytes and status 9000.
    // The command and the length check in the loop below depend on this rule.
    control.Command("rule id=" + std::to_string(token.id) + " prefix=00B0 pattern=255 sw=9000");

    DeviceFilterBlock filter = {};
    filter.transportMask = 7;
    for (auto &list : filter.allow) {
        list.count = 1;
        // The vendor id sits in the upper 16 bits and the product wildcard in the lower ones, so
        // every list admits all products of this one vendor.
        list.ids[0] = static_cast<uint32_t>(KV_MAKER_VENDOR_ID) << 16 | KV_VIDPID_ANY;
    }
    DevTransportSetFilter(&filter);
    TransportOps ops;
    DevTransportGetOps(transport, &ops);
    if (ops.Init() != KV_OK) {
        state.SkipWithError("transport did not start");
        return;
    }
    // The enumeration callback is a plain function pointer, so its lambda cannot capture a local.
    // A static is reachable but outlives the run, hence the clear, which keeps a name from an
    // earlier transport out of Open. If several devices are reported, the last one wins.
    static std::string name;
    name.clear();
    ops.Enumerate([](const char *n, const char *, uint32_t, uint32_t) { name = n; });
    void *handle = nullptr;
    if (ops.Open(name.c_str(), tokenType, &handle) != KV_OK) {
        state.SkipWithError("no device");
        ops.Release();
        return;
    }
    const uint8_t command[5] = {0x00, 0xB0, 0x00, 0x00, 0xFF};
    uint8_t response[4096];
    // Read after the device was opened by name, so calls made by Init, Enumerate and Open are not
    // counted.
    long long callsBefore = UsbCalls(control);
    for (auto _ : state) {
        uint32_t length = sizeof(response);
        if (ops.Transmit(handle, 0, command, sizeof(command), response, &length) != KV_OK || length != 255)
            state.SkipWithError("exchange failed");
    }
    long long calls = UsbCalls(control) - callsBefore;
    // An average over the run: 800 calls in 100 iterations give 8 per exchange.
    state.counters["usb_calls_per_apdu"] =
        static_cast<double>(calls) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    ops.Close(handle);
    ops.Release();
}

void BM_ApduHid1(benchmark::State &s) { RoundTrip(s, "hid1", KV_TRANSPORT_HID, 1); }
void BM_ApduHid2(benchmark::State &s) { RoundTrip(s, "hid2", KV_TRANSPORT_HID, 2); }
void BM_ApduCcid(benchmark::State &s) { RoundTrip(s, "ccid", KV_TRANSPORT_CCID, 0); }
void BM_ApduMsd1(benchmark::State &s) { RoundTrip(s, "msd1", KV_TRANSPORT_MSD, 1); }
void BM_ApduMsd2(benchmark::State &s) { RoundTrip(s, "msd2", KV_TRANSPORT_MSD, 2); }
// An exchange is mostly waiting for the token service, which does not show in this thread's CPU
// time, so rates are based on wall-clock time.
BENCHMARK(BM_ApduHid1)->UseRealTime();
BENCHMARK(BM_ApduHid2)->UseRealTime();
BENCHMARK(BM_ApduCcid)->UseRealTime();
BENCHMARK(BM_ApduMsd1)->UseRealTime();
BENCHMARK(BM_ApduMsd2)->UseRealTime();

} // namespace
