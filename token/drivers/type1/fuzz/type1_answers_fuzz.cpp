// Arbitrary card answers into every type-1 answer parser. Input: one byte
// choosing the command, two bytes of maxima for the device-information
// cache, then answers as [u16 length, little-endian][u16 status word][bytes].
// Secure commands reach the same made-up card through a plain entry 1.
#include "kvtype1.h"
#include "transport_slot_fake.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

uint32_t g_slot;
BlkType1HookTag g_hooks;

KvResult PlainSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
}

bool Start()
{
    fake::Reset();
    fake::Plug(0x2B4CD022u, 1);
    DeviceFilterBlock filter = fake::OpenFilter();
    if (DevSlotInit(&filter) != 0)
        return false;
    uint32_t ids[32], count = 32;
    if (DevSlotEnumerate(ids, &count) != 0 || count != 1)
        return false;
    g_slot = ids[0];
    g_hooks = g_blkType1Hook;
    g_hooks.Type1HookTransmit = PlainSecure;
    Type1SetHookBlock(&g_hooks);
    atexit([] { DevSlotFinal(); });
    return true;
}

void Script(const uint8_t *data, size_t size)
{
    fake::World &w = fake::world();
    w.answers.clear();
    w.sent.clear();
    while (size >= 4) {
        size_t len = data[0] | data[1] << 8;
        uint16_t sw = (uint16_t)(data[2] << 8 | data[3]);
        data += 4;
        size -= 4;
        if (len > size)
            len = size;
        w.answers.push_back({std::vector<uint8_t>(data, data + len), sw});
        data += len;
        size -= len;
    }
}

void Run(uint8_t which, uint8_t maxByte)
{
    static uint8_t out[8192];
    uint32_t outLen = sizeof(out);
    uint16_t u16a = 0, u16b = 0;
    uint32_t a = 0, b = 0, c = 0;
    BlkAsymKeyTag key;
    uint8_t big[600] = {};
    switch (which % 26) {
    case 0:
        DevSlotSetProp(g_slot, KV_T1_PROP_DEVINFO, nullptr, 0);
        FatCmdReadAttr(g_slot, 0x0201, &u16a);
        break;
    case 1:
        FatDevInfoPeek(g_slot)->u4Flags = 0;
        FatCmdGetDevInfo(g_slot, nullptr);
        break;
    case 2:
        FatCmdReadUsbInfo(g_slot);
        break;
    case 3:
        FatDevInfoPeek(g_slot)->u4Flags &= ~KV_T1_DEVINFO_IDENT;
        FatCmdReadDevIdent(g_slot, out, &outLen);
        break;
    case 4:
        FatCmdGetPinStatus(g_slot, maxByte & 7, &a, &b, &c);
        break;
    case 5:
        FatCmdReadKeyParam(g_slot, &u16a);
        break;
    case 6:
        outLen = 14;
        FatCmdGetProtectKeyInfo(g_slot, &u16a, &u16b, out, &outLen);
        break;
    case 7:
        FatCmdQueryAttr(g_slot, 0x868E, 128, out, &a);
        break;
    case 8:
        FatCmdGetLangId(g_slot, &a);
        FatCmdGetCharSet(g_slot, &a);
        break;
    case 9: {
        uint32_t list[4];
        a = 4;
        FatCmdGetLangIdList(g_slot, list, &a);
    } break;
    case 10:
        FatCmdGetSignMode(g_slot, 0x9001, &a, &b);
        break;
    case 11: {
        BlkT1EncPubKeyRequestTag r = {1, 1, {}};
        uint16_t refs[2] = {1, 2};
        outLen = 64;
        FatCmdReadEncPubKey(g_slot, 2, refs, &r, out, &outLen);
    } break;
    case 12: {
        BlkT1DevSignRequestTag r = {1, 2, {3, 4, 5}, big, 4, big, 2};
        uint16_t l0 = 8, l1 = 16, l2 = 4;
        FatCmdGetDevSignature(g_slot, &r, out, &l0, out + 8, &l1, out + 24, &l2);
    } break;
    case 13:
        FatCmdSm2AgreeData(g_slot, 0x9001, 5, big, 3, &key);
        break;
    case 14:
        FatCmdReadBinary(g_slot, 0, 300, out);
        break;
    case 15:
        FatCmdReadPubKey(g_slot, 0x1001, (maxByte & 1) ? 512 : 256, &key);
        break;
    case 16:
        FatCmdGenKey(g_slot, 0x1001, 0x1002, 0x11, 0, &key);
        break;
    case 17: {
        BlkT1Sm2StreamTag s = {};
        outLen = 100;
        FatSm2DecryptStream(g_slot, 1, &s, 0, big, 288, out, &outLen);
        outLen = sizeof(out);
        FatSm2DecryptStream(g_slot, 1, &s, 1, big, 300, out, &outLen);
    } break;
    case 18:
        FatCmdWaitConfirm(g_slot, &a, out, &outLen);
        break;
    case 19: {
        tagBlkUiParam *r = (tagBlkUiParam *)calloc(1, sizeof(tagBlkUiParam));
        outLen = 16;
        FatConfirmPollStep(g_slot, r, out, &outLen, &a);
        outLen = 16;
        FatPollSignStep(g_slot, r, out, &outLen, &a);
        free(r);
    } break;
    case 20:
        Type1HookGetChallenge(g_slot, maxByte & 1, out, 40);
        break;
    case 21:
        outLen = 64;
        FatCmdCipherUpdate(g_slot, 1, big, 200, out, &outLen);
        break;
    case 22:
        outLen = 32;
        FatCmdHashFinal(g_slot, 1, big, 10, out, &outLen);
        break;
    case 23: {
        uint8_t v;
        FatDevInfoPeek(g_slot)->u2TokenParam = 0;
        FatCmdGetParam(g_slot, &v);
    } break;
    case 24:
        FatParsePubRecord(fake::world().answers.empty() ? big : fake::world().answers.front().data.data(),
                          fake::world().answers.empty() ? 0
                                                        : (uint32_t)fake::world().answers.front().data.size(),
                          &key, &a);
        break;
    default:
        outLen = 8;
        FatCmdDevStatus(g_slot, out, &outLen);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A run whose made-up slot does not start has tested nothing: it stops
    // with a message instead of passing.
    static bool started = Start();
    if (!started) {
        fprintf(stderr, "type1_answers_fuzz: set-up failed: the made-up slot did not start\n");
        abort();
    }
    if (size < 3)
        return 0;
    // A fresh cache with small maxima so that the piece loops run.
    BlkFatDevInfoTag info = {};
    info.u4Flags = KV_T1_DEVINFO_LOADED;
    info.u2MaxReply = (uint16_t)(data[1] ? data[1] : 1);
    info.u2MaxCommand = (uint16_t)(data[2] << 2);
    info.u2Attr0201 = 0x0205;
    DevSlotSetProp(g_slot, KV_T1_PROP_DEVINFO, &info, sizeof(info));
    Script(data + 3, size - 3);
    Run(data[0], data[1]);
    return 0;
}
