// Bulk data through the type-2 driver against the type-2 card model in
// process (a made-up transport hands every command to the model): SM4-CBC
// encryption of 1 MiB through the session-key update, and a 64 KiB file read
// and write. Each runs next to its floor: one plain command round trip of the
// same piece size to the same card, so the rate the transport allows.
#include "drivers/type2/kvtype2.h"
#include "model/type2_card.h"
#include "slot/kvslot.h"
#include "slot/kvslotapi.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace {

using vt::Bytes;

constexpr uint32_t kStream = 1u << 20, kFile = 64u << 10;
constexpr uint32_t kUpdateOverhead = 32, kWriteOverhead = 41;
const char kFileName[] = "bench";

vt::Type2Card *g_card = nullptr;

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
    return Answer(g_card->Process(Bytes(cmd, cmd + len)), resp, ioLen);
}
KvResult SecureTransmit(uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    return Answer(g_card->ProcessWrapped(Bytes(cmd, cmd + len)), resp, ioLen);
}
// The cache of the token is named after its serial number.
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

void Put16(Bytes &b, uint32_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
// CLA INS 00 00 00 Lh Ll data.
Bytes Extended(uint8_t ins, const Bytes &data)
{
    Bytes c = {0x80, ins, 0x00, 0x00, 0x00};
    Put16(c, uint32_t(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

// A slot on the model, opened by the driver, with an application, a container
// holding an SM4 session key and a 64 KiB file.
struct Bench {
    vt::Type2Card card;
    BlkDrvFunTag ops = {};
    uint32_t slot = 0, app = 0, cnt = 0, fileId = 0, key = 0;
    uint16_t appId = 0, cntId = 0;
    uint32_t limit = 0; // the card's one-exchange limit M
    bool ready = false;

    Bench()
    {
        g_card = &card;
        DevSlotSetOpsProvider(Provider);
        DeviceFilterBlock f = {};
        f.productId = ((uint32_t)getpid() << 8) ^ 0x7C000000u;
        f.transportMask = KV_TRANSPORT_HID;
        f.allow[kListHid].count = 1;
        f.allow[kListHid].ids[0] = 0xFFFFFFFFu;
        uint32_t ids[32], count = 32;
        if (DevSlotInit(&f) != 0 || DevSlotEnumerate(ids, &count) != 0 || count == 0)
            return;
        slot = ids[0];
        Type2HookInstall(&kHooks);
        char media[32];
        snprintf(media, sizeof(media), "STREAM%08X", (unsigned)getpid());
        Type2CmdSetMediaId(slot, (const uint8_t *)media, (uint32_t)strlen(media));
        Type2AppDesc d = {};
        strcpy(d.name, "APP");
        strcpy((char *)d.userPin, "user1234");
        strcpy((char *)d.soPin, "admin123");
        d.soRetries = d.userRetries = 6;
        d.createRights = 0xFF;
        uint32_t id = 0;
        if (Type2CmdCreateApp(slot, &d) != 0 || HookGetType2DrvFunList(&ops) != 0 ||
            Type2DevOpen(slot) != 0 || ops.DrvAppOpen(slot, "APP", &app) != 0 ||
            ops.DrvAppGetId(slot, app, &id) != 0)
            return;
        appId = uint16_t(id);
        card.FindApp(appId)->userOk = true;
        BlkSKeyParamTag p = {};
        p.u4Size = sizeof(p), p.u4Kind = 1, p.u4Alg = KV_SYMM_SM4;
        Bytes sm4(16, 0x5A), content(kFile, 0x42);
        if (ops.DrvCntCreate(slot, app, "K", &cnt) != 0 || ops.DrvCntGetId(slot, app, cnt, &id) != 0 ||
            ops.DrvSKeyImport(slot, app, cnt, &p, sm4.data(), 16, &key) != 0 ||
            ops.DrvFileCreateViaNameEx(slot, app, kFileName, kFile, 0xFF, 0xFF, &fileId) != 0 ||
            ops.DrvFileWrite(slot, app, fileId, content.data(), 0, kFile) != 0)
            return;
        cntId = uint16_t(id);
        Type2DevInfo *info = nullptr;
        if (Type2GetDevInfo(slot, &info) != 0)
            return;
        limit = info->maxAnswer;
        ready = true;
    }
    ~Bench()
    {
        if (slot)
            ops.DrvClose(slot, 1);
        Type2HookInstall(nullptr);
        DevSlotFinal();
        DevSlotSetOpsProvider(nullptr);
        g_card = nullptr;
    }
    KvResult Init()
    {
        BlkSKeyOpParamTag p = {};
        p.u4Alg = KV_SYMM_SM4, p.u4Direction = 1, p.u4Mode = 1, p.u4IvLen = 16;
        return ops.DrvSKeyOperationInit(slot, app, cnt, key, &p);
    }
    // One plain round trip of a finished command; false when the card refuses it.
    bool RoundTrip(const Bytes &cmd, std::vector<uint8_t> &answer)
    {
        uint32_t len = uint32_t(answer.size());
        return DevSlotTransmit(slot, kTransmitPlain, cmd.data(), uint32_t(cmd.size()), answer.data(), &len) ==
               0;
    }
    // The read (38) or write (3A) command head of the bench file at an offset.
    Bytes FileHead(uint8_t ins, uint32_t offset, uint32_t length) const
    {
        Bytes d;
        Put16(d, appId), Put16(d, offset);
        if (ins == 0x38)
            Put16(d, length);
        Put16(d, sizeof(kFileName) - 1);
        d.insert(d.end(), kFileName, kFileName + sizeof(kFileName) - 1);
        if (ins == 0x3A)
            Put16(d, length);
        return d;
    }
};

void SkeyStream(benchmark::State &state)
{
    Bench b;
    Bytes in(kStream, 0x17);
    std::vector<uint8_t> out(kStream);
    for (auto _ : state) {
        uint32_t len = kStream, last = 16;
        uint8_t tail[16];
        if (!b.ready || b.Init() != 0 ||
            b.ops.DrvSKeyOperationUpdate(b.slot, b.app, b.cnt, b.key, in.data(), kStream, out.data(), &len) !=
                0 ||
            len != kStream || b.ops.DrvSKeyOperationFinal(b.slot, b.app, b.cnt, b.key, tail, &last) != 0) {
            state.SkipWithError("session-key stream failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kStream);
}

// The encrypt-update command of one whole piece, as the driver sends it.
void SkeyFloor(benchmark::State &state)
{
    Bench b;
    uint32_t piece = (b.limit - kUpdateOverhead) / 16 * 16;
    Bytes data;
    Put16(data, b.appId), Put16(data, b.cntId), Put16(data, b.key);
    data.insert(data.end(), piece, 0x17);
    Bytes cmd = Extended(0xA8, data);
    std::vector<uint8_t> answer(4096);
    if (!b.ready || b.Init() != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!b.RoundTrip(cmd, answer)) {
            state.SkipWithError("plain command failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * piece);
}

void FileRead(benchmark::State &state)
{
    Bench b;
    std::vector<uint8_t> buf(kFile);
    for (auto _ : state) {
        if (!b.ready || b.ops.DrvFileRead(b.slot, b.app, b.fileId, buf.data(), 0, kFile) != 0) {
            state.SkipWithError("file read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFile);
}

// The read commands of the file's pieces in turn, as the driver sends them.
void FileReadFloor(benchmark::State &state)
{
    Bench b;
    std::vector<Bytes> cmds;
    for (uint32_t at = 0; b.ready && at < kFile; at += b.limit)
        cmds.push_back(Extended(0x38, b.FileHead(0x38, at, std::min(b.limit, kFile - at))));
    std::vector<uint8_t> answer(4096);
    size_t next = 0;
    for (auto _ : state) {
        if (!b.ready || !b.RoundTrip(cmds[next], answer)) {
            state.SkipWithError("plain command failed");
            break;
        }
        next = (next + 1) % cmds.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * b.limit);
}

void FileWrite(benchmark::State &state)
{
    Bench b;
    Bytes content(kFile, 0x24);
    for (auto _ : state) {
        if (!b.ready || b.ops.DrvFileWrite(b.slot, b.app, b.fileId, content.data(), 0, kFile) != 0) {
            state.SkipWithError("file write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFile);
}

// The write commands of whole pieces over the file in turn.
void FileWriteFloor(benchmark::State &state)
{
    Bench b;
    uint32_t piece = b.limit - kWriteOverhead;
    std::vector<Bytes> cmds;
    for (uint32_t at = 0; b.ready && at + piece <= kFile; at += piece) {
        Bytes data = b.FileHead(0x3A, at, piece);
        data.insert(data.end(), piece, 0x24);
        cmds.push_back(Extended(0x3A, data));
    }
    std::vector<uint8_t> answer(4096);
    size_t next = 0;
    for (auto _ : state) {
        if (!b.ready || !b.RoundTrip(cmds[next], answer)) {
            state.SkipWithError("plain command failed");
            break;
        }
        next = (next + 1) % cmds.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * piece);
}

} // namespace

BENCHMARK(SkeyStream)->Name("type2_skey_sm4_cbc_1mib/ours");
BENCHMARK(SkeyFloor)->Name("type2_skey_sm4_cbc_1mib/floor");
BENCHMARK(FileRead)->Name("type2_file_read_64k/ours");
BENCHMARK(FileReadFloor)->Name("type2_file_read_64k/floor");
BENCHMARK(FileWrite)->Name("type2_file_write_64k/ours");
BENCHMARK(FileWriteFloor)->Name("type2_file_write_64k/floor");
