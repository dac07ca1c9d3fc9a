// The type-2 driver's caches against the type-2 card model in process (a
// made-up transport hands every command to the model): a warm device open
// (attach to a shared cache another handle holds) and the replacement of one
// certificate among 100 in the object cache, each next to one plain command
// round trip to the same card. The cold-open case counts the card commands of
// a first open followed by loading 8 container records.
#include "drivers/type2/kvtype2.h"
#include "model/type2_card.h"
#include "slot/kvslot.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>

namespace {

using vt::Bytes;

struct Model {
    vt::Type2Card card;
    uint64_t commands = 0;
};
Model *g_model = nullptr;

KvResult Answer(const vt::CardReply &r, uint8_t *resp, uint32_t *ioLen)
{
    if (r.data.size() > *ioLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (!r.data.empty())
        memcpy(resp, r.data.data(), r.data.size());
    *ioLen = (uint32_t)r.data.size();
    return r.sw == 0x9000 ? 0 : 0xE0610000u | r.sw;
}
KvResult PlainTransmit(void *, uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    g_model->commands++;
    return Answer(g_model->card.Process(Bytes(cmd, cmd + len)), resp, ioLen);
}
KvResult SecureTransmit(uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    g_model->commands++;
    return Answer(g_model->card.ProcessWrapped(Bytes(cmd, cmd + len)), resp, ioLen);
}
KvResult SerialText(uint32_t slot, uint8_t *buf, uint32_t *ioLen)
{
    Type2DevInfo *info = nullptr;
    KvResult rc = Type2GetDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    uint32_t n = info->serial[31] ? 32 : (uint32_t)strnlen(info->serial, 32);
    return KvGetReturnData(info->serial, n, buf, ioLen);
}
const BlkType2HookTag kHooks = [] {
    BlkType2HookTag b = {};
    b.u8Size = sizeof(b);
    b.Type2HookTransmit = SecureTransmit;
    b.Type2HookReadDevInfo = SerialText;
    return b;
}();

KvResult Ok() { return 0; }
KvResult Enumerate(PFN_DevEnumCallback cb)
{
    cb("IOUSB#Vid_2B4C&Pid_B006#Bus_01#Location_1#Class=03,Interface=00", "", 0x2B4CB006, KV_TRANSPORT_HID);
    return 0;
}
KvResult Open(const char *, uint32_t, void **h)
{
    *h = (void *)1;
    return 0;
}
KvResult Present(void *) { return 0; }
KvResult Status(void *, uint8_t *, uint32_t *ioLen)
{
    *ioLen = 0;
    return 0;
}
KvResult Provider(uint32_t type, TransportOps *ops)
{
    if (type != KV_TRANSPORT_HID)
        return KV_ERR_DEV_PARAM;
    *ops = {Ok, Ok, Enumerate, Open, Present, Present, PlainTransmit, Status};
    return 0;
}
uint64_t FixedClock() { return 5000; }

// A slot on the model with an application of 8 containers, each with an SM2
// signing key and a certificate.
struct Bench {
    Model model;
    uint32_t slot = 0;
    BlkShareMemTag *other = nullptr;
    Bench()
    {
        g_model = &model;
        DevSlotSetOpsProvider(Provider);
        DeviceFilterBlock f = {};
        f.productId = ((uint32_t)getpid() << 8) ^ 0x7B000000u;
        f.transportMask = KV_TRANSPORT_HID;
        f.allow[kListHid].count = 1;
        f.allow[kListHid].ids[0] = 0xFFFFFFFFu;
        uint32_t ids[32], count = 32;
        if (DevSlotInit(&f) != 0 || DevSlotEnumerate(ids, &count) != 0 || count == 0)
            return;
        slot = ids[0];
        Type2HookInstall(&kHooks);
        DrvStampSetClock(FixedClock);
        char media[32];
        snprintf(media, sizeof(media), "BENCH%08X", (unsigned)getpid());
        Type2CmdSetMediaId(slot, (const uint8_t *)media, (uint32_t)strlen(media));
        Type2AppDesc d = {};
        strcpy(d.name, "APP");
        strcpy((char *)d.userPin, "user1234");
        strcpy((char *)d.soPin, "admin123");
        d.soRetries = d.userRetries = 6;
        d.createRights = 0xFF;
        Type2OpenRecord open;
        if (Type2CmdCreateApp(slot, &d) != 0 || Type2CmdOpenApp(slot, "APP", &open) != 0) {
            slot = 0;
            return;
        }
        model.card.FindApp(open.appId)->userOk = true;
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
        g_model = nullptr;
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
    uint64_t before = b.model.commands;
    for (auto _ : state) {
        if (Type2DevOpen(b.slot) != 0 || Type2CtxGet(b.slot, &ctx) != 0 || Type2CtxRelease(ctx, 1) != 0) {
            state.SkipWithError("open failed");
            break;
        }
    }
    state.counters["card_commands"] = double(b.model.commands - before);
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
        uint64_t before = b.model.commands;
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
        commands = double(b.model.commands - before);
    }
    state.counters["card_commands"] = commands;
}

} // namespace

BENCHMARK(WarmOpen)->Name("type2_warm_open/ours");
BENCHMARK(PlainRoundTrip)->Name("type2_warm_open/plain");
BENCHMARK(CertUpdate)->Name("type2_cert_update/ours");
BENCHMARK(PlainRoundTrip)->Name("type2_cert_update/plain");
BENCHMARK(ColdOpenCommands)->Name("type2_cold_open_8_containers")->Iterations(3);
