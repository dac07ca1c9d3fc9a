// Arbitrary card answers into every answer parser of the type-2 command
// layer: the first input byte picks the command, the rest is its answer.
// Commands 24 and 25 take it as the register of unfinished object files:
// the reclaim that reads and judges it, for a create that then writes its
// own record there, and for a delete; 26 as the register of a replace, whose
// records the write and the deletes turn and clear; 27 as the journal of a
// whole change, which a reader finishes.
#include "drivers/type2/kvtype2.h"
#include "drivers/type2/type2_whole_internal.h"
#include "made_up_transport.h"
#include "type2_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

const uint8_t *g_answer = nullptr;
size_t g_answerLen = 0;

KvResult Transmit(void *, uint32_t, const uint8_t *, uint32_t, uint8_t *resp, uint32_t *ioLen)
{
    if (g_answerLen > *ioLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (g_answerLen)
        memcpy(resp, g_answer, g_answerLen);
    *ioLen = (uint32_t)g_answerLen;
    return 0;
}
const BlkType2HookTag kHooks = t2support::Block(madeup::SecureAsPlain, nullptr);

// The made-up slot, started once. A run whose slot does not start has tested
// nothing: it stops with a message instead of passing. The slot layer's
// named objects go when the process ends.
uint32_t Slot()
{
    static uint32_t slot = [] {
        uint32_t id = madeup::StartSlot({Transmit}, 0x7A7A0001);
        if (!id) {
            fprintf(stderr, "type2_answers_fuzz: set-up failed: the made-up slot did not start\n");
            abort();
        }
        atexit([] {
            DevSlotFinal();
            DevSlotSetOpsProvider(nullptr);
        });
        Type2HookInstall(&kHooks);
        Type2DevInfo d = {};
        d.versionA = 2;
        d.maxAnswer = 4096;
        DevSlotSetProp(id, KV_T2_PROP_DEVINFO, &d, sizeof(d));
        return id;
    }();
    return slot;
}

// The reclaim of unfinished object files: the register of the list answers
// the input (and so does every later command), and a file it names that is
// judged abandoned, or old enough, is deleted. A create then writes its
// record there, taking the oldest place when none is free.
void Reclaim(uint32_t slot, bool create)
{
    static Type2SharedCache *cache = static_cast<Type2SharedCache *>(calloc(1, sizeof(Type2SharedCache)));
    static Type2DrvContext *ctx = static_cast<Type2DrvContext *>(calloc(1, sizeof(Type2DrvContext)));
    if (!cache || !ctx)
        return;
    memset(cache, 0, sizeof(*cache));
    memset(ctx, 0, sizeof(*ctx));
    ctx->slotId = slot;
    ctx->cache = cache;
    static const char kNames[] =
        "KVOBJ000000000001\0KVOBJ\0KVOBJP\0KVOBJ000000040002\0OTHER\0KVOBJ00000000000Z\0";
    Type2PendingGiveUp(ctx, 1, "KVOBJ000000000001");
    Type2Register reg;
    if (create) {
        Type2AppRecord app = {};
        app.appId = 1;
        uint32_t place = 0;
        if (Type2PendingReclaim(ctx, 1, kNames, sizeof(kNames), true, &reg) == 0 &&
            Type2PendingNote(ctx, &app, "KVOBJ000000000003", true, 0, &reg, &place) == 0)
            Type2PendingFinish(ctx, 1, "KVOBJ000000000003");
        // A private object's record, in the register of private ones.
        if (Type2PendingNote(ctx, &app, "KVOBJ000000000006", true, 0, &reg, &place, true) == 0)
            Type2PendingFinish(ctx, 1, "KVOBJ000000000006", nullptr, true);
        // Made for a later write: the write reads the register first.
        Type2Register read;
        if (Type2PendingNote(ctx, &app, "KVOBJ000000000004", false, 0, &reg, &place) == 0 &&
            Type2PendingBeforeWrite(ctx, 1, "KVOBJ000000000004", &read) == 0)
            Type2PendingFinish(ctx, 1, "KVOBJ000000000004", &read);
    } else {
        Type2PendingReclaim(ctx, 1, kNames, sizeof(kNames), false, nullptr);
        Type2PendingFinish(ctx, 1, "KVOBJ000000040002");
    }
    // A change drops the kept device information: the next input finds it.
    Type2DevInfo d = {};
    d.versionA = 2;
    d.maxAnswer = 4096;
    DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, &d, sizeof(d));
}

