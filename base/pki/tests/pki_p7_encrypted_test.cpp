// PKCS#7 encrypted data with password-based encryption, taken from the
// encrypted SafeContents of files made by `openssl pkcs12 -export`.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>

#include "kvbase.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;

namespace {

// The first ContentInfo of a file's AuthenticatedSafe (OpenSSL puts the
// encrypted certificates there).
Bytes FirstContentInfo(const char *file)
{
    // The root is the PFX SEQUENCE. The path goes past the version to the authSafe ContentInfo,
    // past its OID to [0], and into the OCTET STRING there.
    pkitest::Tree pfx(DataFile(file));
    EXPECT_EQ(pfx.rv, KV_OK);
    const BlkBerNodeTag *octets = pfx.root->pChild->pNext->pChild->pNext->pChild;
    // The string's content is itself BER and needs a tree of its own. The octets node belongs to
    // pfx, which must outlive this copy.
    pkitest::Tree safe(Bytes(octets->pu1Content, octets->pu1Content + octets->u4Length));
    EXPECT_EQ(safe.rv, KV_OK);
    return pkitest::Flat(safe.root->pChild);
}

// Copies the decoder's output into plain on success; after a failure plain keeps what it held
// before.
KvResult Decrypt(const Bytes &info, const char *password, Bytes *plain)
{
    // Starts null so that KvMemFree below never sees an uninitialised pointer, even when the
    // decoder fails early.
    uint8_t *out = nullptr;
    uint32_t len = 0;
    const KvResult rv =
        KvP7DecodeEncryptedData(info.data(), static_cast<uint32_t>(info.size()), password, &out, &len);
    if (rv == KV_OK)
        plain->assign(out, out + len);
    KvMemFree(reinterpret_cast<void **>(&out));
    return rv;
}

TEST(P7EncryptedTest, BothSchemesDecrypt)
{
    const struct {
        const char *file;
        const char *scheme;
    } cases[] = {{"p12_default.p12", "PBES2 AES-256-CBC"}, {"p12_legacy.p12", "PKCS#12 3DES"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scheme);
        const Bytes info = FirstContentInfo(c.file);
        uint32_t type = 0;
        ASSERT_EQ(KvP7GetDataType(info.data(), static_cast<uint32_t>(info.size()), &type), KV_OK);
        // 6 is the last arc of the PKCS#7 encryptedData OID, 1.2.840.113549.1.7.6.
        EXPECT_EQ(type, 6u);
        Bytes plain;
        ASSERT_EQ(Decrypt(info, "secret", &plain), KV_OK);
        // A SafeContents holding the certificate bags.
        pkitest::Tree bags(plain);
        EXPECT_EQ(bags.rv, KV_OK);
        // A wrong password only has to fail, with no particular code, while an empty one must be
        // refused as a bad parameter.
        EXPECT_NE(Decrypt(info, "wrong", &plain), KV_OK);
        EXPECT_EQ(Decrypt(info, "", &plain), KV_ERR_PARAM);
    }
}

TEST(P7EncryptedTest, InnerTypeMustBeData)
{
    Bytes info = FirstContentInfo("p12_default.p12");
    // The inner content type 1.2.840.113549.1.7.1 becomes .7.2.
    const Bytes data = pkitest::Hex("06 09 2A 86 48 86 F7 0D 01 07 01");
    auto at = std::search(info.begin() + 5, info.end(), data.begin(), data.end());
    ASSERT_NE(at, info.end());
    // The pattern is 11 bytes long, so index 10 is the last arc. Changing 01 to 02 keeps every
    // enclosing length valid, and the correct password is still used, so the type is the only
    // thing wrong.
    at[10] = 0x02;
    Bytes plain;
    EXPECT_EQ(Decrypt(info, "secret", &plain), KV_ERR_INVALID_DATA);
}

} // namespace
