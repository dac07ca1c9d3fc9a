// The two send paths, the algorithm codes and the helpers every command file
// shares.
#include "drivers/type2/type2_internal.h"
#include "drivers/type2/type2_ops.h"

namespace {

// The built-in block serves until Type2HookInstall puts another in its place.
const BlkType2HookTag *g_hooks = &g_blkType2Hook;

} // namespace

// Only the pointer is kept, so the block must outlive its use. There is no lock; install it before
// other threads send commands.
void Type2HookInstall(const BlkType2HookTag *block) { g_hooks = block; }

const BlkType2HookTag *Type2HookBlock(void) { return g_hooks; }

KvResult Type2SendSecure(uint32_t slot, uint32_t, uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *answer,
                         uint32_t *ioAnswerLen)
{
    // The entry is looked up at each call, so a newly installed block takes effect with the next
    // command. If the entry is missing the call fails and does not fall back to the plain path.
    auto transmit = reinterpret_cast<PFN_Type2HookTransmit>(KvHookEntry(g_hooks, 1));
    if (!transmit)
        return KV_ERR_INVALID_DATA;
    return transmit(slot, cmd, len, answer, ioAnswerLen);
}

KvResult Type2SendPlain(uint32_t slot, uint32_t, uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *answer,
                        uint32_t *ioAnswerLen)
{
    // The plain path goes straight to the slot and ignores the hook block.
    return DevSlotTransmit(slot, kTransmitPlain, cmd, len, answer, ioAnswerLen);
}

uint32_t Type2MapCipherId(uint32_t symmAlg, uint32_t mode)
{
    // The id joins one bit pattern for cipher and key length with one bit for the mode: AES-128 in
    // mode 1 gives 0x80000802. An unknown cipher or mode gives 0, which no valid pair produces.
    uint32_t base;
    switch (symmAlg) {
    case KV_SYMM_DES:
        base = 0x80000100u;
        break;
    case KV_SYMM_3DES_2KEY:
        base = 0x80000200u;
        break;
    case KV_SYMM_3DES_3KEY:
        base = 0x80000400u;
        break;
    case KV_SYMM_AES128:
        base = 0x80000800u;
        break;
    case KV_SYMM_AES192:
        base = 0x80001000u;
        break;
    case KV_SYMM_AES256:
        base = 0x80002000u;
        break;
    case KV_SYMM_SSF33:
        base = 0x00000200u;
        break;
    case KV_SYMM_SM1:
        base = 0x00000100u;
        break;
    case KV_SYMM_SM4:
        base = 0x00000400u;
        break;
    default:
        return 0;
    }
    switch (mode) {
    case 0:
        return base | 0x01u;
    case 1:
        return base | 0x02u;
    case 2:
        return base | 0x04u;
    // Modes 4 and 8 do not follow the numeric order of their bits: 4 gives 0x10 and 8 gives 0x08.
    case 4:
        return base | 0x10u;
    case 8:
        return base | 0x08u;
    default:
        return 0;
    }
}

uint8_t Type2HashCode(uint32_t hashAlg)
{
    switch (hashAlg) {
    case KV_HASH_SM3:
        return 1;
    case KV_HASH_SHA1:
        return 2;
    case KV_HASH_SHA256:
        return 3;
    case KV_HASH_SHA384:
        return 4;
    case KV_HASH_SHA512:
        return 5;
    // There is no error return; a caller that does not test for 0xFF sends it to the token.
    default:
        return 0xFF;
    }
}

KvResult Type2DevAuthCode(uint32_t symmAlg, uint8_t versionByte, uint8_t *code)
{
    // Below version 2 the codes of SM1 and SM4 are exchanged: SM1 is 0 and SM4 is 2, later SM1 is
    // 2 and SM4 is 0. SSF33 is 1 in both.
    bool old = versionByte < 2;
    switch (symmAlg) {
    case KV_SYMM_SM1:
        *code = old ? 0 : 2;
        return 0;
    case KV_SYMM_SSF33:
        *code = 1;
        return 0;
    case KV_SYMM_SM4:
        *code = old ? 2 : 0;
        return 0;
    default:
        return KV_T2_ERR_PARAM;
    }
}

