// Session keys of a container and SM2 key agreement through the test client:
// keys the token makes and hands out wrapped to OpenSSL's keys, keys made in
// the host and exported by handle, a key OpenSSL wrapped to the container's
// exchange key, and agreed keys that decrypt each other's data. Containers
// and PINs come from the application functions; while those still answer
// "not supported" the cases are skipped.
#include "client/skf_client.h"
#include "client/skf_openssl.h"

#include <dlfcn.h>
#include <string.h>

namespace skfclient {
namespace {

constexpr ULONG kExchangeKey = 1;

class SkfSessionKeys : public SkfClientTest {
protected:
    struct Token {
        uint32_t id = 0;
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
    };
    // A token with its default application open and the user PIN verified.
    Token LoggedIn(int type)
    {
        Token t;
        t.id = type == 1 ? CreateType1() : CreateType2();
        Plug(t.id);
        t.dev = Connect(DeviceNames().back());
        std::string app = kType2App, pin = kUserPin;
        ULONG tries = 0;
        ULONG rc = F().OpenApplication(t.dev, &app[0], &t.app);
        if (rc == SAR_NOTSUPPORTYETERR)
            return t;
        EXPECT_EQ(SAR_OK, rc);
        EXPECT_EQ(SAR_OK, F().VerifyPIN(t.app, USER_TYPE, &pin[0], &tries));
        return t;
    }
    // A container with an SM2 exchange key pair, or null when containers
    // are not available in this build.
    HCONTAINER Container(const Token &t, const char *name, ECCPUBLICKEYBLOB *exchange)
    {
        HCONTAINER cnt = nullptr;
        std::string copy = name;
        if (!t.app)
            return nullptr;
        ULONG rc = F().CreateContainer(t.app, &copy[0], &cnt);
        if (rc == SAR_NOTSUPPORTYETERR)
            return nullptr;
        EXPECT_EQ(SAR_OK, rc) << name;
        using GenEcc = ULONG (*)(HCONTAINER, ULONG, ULONG, ECCPUBLICKEYBLOB *);
        auto genEcc = reinterpret_cast<GenEcc>(dlsym(library_->module, "SKF_Ex_GenECCKeyPair"));
        EXPECT_NE(nullptr, genEcc);
        if (exchange && genEcc)
            EXPECT_EQ(SAR_OK, genEcc(cnt, kExchangeKey, SGD_SM2_1, exchange)) << name;
        return cnt;
    }
    // The token's ECB encryption with the key next to OpenSSL's under k.
    void ExpectEncryptsLike(HANDLE key, const Bytes &k, const char *what)
    {
        BLOCKCIPHERPARAM param = {};
        ASSERT_EQ(SAR_OK, F().EncryptInit(key, param)) << what;
        Bytes plain = FromHex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
        Bytes out(plain.size());
        ULONG len = ULONG(out.size());
        ASSERT_EQ(SAR_OK, F().Encrypt(key, plain.data(), ULONG(plain.size()), out.data(), &len)) << what;
        out.resize(len);
        EXPECT_EQ(CipherEncrypt("SM4-ECB", k, {}, plain, false), out) << what;
    }
};

#define SKIP_WITHOUT_CONTAINERS(cnt) \
    if (!(cnt))                      \
    GTEST_SKIP() << "containers answer \"not supported\" in this build"

TEST_F(SkfSessionKeys, WrappedKeysOpenWithOpenSsl)
{
    OsslKey sm2 = NewSm2Key(), rsa = NewRsaKey(2048);
    ECCPUBLICKEYBLOB sm2Pub = Sm2PublicBlob(sm2);
    RSAPUBLICKEYBLOB rsaPub = RsaPublicBlob(rsa);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = LoggedIn(type);
        ECCPUBLICKEYBLOB exchange = {};
        HCONTAINER cnt = Container(t, "SessionKeys", &exchange);
        SKIP_WITHOUT_CONTAINERS(cnt);

        // A key the token makes, wrapped by SM2: CipherLen is the key length.
        Bytes blob(164 + 16);
        auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
        HANDLE key = nullptr;
        ASSERT_EQ(SAR_OK, F().ECCExportSessionKey(cnt, SGD_SM4_ECB, &sm2Pub, cipher, &key));
        EXPECT_EQ(16u, cipher->CipherLen);
        Bytes k;
        ASSERT_TRUE(Sm2DecryptBlob(sm2, blob, &k));
        ASSERT_EQ(16u, k.size());
        ExpectEncryptsLike(key, k, "ECCExportSessionKey");
        // The token keeps that key: there is no host copy to export.
        EXPECT_EQ(SAR_NOTSUPPORTYETERR, F().Ex_ECCExportSessionKeyByHandle(key, &sm2Pub, cipher));

        // The same wrapped by RSA.
        Bytes wrapped(256);
        ULONG len = ULONG(wrapped.size());
        HANDLE rsaKey = nullptr;
        ASSERT_EQ(SAR_OK, F().RSAExportSessionKey(cnt, SGD_SM4_ECB, &rsaPub, wrapped.data(), &len, &rsaKey));
        wrapped.resize(len);
        Bytes k2 = RsaDecryptPkcs1(rsa, wrapped);
        ASSERT_EQ(16u, k2.size());
        ExpectEncryptsLike(rsaKey, k2, "RSAExportSessionKey");
        len = 256;
        EXPECT_EQ(SAR_NOTSUPPORTYETERR,
                  F().Ex_RSAExportSessionKeyByHandle(rsaKey, &rsaPub, wrapped.data(), &len));

        // A host-made key exported by handle, to SM2 and to RSA.
        HANDLE hostKey = nullptr;
        ASSERT_EQ(SAR_OK, F().Ex_GenerateKey(cnt, SGD_SM4_ECB, &hostKey));
        ASSERT_EQ(SAR_OK, F().Ex_ECCExportSessionKeyByHandle(hostKey, &sm2Pub, cipher));
        EXPECT_EQ(16u, cipher->CipherLen);
        Bytes k3;
        ASSERT_TRUE(Sm2DecryptBlob(sm2, blob, &k3));
        EXPECT_EQ(16u, k3.size());
        len = 0;
        ASSERT_EQ(SAR_OK, F().Ex_RSAExportSessionKeyByHandle(hostKey, &rsaPub, nullptr, &len));
        EXPECT_EQ(256u, len);
        Bytes byRsa(256);
        len = 255;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
                  F().Ex_RSAExportSessionKeyByHandle(hostKey, &rsaPub, byRsa.data(), &len));
        len = 256;
        ASSERT_EQ(SAR_OK, F().Ex_RSAExportSessionKeyByHandle(hostKey, &rsaPub, byRsa.data(), &len));
        EXPECT_EQ(k3, RsaDecryptPkcs1(rsa, byRsa)) << "both exports carry the same host key";

