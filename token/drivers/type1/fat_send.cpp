// The two send paths of the type-1 commands and the replaceable pieces the
// builders reach through: the hook block and the key-file select.
#include "fat_internal.h"
#include "kv_build_settings.h"
#include "kvtype1.h"

#include <atomic>
#include <string.h>

namespace {

// Null means nothing is installed, and Type1HookBlock then answers g_blkType1Hook. Only the
// pointer is kept, so a block set here must stay alive while senders may use it.
std::atomic<const BlkType1HookTag *> g_hookBlock{nullptr};
std::atomic<PFN_T1SelectFile> g_select{nullptr};
// Per slot, the removal a card command of its hold answered (0: none).
std::atomic<KvResult> g_removals[KV_DEV_SLOT_COUNT];

// Slots count from 1 but g_removals from 0: slot 0 would wrap slot - 1 to 0xFFFFFFFF, so the index
// is formed only after this check.
bool ValidSlot(uint32_t slot) { return slot >= 1 && slot <= KV_DEV_SLOT_COUNT; }

// What the transport answers for a token that went.
bool IsRemoval(KvResult rc)
{
    return rc == KV_ERR_DEV_NO_DEVICE || rc == KV_ERR_DEV_OPEN || rc == KV_ERR_DEV_TOKEN_GONE;
}

// Hands rc back unchanged so that a sender can end with it. A later success does not clear the
// note; that takes FatForgetRemoval.
KvResult NoteRemoval(uint32_t slot, KvResult rc)
{
    if (IsRemoval(rc) && ValidSlot(slot))
        g_removals[slot - 1].store(rc);
    return rc;
}

} // namespace

KvResult FatRemovalAnswered(uint32_t slot) { return ValidSlot(slot) ? g_removals[slot - 1].load() : 0; }

void FatForgetRemoval(uint32_t slot)
{
    if (ValidSlot(slot))
        g_removals[slot - 1].store(0);
}

const BlkType1HookTag *Type1HookBlock(void)
{
    // Loaded once, so the null test and the answer use the same pointer even if another thread
    // swaps the block in between.
    const BlkType1HookTag *block = g_hookBlock.load();
    return block ? block : &g_blkType1Hook;
}

void Type1SetHookBlock(const BlkType1HookTag *block) { g_hookBlock.store(block); }

void FatSetSelectFunction(PFN_T1SelectFile select) { g_select.store(select); }

KvResult FatSelectKeyFile(uint32_t slot, uint16_t fileId)
{
    PFN_T1SelectFile select = g_select.load();
    return select ? select(slot, fileId) : FatCmdSelectFile(slot, fileId);
}

KvResult FatSendPlain(uint32_t slot, const uint8_t *cmd, uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    uint8_t scratch[KV_T1_BULK_REPLY];
    uint32_t scratchLen = sizeof(scratch);
    // One missing pointer replaces both: a reply buffer given without a length stays unwritten.
    if (!reply || !replyLen) {
        reply = scratch;
        replyLen = &scratchLen;
    }
    KvResult rc = DevSlotTransmit(slot, kTransmitPlain, cmd, len, reply, replyLen);
    if (reply == scratch)
        KvMemSafeClear(scratch, sizeof(scratch));
    return NoteRemoval(slot, rc);
}

KvResult FatSendSecure(uint32_t slot, const uint8_t *cmd, uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    PFN_T1Transmit transmit = Type1Hook<PFN_T1Transmit>(1);
    // Without a transmit hook nothing is sent; there is no fall-back to the plain path.
    if (!transmit)
        return KV_ERR_INVALID_DATA;
    uint8_t scratch[KV_T1_BULK_REPLY];
    uint32_t scratchLen = sizeof(scratch);
    if (!reply || !replyLen) {
        reply = scratch;
        replyLen = &scratchLen;
    }
    KvResult rc = transmit(slot, cmd, len, reply, replyLen);
    if (reply == scratch)
        KvMemSafeClear(scratch, sizeof(scratch)); // dropped answers may still be secret
    return NoteRemoval(slot, rc);
}

// The build setting picks the path. The answer lands in the sender's scratch buffer and is wiped
// there, so the caller gets only the code.
KvResult FatSendKeyMaterial(uint32_t slot, const uint8_t *cmd, uint32_t len)
{
#if KV_TYPE1_SECURE_KEY_WRITES
    return FatSendSecure(slot, cmd, len, nullptr, nullptr);
#else
    return FatSendPlain(slot, cmd, len, nullptr, nullptr);
#endif
}

uint32_t FatPutHead(uint8_t *cmd, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
{
    cmd[0] = cla;
    cmd[1] = ins;
    cmd[2] = p1;
    cmd[3] = p2;
    return 4;
}

// Writes a zero byte, then the length high byte first: len 0x0123 at 4 puts 00 01 23 in bytes 4 to
// 6 and returns 7. The length must fit 16 bits, and the caller provides the room.
uint32_t FatPutExtLen(uint8_t *cmd, uint32_t at, uint32_t len)
{
    cmd[at] = 0;
    cmd[at + 1] = (uint8_t)(len >> 8);
    cmd[at + 2] = (uint8_t)len;
    return at + 3;
}

uint32_t FatPutU16(uint8_t *p, uint32_t at, uint32_t v)
{
    p[at] = (uint8_t)(v >> 8);
    p[at + 1] = (uint8_t)v;
    return at + 2;
}

uint16_t FatGetU16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t FatGetU32(const uint8_t *p)
{
    // The casts come before the shifts so that a first byte of 0x80 or more does not reach the
    // sign bit of an int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Holds a command buffer and wipes it when the builder returns.
FatWipedBuffer::FatWipedBuffer(uint32_t size) : size_(size)
{
    // A constructor cannot return the failure, so users test data() before they write.
    void *p = nullptr;
    if (KvMemAlloc(&p, nullptr, size) == 0)
        data_ = static_cast<uint8_t *>(p);
}

FatWipedBuffer::~FatWipedBuffer()
{
    if (data_) {
        // Wiped before the free, while the memory still belongs to this object.
        KvMemSafeClear(data_, size_);
        void *p = data_;
        KvMemFree(&p);
    }
}
