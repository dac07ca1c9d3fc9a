// Signing with confirmation on the token (entry 14) against a scripted card,
// and host verification (entries 15 and 16) of signatures made by OpenSSL.
#include "type1_fake_card.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

using namespace t1;

const uint32_t kSha256 = 0x80000003u, kSm3 = 0x80000006u;

// Reports success with a zeroed dialog context. The signing hook needs a source for this context:
// the end of TokenWaitsForTheUser shows that without one it stops before sending a command.
KvResult StandInContext(uint32_t, uint32_t, uint32_t, BlkUiRequestCtxTag *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    return 0;
}

// The result keeps a raw pointer into msg, so the caller's buffer must outlive it and must not be
// resized while the parameters are in use.
std::unique_ptr<BlkT1SignParamTag> Params(uint32_t hash, const Bytes &msg)
{
    std::unique_ptr<BlkT1SignParamTag> p(new BlkT1SignParamTag());
    p->u4HashAlgId = hash;
    // KV_T1_NO_COUNT says that no chaining value is supplied. Absorb replaces it with a real byte
    // count, which adds five bytes to the header checked in DisplaySigningPieces.
    p->u4Absorbed = KV_T1_NO_COUNT;
    p->pu1Message = msg.data();
    p->u4MessageLen = (uint32_t)msg.size();
    return p;
}

// Hashes the first n bytes (whole blocks) on the host and leaves the chaining value.
void Absorb(BlkT1SignParamTag *p, const Bytes &msg, uint32_t n)
{
    BlkHashCtxTag *ctx = nullptr;
    ASSERT_EQ(0u, KvHashInit(&ctx, nullptr, p->u4HashAlgId));
    ASSERT_EQ(0u, KvHashUpdate(ctx, msg.data(), n));
    // The length goes in as the buffer's capacity and comes back as the size of the chaining
    // value.
    uint32_t len = sizeof(p->au1MidValue), count = 0;
    ASSERT_EQ(0u, KvHashGetMidValueChecked(ctx, p->au1MidValue, &len, &count));
    KvHashRelease(ctx);
    p->u4MidValueLen = len;
    p->u4Absorbed = count;
    // The count must equal n exactly, because the message pointer then moves on by n. With a
    // smaller count, the bytes between count and n would be in neither the chaining value nor the
    // remaining message.
    ASSERT_EQ(n, count);
    p->pu1Message = msg.data() + n;
    p->u4MessageLen = (uint32_t)msg.size() - n;
}

class SignConfirmTest : public FakeCardTest {
public:
    void SetUp() override
    {
        FakeCardTest::SetUp();
        Cache();
        UiBridgeStart(UI_MODE_OFF, 0, nullptr);
        Type1SetDrvSources(&sources_);
    }
    void TearDown() override
    {
        // The driver was given the address of a fixture member, so it is withdrawn before the
        // fixture goes away.
        Type1SetDrvSources(nullptr);
        FakeCardTest::TearDown();
    }
    BlkT1DrvSourcesTag sources_ = {nullptr, nullptr, StandInContext};
};

