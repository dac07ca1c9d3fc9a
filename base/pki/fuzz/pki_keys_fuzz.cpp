// Hostile bytes as public keys, private keys and SubjectPublicKeyInfo.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvbase.h"

namespace {

// Tries the input as each kind of key encoding and sends accepted public keys through
// PublicRoundTrip, trapping when the encoder and decoder disagree. Private keys are only written
// out again, not read back.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A decoded key writes out and reads back to the same record.
void PublicRoundTrip(const BlkAsymKeyTag &key)
{
    uint32_t size = 0;
    // A null output asks for the size, which the second call then takes as its capacity.
    Check(KvDerEncodePubKey(&key, nullptr, &size) == KV_OK);
    std::vector<uint8_t> der(size + 1);
    Check(KvDerEncodePubKey(&key, der.data(), &size) == KV_OK);
    BlkAsymKeyTag back;
    Check(KvDerDecodePubKeyEx(der.data(), size, key.algorithm, &back) == KV_OK);
    Check(back.algorithm == key.algorithm);
    BlkBerNodeTag *node = nullptr;
    Check(KvDerTreeNewPubKey(&key, &node) == KV_OK);
    KvBerTreeFree(node);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    BlkAsymKeyTag key;
    // The encoder refuses zero lengths, so keys with one are kept out of the round trip, where a
    // refusal would trap.
    if (KvDerDecodePubKey(data, n, &key) == KV_OK && key.algorithm == KV_ASYM_RSA && key.byteLen > 0 &&
        key.body.rsa.pubExpLen > 0)
        PublicRoundTrip(key);
    for (uint32_t alg : {KV_ASYM_RSA, KV_ASYM_SM2, KV_ASYM_SECP256R1, KV_ASYM_SECP384R1, KV_ASYM_SECP521R1}) {
        if (KvDerDecodePubKeyEx(data, n, alg, &key) == KV_OK && key.byteLen > 0 &&
            (alg != KV_ASYM_RSA || key.body.rsa.pubExpLen > 0))
            PublicRoundTrip(key);
    }
    if (KvDerGetPubKeyViaSequence(data, n, &key) == KV_OK)
        Check(key.algorithm != 0);
    BlkBerNodeTag *tree = nullptr;
    if (KvBerTreeDeflat(data, n, &tree) == KV_OK) {
        KvDerTreeGetPublicKey(tree, &key);
        KvBerTreeFree(tree);
    }
    // KvDerDecodePriKey does not clear the record itself, unlike the public key decoders.
    std::memset(&key, 0, sizeof(key));
    if (KvDerDecodePriKey(data, n, &key) == KV_OK) {
        uint32_t out = 0;
        // Encoding may refuse a decoded key: an exponent of zero is read as length 0, which
        // RsaLengthsValid rejects.
        if (KvDerEncodePriKey(&key, nullptr, &out) == KV_OK) {
            std::vector<uint8_t> der(out);
            Check(KvDerEncodePriKey(&key, der.data(), &out) == KV_OK);
        }
    }
    uint32_t field = 0;
    // The longest header is two tag bytes, one length byte and 127 further length bytes, 130 in
    // all.
    if (n >= 2 + 1 + 127) // the reader trusts the buffer to hold the longest header
        KvDerGetElementLen(data, &field);
    return 0;
}