namespace kv {
namespace type2 {

KvResult SendTo(uint32_t slot, Path path, Apdu &apdu, uint8_t *out, uint32_t *outLen)
{
    *outLen = 0;
    // A command that cannot be completed is refused before anything is sent.
    if (!apdu.Finish())
        return KV_T2_ERR_PARAM;
    // The capacity is assumed and not passed in: out must hold KV_T2_BUFFER_SIZE bytes. *outLen
    // stays 0 after an error or a reported length above that size.
    uint32_t n = KV_T2_BUFFER_SIZE;
    KvResult rc = path == kSecure ? Type2SendSecure(slot, 0, 0, apdu.Data(), apdu.Length(), out, &n)
                                  : Type2SendPlain(slot, 0, 0, apdu.Data(), apdu.Length(), out, &n);
    if (rc == 0 && n <= KV_T2_BUFFER_SIZE)
        *outLen = n;
    return rc;
}

KvResult Send(uint32_t slot, Path path, Apdu &apdu, Answer *answer)
{
    // Callers that need only the status pass null, and the answer then goes to this local buffer.
    Answer scratch;
    Answer *a = answer ? answer : &scratch;
    static_assert(sizeof(a->data) == KV_T2_BUFFER_SIZE, "one answer buffer");
    return SendTo(slot, path, apdu, a->data, &a->len);
}

uint32_t NameLength(const char *name, uint32_t max)
{
    if (!name)
        return 0;
    // One byte beyond max shows that a name is too long. With max 16, a name of 16 bytes gives 16
    // and one of 17 gives 0, the same as null or empty.
    size_t n = strnlen(name, size_t(max) + 1);
    return n == 0 || n > max ? 0 : uint32_t(n);
}

KvResult VersionByte(uint32_t slot, uint8_t *out)
{
    Type2DevInfo *info = nullptr;
    KvResult rc = Type2GetDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    *out = info->versionA;
    return 0;
}

KvResult PutHalves(const uint8_t *r, const uint8_t *s, uint32_t n, uint8_t *sig, uint32_t *ioSigLen)
{
    // For n = 32 the signature takes 64 bytes; a smaller buffer gets that number back and no data.
    if (*ioSigLen < 2 * n) {
        *ioSigLen = 2 * n;
        return KV_T2_ERR_SIG_SMALL;
    }
    memcpy(sig, r, n);
    memcpy(sig + n, s, n);
    *ioSigLen = 2 * n;
    return 0;
}

bool Sm2Public(const BlkAsymKeyTag *key)
{
    return key && key->algorithm == KV_ASYM_ALG_SM2 && key->byteLen == 32;
}

void PutSm2Public(Apdu &a, const BlkAsymKeyTag *key)
{
    // The size goes out in bits, 32 * 8 = 256, the value ReadSm2Public expects. Both coordinates
    // are copied as 32 bytes, so the key should have passed Sm2Public.
    a.U32(key->byteLen * 8);
    a.Bytes(key->body.sm2.x, 32);
    a.Bytes(key->body.sm2.y, 32);
}

bool ReadSm2Public(Reader &r, BlkAsymKeyTag *key)
{
    if (r.U32() != 256)
        return false;
    const uint8_t *x = r.Take(32);
    const uint8_t *y = r.Take(32);
    // Both halves are taken before key is written, so a short answer leaves it unchanged. Then
    // only the public part is cleared, and bytes behind it keep their content.
    if (!x || !y)
        return false;
    memset(key, 0, KV_ASYM_PUBLIC_PART_SIZE);
    key->algorithm = KV_ASYM_ALG_SM2;
    key->byteLen = 32;
    memcpy(key->body.sm2.x, x, 32);
    memcpy(key->body.sm2.y, y, 32);
    return true;
}

uint8_t KeyTypeFlag(uint32_t keyType) { return keyType == 2 ? 1 : 0; }

} // namespace type2
} // namespace kv
