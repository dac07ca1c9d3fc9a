// One synchronous verify-PIN dialog exchange against a responder that answers
// at once, next to a bare 4096-byte round trip on a channel of the same kind
// and to the heartbeat probe the client makes before each request. Each case
// runs 200 times and reports mean, median and 99th percentile.
#include "kvslotdialog.h"
#include "responder_control.h"

#include "exchange_timing.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kExchanges = 200;

BlkCommInitParamTag ChannelParam(const std::string &name)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof param);
    param.type = 1;
    snprintf(param.shm.name, sizeof param.shm.name, "%s", name.c_str());
    param.shm.dataSize = UI_CHANNEL_DATA_SIZE;
    return param;
}

// Each iteration makes 200 exchanges, so the cases compare by their time per
// iteration; the counters are per exchange.
void DialogVerifyPin(benchmark::State &state)
{
    KvCommonLibInit();
    dlg::ResponderControl control(true);
    setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control.Socket().c_str(), 1);
    control.Command(dlg::Answer(1, UI_STATUS_DONE).Pin(320, "123456").Times(-1).Command());
    UiBridgeStart(UI_MODE_BRIDGE, 0x5B000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFFu), nullptr);
    BlkUiRequestCtxTag ctx = {};
    BlkUiPinAnswerTag pin = {};
    // The first request waits for the server and opens the session.
    if (!control.WaitReady(1, 10000) || UiDlgVerifyPin(&ctx, 1, 0, &pin) != 0) {
        state.SkipWithError("no dialog responder");
    } else {
        TimeEachExchange(state, kExchanges, [&] { return UiDlgVerifyPin(&ctx, 1, 0, &pin) == 0; });
    }
    UiBridgeStop();
    control.EndResponders();
    unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
    KvCommonLibRelease();
}

// A forked echo server on a channel of the dialog session's kind; the case
// runs against it and the server is killed afterwards.
template <typename Body> void AgainstEchoServer(benchmark::State &state, const char *tag, Body body)
{
    KvCommonLibInit();
    const std::string name = std::string("kvbench ") + tag + " " + std::to_string(getpid());
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t server = fork();
    if (server == 0) {
        BlkCommInitParamTag param = ChannelParam(name);
        void *channel = nullptr;
        KvResult r = KvCommConnectAsServer(&param, &channel);
        if (write(ready[1], &r, sizeof r) != sizeof r)
            _exit(1);
        std::vector<uint8_t> buffer(UI_RECORD_SIZE);
        for (;;) {
            uint32_t size = static_cast<uint32_t>(buffer.size());
            if (KvCommListen(channel, buffer.data(), &size) != KV_OK)
                continue;
            BlkCommNotifyDataTag answer = {3, buffer.data(), size};
            KvCommNotify(channel, &answer);
        }
    }
    KvResult started = KV_ERR_GENERAL;
    if (read(ready[0], &started, sizeof started) != sizeof started)
        started = KV_ERR_GENERAL;
    close(ready[0]);
    close(ready[1]);
    BlkCommInitParamTag param = ChannelParam(name);
    void *channel = nullptr;
    if (started != KV_OK || KvCommConnect(&param, 2000, &channel) != KV_OK)
        state.SkipWithError("channel not started");
    else
        body(channel);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    if (channel)
        KvCommDisconnect(channel);
    KvCommonLibRelease();
}

void BareCommit(benchmark::State &state)
{
    AgainstEchoServer(state, "dialog commit", [&](void *channel) {
        std::vector<uint8_t> record(UI_RECORD_SIZE, 0x5A);
        TimeEachExchange(state, kExchanges, [&] {
            return KvCommCommit(channel, record.data(), UI_RECORD_SIZE, record.data(), UI_RECORD_SIZE) ==
                   KV_OK;
        });
    });
}

void HeartbeatProbe(benchmark::State &state)
{
    AgainstEchoServer(state, "dialog probe", [&](void *channel) {
        TimeEachExchange(state, kExchanges, [&] {
            EnBool connected = 0;
            return KvCommIsConnected(channel, &connected) == KV_OK && connected;
        });
    });
}

} // namespace

BENCHMARK(DialogVerifyPin)->Name("dialog_verify_pin/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BareCommit)->Name("dialog_verify_pin/bare_commit_4k")->Unit(benchmark::kMillisecond);
BENCHMARK(HeartbeatProbe)->Name("dialog_verify_pin/heartbeat_probe")->Unit(benchmark::kMillisecond);
