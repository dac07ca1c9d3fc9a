// Container keys' information and certificates: the container information
// record, and certificates kept in the storage units of the volume's
// certificate file (units, then the certificate table, then the record; a
// replacement frees the old certificate after the record).
#include "type1_store.h"

#include <string.h>

#include <initializer_list>

namespace {

constexpr uint32_t kSignBlockAt = 64;
constexpr uint32_t kExchangeBlockAt = 100;
constexpr uint32_t kStatusCert = 2;
constexpr uint32_t kCertSlotByte = 6;
constexpr uint32_t kCertLenAt = 8;

uint32_t Get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Key spec 2 is the signing key; any other value the exchange key.
uint32_t BlockOf(uint32_t spec) { return spec == 2 ? kSignBlockAt : kExchangeBlockAt; }

BlkCntKeyInfoTag KeyInfo(const uint8_t *rec, uint32_t at, uint32_t pubAt, uint32_t priAt, uint32_t certAt)
{
    const uint8_t *b = rec + at;
    BlkCntKeyInfoTag k = {};
    k.u4Flags =
        (b[0] ? KV_CNT_KEY_PUBLIC : 0) | (b[1] ? KV_CNT_KEY_PRIVATE : 0) | (b[2] ? KV_CNT_KEY_CERT : 0);
    k.u4Alg = b[4];
    k.u4Bits = b[4] == 1 ? 256 : b[3] * 1024u;
    k.u4CertLen = Get32(b + kCertLenAt);
    k.u4PubObjLen = Get32(rec + pubAt);
    k.u4PriObjLen = Get32(rec + priAt);
    k.u4CertObjLen = Get32(rec + certAt);
    return k;
}

KvResult Resolve(uint32_t slot, uint32_t app, uint32_t cnt, BlkZuzEvaroCtxTag **ctx, uint8_t **rec,
                 bool forChange = false)
{
    KvResult rc = Type1AppCtx(slot, app, ctx);
    if (rc != 0)
        return rc;
    return forChange ? Type1ResolveContainerForChange(*ctx, cnt, rec) : Type1ResolveContainer(*ctx, cnt, rec);
}

// Entries of the certificate table that no container record names, with
// their units, are left by a change cut between the two (a deletion after
// its record, a write before its record): they are free.
void TakeBackUnnamed(BlkZuzEvaroCtxTag *ctx, BlkFatCertTableTag *table)
{
    uint8_t *records = nullptr;
    uint32_t count = 0;
    const KvResult rc = Type1LoadContainersKeepingFile(ctx, &records, &count);
    if (rc != 0)
        return;
    uint32_t named = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = records + i * KV_T1_CNT_SIZE;
        for (uint32_t at : {kSignBlockAt, kExchangeBlockAt}) {
            const uint32_t byte = rec[at + kCertSlotByte];
            if (rec[0] && rec[at + kStatusCert] && byte >= 1 && byte <= 8)
                named |= 1u << (byte - 1);
        }
    }
    const uint32_t slots = table->u1Slots < 8 ? table->u1Slots : 8;
    for (uint32_t s = 0; s < slots; ++s) {
        if (table->slot[s].u4Length == 0 || ((named >> s) & 1))
            continue;
        table->u4UnitsInUse &= ~table->slot[s].u4Units;
        table->slot[s].u4Units = table->slot[s].u4Length = 0;
    }
}

// The certificate the calling thread wrote unnamed for its stored object.
struct CertForObject {
    uint32_t span; // SlotCreationWithObjectNumber; 0: none
    uint32_t slot, cnt, spec, certSlot, len;
};
thread_local CertForObject t_certForObject = {};

// Names certificate certSlot of len bytes in a key block.
void NameCert(uint8_t *block, uint32_t certSlot, uint32_t len)
{
    block[kStatusCert] |= 1;
    block[kCertSlotByte] = (uint8_t)certSlot;
    memcpy(block + kCertLenAt, &len, 4);
}

} // namespace

bool Type1TakeCertForObject(uint32_t slot, uint32_t cnt, uint32_t spec, uint8_t *block)
{
    const CertForObject c = t_certForObject;
    t_certForObject = {};
    if (c.span == 0 || c.span != SlotCreationWithObjectNumber() || c.slot != slot || c.cnt != cnt ||
        c.spec != spec)
        return false;
    NameCert(block, c.certSlot, c.len);
    return true;
}

