// Object identifiers between dotted text and DER.
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvbase.h"
#include "pki/der_oid.h"

namespace {

constexpr uint8_t kOidTag = 0x06;
constexpr size_t kStr2HexChars = 63;
constexpr uint32_t kMaxShortContent = 127;

// Appends text to a bounded buffer; remembers when it had to cut.
struct TextSink {
    char *out;
    uint32_t size;
    uint32_t used;
    bool cut;

    void Put(const char *piece)
    {
        for (; *piece != '\0'; ++piece) {
            if (used + 1 >= size) {
                cut = true;
                return;
            }
            out[used++] = *piece;
        }
    }
};

// A non-negative number of any size in base 10^9 limbs (least significant
// first), for printing arcs that exceed every machine word.
class Decimal {
public:
    void Clear() { limbs_.assign(1, 0); }

    void MulAdd(uint32_t factor, uint32_t add)
    {
        uint64_t carry = add;
        for (uint32_t &limb : limbs_) {
            const uint64_t t = static_cast<uint64_t>(limb) * factor + carry;
            limb = static_cast<uint32_t>(t % kBase);
            carry = t / kBase;
        }
        if (carry != 0)
            limbs_.push_back(static_cast<uint32_t>(carry));
    }

    // Digits the value has at least.
    uint64_t MinDigits() const { return 9 * (limbs_.size() - 1) + 1; }

    // The value when it is below limit, else limit.
    uint32_t SmallOr(uint32_t limit) const
    {
        return limbs_.size() == 1 && limbs_[0] < limit ? limbs_[0] : limit;
    }

    // value -= amount (amount at most the value).
    void Subtract(uint32_t amount)
    {
        uint64_t borrow = amount;
        for (size_t i = 0; i < limbs_.size() && borrow != 0; ++i) {
            const uint64_t limb = limbs_[i];
            if (limb >= borrow) {
                limbs_[i] = static_cast<uint32_t>(limb - borrow);
                borrow = 0;
            } else {
                limbs_[i] = static_cast<uint32_t>(limb + kBase - borrow);
                borrow = 1;
            }
        }
        while (limbs_.size() > 1 && limbs_.back() == 0)
            limbs_.pop_back();
    }

    void Print(TextSink &sink) const
    {
        char piece[16];
        std::snprintf(piece, sizeof(piece), "%u", limbs_.back());
        sink.Put(piece);
        for (size_t i = limbs_.size() - 1; i-- > 0;) {
            std::snprintf(piece, sizeof(piece), "%09u", limbs_[i]);
            sink.Put(piece);
        }
    }

private:
    static constexpr uint64_t kBase = 1000000000u;
    std::vector<uint32_t> limbs_{0};
};

} // namespace

extern "C" {

KvResult KvDerOidStr2Hex(const char *szOid, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    if (szOid == nullptr || pu1Out == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    uint8_t content[kMaxShortContent];
    uint32_t len = 0;
    KvResult rv = kv::pki::EncodeOidContent(szOid, kStr2HexChars, content, sizeof(content), &len);
    if (rv != KV_OK)
        return rv;
    pu1Out[0] = kOidTag;
    pu1Out[1] = static_cast<uint8_t>(len);
    std::memcpy(pu1Out + 2, content, len);
    *pu4OutLen = len + 2;
    return KV_OK;
}

KvResult KvDerOidHexValue2Str(const uint8_t *pu1Content, uint32_t u4Len, char *szOut, uint32_t u4Size)
{
    if (szOut == nullptr || u4Size == 0)
        return KV_ERR_PARAM;
    szOut[0] = '\0';
    if (pu1Content == nullptr || u4Len == 0)
        return KV_ERR_INVALID_DATA;
    // Check the whole content first so that nothing is printed for a bad one.
    for (uint32_t i = 0, start = 1; i < u4Len; ++i) {
        if (start && pu1Content[i] == 0x80)
            return KV_ERR_INVALID_DATA; // padded subidentifier
        start = (pu1Content[i] & 0x80) == 0;
    }
    if (pu1Content[u4Len - 1] & 0x80)
        return KV_ERR_INVALID_DATA; // unfinished last arc

    TextSink sink{szOut, u4Size, 0, false};
    Decimal value;
    bool firstArc = true;
    for (uint32_t i = 0; i < u4Len; ++i) {
        value.MulAdd(128, pu1Content[i] & 0x7F);
        // An arc that cannot fit the text any more ends the work early, so a
        // huge content costs no more than the text it could fill.
        if (value.MinDigits() >= u4Size) {
            sink.cut = true;
            break;
        }
        if (pu1Content[i] & 0x80)
            continue;
        if (firstArc) {
            // The first subidentifier holds two arcs: 40 x first + second,
            // the first being 2 for every value from 80 on.
            const uint32_t small = value.SmallOr(80);
            const uint32_t top = small < 40 ? 0 : (small < 80 ? 1 : 2);
            value.Subtract(40 * top);
            char piece[4] = {static_cast<char>('0' + top), '.', '\0', '\0'};
            sink.Put(piece);
            firstArc = false;
        } else {
            sink.Put(".");
        }
        value.Print(sink);
        value.Clear();
    }
    szOut[sink.used] = '\0';
    return sink.cut ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
}

KvResult KvDerOid2Str(const BlkBerNodeTag *pNode, char *szOut, uint32_t u4Size)
{
    if (pNode == nullptr || pNode->u2Tag != kOidTag)
        return KV_ERR_INVALID_DATA;
    return KvDerOidHexValue2Str(pNode->pu1Content, pNode->u4Length, szOut, u4Size);
}

KvResult KvDerOidHex2Str(const uint8_t *pu1Der, char *szOut, uint32_t u4Size)
{
    if (pu1Der == nullptr || pu1Der[0] != kOidTag || pu1Der[1] >= 0x80)
        return KV_ERR_INVALID_DATA;
    return KvDerOidHexValue2Str(pu1Der + 2, pu1Der[1], szOut, u4Size);
}

KvResult KvDerTreeNewOid(const char *szOid, BlkBerNodeTag **ppNode)
{
    if (szOid == nullptr || ppNode == nullptr)
        return KV_ERR_PARAM;
    uint8_t der[KV_DER_OID_MAX];
    uint32_t len = 0;
    KvResult rv = KvDerOidStr2Hex(szOid, der, &len);
    if (rv != KV_OK)
        return rv;
    return KvBerTreeNew(kOidTag, len - 2, der + 2, ppNode);
}

} // extern "C"