// Scripts one answer per expected command: a refusal of the time-out read, empty successes for the
// pieces before the last, and the signature for the last. It then walks the sent commands and
// checks that their message parts join up to the whole remaining message.
TEST_F(SignConfirmTest, DisplaySigningPieces)
{
    Bytes msg = Pattern(4000);
    struct Case {
        const char *what;
        uint32_t keyAlg, hash, useZ, absorbed;
        // The first piece shrinks only when Z is wanted, the key is SM2 and there is no chaining
        // value. 1888 message bytes and the 32 bytes of Z make 1920, or 30 blocks of 64. With a
        // chaining value or an RSA key the first piece stays at 1920 although useZ is set.
        std::vector<std::pair<uint8_t, uint32_t>> pieces; // kind, message bytes
    } cases[] = {
        {"SM3 with a chaining value", 1, kSm3, 1, 64, {{4, 1920}, {5, 1984}, {6, 96 - 64}}},
        {"SM2 key with Z and no chaining value", 1, kSm3, 1, 0, {{4, 1888}, {5, 1984}, {6, 128}}},
        {"RSA key, SHA-256", 0, kSha256, 1, 0, {{4, 1920}, {5, 1984}, {6, 96}}},
        {"short message in one command", 0, kSha256, 0, 3000, {{1, 1000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        auto p = Params(c.hash, msg);
        p->u4UseZ = c.useZ;
        if (c.absorbed)
            Absorb(p.get(), msg, c.absorbed);
        Answer(0x6A82); // no signing time-out on this card
        for (size_t i = 0; i + 1 < c.pieces.size(); ++i)
            Answer(Bytes{});
        Answer(H("5151"));
        uint8_t sig[16];
        uint32_t sigLen = sizeof(sig);
        ASSERT_EQ(0u, Type1HookSignWithConfirm(slot_, 0x9002, c.keyAlg, 0x06, p.get(), sig, &sigLen));
        EXPECT_EQ(H("5151"), Bytes(sig, sig + sigLen));
        ASSERT_EQ(c.pieces.size() + 1, Sent().size()); // the signing time-out read comes first
        EXPECT_EQ(H("8033000004D5020000"), Sent()[0]);
        uint32_t done = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Bytes &s = Sent()[i + 1];
            EXPECT_TRUE(WasSecure(i + 1));
            EXPECT_EQ(c.pieces[i].first, s[2]);
            // The command uses the extended length form: two big-endian length bytes at offsets 5
            // and 6, then data from offset 7. The size check below also shows that nothing follows
            // the data.
            uint32_t len = (uint32_t)(s[5] << 8 | s[6]);
            ASSERT_EQ(s.size(), 7u + len);
            uint8_t kind = c.pieces[i].first;
            uint32_t head = 0;
            if (kind == 1 || kind == 4) {
                // Fields in front of the message in a first or sole piece. With a 32-byte chaining
                // value and its count this is 4 + 2 + 32 + 3 + 5 = 46 bytes; with neither it is 9.
                // Later pieces carry message bytes alone, so head stays 0.
                head = 4 + 2 + p->u4MidValueLen + 3 + (p->u4Absorbed != KV_T1_NO_COUNT ? 5 : 0);
                EXPECT_EQ(0x06, s[3]);
            }
            ASSERT_EQ(head + c.pieces[i].second, len) << i;
            EXPECT_EQ(Bytes(p->pu1Message + done, p->pu1Message + done + c.pieces[i].second),
                      Bytes(s.begin() + 7 + head, s.end()));
            done += c.pieces[i].second;
        }
        // For the first case 1920 + 1984 + 32 = 3936, which is the 4000 bytes less the 64 absorbed
        // on the host.
        EXPECT_EQ(p->u4MessageLen, done);
    }
}

// Sent()[0] is the time-out read and Sent()[1] the signing command. Each waiting status is then
// followed by one poll, so the two waiting answers give two identical polls at indexes 2 and 3.
TEST_F(SignConfirmTest, TokenWaitsForTheUser)
{
    Bytes msg = Pattern(100);
    auto p = Params(kSha256, msg);
    // The token asks for confirmation, the user is still reading, then confirms.
    Answer(0x6A82); // no signing time-out on this card
    Answer(0x908C);
    Answer(0x90F0);
    Answer(H("AABBCC"));
    uint8_t sig[16];
    uint32_t sigLen = sizeof(sig);
    ASSERT_EQ(0u, Type1HookSignWithConfirm(slot_, 0x9002, 0, 0x01, p.get(), sig, &sigLen));
    EXPECT_EQ(H("AABBCC"), Bytes(sig, sig + sigLen));
    EXPECT_EQ(H("FFFFFFFF14050000"), Sent()[2]);
    EXPECT_EQ(H("FFFFFFFF14050000"), Sent()[3]);

    struct Case {
        // Cancelling and timing out have their own result codes. Status 0x63C3 has none here and
        // comes back in the low half of 0xE0610000.
        uint16_t sw;
        KvResult rc;
    } cases[] = {{0x6FF8, KV_ERR_T1_CANCELLED}, {0x6FF9, KV_ERR_T1_TIMEOUT}, {0x63C3, 0xE06163C3u}};
    for (const Case &c : cases) {
        Clear();
        Answer(0x6A82);
        Answer(0x908A);
        Answer(c.sw);
        // The call takes the buffer size in and puts the signature length out through the same
        // variable, so it is set again before each call.
        sigLen = sizeof(sig);
        EXPECT_EQ(c.rc, Type1HookSignWithConfirm(slot_, 0x9002, 0, 0x01, p.get(), sig, &sigLen)) << c.sw;
    }
    // A locked key.
    Clear();
    Answer(0x6A82);
    Answer(0x6FEB);
    sigLen = sizeof(sig);
    EXPECT_EQ(KV_ERR_T1_LOCKED_KEY, Type1HookSignWithConfirm(slot_, 0x9002, 0, 0x01, p.get(), sig, &sigLen));
    // Without a dialog context nothing is sent.
    Type1SetDrvSources(nullptr);
    Clear();
    EXPECT_EQ(KV_ERR_INVALID_DATA, Type1HookSignWithConfirm(slot_, 0x9002, 0, 0x01, p.get(), sig, &sigLen));
    EXPECT_TRUE(Sent().empty());
}

// Pads with zeros on the left to a fixed width. A plain conversion would drop leading zero bytes
// and shift a value inside its field now and then.
Bytes BnBytes(const BIGNUM *bn, int width)
{
    Bytes b(width);
    BN_bn2binpad(bn, b.data(), width);
    return b;
}

TEST(VerifyTest, RsaSignaturesFromOpenSsl)
{
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    ASSERT_NE(nullptr, pkey);
    BIGNUM *n = nullptr, *e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n));
    ASSERT_TRUE(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e));
    BlkAsymKeyTag key = {};
    key.algorithm = KV_ASYM_ALG_RSA;
    key.byteLen = 256;
    // The modulus fills its full 256 bytes, while the exponent takes its natural length: 65537
    // gives 3 bytes.
    Bytes nb = BnBytes(n, 256), eb = BnBytes(e, BN_num_bytes(e));
    memcpy(key.body.rsa.modulus, nb.data(), 256);
    memcpy(key.body.rsa.pubExp, eb.data(), eb.size());
    key.body.rsa.pubExpLen = (uint32_t)eb.size();
    BN_free(n);
    BN_free(e);

    Bytes msg = Pattern(300);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_TRUE(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey));
    size_t sigLen = 256;
    Bytes sig(256);
    ASSERT_TRUE(EVP_DigestSign(md, sig.data(), &sigLen, msg.data(), msg.size()));
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);

    auto p = Params(kSha256, msg);
    EXPECT_EQ(0u, Type1HookRsaVerify(nullptr, &key, p.get(), sig.data(), 256));
    // The same signature must hold when two blocks are hashed beforehand and the driver continues
    // over the other 172 bytes.
    Absorb(p.get(), msg, 128);
    EXPECT_EQ(0u, Type1HookRsaVerify(nullptr, &key, p.get(), sig.data(), 256));
    Bytes changed = msg;
    changed[299] ^= 1;
    auto q = Params(kSha256, changed);
    EXPECT_NE(0u, Type1HookRsaVerify(nullptr, &key, q.get(), sig.data(), 256));
    // A signature one byte shorter than the modulus is answered as a failed verification, not as a
    // parameter error.
    EXPECT_EQ(KV_ERR_VERIFY, Type1HookRsaVerify(nullptr, &key, p.get(), sig.data(), 255));
}

