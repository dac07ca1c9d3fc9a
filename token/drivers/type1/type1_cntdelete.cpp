// Container deletion: for each chosen key its certificate, key pair or one
// half. The container record and the certificate table that say "gone" are
// written first, then the card's key files and certificate units are
// erased (under the token's confirmation: a refused one writes the old
// record and table back), then the PKCS#11 object files deleted and the key
// slots freed, and, for one customer, the certificate-date entries removed.
// What a cut after the record leaves is named by no record and taken back
// by the next change: object files no record counts, key slots and
// certificate-table entries no record names. A certificate's replacement
// frees the old one the same way once the record names the new one.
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

// One erase command: a key pair's card files and a certificate's units.
struct Erase {
    bool keyFiles;
    uint32_t slot;
    uint16_t ranges[2 * 32];
    uint32_t count;
};

struct Deletion {
    uint32_t slot;
    BlkZuzEvaroCtxTag *ctx;
    uint32_t cnt;
    uint8_t old[KV_T1_CNT_SIZE]; // the record as the card holds it
    uint8_t rec[KV_T1_CNT_SIZE];
    BlkFatCertTableTag oldCerts, certs;
    Erase erases[2];
    uint32_t eraseCount;
    uint16_t objects[6]; // object files to delete
    uint32_t objectCount;
    uint32_t certUnits; // units whose certificates-present cache bit goes
    uint32_t freeSlots; // slots to clear in the bitmap once the record is written
};

KvResult MapCancel(KvResult rc) { return rc == KV_T1_SW(0x6FF8) ? KV_ERR_T1_CANCELLED : rc; }

uint16_t ObjectId(uint32_t kind, const KeyPart &k, uint32_t cnt)
{
    return (uint16_t)(kind + k.spec * 0x100 + (cnt - 1));
}

// The erase command under a kind-5 confirmation.
KvResult EraseOnCard(Deletion &d, const Erase &e)
{
    ProductProfile *profile = nullptr;
    KvResult rc = FatVolSelectEf(d.ctx, KV_T1_CERT_FILE);
    if (rc != 0 || (rc = Type1Profile(&profile)) != 0)
        return rc;
    const uint16_t pubFile = e.keyFiles ? KV_T1_PUB_FILE(e.slot) : 0;
    const uint16_t priFile = e.keyFiles ? KV_T1_PRI_FILE(e.slot) : 0;
    Type1ConfirmOp op;
    op.kind = 5;
    op.app = 0;
    op.waits = [](KvResult r) { return r == KV_T1_SW(0x9083); };
    return Type1RunConfirm(
        d.slot, op, [](BlkUiConfirmPayloadTag &p) { p.operationValue = 2; },
        [&](BlkUiConfirmPayloadTag &) {
            return FatCmdEraseConfirm(d.slot, pubFile, priFile, e.ranges, e.count);
        },
        nullptr, nullptr);
}

// Plans the release of the key pair's card files and the certificate's
// units of block b: the block and the certificate table change, the erase
// is kept for after the record.
KvResult Release(Deletion &d, uint8_t *b, uint32_t mask)
{
    Erase e = {};
    e.keyFiles = (mask & kPairPart) && Type1BlockSlot(d.ctx, b, &e.slot);
    if (mask & kPairPart) {
        b[KV_T1_KB_PUB] = b[KV_T1_KB_PRI] = b[KV_T1_KB_SIZE] = b[KV_T1_KB_ALG] = 0;
    }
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
            e.ranges[2 * e.count] = (uint16_t)(j * size);
            e.ranges[2 * e.count + 1] = (uint16_t)size;
            ++e.count;
            d.certs.u4UnitsInUse &= ~(1u << j);
            d.certUnits |= 1u << j;
        }
        b[KV_T1_KB_CERT] = 0;
        memset(b + KV_T1_KB_CERT_LEN, 0, 4);
        d.certs.slot[c].u4Units = d.certs.slot[c].u4Length = 0;
    }
    const bool anything = e.keyFiles || e.count != 0;
    if (anything && (d.ctx->u2Attr0201 > 0x201 || (e.keyFiles && e.count != 0)))
        d.erases[d.eraseCount++] = e;
    return 0;
}

