// Padding removal over hostile blocks, and the padding round trip over any
// data. Input: mode selector, block length, then the bytes.
#include "kvbase.h"

#include <cstring>
#include <vector>

namespace {

const uint32_t kModes[] = {KV_PAD_ZERO,  KV_PAD_PKCS1_TYPE1, KV_PAD_PKCS1_TYPE2,
                           KV_PAD_PKCS7, KV_PAD_TYPE9,       KV_PAD_ISO7816};

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const uint32_t mode = kModes[data[0] % (sizeof kModes / sizeof kModes[0])];
    const uint32_t blockLen = data[1] + 1u;
    const uint8_t *bytes = data + 2;
    const uint32_t n = static_cast<uint32_t>(size - 2);

    // Removal never reports more data than it was given, nor writes past it.
    std::vector<uint8_t> out(n + 1, 0xA5);
    uint32_t outLen = n;
    if (KvPaddingRemove(bytes, n, mode, blockLen, out.data(), &outLen) == KV_OK)
        Check(outLen <= n && out[n] == 0xA5);

    // Whatever pads must unpad to the same data, except a whole 256-byte
    // block of PKCS#7 padding: its pad bytes hold 0 (256 mod 256), which the
    // removal refuses.
    if (mode == KV_PAD_PKCS7 && blockLen == 256 && n % 256 == 0)
        return 0;
    uint32_t paddedLen = 0;
    if (KvPadding(bytes, n, mode, blockLen, nullptr, &paddedLen) != KV_OK)
        return 0;
    std::vector<uint8_t> padded(paddedLen);
    Check(KvPadding(bytes, n, mode, blockLen, padded.data(), &paddedLen) == KV_OK);
    std::vector<uint8_t> back(paddedLen + 1);
    uint32_t backLen = paddedLen + 1;
    KvResult removed = KvPaddingRemove(padded.data(), paddedLen, mode, blockLen, back.data(), &backLen);
    if (mode == KV_PAD_ISO7816) {
        // Whole blocks are left as they are, so data that already ends in a
        // marker or in more than a block of zeros does not read back as given.
        Check(removed != KV_OK || backLen <= paddedLen);
        return 0;
    }
    Check(removed == KV_OK);
    if (mode == KV_PAD_ZERO) {
        // Leading zeros of the data cannot be told from the padding.
        uint32_t skip = 0;
        while (skip < n && bytes[skip] == 0)
            ++skip;
        Check(backLen == n - skip && std::memcmp(back.data(), bytes + skip, backLen) == 0);
    } else {
        Check(backLen == n && (n == 0 || std::memcmp(back.data(), bytes, n) == 0));
    }
    return 0;
}
