// The built-in vendor public keys and the signature-block check.
#include "transport/secure_channel.h"

#include "kv_build_settings.h"
#include "kvbase.h"

#include <string.h>

namespace {

// Each key has its own flag, so one build setting that does not decode disables that key alone and
// leaves the others usable.
struct VendorKeys {
    uint8_t rsa2048[256];
    uint8_t rsa1024[128];
    uint8_t sm2[64];
    bool rsa2048Ok;
    bool rsa1024Ok;
    bool sm2Ok;
};

// Exactly `size` bytes from the hex text of a build setting.
bool Decode(const char *text, uint8_t *out, uint32_t size)
{
    uint32_t len = size;
    // The text length is checked first: a 256-byte modulus needs exactly 512 hex digits.
    return strlen(text) == 2u * size && KvAscToHexA(text, -1, out, &len) == KV_OK && len == size;
}

const VendorKeys &Keys()
{
    // Decoding happens once, on first use, and C++ guards the initialisation of a local static
    // against concurrent callers. The pointers handed out below point into this object, so callers
    // must not free them.
    static const VendorKeys keys = [] {
        VendorKeys k = {};
        k.rsa2048Ok = Decode(KV_VENDOR_RSA2048_N, k.rsa2048, sizeof(k.rsa2048));
        k.rsa1024Ok = Decode(KV_VENDOR_RSA1024_N, k.rsa1024, sizeof(k.rsa1024));
        k.sm2Ok = Decode(KV_VENDOR_SM2_XY, k.sm2, sizeof(k.sm2));
        return k;
    }();
    return keys;
}

} // namespace

KvResult DevSecureVendorKey(uint32_t flag, const uint8_t **outModulus, uint32_t *outLen)
{
    if (!outModulus || !outLen)
        return KV_ERR_DEV_PARAM;
    const VendorKeys &keys = Keys();
    // A nonzero flag selects the 1024-bit modulus. On failure the outputs are left untouched.
    if (flag ? !keys.rsa1024Ok : !keys.rsa2048Ok)
        return KV_ERR_SECURE_SETUP;
    *outModulus = flag ? keys.rsa1024 : keys.rsa2048;
    *outLen = flag ? 128u : 256u;
    return KV_OK;
}

const uint8_t *DevSecureVendorSm2Key(void)
{
    const VendorKeys &keys = Keys();
    return keys.sm2Ok ? keys.sm2 : nullptr;
}

// Returns where the data after 00 01 FF..FF 00 begins, or 0 if the padding is malformed. In a
// 128-byte block with 105 FF bytes the separator is at 107 and the result is 108.
uint32_t DevPkcs1Type1Offset(const uint8_t *block, uint32_t length)
{
    if (!block || (length != 128 && length != 256) || block[0] != 0x00 || block[1] != 0x01)
        return 0;
    uint32_t i = 2;
    while (i < length && block[i] == 0xFF)
        ++i;
    // PKCS #1 asks for at least eight FF bytes, so a valid offset is never below 11 and 0 can
    // stand for failure. The bound is tested before block[i] is read.
    if (i - 2 < 8 || i >= length || block[i] != 0x00)
        return 0;
    return i + 1;
}