void DeleteObject(Deletion &d, uint32_t kind, const KeyPart &k, uint8_t status)
{
    if (status & 0x02)
        d.objects[d.objectCount++] = ObjectId(kind, k, d.cnt);
}

// Plans the removal of the parts of one key that mask names. Object files
// are chosen by the statuses as they were before the release cleared them.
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
            DeleteObject(d, 0x5000, k, was[KV_T1_KB_PUB]);
            b[KV_T1_KB_PUB] = 0;
            memset(lengths + 4, 0, 4);
        }
    }
    if (mask & kPriOnly) {
        if (!(was[KV_T1_KB_PUB] & 0x03)) {
            mask = was[KV_T1_KB_CERT] ? kPairPart : kPairPart | kCertPart;
        } else if (was[KV_T1_KB_PRI]) {
            DeleteObject(d, 0x6000, k, was[KV_T1_KB_PRI]);
            b[KV_T1_KB_PRI] = 0;
            memset(lengths + 8, 0, 4);
        }
    }
    if ((mask & (kCertPart | kPairPart)) == (kCertPart | kPairPart)) {
        DeleteObject(d, 0x7000, k, was[KV_T1_KB_CERT]);
        DeleteObject(d, 0x5000, k, was[KV_T1_KB_PUB]);
        DeleteObject(d, 0x6000, k, was[KV_T1_KB_PRI]);
        memset(lengths, 0, 12);
        memset(b, 0, KV_T1_KB_SIZE_ALL);
    } else if (mask & kPairPart) {
        DeleteObject(d, 0x5000, k, was[KV_T1_KB_PUB]);
        DeleteObject(d, 0x6000, k, was[KV_T1_KB_PRI]);
        memset(lengths + 4, 0, 8);
        b[KV_T1_KB_SLOT] = b[KV_T1_KB_SIZE] = b[KV_T1_KB_ALG] = b[KV_T1_KB_PRI] = b[KV_T1_KB_PUB] = 0;
    } else if (mask & kCertPart) {
        DeleteObject(d, 0x7000, k, was[KV_T1_KB_CERT]);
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
KvResult WriteCertTable(Deletion &d, const BlkFatCertTableTag &certs)
{
    uint32_t first = 0, span = 0;
    return FatVolWriteChanged(d.ctx, d.ctx->pu1Header + kCertTableAt,
                              reinterpret_cast<const uint8_t *>(&certs), sizeof(certs), kCertTableAt, &first,
                              &span);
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

// Whether the card did not run the erase: the person refused it or let its
// time run out, or its window did not open. Any other failure (a lost
// answer) may follow an erase the card ran.
bool NotErased(KvResult rc)
{
    return rc == KV_T1_SW(0x6FF8) || rc == KV_ERR_T1_CANCELLED || rc == KV_T1_SW(0x6FF9) ||
           rc == KV_ERR_T1_DIALOG_START;
}

// The erasures after the record and the table: a first one the card did not
// run writes the old record and table back, so nothing has changed.
KvResult EraseAll(Deletion &d)
{
    for (uint32_t i = 0; i < d.eraseCount; ++i) {
        KvResult rc = EraseOnCard(d, d.erases[i]);
        if (rc == 0)
            continue;
        if (i == 0 && NotErased(rc) && Type1WriteContainer(d.ctx, d.cnt, d.old) == 0)
            WriteCertTable(d, d.oldCerts);
        return rc;
    }
    return 0;
}

// The record and the table that say "gone" first; what the steps after
// leave on a cut is no record's, and the next change takes it back.
KvResult Apply(Deletion &d)
{
    KvResult rc = Type1WriteContainer(d.ctx, d.cnt, d.rec);
    if (rc != 0 || (rc = WriteCertTable(d, d.certs)) != 0 || (rc = EraseAll(d)) != 0)
        return rc;
    for (uint32_t j = 0; j < 32; ++j)
        if ((d.certUnits >> j) & 1)
            ZuzEvaroCache(d.ctx)->u4CertsPresent &= ~(1u << j);
    for (uint32_t n = 0; n < KV_T1_CACHED_SLOTS; ++n)
        if (d.freeSlots & Type1SlotBit(n))
            Type1PubKeyCacheDrop(d.ctx, n);
    // An object file the record no longer counts and the volume does not
    // find is gone already, or left to the next change's take-back.
    for (uint32_t i = 0; i < d.objectCount; ++i)
        if ((rc = FatVolDelete(d.ctx, d.objects[i], 1)) != 0 && rc != KV_ERR_T1_NOT_FOUND)
            return rc;
    if (d.freeSlots && (rc = Type1WriteKeySlotBits(d.ctx, Type1KeySlotBits(d.ctx) & ~d.freeSlots)) != 0)
        return rc;
    return 0;
}

KvResult Delete(Deletion &d, uint32_t mask)
{
    const uint8_t signCert = d.rec[KV_T1_SIGN_BLOCK_AT + KV_T1_KB_CERT_SLOT];
    const uint8_t exchangeCert = d.rec[KV_T1_EXCH_BLOCK_AT + KV_T1_KB_CERT_SLOT];
    const uint32_t parts = mask & ~0x3u;
    KvResult rc = 0;
    if ((mask & 0x2) && (rc = DeleteKey(d, kSignKey, parts)) != 0)
        return rc;
    if ((mask & 0x1) && (rc = DeleteKey(d, kExchangeKey, parts)) != 0)
        return rc;
    if (mask == 0x33)
        memset(d.rec, 0, sizeof(d.rec));
    rc = Apply(d);
    if (rc == 0 && d.ctx->u4CustomerCode == kCustomerZutl)
        rc = CleanCertDates(d, mask, signCert, exchangeCert);
    Type1PublishChange(d.ctx, 0x10);
    return rc;
}

} // namespace

KvResult Type1CntReplaceCert(uint32_t slot, BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec,
                             uint32_t certSlot, uint32_t len, const BlkFatCertTableTag &before)
{
    Deletion d = {};
    uint8_t *cached = nullptr;
    KvResult rc = Type1ResolveContainerForChange(ctx, cnt, &cached);
    if (rc != 0)
        return rc;
    d.slot = slot;
    d.ctx = ctx;
    d.cnt = cnt;
    memcpy(d.old, cached, sizeof(d.old));
    memcpy(d.rec, cached, sizeof(d.rec));
    d.oldCerts = before;
    memcpy(&d.certs, ctx->pu1Header + kCertTableAt, sizeof(d.certs));
    const KeyPart &k = spec == 2 ? kSignKey : kExchangeKey;
    const uint8_t oldCert = d.rec[k.blockAt + KV_T1_KB_CERT_SLOT];
    if ((rc = DeleteKey(d, k, kCertPart)) != 0)
        return rc;
    uint8_t *b = d.rec + k.blockAt;
    b[KV_T1_KB_CERT] = 1;
    b[KV_T1_KB_CERT_SLOT] = (uint8_t)certSlot;
    memcpy(b + KV_T1_KB_CERT_LEN, &len, 4);
    rc = Apply(d);
    if (rc == 0 && ctx->u4CustomerCode == kCustomerZutl)
        rc = CleanCertDates(d, (spec == 2 ? 0x2 : 0x1) | kCertPart, oldCert, oldCert);
    return MapCancel(rc);
}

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
    memcpy(d.old, cached, sizeof(d.old));
    memcpy(d.rec, cached, sizeof(d.rec));
    memcpy(&d.oldCerts, d.ctx->pu1Header + kCertTableAt, sizeof(d.oldCerts));
    memcpy(&d.certs, &d.oldCerts, sizeof(d.certs));
    return MapCancel(Delete(d, mask));
}