        // A key OpenSSL wraps to the container's exchange key.
        const Bytes k4 = FromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");
        OsslKey exchangeKey = Sm2KeyFromBlob(exchange);
        Bytes toImport = Sm2EncryptToBlob(exchangeKey, k4);
        ASSERT_FALSE(toImport.empty());
        HANDLE imported = nullptr;
        ASSERT_EQ(SAR_OK,
                  F().ImportSessionKey(cnt, SGD_SM4_ECB, toImport.data(), ULONG(toImport.size()), &imported));
        ExpectEncryptsLike(imported, k4, "ImportSessionKey");

        // Closing a key: its handle is gone.
        ASSERT_EQ(SAR_OK, F().CloseHandle(imported));
        BLOCKCIPHERPARAM param = {};
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().EncryptInit(imported, param));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ImportSessionKey(cnt, SGD_SM4_ECB, toImport.data(), 0, &imported));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(t.dev));
        Unplug(t.id);
    }
}

TEST_F(SkfSessionKeys, AgreedKeysDecryptEachOther)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        // Two tokens: a type-1 card keeps one agreement at a time.
        Token t = LoggedIn(type);
        ECCPUBLICKEYBLOB sponsorPub = {}, responderPub = {};
        HCONTAINER sponsor = Container(t, "Sponsor", &sponsorPub);
        SKIP_WITHOUT_CONTAINERS(sponsor);
        Token peer = LoggedIn(type);
        HCONTAINER responder = Container(peer, "Responder", &responderPub);
        BYTE sponsorId[] = "sponsor-id", responderId[] = "responder-id";
        const ULONG sponsorIdLen = sizeof(sponsorId) - 1, responderIdLen = sizeof(responderId) - 1;

        ECCPUBLICKEYBLOB sponsorTmp = {}, responderTmp = {};
        HANDLE agreement = nullptr;
        ASSERT_EQ(SAR_OK, F().GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &sponsorTmp, sponsorId,
                                                           sponsorIdLen, &agreement));
        EXPECT_EQ(256u, sponsorTmp.BitLen);
        HANDLE responderKey = nullptr;
        ASSERT_EQ(SAR_OK, F().GenerateAgreementDataAndKeyWithECC(
                              responder, SGD_SM4_ECB, &sponsorPub, &sponsorTmp, &responderTmp, responderId,
                              responderIdLen, sponsorId, sponsorIdLen, &responderKey));
        HANDLE sponsorKey = nullptr;
        ASSERT_EQ(SAR_OK, F().GenerateKeyWithECC(agreement, &responderPub, &responderTmp, responderId,
                                                 responderIdLen, &sponsorKey));

        // What one side encrypts the other decrypts.
        Bytes plain = FromHex("0123456789abcdeffedcba9876543210");
        BLOCKCIPHERPARAM param = {};
        ASSERT_EQ(SAR_OK, F().EncryptInit(sponsorKey, param));
        Bytes cipher(16);
        ULONG len = 16;
        ASSERT_EQ(SAR_OK, F().Encrypt(sponsorKey, plain.data(), 16, cipher.data(), &len));
        ASSERT_EQ(SAR_OK, F().DecryptInit(responderKey, param));
        Bytes back(16);
        len = 16;
        ASSERT_EQ(SAR_OK, F().Decrypt(responderKey, cipher.data(), 16, back.data(), &len));
        EXPECT_EQ(plain, back);

        // Identities of 33 bytes are refused.
        BYTE longId[33];
        memset(longId, 'i', sizeof(longId));
        HANDLE none = nullptr;
        EXPECT_EQ(SAR_INVALIDPARAMERR,
                  F().GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &sponsorTmp, longId, 33, &none));
        EXPECT_EQ(SAR_INVALIDPARAMERR,
                  F().GenerateKeyWithECC(agreement, &responderPub, &responderTmp, longId, 33, &none));
        EXPECT_EQ(SAR_OK, F().CloseHandle(agreement));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(t.dev));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(peer.dev));
        Unplug(t.id);
        Unplug(peer.id);
    }
}

} // namespace
} // namespace skfclient
