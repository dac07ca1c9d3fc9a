// Bulk data through the type-2 driver against the type-2 card model in
// process (a made-up transport hands every command to the model): SM4-CBC
// encryption of 1 MiB through the session-key update, and a 64 KiB file read
// and write. Each runs next to its floor: one plain command round trip of the
// same piece size to the same card, so the rate the transport allows.
#include "drivers/type2/kvtype2.h"
#include "made_up_transport.h"
#include "model/type2_card.h"
#include "slot/kvslot.h"
#include "slot/kvslotapi.h"
#include "type2_test_support.h"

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

using Link = madeup::CardLink<vt::Type2Card>;
const BlkType2HookTag kHooks = t2support::Block(Link::Secure);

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
        Link::Attach(&card);
        slot = madeup::StartSlot({Link::Plain}, ((uint32_t)getpid() << 8) ^ 0x7C000000u);
        if (!slot)
            return;
        Type2HookInstall(&kHooks);
        char media[32];
        snprintf(media, sizeof(media), "STREAM%08X", (unsigned)getpid());
        Type2CmdSetMediaId(slot, (const uint8_t *)media, (uint32_t)strlen(media));
        Type2AppDesc d = t2support::AppDesc("APP");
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
        Link::Attach(nullptr);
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

// A whole-file operation of the driver per iteration.
template <class Op> void WholeFile(benchmark::State &state, const char *failure, Op op)
{
    Bench b;
    for (auto _ : state) {
        if (!b.ready || op(b) != 0) {
            state.SkipWithError(failure);
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFile);
}

// One plain round trip of each command in turn, each carrying `bytes` of the file.
void Floor(benchmark::State &state, Bench &b, const std::vector<Bytes> &cmds, uint32_t bytes)
{
    std::vector<uint8_t> answer(4096);
    size_t next = 0;
    for (auto _ : state) {
        if (!b.ready || !b.RoundTrip(cmds[next], answer)) {
            state.SkipWithError("plain command failed");
            break;
        }
        next = (next + 1) % cmds.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void FileRead(benchmark::State &state)
{
    std::vector<uint8_t> buf(kFile);
    WholeFile(state, "file read failed",
              [&](Bench &b) { return b.ops.DrvFileRead(b.slot, b.app, b.fileId, buf.data(), 0, kFile); });
}

// The read commands of the file's pieces in turn, as the driver sends them.
void FileReadFloor(benchmark::State &state)
{
    Bench b;
    std::vector<Bytes> cmds;
    for (uint32_t at = 0; b.ready && at < kFile; at += b.limit)
        cmds.push_back(Extended(0x38, b.FileHead(0x38, at, std::min(b.limit, kFile - at))));
    Floor(state, b, cmds, b.limit);
}

void FileWrite(benchmark::State &state)
{
    Bytes content(kFile, 0x24);
    WholeFile(state, "file write failed", [&](Bench &b) {
        return b.ops.DrvFileWrite(b.slot, b.app, b.fileId, content.data(), 0, kFile);
    });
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
    Floor(state, b, cmds, piece);
}

} // namespace

BENCHMARK(SkeyStream)->Name("type2_skey_sm4_cbc_1mib/ours");
BENCHMARK(SkeyFloor)->Name("type2_skey_sm4_cbc_1mib/floor");
BENCHMARK(FileRead)->Name("type2_file_read_64k/ours");
BENCHMARK(FileReadFloor)->Name("type2_file_read_64k/floor");
BENCHMARK(FileWrite)->Name("type2_file_write_64k/ours");
BENCHMARK(FileWriteFloor)->Name("type2_file_write_64k/floor");
