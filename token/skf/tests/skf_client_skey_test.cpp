// Session keys of a container and SM2 key agreement through the test client:
// keys the token makes and hands out wrapped to OpenSSL's keys, keys made in
// the host and exported by handle, a key OpenSSL wrapped to the container's
// exchange key, and agreed keys equal to the key the host computes as the
// other party of the agreement.
#include "client/skf_client.h"
#include "client/skf_openssl.h"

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
        EXPECT_EQ(SAR_OK, F().OpenApplication(t.dev, &app[0], &t.app));
        EXPECT_EQ(SAR_OK, F().VerifyPIN(t.app, USER_TYPE, &pin[0], &tries));
        return t;
    }
    // A container with an SM2 exchange key pair.
    HCONTAINER Container(const Token &t, const char *name, ECCPUBLICKEYBLOB *exchange)
    {
        HCONTAINER cnt = nullptr;
        std::string copy = name;
        EXPECT_EQ(SAR_OK, F().CreateContainer(t.app, &copy[0], &cnt)) << name;
        if (exchange) {
            EXPECT_EQ(SAR_OK, F().Ex_GenECCKeyPair(cnt, kExchangeKey, SGD_SM2_1, exchange)) << name;
        }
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

// x || y of a public-key blob.
Bytes PointOf(const ECCPUBLICKEYBLOB &blob)
{
    Bytes xy(blob.XCoordinate + 32, blob.XCoordinate + 64);
    xy.insert(xy.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    return xy;
}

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
        ASSERT_NE(nullptr, cnt);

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

        // The same wrapped by RSA; a buffer one byte short makes no key.
        Bytes wrapped(256);
        ULONG len = 255;
        HANDLE rsaKey = nullptr;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
                  F().RSAExportSessionKey(cnt, SGD_SM4_ECB, &rsaPub, wrapped.data(), &len, &rsaKey));
        EXPECT_EQ(256u, len);
        EXPECT_EQ(nullptr, rsaKey);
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

// The token in both roles of an SM2 key agreement with the host as the other
// party, both with identities of their own: the token's key encrypts as the
// key the host computes by GM/T 0003.3 does.
TEST_F(SkfSessionKeys, AgreedKeysEqualTheHostsComputation)
{
    const std::string sponsorId = "sponsor-id", responderId = "responder-id";
    BYTE sponsorIdBytes[] = "sponsor-id", responderIdBytes[] = "responder-id";
    const ULONG sponsorIdLen = ULONG(sponsorId.size()), responderIdLen = ULONG(responderId.size());
    OsslKey hostStatic = NewSm2Key();
    ASSERT_TRUE(hostStatic);
    ECCPUBLICKEYBLOB hostPub = Sm2PublicBlob(hostStatic);
    const Bytes hostD = Sm2PrivateScalar(hostStatic), hostXY = Sm2PublicXY(hostStatic);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = LoggedIn(type);
        ECCPUBLICKEYBLOB tokenPub = {};
        HCONTAINER cnt = Container(t, "Agreement", &tokenPub);
        ASSERT_NE(nullptr, cnt);
        const Bytes tokenXY = PointOf(tokenPub);

        // The token sponsors, the host responds.
        {
            OsslKey hostTmp = NewSm2Key();
            ECCPUBLICKEYBLOB hostTmpPub = Sm2PublicBlob(hostTmp), tokenTmp = {};
            HANDLE agreement = nullptr, key = nullptr;
            ASSERT_EQ(SAR_OK, F().GenerateAgreementDataWithECC(cnt, SGD_SM4_ECB, &tokenTmp, sponsorIdBytes,
                                                               sponsorIdLen, &agreement));
            EXPECT_EQ(256u, tokenTmp.BitLen);
            ASSERT_EQ(SAR_OK, F().GenerateKeyWithECC(agreement, &hostPub, &hostTmpPub, responderIdBytes,
                                                     responderIdLen, &key));
            Bytes k =
                Sm2AgreedKey(hostD, Sm2PrivateScalar(hostTmp), Sm2PublicXY(hostTmp), tokenXY,
                             PointOf(tokenTmp), Sm2Z(tokenXY, sponsorId), Sm2Z(hostXY, responderId), 16);
            ExpectEncryptsLike(key, k, "the token as sponsor");

            // Identities of 33 bytes are refused.
            BYTE longId[33];
            memset(longId, 'i', sizeof(longId));
            HANDLE none = nullptr;
            EXPECT_EQ(SAR_INVALIDPARAMERR,
                      F().GenerateAgreementDataWithECC(cnt, SGD_SM4_ECB, &tokenTmp, longId, 33, &none));
            EXPECT_EQ(SAR_INVALIDPARAMERR,
                      F().GenerateKeyWithECC(agreement, &hostPub, &hostTmpPub, longId, 33, &none));
            EXPECT_EQ(SAR_OK, F().CloseHandle(agreement));
        }

        // The host sponsors, the token responds.
        {
            OsslKey hostTmp = NewSm2Key();
            ECCPUBLICKEYBLOB hostTmpPub = Sm2PublicBlob(hostTmp), tokenTmp = {};
            HANDLE key = nullptr;
            ASSERT_EQ(SAR_OK, F().GenerateAgreementDataAndKeyWithECC(
                                  cnt, SGD_SM4_ECB, &hostPub, &hostTmpPub, &tokenTmp, responderIdBytes,
                                  responderIdLen, sponsorIdBytes, sponsorIdLen, &key));
            EXPECT_EQ(256u, tokenTmp.BitLen);
            Bytes k =
                Sm2AgreedKey(hostD, Sm2PrivateScalar(hostTmp), Sm2PublicXY(hostTmp), tokenXY,
                             PointOf(tokenTmp), Sm2Z(hostXY, sponsorId), Sm2Z(tokenXY, responderId), 16);
            ExpectEncryptsLike(key, k, "the token as responder");
        }
        EXPECT_EQ(SAR_OK, F().DisConnectDev(t.dev));
        Unplug(t.id);
    }
}

} // namespace
} // namespace skfclient
