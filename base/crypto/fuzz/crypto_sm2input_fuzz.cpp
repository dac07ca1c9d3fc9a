// Hostile input to the curve and SM2 entry points: the first byte picks the
// operation, the rest is its input. Every call must either succeed or
// return an error; nothing may read or write out of bounds.
#include "kvbase.h"

#include <cstring>
#include <vector>

namespace {

// A fixed SM2 key: any ciphertext is tried against it.
const uint8_t kD[32] = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3,
                        0x8A, 0xC6, 0xD3, 0x9F, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                        0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};

const uint32_t kCurves[] = {2, 0x101, 0x102, 0x103, 0x104, 0x105, 0x111, 0x112, 0x113};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t op = data[0];
    const uint8_t *in = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);
    switch (op % 4) {
    case 0: { // decryption in either layout
        std::vector<uint8_t> out(len);
        uint32_t outLen = len;
        KvSm2Dec(kD, in, len, out.empty() ? nullptr : out.data(), &outLen);
        break;
    }
    case 1: { // verification: x, y, e, r, s
        if (len < 160)
            break;
        KvSm2Verify(in, in + 32, in + 64, in + 96, in + 128);
        break;
    }
    case 2: { // point check, multiplication and addition on a chosen curve
        uint32_t curve = kCurves[(op / 4) % 9];
        KvEccHandle h = nullptr;
        if (KvEccInit(curve, &h) != KV_OK)
            break;
        uint32_t l = KvEccGetModLen(curve);
        if (len >= 5 * l) {
            std::vector<uint8_t> out(2 * l);
            KvEccPointCheck(h, in, 2 * l);
            KvEccPointMul(h, in + 4 * l, in, out.data());
            KvEccPointAdd(h, in, in + 2 * l, out.data());
        }
        KvEccRelease(&h);
        break;
    }
    default: { // explicit curve parameters from text
        BlkEccCurveTag curve;
        memset(&curve, 0, sizeof(curve));
        size_t n = len < sizeof(curve) ? len : sizeof(curve);
        memcpy(&curve, in, n);
        curve.curveId = 0;
        KvEccHandle h = nullptr;
        if (KvEccInitWithCurve(&curve, &h) == KV_OK)
            KvEccRelease(&h);
        break;
    }
    }
    return 0;
}
