// Round trips through the stand-in USB library and the token service: the
// floor under every transport benchmark of the layers above.
//   vtoken_roundtrip_bench [benchmark options]
// Starts its own service on a private socket.
#include "bench/bench_service.h"
#include "client/control_client.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <libusb.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// An opened, claimed interface of the only device of the given kind.
struct Opened {
    explicit Opened(const std::string &kind)
    {
        vt::ControlClient control(vt::TheBenchService().socket);
        control.Command("reset");
        id = control.Create("kind=" + kind);
        control.Command("rule id=" + std::to_string(id) + " prefix=80EE echo=1");
        libusb_init(&ctx);
        libusb_hotplug_callback_handle h;
        libusb_hotplug_register_callback(
            ctx, 3, LIBUSB_HOTPLUG_ENUMERATE, -1, -1, -1,
            [](libusb_context *, libusb_device *d, libusb_hotplug_event, void *self) {
                static_cast<Opened *>(self)->device = d;
                return 0;
            },
            this, &h);
        if (!device || libusb_open(device, &handle) != 0 || libusb_claim_interface(handle, 0) != 0)
            std::abort();
    }
    ~Opened()
    {
        libusb_close(handle);
        libusb_exit(ctx);
    }
    uint32_t id = 0;
    libusb_context *ctx = nullptr;
    libusb_device *device = nullptr;
    libusb_device_handle *handle = nullptr;
};

// One 64-byte GET_REPORT: a single control transfer round trip.
void BM_Control64(benchmark::State &state)
{
    Opened dev("hid2");
    unsigned char report[64] = {0x21};
    for (auto _ : state) {
        if (libusb_control_transfer(dev.handle, 0xA1, 1, 0x0321, 0, report, 64, 3000) != 64)
            state.SkipWithError("control transfer failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Control64)->UseRealTime();

// A 4 KiB bulk OUT (an echo command to a CCID token) and its 4 KiB bulk IN answer.
void BM_Bulk4k(benchmark::State &state)
{
    Opened dev("ccid");
    std::vector<unsigned char> out(4096, 0x5A), in(4112);
    uint32_t apdu = 4096 - 10;
    unsigned char header[] = {0x6F,
                              static_cast<unsigned char>(apdu),
                              static_cast<unsigned char>(apdu >> 8),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0x80,
                              0xEE,
                              0x00,
                              0x00,
                              0x00,
                              static_cast<unsigned char>((apdu - 7) >> 8),
                              static_cast<unsigned char>(apdu - 7)};
    std::copy(header, header + sizeof header, out.begin());
    for (auto _ : state) {
        int n = 0;
        if (libusb_bulk_transfer(dev.handle, 0x01, out.data(), 4096, &n, 5000) != 0 ||
            libusb_bulk_transfer(dev.handle, 0x82, in.data(), 4112, &n, 5000) != 0)
            state.SkipWithError("bulk transfer failed");
    }
    state.SetItemsProcessed(state.iterations() * 2); // transfers
    state.SetBytesProcessed(state.iterations() * 2 * 4096);
}
BENCHMARK(BM_Bulk4k)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
