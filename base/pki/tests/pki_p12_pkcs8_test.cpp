// PKCS#8 PrivateKeyInfo from the openssl command line: named and explicit
// curves, RSA, and damaged forms. The public point is recomputed from d.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstddef>
#include <cstring>
#include <string>

#include "kvbase.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;

namespace {

// Checks that a PKCS#8 key parses into the same public key as its certificate, and that damaged
// encodings give particular error codes. Both tests go through Parse, which clears the key tag,
// builds a BER tree from the bytes and hands its root to the PKCS#8 reader. Patch makes the
// damaged inputs by overwriting bytes in place, so the size of the data does not change.
KvResult Parse(const Bytes &der, BlkAsymKeyTag *key)
{
    // Keys are compared with memcmp later, so bytes the parser leaves untouched must be zero and
    // not stack contents.
    std::memset(key, 0, sizeof(*key));
    pkitest::Tree tree(der);
    if (tree.rv != KV_OK)
        return tree.rv;
    return PKCS8_parse_prikey(tree.root, key);
}

// Replaces the first occurrence of a byte string.
Bytes Patch(Bytes der, const std::string &from, const std::string &to)
{
    // The copy writes t.size() bytes over the match without growing the vector, so t should be no
    // longer than f.
    const Bytes f = pkitest::Hex(from), t = pkitest::Hex(to);
    const auto at = std::search(der.begin(), der.end(), f.begin(), f.end());
    // ASSERT_NE does not compile in a function that returns a value, so a miss is only recorded
    // here and the copy needs its own guard.
    EXPECT_NE(at, der.end());
    if (at != der.end())
        std::copy(t.begin(), t.end(), at);
    return der;
}

TEST(P12Pkcs8Test, KeysMatchTheirCertificates)
{
    // The named and the explicit P-256 file are held against one certificate, so explicit curve
    // parameters must give the same algorithm and public point as the named curve.
    const struct {
        const char *key;
        const char *cert;
        uint32_t alg;
    } cases[] = {
        {"x_rsa_p8.der", "x_rsa_cert.der", KV_ASYM_RSA},
        {"x_sm2_p8.der", "x_sm2_cert.der", KV_ASYM_SM2},
        {"x_p256_p8.der", "x_p256_cert.der", KV_ASYM_SECP256R1},
        {"x_p256_explicit_p8.der", "x_p256_cert.der", KV_ASYM_SECP256R1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        BlkAsymKeyTag key;
        ASSERT_EQ(Parse(DataFile(c.key), &key), KV_OK);
        EXPECT_EQ(key.algorithm, c.alg);
        const Bytes cert = DataFile(c.cert);
        BlkCertInfoTag info;
        std::memset(&info, 0, sizeof(info));
        ASSERT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), KV_OK);
        // The public fields end where the private ones begin.
        const size_t publicEnd = c.alg == KV_ASYM_RSA   ? KV_ASYM_PUBLIC_PART_SIZE
                                 : c.alg == KV_ASYM_SM2 ? offsetof(BlkAsymKeyTag, body.sm2.d)
                                                        : offsetof(BlkAsymKeyTag, body.ecc.d);
        // The certificate has no private key, so comparing the whole tag would fail at d.
        EXPECT_EQ(0, std::memcmp(&info.blkPubKey, &key, publicEnd));
    }
}

TEST(P12Pkcs8Test, Refusals)
{
    const Bytes named = DataFile("x_p256_p8.der");
    const Bytes explicitCurve = DataFile("x_p256_explicit_p8.der");
    // Length byte 20 changed to 1F makes the OCTET STRING claim 31 bytes while 32 are still there.
    // Tag 06 changed to 05 keeps every length but leaves no curve OID.
    const struct {
        const char *name;
        Bytes der;
        KvResult rv;
    } cases[] = {
        // b of P-256 changed: a curve that is not built in.
        {"unknown explicit curve", Patch(explicitCurve, "5AC635D8AA3A93E7", "5A44C450677552E6"),
         KV_ERR_NOT_SUPPORTED},
        {"characteristic-two field", Patch(explicitCurve, "2A8648CE3D0101", "2A8648CE3D0102"),
         KV_ERR_NOT_SUPPORTED},
        {"private key of 31 bytes", Patch(named, "04 20", "04 1F"), KV_ERR_INVALID_DATA},
        {"parameters missing", Patch(named, "06 08 2A 86 48 CE 3D 03 01 07", "05 08 2A 86 48 CE 3D 03 01 07"),
         KV_ERR_INVALID_DATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlkAsymKeyTag key;
        EXPECT_EQ(Parse(c.der, &key), c.rv);
    }
}

} // namespace