KvResult Type1DrvCntGetInfo(uint32_t slot, uint32_t app, uint32_t cnt, void *info)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *rec = nullptr;
    KvResult rc = Resolve(slot, app, cnt, &ctx, &rec);
    if (rc != 0)
        return rc;
    if (!info)
        return KV_ERR_SLOT_PARAM;
    BlkCntInfoTag out = {};
    const uint32_t nameLen = (uint32_t)strnlen(reinterpret_cast<const char *>(rec), 64);
    memcpy(out.szName, rec, nameLen);
    out.u4NameLen = nameLen;
    out.u1Index = (uint8_t)cnt;
    out.blkSignKey = KeyInfo(rec, kSignBlockAt, 92, 96, 88);
    out.blkExchangeKey = KeyInfo(rec, kExchangeBlockAt, 80, 84, 76);
    memcpy(info, &out, sizeof(out));
    return 0;
}

KvResult Type1DrvCntReadCert(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint8_t *cert,
                             uint32_t *len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *rec = nullptr;
    KvResult rc = Resolve(slot, app, cnt, &ctx, &rec);
    if (rc != 0)
        return rc;
    if (!len)
        return KV_ERR_SLOT_PARAM;
    const uint8_t *block = rec + BlockOf(spec);
    if (!block[kStatusCert])
        return KV_ERR_T1_CERT;
    const uint32_t certLen = Get32(block + kCertLenAt);
    if (cert) {
        if (*len < certLen) {
            *len = certLen;
            return KV_ERR_SLOT_SHORT_BUFFER;
        }
        if ((rc = FatVolCertRead(ctx, block[kCertSlotByte], cert, certLen)) != 0)
            return rc;
    }
    *len = certLen;
    return 0;
}

KvResult Type1DrvCntWriteCert(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, const uint8_t *cert,
                              uint32_t len)
{
    const bool replace = (spec & KV_CNT_CERT_REPLACE) != 0;
    spec &= ~KV_CNT_CERT_REPLACE;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *cached = nullptr;
    // The record and the certificate table as the card holds them in this hold.
    KvResult rc = Resolve(slot, app, cnt, &ctx, &cached, true);
    if (rc != 0)
        return rc;
    if (!cert || len == 0)
        return KV_ERR_SLOT_PARAM;
    uint8_t rec[KV_T1_CNT_SIZE];
    memcpy(rec, cached, sizeof(rec));
    uint8_t *block = rec + BlockOf(spec);
    const bool replacing = block[kStatusCert] != 0;
    if (replacing && !replace)
        return KV_ERR_T1_EXISTS;
    BlkFatCertTableTag before, table;
    memcpy(&before, ctx->pu1Header + offsetof(BlkFatVolHeaderTag, blkCerts), sizeof(before));
    table = before;
    TakeBackUnnamed(ctx, &table);
    const uint32_t slots = table.u1Slots < 8 ? table.u1Slots : 8;
    const uint32_t units = ctx->blkGeom.u4Units, unitSize = ctx->blkGeom.u4UnitSize;
    uint32_t s = 0;
    while (s < slots && table.slot[s].u4Length != 0)
        ++s;
    if (s == slots || unitSize == 0)
        return KV_ERR_T1_NO_ID;
    uint32_t taken = 0, left = len;
    for (uint32_t u = 0; u < units && left; ++u) {
        if ((table.u4UnitsInUse >> u) & 1)
            continue;
        taken |= 1u << u;
        left = left <= unitSize ? 0 : left - unitSize;
    }
    if (left)
        return KV_ERR_T1_NO_ID;
    table.slot[s].u4Units = taken;
    table.slot[s].u4Length = len;
    table.u4UnitsInUse |= taken;
    // The old certificate stays named until the new one is on the card whole.
    if (replacing) {
        if ((rc = FatVolCertWrite(ctx, &table, s + 1, cert, len)) == 0)
            rc = Type1CntReplaceCert(slot, ctx, cnt, spec, s + 1, len, before);
        Type1PublishChange(ctx, 0x10);
        return rc;
    }
    // Within a span that writes the stored object next, the record names
    // the certificate with it.
    const uint32_t span = SlotCreationWithObjectNumber();
    if (span != 0) {
        t_certForObject = {};
        if ((rc = FatVolCertWrite(ctx, &table, s + 1, cert, len)) != 0)
            return rc;
        t_certForObject = {span, slot, cnt, spec, s + 1, len};
        return 0;
    }
    NameCert(block, s + 1, len);
    // The record changes last: a failed unit or table write leaves it as it was.
    if ((rc = FatVolCertWrite(ctx, &table, s + 1, cert, len)) != 0 ||
        (rc = Type1WriteContainer(ctx, cnt, rec)) != 0)
        return rc;
    Type1PublishChange(ctx, 0x10);
    return 0;
}
