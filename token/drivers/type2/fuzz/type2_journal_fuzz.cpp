// A journal another program left, of arbitrary entries, finished by a reader
// with the user verified: the input is the journal's body, which this target
// heads with a right digest so that every case passes the check a writer can
// always pass, and reaches the entries' reader, the proof of its writer's
// rights and the changes the entries make. The card keeps its files as a
// card does and refuses, as a card does, what their rights do not let the
// user do: the journal (its rights picked by the input), its targets' files
// (there or not when first named, their write right picked too), containers
// and stores.
//   byte 0: the journal's write right (bits 0-1), the files' write right
//           (bits 2-3), whether the files are there (bit 4), whether the
//           card refuses every container and store command for good (bit 5),
//           the journal's read right (bits 6-7)
//   byte 1: the number of entries the head claims
//   the rest: the body
// A finding besides a crash: a settle that fails twice (the journal stays in
// every program's way), or one that answers but leaves a journal the user
// may read and remove (it was neither finished nor removed).
#include "drivers/type2/kvtype2.h"
#include "drivers/type2/type2_whole_internal.h"
#include "made_up_transport.h"
#include "type2_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRights[4] = {0xFF, 0x10, 0x11, 0x01};
constexpr uint32_t kFileSize = 64;
constexpr uint32_t kSpace = 1u << 20;
constexpr uint32_t kNameField = 32;

KvResult Sw(uint16_t sw) { return KV_ERR_CARD_SW_BASE | sw; }

struct File {
    uint32_t read = 0xFF, write = 0xFF;
    std::vector<uint8_t> content;
};

struct Card {
    std::map<std::string, File> files;
    std::map<std::string, bool> named; // names met: made or found absent
    uint32_t fileRights = 0xFF;
    bool filesThere = true, refuseOthers = false;

    // The user is verified, the officer not.
    static bool Lets(uint32_t right) { return right == 0xFF || (right & 0x10) != 0; }
    // The file of that name; one named first now is there or not as the input says.
    File *Find(const std::string &name)
    {
        if (!named[name] && filesThere && name != KV_T2_JOURNAL) {
            File f;
            f.write = fileRights;
            f.content.assign(kFileSize, 0);
            files[name] = f;
        }
        named[name] = true;
        auto it = files.find(name);
        return it == files.end() ? nullptr : &it->second;
    }
    uint32_t Used() const
    {
        uint32_t used = 0;
        for (const auto &f : files)
            used += uint32_t(f.second.content.size());
        return used;
    }
};
Card g_card;

KvResult Put(const uint8_t *data, uint32_t n, uint8_t *resp, uint32_t *ioLen)
{
    if (n > *ioLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (n)
        memcpy(resp, data, n);
    *ioLen = n;
    return 0;
}

uint32_t U16(const uint8_t *p) { return uint32_t(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The file commands, as the card answers them: data is the command's body.
KvResult FileCommand(uint8_t ins, uint8_t p2, const uint8_t *data, uint32_t len, uint8_t *resp,
                     uint32_t *ioLen)
{
    Card &c = g_card;
    switch (ins) {
    case 0x30: { // create: name field, size, read and write rights
        if (len != kNameField + 12)
            return Sw(0x6700);
        const std::string name(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), kNameField));
        if (name.empty())
            return Sw(0x6A80);
        if (c.Find(name))
            return Sw(0x6A89);
        const uint32_t size = U32(data + kNameField);
        if (size > kSpace - c.Used())
            return Sw(0x6A84);
        File f;
        f.read = U32(data + kNameField + 4);
        f.write = U32(data + kNameField + 8);
        f.content.assign(size, 0);
        c.files[name] = f;
        return 0;
    }
    case 0x32:   // delete: the name
    case 0x36: { // information: the name
        const std::string name(reinterpret_cast<const char *>(data), len);
        File *f = c.Find(name);
        if (!f)
            return Sw(0x6A82);
        if (ins == 0x32) {
            if (!Card::Lets(f->write))
                return Sw(0x6982);
            c.files.erase(name);
            return 0;
        }
        uint8_t out[12];
        const uint32_t words[3] = {uint32_t(f->content.size()), f->read, f->write};
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b)
                out[i * 4 + b] = uint8_t(words[i] >> (24 - 8 * b));
        return Put(out, sizeof(out), resp, ioLen);
    }
    case 0x38: { // read: application, offset, length, name length, name
        if (len < 8 || len != 8 + U16(data + 6))
            return Sw(0x6700);
        File *f = c.Find(std::string(reinterpret_cast<const char *>(data + 8), U16(data + 6)));
        if (!f)
            return Sw(0x6A82);
        if (!Card::Lets(f->read))
            return Sw(0x6982);
        const uint32_t at = uint32_t(p2) << 16 | U16(data + 2), asked = U16(data + 4);
        if (at > f->content.size())
            return Sw(0x6B00);
        uint32_t n = uint32_t(f->content.size()) - at;
        if (asked && asked < n)
            n = asked;
        if (n > KV_T2_BUFFER_SIZE - 2)
            n = KV_T2_BUFFER_SIZE - 2;
        return Put(f->content.data() + at, n, resp, ioLen);
    }
    case 0x3A: { // write: application, offset, name length, name, length, bytes
        if (len < 6 || len < 8 + U16(data + 4))
            return Sw(0x6700);
        const uint32_t nameLen = U16(data + 4), n = U16(data + 6 + nameLen);
        if (len != 8 + nameLen + n)
            return Sw(0x6700);
        File *f = c.Find(std::string(reinterpret_cast<const char *>(data + 6), nameLen));
        if (!f)
            return Sw(0x6A82);
        if (!Card::Lets(f->write))
            return Sw(0x6982);
        const uint32_t at = uint32_t(p2) << 16 | U16(data + 2);
        if (at > f->content.size() || n > f->content.size() - at)
            return Sw(0x6B00);
        memcpy(f->content.data() + at, data + 8 + nameLen, n);
        return 0;
    }
    }
    return Sw(0x6D00);
}

