// Container deletion: for each chosen key its certificate, key pair or one
// half, with their PKCS#11 object files, the card's key files and
// certificate units (erased under the token's confirmation), the container
// record and the certificate table written back, then the key slots freed
// and, for one customer, the certificate-date entries removed.
#include "type1_confirm.h"
#include "type1_keyslots.h"
#include "type1_profile.h"

#include "kv_build_settings.h"

#include <string.h>

namespace {

constexpr uint32_t kCertPart = 0x10, kPairPart = 0x20, kPubOnly = 0x1000, kPriOnly = 0x2000;
constexpr uint32_t kDatesSize = 128;
constexpr uint32_t kCertTableAt = offsetof(BlkFatVolHeaderTag, blkCerts);

// One key of the container: its block, its object lengths (certificate,
// public, private) and its spec.
struct KeyPart {
    uint32_t blockAt, lengthsAt, spec;
};
constexpr KeyPart kSignKey = {KV_T1_SIGN_BLOCK_AT, 88, 2};
constexpr KeyPart kExchangeKey = {KV_T1_EXCH_BLOCK_AT, 76, 1};

struct Deletion {
    uint32_t slot;
    BlkZuzEvaroCtxTag *ctx;
    uint32_t cnt;
    uint8_t rec[KV_T1_CNT_SIZE];
    BlkFatCertTableTag certs;
    uint32_t freeSlots; // slots to clear in the bitmap once the record is written
};

KvResult MapCancel(KvResult rc) { return rc == KV_T1_SW(0x6FF8) ? KV_ERR_T1_CANCELLED : rc; }

uint16_t ObjectId(uint32_t kind, const KeyPart &k, uint32_t cnt)
{
    return (uint16_t)(kind + k.spec * 0x100 + (cnt - 1));
}

// The erase command under a kind-5 confirmation.
KvResult EraseOnCard(Deletion &d, uint16_t pubFile, uint16_t priFile, const uint16_t *ranges, uint32_t count)
{
    ProductProfile *profile = nullptr;
    KvResult rc = FatVolSelectEf(d.ctx, KV_T1_CERT_FILE);
    if (rc != 0 || (rc = Type1Profile(&profile)) != 0)
        return rc;
    Type1ConfirmOp op;
    op.kind = 5;
    op.app = 0;
    op.waits = [](KvResult r) { return r == KV_T1_SW(0x9083); };
    return Type1RunConfirm(
        d.slot, op, [](BlkUiConfirmPayloadTag &p) { p.operationValue = 2; },
        [&](BlkUiConfirmPayloadTag &) { return FatCmdEraseConfirm(d.slot, pubFile, priFile, ranges, count); },
        nullptr, nullptr);
}

// Releases the key pair's card files and the certificate's units of block b.
KvResult Release(Deletion &d, uint8_t *b, uint32_t mask)
{
    uint32_t k = 0;
    const bool keyFiles = (mask & kPairPart) && Type1BlockSlot(d.ctx, b, &k);
    if (mask & kPairPart) {
        b[KV_T1_KB_PUB] = b[KV_T1_KB_PRI] = b[KV_T1_KB_SIZE] = b[KV_T1_KB_ALG] = 0;
    }
    uint16_t ranges[2 * 32];
    uint32_t count = 0, certSlot = 0;
    bool certReleased = false;
    uint32_t certLen = 0;
    memcpy(&certLen, b + KV_T1_KB_CERT_LEN, 4);
    if ((mask & kCertPart) && certLen != 0) {
        const uint32_t c = b[KV_T1_KB_CERT_SLOT] - 1u; // wraps for 0
        if (c >= d.certs.u1Slots || c >= 8 || d.certs.slot[c].u4Length == 0)
            return KV_ERR_T1_CERT;
        const uint32_t units = d.ctx->blkGeom.u4Units < 32 ? d.ctx->blkGeom.u4Units : 32;
        const uint32_t size = d.ctx->blkGeom.u4UnitSize;
        for (uint32_t j = 0; j < units; ++j) {
            if (!((d.certs.slot[c].u4Units >> j) & 1))
                continue;
            ranges[2 * count] = (uint16_t)(j * size);
            ranges[2 * count + 1] = (uint16_t)size;
            ++count;
            d.certs.u4UnitsInUse &= ~(1u << j);
            ZuzEvaroCache(d.ctx)->u4CertsPresent &= ~(1u << j);
        }
        b[KV_T1_KB_CERT] = 0;
        memset(b + KV_T1_KB_CERT_LEN, 0, 4);
        certSlot = c;
        certReleased = true;
    }
    const bool anything = keyFiles || count != 0;
    if (anything && (d.ctx->u2Attr0201 > 0x201 || (keyFiles && count != 0))) {
        KvResult rc =
            EraseOnCard(d, keyFiles ? KV_T1_PUB_FILE(k) : 0, keyFiles ? KV_T1_PRI_FILE(k) : 0, ranges, count);
        if (rc != 0)
            return rc;
    }
    if (keyFiles)
        Type1PubKeyCacheDrop(d.ctx, k);
    if (certReleased)
        d.certs.slot[certSlot].u4Units = d.certs.slot[certSlot].u4Length = 0;
    return 0;
}

KvResult DeleteObject(Deletion &d, uint32_t kind, const KeyPart &k, uint8_t status)
{
    return (status & 0x02) ? FatVolDelete(d.ctx, ObjectId(kind, k, d.cnt), 1) : 0;
}

// Removes the parts of one key that mask names. Object files are chosen by
// the statuses as they were before the release cleared them.
KvResult DeleteKey(Deletion &d, const KeyPart &k, uint32_t mask)
{
    uint8_t *b = d.rec + k.blockAt;
    uint8_t *lengths = d.rec + k.lengthsAt; // certificate, public, private
    uint8_t was[KV_T1_KB_SIZE_ALL];
    memcpy(was, b, sizeof(was));
    KvResult rc = Release(d, b, mask);
    if (rc != 0)
        return rc;
    if (mask & kPubOnly) {
        if (!(was[KV_T1_KB_PRI] & 0x03)) {
            mask = was[KV_T1_KB_CERT] ? kPairPart : kPairPart | kCertPart;
        } else if (was[KV_T1_KB_PUB]) {
            if ((rc = DeleteObject(d, 0x5000, k, was[KV_T1_KB_PUB])) != 0)
                return rc;
            b[KV_T1_KB_PUB] = 0;
            memset(lengths + 4, 0, 4);
        }
    }
    if (mask & kPriOnly) {
        if (!(was[KV_T1_KB_PUB] & 0x03)) {
            mask = was[KV_T1_KB_CERT] ? kPairPart : kPairPart | kCertPart;
        } else if (was[KV_T1_KB_PRI]) {
            if ((rc = DeleteObject(d, 0x6000, k, was[KV_T1_KB_PRI])) != 0)
                return rc;
            b[KV_T1_KB_PRI] = 0;
            memset(lengths + 8, 0, 4);
        }
    }
    if ((mask & (kCertPart | kPairPart)) == (kCertPart | kPairPart)) {
        if ((rc = DeleteObject(d, 0x7000, k, was[KV_T1_KB_CERT])) != 0 ||
            (rc = DeleteObject(d, 0x5000, k, was[KV_T1_KB_PUB])) != 0 ||
            (rc = DeleteObject(d, 0x6000, k, was[KV_T1_KB_PRI])) != 0)
            return rc;
        memset(lengths, 0, 12);
        memset(b, 0, KV_T1_KB_SIZE_ALL);
    } else if (mask & kPairPart) {
        if ((rc = DeleteObject(d, 0x5000, k, was[KV_T1_KB_PUB])) != 0 ||
            (rc = DeleteObject(d, 0x6000, k, was[KV_T1_KB_PRI])) != 0)
            return rc;
        memset(lengths + 4, 0, 8);
        b[KV_T1_KB_SLOT] = b[KV_T1_KB_SIZE] = b[KV_T1_KB_ALG] = b[KV_T1_KB_PRI] = b[KV_T1_KB_PUB] = 0;
    } else if (mask & kCertPart) {
        if ((rc = DeleteObject(d, 0x7000, k, was[KV_T1_KB_CERT])) != 0)
            return rc;
        memset(lengths, 0, 4);
        b[KV_T1_KB_CERT] = b[KV_T1_KB_CERT_SLOT] = 0;
        memset(b + KV_T1_KB_CERT_LEN, 0, 4);
    }
    uint32_t slotN = 0;
    if ((mask & kPairPart) && Type1BlockSlot(d.ctx, was, &slotN))
        d.freeSlots |= Type1SlotBit(slotN);
    return 0;
}

// The changed bytes of the certificate table, then its image.
KvResult WriteCertTable(Deletion &d)
{
    uint32_t first = 0, span = 0;
    return FatVolWriteChanged(d.ctx, d.ctx->pu1Header + kCertTableAt,
                              reinterpret_cast<const uint8_t *>(&d.certs), sizeof(d.certs), kCertTableAt,
                              &first, &span);
}

// The record and the certificate table on the card, then the freed slots.
KvResult WriteBack(Deletion &d)
{
    KvResult rc = Type1WriteContainer(d.ctx, d.cnt, d.rec);
    if (rc != 0 || (rc = WriteCertTable(d)) != 0)
        return rc;
    if (d.freeSlots) {
        for (uint32_t n = 0; n < KV_T1_CACHED_SLOTS; ++n)
            if (d.freeSlots & Type1SlotBit(n))
                Type1PubKeyCacheDrop(d.ctx, n);
        if ((rc = Type1WriteKeySlotBits(d.ctx, Type1KeySlotBits(d.ctx) & ~d.freeSlots)) != 0)
            return rc;
        d.freeSlots = 0;
    }
    return 0;
}

// Removes the entry of tag from the certificate-date area: later entries
// move up and the freed tail is zeroed.
void RemoveDateEntry(uint8_t area[kDatesSize], uint8_t tag)
{
    uint32_t at = 1;
    while (at + 1 < kDatesSize && area[at] != 0) {
        const uint32_t len = 2u + area[at + 1];
        if (at + len > kDatesSize)
            return;
        if (area[at] == tag) {
            memmove(area + at, area + at + len, kDatesSize - at - len);
            memset(area + kDatesSize - len, 0, len);
            return;
        }
        at += len;
    }
}

KvResult CleanCertDates(Deletion &d, uint32_t mask, uint8_t signCert, uint8_t exchangeCert)
{
    uint8_t area[kDatesSize];
    memcpy(area, d.ctx->pu1CertDates, sizeof(area));
    if ((mask & 0x2) && (mask & kCertPart) && signCert)
        RemoveDateEntry(area, signCert);
    if ((mask & 0x1) && (mask & kCertPart) && exchangeCert)
        RemoveDateEntry(area, exchangeCert);
    uint32_t first = 0, span = 0;
    return FatVolWriteChanged(d.ctx, d.ctx->pu1CertDates, area, kDatesSize, KV_T1_CERT_DATES_AT, &first,
                              &span);
}

KvResult Delete(Deletion &d, uint32_t mask)
{
    const uint8_t signCert = d.rec[KV_T1_SIGN_BLOCK_AT + KV_T1_KB_CERT_SLOT];
    const uint8_t exchangeCert = d.rec[KV_T1_EXCH_BLOCK_AT + KV_T1_KB_CERT_SLOT];
    const uint32_t parts = mask & ~0x3u;
    bool deleted = false;
    KvResult rc = 0;
    if (mask & 0x2) {
        if ((rc = DeleteKey(d, kSignKey, parts)) != 0)
            return rc;
        deleted = true;
        if ((rc = WriteBack(d)) != 0) {
            Type1PublishChange(d.ctx, 0x10);
            return rc;
        }
    }
    if (mask & 0x1) {
        if ((rc = DeleteKey(d, kExchangeKey, parts)) != 0) {
            if (deleted)
                Type1PublishChange(d.ctx, 0x10);
            return rc;
        }
        deleted = true;
    }
    if (mask == 0x33)
        memset(d.rec, 0, sizeof(d.rec));
    if ((rc = WriteBack(d)) != 0) {
        if (deleted)
            Type1PublishChange(d.ctx, 0x10);
        return rc;
    }
    if (d.ctx->u4CustomerCode == kCustomerZutl &&
        (rc = CleanCertDates(d, mask, signCert, exchangeCert)) != 0) {
        if (deleted)
            Type1PublishChange(d.ctx, 0x10);
        return rc;
    }
    Type1PublishChange(d.ctx, 0x10);
    return 0;
}

} // namespace

KvResult Type1DrvCntDelete(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t mask)
{
    Deletion d = {};
    uint8_t *cached = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &d.ctx);
    // The record, the certificate table, the key slots and the certificate
    // dates as the card holds them in this hold.
    if (rc != 0 || (rc = Type1ResolveContainerForChange(d.ctx, cnt, &cached)) != 0)
        return rc;
    d.slot = slot;
    d.cnt = cnt;
    memcpy(d.rec, cached, sizeof(d.rec));
    memcpy(&d.certs, d.ctx->pu1Header + kCertTableAt, sizeof(d.certs));
    return MapCancel(Delete(d, mask));
}
