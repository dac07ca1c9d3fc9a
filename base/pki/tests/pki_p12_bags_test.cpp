// PKCS#12 bag layouts OpenSSL does not write: CA certificates before the
// user's, two keys, no localKeyId, and malformed wrappers. The files are
// built here with a MAC keyed by the same password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvbase.h"
#include "pki/cert_der.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;
namespace der = kv::certder;

namespace {

// Assembles PKCS#12 files from DER pieces and checks which certificate the parser pairs with the
// key, or which error it gives. CertBag and KeyBag make single bags, SafeContents and DataInfo
// wrap them into a part, and PfxOfParts joins parts and adds the MAC; Pfx is the shortcut for one
// part. The test runs a table of such files through KvPfxParseMem. Nothing is encrypted, so the
// password matters only for the MAC.
Bytes Oid(const char *text)
{
    Bytes out;
    EXPECT_EQ(der::Oid(text, &out), KV_OK);
    return out;
}

// The bag attributes that tie a certificate to its key. An id of 0 gives no bytes at all, so the
// optional field vanishes from the bag; an id of 1 gives the octets 01 01 01 01. Two bags belong
// together when these octets are equal.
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

// The certificate sits in an OCTET STRING under two explicit [0] tags, one for the certificate
// value and one for the bag value.
Bytes CertBag(const char *file, int localKeyId)
{
    const Bytes bagId = Oid("1.2.840.113549.1.12.10.1.3"), certId = Oid("1.2.840.113549.1.9.22.1");
    const Bytes value = der::Tlv(0xA0, der::Tlv(0x04, DataFile(file)));
    const Bytes certBag = der::Wrap(0x30, {&certId, &value});
    const Bytes holder = der::Tlv(0xA0, certBag);
    const Bytes attrs = Attrs(localKeyId);
    return der::Wrap(0x30, {&bagId, &holder, &attrs});
}

// An unencrypted key bag: the PKCS#8 file goes straight under the [0] tag, without the OCTET
// STRING a certificate needs.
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

// Concatenates the bags in the given order, which the cases depend on to put a CA certificate or a
// second key first.
Bytes SafeContents(const std::vector<Bytes> &bags)
{
    Bytes safeContents;
    for (const Bytes &b : bags)
        safeContents.insert(safeContents.end(), b.begin(), b.end());
    return der::Tlv(0x30, safeContents);
}

// An encryptedData part under a cipher this reader does not know.
Bytes UnknownCipherPart()
{
    const Bytes dataOid = Oid("1.2.840.113549.1.7.1"), alg = Oid("1.2.3.4.5");
    const Bytes params = der::Tlv(0x04, Bytes(8, 0x11));
    const Bytes algId = der::Wrap(0x30, {&alg, &params});
    // Tag 0x80 is an implicit [0] in primitive form, so the ciphertext bytes follow directly with
    // no OCTET STRING header inside.
    const Bytes encrypted = der::Tlv(0x80, Bytes(32, 0x22));
    const Bytes eci = der::Wrap(0x30, {&dataOid, &algId, &encrypted});
    const Bytes version = der::SmallInt(0);
    const Bytes encryptedData = der::Wrap(0x30, {&version, &eci});
    const Bytes type = Oid("1.2.840.113549.1.7.6"), holder = der::Tlv(0xA0, encryptedData);
    return der::Wrap(0x30, {&type, &holder});
}

// A part of a content type the reader does not open (envelopedData).
Bytes EnvelopedPart()
{
    const Bytes type = Oid("1.2.840.113549.1.7.3"), holder = der::Tlv(0xA0, der::Tlv(0x30, der::SmallInt(0)));
    return der::Wrap(0x30, {&type, &holder});
}

// PFX { 3, data { AuthenticatedSafe { parts } }, macData }.
Bytes PfxOfParts(const std::vector<Bytes> &parts, uint32_t macIterations = 1, bool withMac = true)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    const Bytes authSafe = der::Tlv(0x30, all);
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t key[32], mac[32];
    // The 3 is the PKCS#12 purpose number for MAC keys; encryption keys and IVs use other numbers
    // and would come out different.
    EXPECT_EQ(PKCS12_gen_key("pw", 0xFFFFFFFFu, salt.data(), 8, 3, 1, KV_HASH_SHA256, key, 32), KV_OK);
    uint32_t macLen = sizeof(mac);
    // The MAC covers the whole AuthenticatedSafe including its SEQUENCE header, that is, the
    // content of the OCTET STRING that DataInfo adds, but not that string's own header.
    EXPECT_EQ(KvHmac(KV_HASH_SHA256, key, 32, authSafe.data(), static_cast<uint32_t>(authSafe.size()), mac,
                     &macLen),
              KV_OK);
    Bytes alg;
    EXPECT_EQ(der::AlgNull("2.16.840.1.101.3.4.2.1", &alg), KV_OK);
    const Bytes digest = der::Tlv(0x04, mac, macLen);
    const Bytes digestInfo = der::Wrap(0x30, {&alg, &digest});
    const Bytes saltOct = der::Tlv(0x04, salt), iter = der::SmallInt(macIterations);
    // An empty value adds nothing to the outer SEQUENCE, so withMac = false yields a file that
    // ends after its content.
    const Bytes macData = withMac ? der::Wrap(0x30, {&digestInfo, &saltOct, &iter}) : Bytes();
    const Bytes version = der::SmallInt(3);
    const Bytes info = DataInfo(authSafe);
    return der::Wrap(0x30, {&version, &info, &macData});
}

