// The type-2 driver's caches against the type-2 card model in process (a
// made-up transport hands every command to the model): a warm device open
// (attach to a shared cache another handle holds) and the replacement of one
// certificate among 100 in the object cache, each next to one plain command
// round trip to the same card. The cold-open case counts the card commands of
// a first open followed by loading 8 container records.
#include "drivers/type2/kvtype2.h"
#include "made_up_transport.h"
#include "model/type2_card.h"
#include "slot/kvslot.h"
#include "type2_test_support.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>

namespace {

using vt::Bytes;

using Link = madeup::CardLink<vt::Type2Card>;
const BlkType2HookTag kHooks = t2support::Block(Link::Secure);

uint64_t FixedClock() { return 5000; }

// A slot on the model with an application of 8 containers, each with an SM2
// signing key and a certificate.
struct Bench {
    vt::Type2Card card;
    uint32_t slot = 0;
    BlkShareMemTag *other = nullptr;
    Bench()
    {
        Link::Attach(&card);
        slot = madeup::StartSlot({Link::Plain}, ((uint32_t)getpid() << 8) ^ 0x7B000000u);
        if (!slot)
            return;
        Type2HookInstall(&kHooks);
        DrvStampSetClock(FixedClock);
        char media[32];
        snprintf(media, sizeof(media), "BENCH%08X", (unsigned)getpid());
        Type2CmdSetMediaId(slot, (const uint8_t *)media, (uint32_t)strlen(media));
        Type2AppDesc d = t2support::AppDesc("APP");
        Type2OpenRecord open;
        if (Type2CmdCreateApp(slot, &d) != 0 || Type2CmdOpenApp(slot, "APP", &open) != 0) {
            slot = 0;
            return;
        }
        card.FindApp(open.appId)->userOk = true;
        Bytes cert(1300, 0x30);
        for (int i = 0; i < 8; ++i) {
            std::string name = "C" + std::to_string(i);
            uint16_t cnt = 0;
            BlkAsymKeyTag key;
            if (Type2CmdCreateCnt(slot, open.appId, name.c_str(), &cnt) != 0 ||
                Type2CmdGenKeyPairTlv(slot, open.appId, cnt, KV_ASYM_ALG_SM2, 256, 2, &key) != 0 ||
                Type2CmdImportCert(slot, open.appId, cnt, 2, cert.data(), 1300) != 0)
                slot = 0;
        }
        Type2CmdCloseApp(slot, open.appId);
        DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, nullptr, 0);
    }
    ~Bench()
    {
        Type2DrvContext *ctx = nullptr;
        if (slot && Type2CtxGet(slot, &ctx) == 0 && ctx->mem)
            Type2CtxRelease(ctx, 1);
        if (other)
            KvShareMemClose(other);
        Type2HookInstall(nullptr);
        DrvStampSetClock(nullptr);
        DevSlotFinal();
        DevSlotSetOpsProvider(nullptr);
        Link::Attach(nullptr);
    }
    // Opens the token and keeps a second handle on its cache, as another process would.
    Type2DrvContext *OpenAndHold()
    {
        Type2DrvContext *ctx = nullptr;
        if (Type2DevOpen(slot) != 0 || Type2CtxGet(slot, &ctx) != 0)
            return nullptr;
        char name[512];
        Type2CacheName(&ctx->cache->summary, name, sizeof(name));
        if (!other && KvShareMemOpenPrivate(name, 0, &other) != 0)
            return nullptr;
        return ctx;
    }
};

void PlainRoundTrip(benchmark::State &state)
{
    Bench b;
    const uint8_t cmd[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t answer[4096];
    for (auto _ : state) {
        uint32_t len = sizeof(answer);
        if (!b.slot || DevSlotTransmit(b.slot, kTransmitPlain, cmd, sizeof(cmd), answer, &len) != 0) {
            state.SkipWithError("plain command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void WarmOpen(benchmark::State &state)
{
    Bench b;
    Type2DrvContext *ctx = b.slot ? b.OpenAndHold() : nullptr;
    if (!ctx || Type2CtxRelease(ctx, 1) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint64_t before = Link::commands;
    for (auto _ : state) {
        if (Type2DevOpen(b.slot) != 0 || Type2CtxGet(b.slot, &ctx) != 0 || Type2CtxRelease(ctx, 1) != 0) {
            state.SkipWithError("open failed");
            break;
        }
    }
    state.counters["card_commands"] = double(Link::commands - before);
    state.SetItemsProcessed(state.iterations());
}

void CertUpdate(benchmark::State &state)
{
    Bench b;
    Type2DrvContext *ctx = b.slot ? b.OpenAndHold() : nullptr;
    if (!ctx) {
        state.SkipWithError("set-up failed");
        return;
    }
    Bytes cert(1300, 0x31);
    for (uint32_t i = 0; i < 100; ++i)
        Type2ObjStoreCert(ctx, 1 + i / 20, i % 20, 2, cert.data(), (uint32_t)cert.size());
    uint8_t v = 0;
    for (auto _ : state) {
        cert[0] = v++;
        Type2ObjStoreCert(ctx, 3, 7, 2, cert.data(), (uint32_t)cert.size());
    }
    uint32_t len = 0;
    if (Type2ObjReadCert(ctx, 5, 19, 2, nullptr, &len) != 0 || len != cert.size())
        state.SkipWithError("the hundredth certificate is missing");
    state.SetItemsProcessed(state.iterations());
}

// Commands of a cold open and the loading of 8 container records.
void ColdOpenCommands(benchmark::State &state)
{
    double commands = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Bench b;
        state.ResumeTiming();
        uint64_t before = Link::commands;
        Type2DrvContext *ctx = nullptr;
        Type2AppEntry *e = nullptr;
        Type2AppRecord *r = nullptr;
        bool ok = b.slot && Type2DevOpen(b.slot) == 0 && Type2CtxGet(b.slot, &ctx) == 0 &&
                  Type2AppOpenByName(ctx, "APP", &e, &r) == 0;
        for (int i = 0; ok && i < 8; ++i) {
            Type2CntName *n = nullptr;
            Type2CntRecord *c = nullptr;
            std::string name = "C" + std::to_string(i);
            ok = Type2CntOpen(ctx, e, name.c_str(), &n, &c) == 0 && Type2CntGet(ctx, r, n->handle, &c) == 0;
        }
        if (!ok) {
            state.SkipWithError("cold open failed");
            break;
        }
        commands = double(Link::commands - before);
    }
    state.counters["card_commands"] = commands;
}

} // namespace

BENCHMARK(WarmOpen)->Name("type2_warm_open/ours");
BENCHMARK(PlainRoundTrip)->Name("type2_warm_open/plain");
BENCHMARK(CertUpdate)->Name("type2_cert_update/ours");
BENCHMARK(PlainRoundTrip)->Name("type2_cert_update/plain");
BENCHMARK(ColdOpenCommands)->Name("type2_cold_open_8_containers")->Iterations(3);