KvResult Transmit(void *, uint32_t, const uint8_t *command, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    const uint8_t ins = len > 1 ? command[1] : 0;
    // The file commands are extended: CLA INS P1 P2 00 Lh Ll body.
    if (ins == 0x30 || ins == 0x32 || ins == 0x36 || ins == 0x38 || ins == 0x3A) {
        if (len < 7 || len != 7 + U16(command + 5))
            return Sw(0x6700);
        return FileCommand(ins, command[3], command + 7, len - 7, resp, ioLen);
    }
    if (g_card.refuseOthers)
        return Sw(0x6A80);
    switch (ins) {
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
    return Put(nullptr, 0, resp, ioLen);
}
const BlkType2HookTag kHooks = t2support::Block(madeup::SecureAsPlain);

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

// The application's file list as the card's enumerate command answers it.
std::vector<char> Names()
{
    std::vector<char> names;
    for (const auto &f : g_card.files) {
        names.insert(names.end(), f.first.begin(), f.first.end());
        names.push_back('\0');
    }
    names.push_back('\0');
    return names;
}

void Finding(const char *what, KvResult first, KvResult second)
{
    fprintf(stderr, "type2_journal_fuzz: %s (settles answered %08X, %08X)\n", what, unsigned(first),
            unsigned(second));
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint32_t slot = Slot();
    if (size < 2 || size > 16384)
        return 0;
    Card &c = g_card;
    c = Card();
    c.fileRights = kRights[(data[0] >> 2) & 3];
    c.filesThere = (data[0] & 0x10) != 0;
    c.refuseOthers = (data[0] & 0x20) != 0;
    File journal;
    journal.write = kRights[data[0] & 3];
    journal.read = kRights[data[0] >> 6];
    journal.content = Headed(data[1], data + 2, uint32_t(size - 2));
    c.files[KV_T2_JOURNAL] = journal;
    c.named[KV_T2_JOURNAL] = true;

    static Type2SharedCache *cache = static_cast<Type2SharedCache *>(calloc(1, sizeof(Type2SharedCache)));
    static Type2DrvContext *ctx = static_cast<Type2DrvContext *>(calloc(1, sizeof(Type2DrvContext)));
    if (!cache || !ctx)
        return 0;
    memset(cache, 0, sizeof(*cache));
    memset(ctx, 0, sizeof(*ctx));
    ctx->slotId = slot;
    ctx->cache = cache;
    Type2AppRecord app = {};
    app.appId = 1;
    // Two settles, as two programs' reads one after the other, each on the
    // card's list and device information of then.
    KvResult settled[2] = {};
    for (KvResult &rc : settled) {
        Type2DevInfo d = {};
        d.versionA = 2;
        d.maxAnswer = 4096;
        d.freeSpace = kSpace - c.Used();
        DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, &d, sizeof(d));
        const std::vector<char> names = Names();
        rc = Type2JournalSettleListed(ctx, &app, names.data(), uint32_t(names.size()));
    }
    const KvResult first = settled[0], second = settled[1];
    if (first != 0 && second != 0)
        Finding("a journal stays in every program's way", first, second);
    const auto left = c.files.find(KV_T2_JOURNAL);
    if (first == 0 && left != c.files.end() && Card::Lets(left->second.read) &&
        Card::Lets(left->second.write))
        Finding("a journal the user may remove stays", first, second);
    return 0;
}