// A replace: the new file's record names the old one, the write turns it,
// the old one's delete clears it; taken back, the new one's delete turns it
// back first.
void Replace(uint32_t slot, bool takenBack)
{
    static Type2SharedCache *cache = static_cast<Type2SharedCache *>(calloc(1, sizeof(Type2SharedCache)));
    static Type2DrvContext *ctx = static_cast<Type2DrvContext *>(calloc(1, sizeof(Type2DrvContext)));
    if (!cache || !ctx)
        return;
    memset(cache, 0, sizeof(*cache));
    memset(ctx, 0, sizeof(*ctx));
    ctx->slotId = slot;
    ctx->cache = cache;
    static const char kNames[] = "KVOBJ000000000001\0KVOBJ\0KVOBJ000000000005\0";
    Type2AppRecord app = {};
    app.appId = 1;
    Type2Register reg;
    uint32_t place = 0;
    const uint32_t old = Type2ReplacedKey(0x00000001, 0);
    if (Type2PendingReclaim(ctx, 1, kNames, sizeof(kNames), true, &reg) != 0 ||
        Type2PendingNote(ctx, &app, "KVOBJ000000000005", true, old, &reg, &place) != 0 ||
        Type2PendingFinish(ctx, 1, "KVOBJ000000000005") != 0)
        return;
    const char *gone = takenBack ? "KVOBJ000000000005" : "KVOBJ000000000001";
    if (Type2PendingBeforeDelete(ctx, 1, gone) == 0)
        Type2PendingDeleted(ctx, 1, gone);
    Type2PendingHidden(ctx, 1, reg, kNames, sizeof(kNames), "KVOBJ000000000001");
}