TEST(VerifyTest, Sm2SignaturesFromOpenSsl)
{
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, pkey);
    uint8_t pub[65];
    size_t pubLen = sizeof(pub);
    ASSERT_TRUE(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pubLen));
    ASSERT_EQ(65u, pubLen);
    BlkAsymKeyTag key = {};
    key.algorithm = KV_ASYM_ALG_SM2;
    key.byteLen = 32;
    // The public key is an uncompressed point: one format byte, then X at offset 1 and Y at offset
    // 33.
    memcpy(key.body.sm2.x, pub + 1, 32);
    memcpy(key.body.sm2.y, pub + 33, 32);

    const char *id = "1234567812345678";
    Bytes msg = Pattern(200);
    auto sign = [&](bool withZ, Bytes *raw) {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey, nullptr);
        if (withZ)
            EVP_PKEY_CTX_set1_id(pctx, id, strlen(id));
        // The digest context does not take ownership of a key context set this way, so both are
        // freed below.
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ASSERT_TRUE(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pkey));
        uint8_t der[128];
        size_t derLen = sizeof(der);
        ASSERT_TRUE(EVP_DigestSign(md, der, &derLen, msg.data(), msg.size()));
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy. The DER signature is
        // then rewritten as r and s of 32 bytes each, the 64-byte form the hook takes.
        const uint8_t *d = der;
        ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &d, (long)derLen);
        ASSERT_NE(nullptr, s);
        *raw = Cat(BnBytes(ECDSA_SIG_get0_r(s), 32), BnBytes(ECDSA_SIG_get0_s(s), 32));
        ECDSA_SIG_free(s);
    };
    Bytes withZ;
    sign(true, &withZ);
    auto p = Params(kSm3, msg);
    p->u4UseZ = 1;
    memcpy(p->au1UserId, id, 16);
    p->u4UserIdLen = 16;
    EXPECT_EQ(0u, Type1HookSm2Verify(nullptr, &key, p.get(), withZ.data(), 64));

    // From a chaining value that already covers Z and the first bytes.
    uint8_t z[32];
    ASSERT_EQ(0u, KvSm2GetZa(id, key.body.sm2.x, key.body.sm2.y, z));
    Bytes zm = Cat(Bytes(z, z + 32), msg);
    auto q = Params(kSm3, zm);
    // The 128 absorbed bytes are the 32 of Z and the first 96 of the message, leaving 104. Z is
    // already inside the chaining value, so the parameters do not ask for it again.
    Absorb(q.get(), zm, 128);
    EXPECT_EQ(0u, Type1HookSm2Verify(nullptr, &key, q.get(), withZ.data(), 64));

    Bytes changed = withZ;
    changed[10] ^= 1;
    EXPECT_NE(0u, Type1HookSm2Verify(nullptr, &key, p.get(), changed.data(), 64));
    // Without Z the digest differs, so a signature made with the user id must no longer verify.
    p->u4UseZ = 0;
    EXPECT_NE(0u, Type1HookSm2Verify(nullptr, &key, p.get(), withZ.data(), 64));
    EXPECT_EQ(KV_ERR_VERIFY, Type1HookSm2Verify(nullptr, &key, p.get(), withZ.data(), 63));
    EVP_PKEY_free(pkey);
}