// The bags in one data part.
Bytes Pfx(const std::vector<Bytes> &bags, uint32_t macIterations = 1, bool withMac = true)
{
    return PfxOfParts({DataInfo(SafeContents(bags))}, macIterations, withMac);
}

// One file and its expected outcome. cert names the certificate that must be returned and is null
// for refusals, where it is not read.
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
    // The accepted cases rule out simple shortcuts: taking the first certificate fails "ca first",
    // taking the first key fails "two keys", and relying on localKeyId fails "no localKeyId". The
    // iteration case expects KV_ERR_NOT_SUPPORTED rather than the code for bad data, so the count
    // has to be refused before the MAC is compared. The skipped-part cases show that ignoring an
    // unreadable part is no success by itself: both halves of the pair must still turn up.
    const BagCase cases[] = {
        {"ca first",
         Pfx({CertBag("x_sm2_cert.der", 0), CertBag("x_rsa_cert.der", 1), KeyBag("x_rsa_p8.der", 1)}), KV_OK,
         "x_rsa_cert.der"},
        {"ca after",
         Pfx({KeyBag("x_rsa_p8.der", 1), CertBag("x_rsa_cert.der", 1), CertBag("x_sm2_cert.der", 0)}), KV_OK,
         "x_rsa_cert.der"},
        {"two keys",
         Pfx({KeyBag("x_p256_p8.der", 2), CertBag("x_sm2_cert.der", 0), KeyBag("x_rsa_p8.der", 1),
              CertBag("x_rsa_cert.der", 1)}),
         KV_OK, "x_rsa_cert.der"},
        {"no localKeyId",
         Pfx({CertBag("x_sm2_cert.der", 0), CertBag("x_p256_cert.der", 0), KeyBag("x_p256_p8.der", 0)}),
         KV_OK, "x_p256_cert.der"},
        {"no matching certificate", Pfx({CertBag("x_sm2_cert.der", 0), KeyBag("x_rsa_p8.der", 1)}),
         KV_ERR_INVALID_DATA, nullptr},
        {"iterations above the ceiling", Pfx({KeyBag("x_rsa_p8.der", 1)}, 20000000), KV_ERR_NOT_SUPPORTED,
         nullptr},
        {"no macData", Pfx({KeyBag("x_rsa_p8.der", 1)}, 1, false), KV_ERR_INVALID_DATA, nullptr},
        {"indefinite length", ber, KV_ERR_NOT_SUPPORTED, nullptr},
        // Parts this reader cannot open are skipped; the pair must still be found.
        {"unknown cipher part first",
         PfxOfParts({UnknownCipherPart(), DataInfo(SafeContents({CertBag("x_rsa_cert.der", 1)})),
                     DataInfo(SafeContents({KeyBag("x_rsa_p8.der", 1)}))}),
         KV_OK, "x_rsa_cert.der"},
        {"enveloped part between",
         PfxOfParts({DataInfo(SafeContents({KeyBag("x_p256_p8.der", 1)})), EnvelopedPart(),
                     DataInfo(SafeContents({CertBag("x_p256_cert.der", 1)}))}),
         KV_OK, "x_p256_cert.der"},
        {"skipped part held the certificate",
         PfxOfParts({UnknownCipherPart(), DataInfo(SafeContents({KeyBag("x_rsa_p8.der", 1)}))}),
         KV_ERR_INVALID_DATA, nullptr},
        {"skipped part held the key",
         PfxOfParts({DataInfo(SafeContents({CertBag("x_rsa_cert.der", 1)})), EnvelopedPart()}),
         KV_ERR_INVALID_DATA, nullptr},
        {"nothing readable", PfxOfParts({UnknownCipherPart(), EnvelopedPart()}), KV_ERR_INVALID_DATA,
         nullptr},
    };
    for (const BagCase &c : cases) {
        SCOPED_TRACE(c.name);
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof(key));
        uint8_t cert[4096];
        // Holds the buffer's capacity on entry and the certificate's length after success.
        uint32_t size = sizeof(cert);
        EXPECT_EQ(KvPfxParseMem(c.file.data(), static_cast<uint32_t>(c.file.size()), "pw", &key, cert, &size),
                  c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(Bytes(cert, cert + size), DataFile(c.cert));
        } else {
            // The key was zeroed above, so an algorithm of 0 shows that a refused file left no key
            // behind.
            EXPECT_EQ(key.algorithm, 0u);
        }
    }
}

} // namespace