// A reader that finds the journal: its image is the input, and so is every
// answer of the change it makes of it.
void Journal(uint32_t slot, const uint8_t *data, size_t size)
{
    static Type2SharedCache *cache = static_cast<Type2SharedCache *>(calloc(1, sizeof(Type2SharedCache)));
    static Type2DrvContext *ctx = static_cast<Type2DrvContext *>(calloc(1, sizeof(Type2DrvContext)));
    if (!cache || !ctx)
        return;
    memset(cache, 0, sizeof(*cache));
    memset(ctx, 0, sizeof(*ctx));
    ctx->slotId = slot;
    ctx->cache = cache;
    std::vector<kv::type2::WholeTarget> targets;
    kv::type2::JournalTargets(data, uint32_t(size), &targets);
    static const char kNames[] = KV_T2_JOURNAL "\0";
    Type2AppRecord app = {};
    app.appId = 1;
    Type2JournalSettleListed(ctx, &app, kNames, sizeof(kNames));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t slot = Slot();
    if (size < 1 || size > 4097)
        return 0;
    g_answer = data + 1;
    g_answerLen = size - 1;
    std::vector<uint8_t> out(600);
    uint32_t len = (uint32_t)out.size();
    uint16_t id = 0;
    uint32_t handle = 0;
    BlkAsymKeyTag key = {}, sm2 = {}, rsa = {};
    sm2.algorithm = KV_ASYM_ALG_SM2, sm2.byteLen = 32;
    rsa.algorithm = KV_ASYM_ALG_RSA, rsa.byteLen = 128, rsa.body.rsa.pubExpLen = 3;
    uint8_t digest[32] = {}, extra[64];
    Type2EccCipher cipher;
    Type2FpGroup groups[3];
    uint32_t count = 3;
    switch (data[0] % 28) {
    case 0:
        Type2CmdEnumApps(slot, (char *)out.data(), &len);
        break;
    case 1: {
        Type2OpenRecord r;
        Type2CmdOpenApp(slot, "A", &r);
        break;
    }
    case 2: {
        Type2FileInfo f;
        Type2CmdGetFileInfo(slot, 1, "F", &f);
        break;
    }
    case 3: {
        Type2CmdReadFile(slot, 1, "F", 0, 100, out.data(), &len);
        // The same answer read straight into a caller's buffer of the command room.
        std::vector<uint8_t> room(KV_T2_BUFFER_SIZE);
        uint32_t got = 0;
        Type2CmdReadFileInPlace(slot, 1, "F", 0, 100, room.data(), &got);
        break;
    }
    case 4: {
        Type2CntInfo c;
        Type2CmdGetCntInfo(slot, 1, "C", &c);
        break;
    }
    case 5:
        Type2CmdExportCert(slot, 1, 1, 2, out.data(), &len);
        break;
    case 6: {
        uint32_t l[6];
        Type2CmdGetKeyObjLens(slot, 1, 1, l);
        break;
    }
    case 7:
        Type2CmdReadKeyObj(slot, 1, 1, 1, 100, out.data(), &len);
        break;
    case 8:
        Type2CmdGenKeyPairTlv(slot, 1, 1, KV_ASYM_ALG_RSA, 4096, 2, &key);
        break;
    case 9:
        Type2CmdExportPubKey(slot, 1, 1, 2, &key);
        break;
    case 10:
        Type2CmdSm2Sign(slot, 1, 1, digest, out.data(), &len);
        break;
    case 11:
        Type2CmdTlvSign(slot, 1, 1, 2, nullptr, 0, digest, 32, out.data(), &len);
        break;
    case 12:
        Type2CmdTlvPrivOp(slot, 1, 1, 1, digest, 32, out.data(), &len);
        break;
    case 13:
        Type2CmdGenSKeyEcc(slot, 1, 1, &sm2, KV_SYMM_SM4, 0, &cipher, &id);
        break;
    case 14:
        Type2CmdGenSKeyRsa(slot, 1, 1, &rsa, KV_SYMM_SM4, 0, out.data(), &len, &id);
        break;
    case 15:
        Type2CmdExportSKeyEcc(slot, 1, 1, 1, &sm2, &cipher);
        break;
    case 16:
        Type2CmdExportSKeyRsa(slot, 1, 1, 1, &rsa, out.data(), &len);
        break;
    case 17:
        Type2CmdSymUpdate(slot, kType2Encrypt, 1, 1, 1, digest, 16, out.data(), &len);
        break;
    case 18:
        Type2CmdAgreeGenData(slot, 1, 1, KV_SYMM_SM4, 0, nullptr, 0, &key, &handle);
        break;
    case 19:
        Type2CmdFpList(slot, 1, 1, groups, &count);
        break;
    case 20: {
        Type2FpInfo f;
        Type2CmdFpInfo(slot, 1, 1, 0, &f);
        break;
    }
    case 21:
        Type2CmdGetRemoteAuth(slot, 1, nullptr, 0, out.data(), &len, extra);
        break;
    case 22:
        Type2CmdImportSKey(slot, 1, 1, KV_SYMM_SM4, 0, digest, 16, &id);
        break;
    case 24:
        Reclaim(slot, true);
        break;
    case 25:
        Reclaim(slot, false);
        break;
    case 26:
        Replace(slot, (data[0] & 0x80) != 0);
        break;
    case 27:
        Journal(slot, data + 1, size - 1);
        break;
    default: {
        Type2PinInfo p;
        Type2CmdGetDevKeyInfo(slot, 0, &p);
        break;
    }
    }
    return 0;
}