TEST(VerifyTest, HashSizesTable)
{
    // State and digest sizes are separate columns because they differ for 0x80000004, whose
    // chaining value is 64 bytes and digest 48.
    struct Case {
        uint32_t id, block, state, digest;
    } cases[] = {{0x80000001u, 64, 16, 16},  {0x80000002u, 64, 20, 20},  {0x80000003u, 64, 32, 32},
                 {0x80000004u, 128, 64, 48}, {0x80000005u, 128, 64, 64}, {0x80000006u, 64, 32, 32},
                 {0x80000007u, 64, 36, 36}};
    for (const Case &c : cases) {
        uint32_t b = 0, s = 0, d = 0;
        ASSERT_EQ(0u, HashAlgGetSizes(c.id, &b, &s, &d));
        EXPECT_EQ(c.block, b);
        EXPECT_EQ(c.state, s);
        EXPECT_EQ(c.digest, d);
        // The base library agrees.
        uint32_t b2 = 0, s2 = 0, d2 = 0;
        // Ids the base library does not know are skipped. Its state size is fetched but not
        // compared.
        if (KvHashGetParam(c.id, &b2, &s2, &d2) == 0) {
            EXPECT_EQ(b2, b) << std::hex << c.id;
            EXPECT_EQ(d2, d) << std::hex << c.id;
        }
    }
    // Null output pointers are accepted, so a caller can ask just whether an id is known. The id
    // after the last one in the table is refused.
    EXPECT_EQ(0u, HashAlgGetSizes(0x80000006u, nullptr, nullptr, nullptr));
    EXPECT_EQ(0xFFFFFFFEu, HashAlgGetSizes(0x80000008u, nullptr, nullptr, nullptr));
}

} // namespace
