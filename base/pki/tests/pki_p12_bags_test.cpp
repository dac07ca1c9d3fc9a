// PKCS#12 bag layouts OpenSSL does not write: CA certificates before the
// user's, two keys, no localKeyId, and malformed wrappers. The files are
// built here with a MAC keyed by the same password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvbase.h"
#include "pki/cert_der.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;
namespace der = kv::certder;

namespace
{

Bytes Oid(const char *text)
{
    Bytes out;
    EXPECT_EQ(der::Oid(text, &out), KV_OK);
    return out;
}

Bytes Attrs(int localKeyId)
{
    if (localKeyId == 0)
        return Bytes();
    const Bytes oid = Oid("1.2.840.113549.1.9.21");
    const Bytes id = der::Tlv(0x04, Bytes(4, static_cast<uint8_t>(localKeyId)));
    const Bytes set = der::Tlv(0x31, id);
    const Bytes attr = der::Wrap(0x30, {&oid, &set});
    return der::Tlv(0x31, attr);
}

Bytes CertBag(const char *file, int localKeyId)
{
    const Bytes bagId = Oid("1.2.840.113549.1.12.10.1.3"), certId = Oid("1.2.840.113549.1.9.22.1");
    const Bytes value = der::Tlv(0xA0, der::Tlv(0x04, DataFile(file)));
    const Bytes certBag = der::Wrap(0x30, {&certId, &value});
    const Bytes holder = der::Tlv(0xA0, certBag);
    const Bytes attrs = Attrs(localKeyId);
    return der::Wrap(0x30, {&bagId, &holder, &attrs});
}

Bytes KeyBag(const char *file, int localKeyId)
{
    const Bytes bagId = Oid("1.2.840.113549.1.12.10.1.1");
    const Bytes holder = der::Tlv(0xA0, DataFile(file));
    const Bytes attrs = Attrs(localKeyId);
    return der::Wrap(0x30, {&bagId, &holder, &attrs});
}

Bytes DataInfo(const Bytes &content)
{
    const Bytes oid = Oid("1.2.840.113549.1.7.1");
    const Bytes holder = der::Tlv(0xA0, der::Tlv(0x04, content));
    return der::Wrap(0x30, {&oid, &holder});
}

// PFX { 3, data { AuthenticatedSafe { data { SafeContents } } }, macData }.
Bytes Pfx(const std::vector<Bytes> &bags, uint32_t macIterations = 1, bool withMac = true)
{
    Bytes safeContents;
    for (const Bytes &b : bags)
        safeContents.insert(safeContents.end(), b.begin(), b.end());
    const Bytes authSafe = der::Tlv(0x30, DataInfo(der::Tlv(0x30, safeContents)));
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t key[32], mac[32];
    EXPECT_EQ(PKCS12_gen_key("pw", 0xFFFFFFFFu, salt.data(), 8, 3, 1, KV_HASH_SHA256, key, 32), KV_OK);
    uint32_t macLen = sizeof(mac);
    EXPECT_EQ(KvHmac(KV_HASH_SHA256, key, 32, authSafe.data(), static_cast<uint32_t>(authSafe.size()), mac, &macLen),
              KV_OK);
    Bytes alg;
    EXPECT_EQ(der::AlgNull("2.16.840.1.101.3.4.2.1", &alg), KV_OK);
    const Bytes digest = der::Tlv(0x04, mac, macLen);
    const Bytes digestInfo = der::Wrap(0x30, {&alg, &digest});
    const Bytes saltOct = der::Tlv(0x04, salt), iter = der::SmallInt(macIterations);
    const Bytes macData = withMac ? der::Wrap(0x30, {&digestInfo, &saltOct, &iter}) : Bytes();
    const Bytes version = der::SmallInt(3);
    const Bytes info = DataInfo(authSafe);
    return der::Wrap(0x30, {&version, &info, &macData});
}

struct BagCase {
    const char *name;
    Bytes file;
    KvResult rv;
    const char *cert;
};

TEST(P12BagsTest, PairingAndRefusals)
{
    Bytes ber = Pfx({CertBag("x_rsa_cert.der", 1), KeyBag("x_rsa_p8.der", 1)});
    // The same file with an indefinite outer length.
    ber[1] = 0x80;
    ber.erase(ber.begin() + 2, ber.begin() + 4);
    ber.push_back(0);
    ber.push_back(0);
    const BagCase cases[] = {
        {"ca first", Pfx({CertBag("x_sm2_cert.der", 0), CertBag("x_rsa_cert.der", 1), KeyBag("x_rsa_p8.der", 1)}),
         KV_OK, "x_rsa_cert.der"},
        {"ca after", Pfx({KeyBag("x_rsa_p8.der", 1), CertBag("x_rsa_cert.der", 1), CertBag("x_sm2_cert.der", 0)}),
         KV_OK, "x_rsa_cert.der"},
        {"two keys", Pfx({KeyBag("x_p256_p8.der", 2), CertBag("x_sm2_cert.der", 0), KeyBag("x_rsa_p8.der", 1),
                          CertBag("x_rsa_cert.der", 1)}),
         KV_OK, "x_rsa_cert.der"},
        {"no localKeyId", Pfx({CertBag("x_sm2_cert.der", 0), CertBag("x_p256_cert.der", 0), KeyBag("x_p256_p8.der", 0)}),
         KV_OK, "x_p256_cert.der"},
        {"no matching certificate", Pfx({CertBag("x_sm2_cert.der", 0), KeyBag("x_rsa_p8.der", 1)}),
         KV_ERR_INVALID_DATA, nullptr},
        {"iterations above the ceiling", Pfx({KeyBag("x_rsa_p8.der", 1)}, 20000000), KV_ERR_NOT_SUPPORTED, nullptr},
        {"no macData", Pfx({KeyBag("x_rsa_p8.der", 1)}, 1, false), KV_ERR_INVALID_DATA, nullptr},
        {"indefinite length", ber, KV_ERR_NOT_SUPPORTED, nullptr},
    };
    for (const BagCase &c : cases) {
        SCOPED_TRACE(c.name);
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof(key));
        uint8_t cert[4096];
        uint32_t size = sizeof(cert);
        EXPECT_EQ(KvPfxParseMem(c.file.data(), static_cast<uint32_t>(c.file.size()), "pw", &key, cert, &size), c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(Bytes(cert, cert + size), DataFile(c.cert));
        } else {
            EXPECT_EQ(key.algorithm, 0u);
        }
    }
}

} // namespace
