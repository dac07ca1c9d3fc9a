// A journal another program left, of arbitrary entries, finished by a reader:
// the input is the journal's body, which this target heads with a right
// digest so that every case passes the check a writer can always pass, and
// reaches the entries' reader, the proof of its writer's rights and the
// changes the entries make. The card answers what the journal's finisher
// asks: the journal (its rights picked by the input), its targets' files
// (there or not, their rights picked too), containers and stores.
//   byte 0: the journal's write right (low 2 bits), the files' write right
//           (next 2), whether the files are there (bit 4), whether every
//           other command is refused (bit 5)
//   byte 1: the number of entries the head claims
//   the rest: the body
#include "drivers/type2/kvtype2.h"
#include "drivers/type2/type2_whole_internal.h"
#include "made_up_transport.h"
#include "type2_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

constexpr uint32_t kRights[4] = {0xFF, 0x10, 0x11, 0x01};
constexpr KvResult kNotFound = KV_ERR_CARD_SW_BASE | 0x6A82;
constexpr KvResult kRefused = KV_ERR_CARD_SW_BASE | 0x6982;

struct Script {
    std::vector<uint8_t> journal;
    uint32_t journalRights = 0xFF, fileRights = 0xFF;
    bool filesThere = true, refuseOthers = false;
};
Script g_script;

bool Names(const uint8_t *command, uint32_t len, const char *name)
{
    const size_t n = strlen(name);
    for (uint32_t at = 0; at + n <= len; ++at)
        if (memcmp(command + at, name, n) == 0)
            return true;
    return false;
}

KvResult Put(const uint8_t *data, uint32_t n, uint8_t *resp, uint32_t *ioLen)
{
    if (n > *ioLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (n)
        memcpy(resp, data, n);
    *ioLen = n;
    return 0;
}

KvResult FileInfo(uint32_t size, uint32_t read, uint32_t write, uint8_t *resp, uint32_t *ioLen)
{
    const uint32_t words[3] = {size, read, write};
    uint8_t out[12];
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b)
            out[i * 4 + b] = uint8_t(words[i] >> (24 - 8 * b));
    return Put(out, sizeof(out), resp, ioLen);
}

KvResult Transmit(void *, uint32_t, const uint8_t *command, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    const Script &s = g_script;
    const uint8_t ins = len > 1 ? command[1] : 0;
    const bool journal = Names(command, len, KV_T2_JOURNAL);
    switch (ins) {
    case 0x36: // file information
        if (journal)
            return FileInfo(uint32_t(s.journal.size()), 0xFF, s.journalRights, resp, ioLen);
        return s.filesThere ? FileInfo(64, 0xFF, s.fileRights, resp, ioLen) : kNotFound;
    case 0x38: { // read: app, offset, length, name length, name
        if (!journal)
            return s.filesThere ? Put(nullptr, 0, resp, ioLen) : kNotFound;
        const uint32_t offset = len >= 11 ? uint32_t(command[9] << 8 | command[10]) | command[3] << 16 : 0;
        const uint32_t asked = len >= 13 ? uint32_t(command[11] << 8 | command[12]) : 0;
        if (offset > s.journal.size())
            return KV_ERR_CARD_SW_BASE | 0x6B00;
        uint32_t n = uint32_t(s.journal.size()) - offset;
        if (asked && asked < n)
            n = asked;
        if (n > KV_T2_BUFFER_SIZE - 2)
            n = KV_T2_BUFFER_SIZE - 2;
        return Put(s.journal.data() + offset, n, resp, ioLen);
    }
    case 0x42: { // open container
        const uint8_t id[2] = {0, 1};
        return Put(id, sizeof(id), resp, ioLen);
    }
    case 0x4A: { // container information: both halves hold all
        const uint8_t info[11] = {1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1};
        return Put(info, sizeof(info), resp, ioLen);
    }
    case 0x33: // vendor commands: the store lengths, or nothing
        if (len > 7 && command[5] == 0xE6) {
            uint8_t lens[28] = {};
            for (int kind = 1; kind <= 6; ++kind)
                lens[kind * 4 + 3] = 16;
            return Put(lens, sizeof(lens), resp, ioLen);
        }
        break;
    default:
        break;
    }
    return s.refuseOthers ? kRefused : Put(nullptr, 0, resp, ioLen);
}
const BlkType2HookTag kHooks = t2support::Block(madeup::SecureAsPlain, nullptr);

// The made-up slot, started once. A run whose slot does not start has tested
// nothing: it stops with a message instead of passing.
uint32_t Slot()
{
    static uint32_t slot = [] {
        uint32_t id = madeup::StartSlot({Transmit}, 0x7A7A0002);
        if (!id) {
            fprintf(stderr, "type2_journal_fuzz: set-up failed: the made-up slot did not start\n");
            abort();
        }
        atexit([] {
            DevSlotFinal();
            DevSlotSetOpsProvider(nullptr);
        });
        Type2HookInstall(&kHooks);
        return id;
    }();
    return slot;
}

// The journal's head over the body: magic, version, entries, body length,
// then the SM3 digest of the body, in host order as its writer lays it out.
std::vector<uint8_t> Headed(uint32_t entries, const uint8_t *body, uint32_t len)
{
    std::vector<uint8_t> image(4 + 12 + 32);
    memcpy(image.data(), "KVWJ", 4);
    const uint32_t words[3] = {1, entries, len};
    memcpy(image.data() + 4, words, sizeof(words));
    KvHashData(KV_HASH_SM3, body, len, image.data() + 16);
    image.insert(image.end(), body, body + len);
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint32_t slot = Slot();
    if (size < 2 || size > 16384)
        return 0;
    Script &s = g_script;
    s.journalRights = kRights[data[0] & 3];
    s.fileRights = kRights[(data[0] >> 2) & 3];
    s.filesThere = (data[0] & 0x10) != 0;
    s.refuseOthers = (data[0] & 0x20) != 0;
    s.journal = Headed(data[1], data + 2, uint32_t(size - 2));
    Type2DevInfo d = {};
    d.versionA = 2;
    d.maxAnswer = 4096;
    d.freeSpace = 1u << 20;
    DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, &d, sizeof(d));

    static Type2SharedCache *cache = static_cast<Type2SharedCache *>(calloc(1, sizeof(Type2SharedCache)));
    static Type2DrvContext *ctx = static_cast<Type2DrvContext *>(calloc(1, sizeof(Type2DrvContext)));
    if (!cache || !ctx)
        return 0;
    memset(cache, 0, sizeof(*cache));
    memset(ctx, 0, sizeof(*ctx));
    ctx->slotId = slot;
    ctx->cache = cache;
    static const char kNames[] = KV_T2_JOURNAL "\0";
    Type2AppRecord app = {};
    app.appId = 1;
    Type2JournalSettleListed(ctx, &app, kNames, sizeof(kNames));
    return 0;
}
