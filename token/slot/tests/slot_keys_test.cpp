// Key functions, decryption with the SM2 retry, enveloped import, the old key
// records and session keys, on the virtual token with the recording driver.
#include "key_fixture.h"

#include <random>

using keycrypto::Bytes;
using slottest::KeyTest;

namespace {

constexpr uint32_t kOpNotifyChange = 5, kOpCntGenKey = 48, kOpWriteAsymKey = 54, kOpCntDec = 56,
                   kOpEnvImport = 61, kOpVerifyPin = 68, kOpSKeyCreate = 94, kOpSKeyImport = 97,
                   kOpSKeyOpInit = 99;
constexpr KvResult kTokenRefused = 0xE0616A80u;

Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

Bytes Swapped(const Bytes &c, bool c2First)
{
    // c2First: C1 C2 C3 -> C1 C3 C2; else C1 C3 C2 -> C1 C2 C3.
    Bytes out(c.begin(), c.begin() + 64);
    size_t c2 = c.size() - 96;
    if (c2First) {
        out.insert(out.end(), c.end() - 32, c.end());
        out.insert(out.end(), c.begin() + 64, c.begin() + 64 + c2);
    } else {
        out.insert(out.end(), c.begin() + 96, c.end());
        out.insert(out.end(), c.begin() + 64, c.begin() + 96);
    }
    return out;
}

} // namespace

TEST_F(KeyTest, Sm2DecryptionRetry)
{
    StartWith();
    // The token takes only the reordered form of the ciphertext.
    Bytes accepted;
    KvResult forced = KV_OK;
    int tries = 0;
    recdrv::OnDrvCntDec([&](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t mode, const uint8_t *in,
                            uint32_t len, uint8_t *out, uint32_t *outLen) {
        EXPECT_GE(*outLen, 512u);
        if (forced != KV_OK)
            return forced;
        // The first try of each case is refused, so 96 bytes (no C2) retry too.
        if (++tries == 1 || Bytes(in, in + len) != accepted)
            return kTokenRefused;
        EXPECT_EQ(1u, mode);
        memcpy(out, "plain", 5);
        *outLen = 5;
        return KvResult(KV_OK);
    });
    struct Case {
        const char *name;
        size_t len;
        uint32_t orderWord;
        bool cached;
        KvResult firstResult;
        KvResult expect;
        size_t decCalls;
    } cases[] = {
        {"95 bytes", 95, 1, true, 0, kTokenRefused, 1},
        {"not logged in", 120, 1, true, 0xE0616982u, 0xE0616982u, 1},
        {"order word 1", 96, 1, true, 0, KV_OK, 2},
        {"order word 1, 200 bytes", 200, 1, true, 0, KV_OK, 2},
        {"order word 0", 150, 0, true, 0, KV_OK, 2},
        {"no cached PIN", 150, 1, false, 0, KV_ERR_SLOT_NO_CACHED_PIN, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t decBefore = CountOf(kOpCntDec), pinBefore = CountOf(kOpVerifyPin);
        tries = 0;
        Bytes cipher = Random(c.len, uint32_t(c.len));
        accepted = c.len >= 96 ? Swapped(cipher, c.orderWord == 1) : Bytes{};
        Ctx()->blkDevInfo.u4DriverWord2 = c.orderWord;
        pinCached_ = c.cached;
        forced = c.firstResult;
        uint8_t out[16];
        uint32_t outLen = sizeof(out);
        EXPECT_EQ(c.expect, SlotCntDec(cnt_, 1, 1, cipher.data(), uint32_t(cipher.size()), out, &outLen));
        EXPECT_EQ(c.decCalls, CountOf(kOpCntDec) - decBefore);
        EXPECT_EQ(c.decCalls == 2 ? 1u : 0u, CountOf(kOpVerifyPin) - pinBefore);
        if (c.expect == KV_OK)
            EXPECT_EQ(Bytes({'p', 'l', 'a', 'i', 'n'}), Bytes(out, out + outLen));
    }
}

TEST_F(KeyTest, RsaDecryptionRemovesPadding)
{
    keycrypto::Pkey rsa(keycrypto::NewRsa(2048));
    record_ = keycrypto::RsaRecord(rsa.p);
    StartWith();
    Bytes block;
    recdrv::OnDrvCntDec([&](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t,
                            uint8_t *out, uint32_t *outLen) {
        memcpy(out, block.data(), block.size());
        *outLen = uint32_t(block.size());
        return KvResult(KV_OK);
    });
    Bytes plain = Random(40, 3);
    Bytes cipher = keycrypto::RsaEncryptPkcs1(rsa.p, plain);
    Bytes good = keycrypto::RsaRawDecrypt(rsa.p, cipher.data(), cipher.size());
    ASSERT_EQ(256u, good.size());
    block = good;
    uint8_t out[300];
    uint32_t outLen = sizeof(out);
    ASSERT_EQ(KV_OK, SlotCntDec(cnt_, 1, 1, cipher.data(), uint32_t(cipher.size()), out, &outLen));
    EXPECT_EQ(plain, Bytes(out, out + outLen));
    // Raw mode hands out the block itself.
    outLen = sizeof(out);
    ASSERT_EQ(KV_OK, SlotCntDec(cnt_, 1, 0x80000000u, cipher.data(), uint32_t(cipher.size()), out, &outLen));
    EXPECT_EQ(good, Bytes(out, out + outLen));

    // Every malformed block gives the same error.
    std::vector<Bytes> bad;
    Bytes b = good;
    b[0] = 1, bad.push_back(b);
    b = good, b[1] = 1, bad.push_back(b);
    b = good, b[5] = 0, bad.push_back(b); // separator inside the first eight padding bytes
    b = good;
    for (size_t i = 2; i < b.size(); ++i)
        if (!b[i])
            b[i] = 0x11;
    bad.push_back(b); // no separator
    bad.push_back(Bytes(good.begin(), good.end() - 1));
    for (size_t i = 0; i < bad.size(); ++i) {
        block = bad[i];
        outLen = sizeof(out);
        EXPECT_EQ(KV_ERR_INVALID_DATA, SlotCntDec(cnt_, 1, 1, cipher.data(), 256, out, &outLen)) << i;
    }
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntDec(cnt_, 1, 256, cipher.data(), 256, out, &outLen));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntDec(cnt_, 1, 1, cipher.data(), 256, out, nullptr));
}

TEST_F(KeyTest, GenerateAndWriteKeys)
{
    StartWith();
    const struct {
        uint32_t alg, bits, spec;
        KvResult expect;
    } gen[] = {{1, 3072, 1, KV_ERR_SLOT_PARAM},
               {2, 512, 1, KV_ERR_SLOT_PARAM},
               {1, 1024, 3, KV_ERR_SLOT_PARAM},
               {1, 2048, 1, KV_OK},
               {2, 256, 2, KV_OK}};
    for (const auto &g : gen)
        EXPECT_EQ(g.expect, SlotCntGenKey(cnt_, g.spec, g.alg, g.bits, 7, nullptr)) << g.alg << " " << g.bits;
    EXPECT_EQ(2u, CountOf(kOpCntGenKey));
    std::vector<uint32_t> order;
    for (const auto &call : recdrv::Calls())
        if (call.op == kOpNotifyChange || call.op == kOpCntGenKey)
            order.push_back(call.op == kOpNotifyChange ? uint32_t(call.args[1]) : 0u);
    EXPECT_EQ((std::vector<uint32_t>{0x40, 0, 0x40, 0}), order);

    std::vector<uint32_t> flags;
    recdrv::OnDrvCntWriteAsymKey(
        [&](uint32_t, uint32_t, uint32_t, uint32_t, const BlkAsymKeyTag *key, uint32_t flag) {
            flags.push_back(flag);
            EXPECT_EQ(0, memcmp(key, &record_, sizeof(record_)));
            return KvResult(KV_OK);
        });
    EXPECT_EQ(KV_OK, SlotCntWriteAsymKey(cnt_, 2, 1, &record_));
    EXPECT_EQ(KV_OK, SlotCntWriteAsymKey(cnt_, 2, 0, &record_));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntWriteAsymKey(cnt_, 2, 1, nullptr));
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), flags);
    BlkAsymKeyV1Tag old;
    ASSERT_EQ(KV_OK, SlotKeyToV1(&record_, &old));
    EXPECT_EQ(KV_OK, SlotCntWritePubKey(cnt_, 1, &old));
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 0}), flags);
    EXPECT_EQ(3u, CountOf(kOpWriteAsymKey));
}

TEST(KeyRecords, OldRecordsRoundTrip)
{
    // RSA-2048 with every field filled, SM2 with its three values.
    BlkAsymKeyTag rsa;
    memset(&rsa, 0, sizeof(rsa));
    rsa.algorithm = 1, rsa.byteLen = 256, rsa.body.rsa.pubExpLen = 3;
    Bytes r = Random(256 * 4 + 128 * 5, 9);
    const uint8_t *src = r.data();
    for (uint8_t *f : {rsa.body.rsa.pubExp, rsa.body.rsa.modulus, rsa.body.rsa.privExp})
        memcpy(f, src, 256), src += 256;
    for (uint8_t *f : {rsa.body.rsa.prime1, rsa.body.rsa.prime2, rsa.body.rsa.exponent1,
                       rsa.body.rsa.exponent2, rsa.body.rsa.coefficient})
        memcpy(f, src, 128), src += 128;
    BlkAsymKeyTag sm2;
    memset(&sm2, 0, sizeof(sm2));
    sm2.algorithm = 2, sm2.byteLen = 32;
    memcpy(&sm2.body.sm2, Random(96, 5).data(), 96);
    for (const BlkAsymKeyTag *key : {&rsa, &sm2}) {
        BlkAsymKeyV1Tag old;
        BlkAsymKeyTag back;
        ASSERT_EQ(KV_OK, SlotKeyToV1(key, &old));
        ASSERT_EQ(KV_OK, SlotKeyFromV1(&old, &back));
        EXPECT_EQ(0, memcmp(key, &back, sizeof(back))) << key->algorithm;
    }
    BlkAsymKeyV1Tag old;
    ASSERT_EQ(KV_OK, SlotKeyToV1(&rsa, &old));
    EXPECT_EQ(0, memcmp(old.body.rsa.au1Modulus, rsa.body.rsa.modulus, 256));
    old.u4KeyLen = 257;
    BlkAsymKeyTag back;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotKeyFromV1(&old, &back));
}

// The retry reorders the SM2 ciphertext: the session key's under a set
// selector, the second buffer's (the flat SM2 envelope of a key pair, no
// session key) under selector 0.
TEST_F(KeyTest, EnvelopeRetryReordersTheSm2Ciphertext)
{
    StartWith();
    for (uint32_t selector : {0u, 8u}) {
        SCOPED_TRACE(selector);
        const bool flat = selector == 0;
        size_t pinBefore = CountOf(kOpVerifyPin);
        pinCached_ = true;
        Ctx()->blkDevInfo.u4DriverWord2 = 1;
        Bytes session = flat ? Bytes() : Random(112, selector + 1), priv = Random(flat ? 192 : 48, 2);
        Bytes expected = Swapped(flat ? priv : session, true);
        std::vector<Bytes> seenSession, seenPriv;
        recdrv::OnDrvCntEnvImportAsymKey([&](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                             const BlkEnvelopedKeyTag *env, BlkAsymKeyTag *) {
            seenSession.emplace_back(env->pu1SessionKey, env->pu1SessionKey + env->u4SessionKeyLen);
            seenPriv.emplace_back(env->pu1PriKey, env->pu1PriKey + env->u4PriKeyLen);
            return (flat ? seenPriv : seenSession).back() == expected ? KvResult(KV_OK) : kTokenRefused;
        });
        BlkEnvelopedKeyTag env{
            selector,    KV_ENVELOPE_KIND_SM2, flat ? nullptr : session.data(), uint32_t(session.size()),
            priv.data(), uint32_t(priv.size())};
        EXPECT_EQ(KV_OK, SlotCntEnvImportAsymKey2(cnt_, 1, 0, &env, nullptr));
        ASSERT_EQ(2u, seenSession.size());
        EXPECT_EQ(session, seenSession[0]);
        EXPECT_EQ(priv, seenPriv[0]);
        EXPECT_EQ(flat ? session : expected, seenSession[1]);
        EXPECT_EQ(flat ? expected : priv, seenPriv[1]);
        EXPECT_EQ(1u, CountOf(kOpVerifyPin) - pinBefore);
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntEnvImportAsymKey2(cnt_, 1, 3, &env, nullptr));
        pinCached_ = false;
        expected.clear();
        EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCntEnvImportAsymKey2(cnt_, 1, 0, &env, nullptr));
    }
    EXPECT_EQ(6u, CountOf(kOpEnvImport));
}

TEST_F(KeyTest, SessionKeyArguments)
{
    StartWith();
    BlkAsymKeyTag sm2Wrap = record_, rsa192;
    memset(&rsa192, 0, sizeof(rsa192));
    rsa192.algorithm = 1, rsa192.byteLen = 192;
    recdrv::OnDrvSKeyCreate([](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const BlkAsymKeyTag *,
                               uint8_t *, uint32_t *, uint32_t *keyId) {
        *keyId = 0x42;
        return KvResult(KV_OK);
    });
    uint8_t wrapped[200];
    uint64_t key = 0;
    const struct {
        const char *name;
        uint32_t alg;
        const BlkAsymKeyTag *wrap;
        uint32_t wrappedLen;
        KvResult expect;
    } creates[] = {
        {"SM2 wrap 112", KV_SYMM_SM4, &sm2Wrap, 112, KV_OK},
        {"SM2 wrap 111", KV_SYMM_SM4, &sm2Wrap, 111, KV_ERR_SLOT_SHORT_BUFFER},
        {"RSA 192", KV_SYMM_SM4, &rsa192, 200, KV_ERR_SLOT_PARAM},
        {"unknown algorithm", 0x40, &sm2Wrap, 200, KV_ERR_SLOT_PARAM},
    };
    for (const auto &c : creates) {
        uint32_t len = c.wrappedLen;
        EXPECT_EQ(c.expect, SlotSKeyCreate(cnt_, c.alg, 1, c.wrap, wrapped, &len, &key)) << c.name;
    }
    EXPECT_EQ(1u, CountOf(kOpSKeyCreate));
    EXPECT_EQ(uint64_t(0x42) << 32 | cnt_, key);
    EXPECT_EQ(KV_OK, SlotSKeyCreate(cnt_, KV_SYMM_SM4, 1, nullptr, nullptr, nullptr, &key));
    uint32_t len = 112;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSKeyCreate(cnt_, KV_SYMM_SM4, 1, nullptr, wrapped, &len, &key));

    BlkSKeyOpParamTag op;
    memset(&op, 0, sizeof(op));
    for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 5u}) {
        op.u4Mode = mode;
        EXPECT_EQ(mode == 2 || mode == 3 || mode > 4 ? KV_ERR_SLOT_PARAM : KV_OK,
                  SlotSKeyOperationInit(key, &op, nullptr))
            << mode;
    }
    EXPECT_EQ(3u, CountOf(kOpSKeyOpInit));
    uint32_t outLen = 99;
    uint8_t out[16];
    EXPECT_EQ(KV_OK, SlotSKeyOperationUpdate(key, out, 0, out, &outLen));
    EXPECT_EQ(0u, outLen);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSKeyOperationFinal(key, out, nullptr));

    BlkSKeyParamTag param{0, 256, 1, 0, KV_SYMM_SM4, 0};
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSKeyImport(slot_, &param, out, 15, &key));
    recdrv::OnDrvSKeyFind([](uint32_t, uint32_t, uint32_t, const void *, uint32_t *keyId) {
        *keyId = 7;
        return KvResult(KV_OK);
    });
    ASSERT_EQ(KV_OK, SlotSKeyFind(slot_, &param, &key));
    EXPECT_EQ(uint64_t(7) << 32 | 0xFFFFu << 16 | 0xFFu << 8 | slot_, key);
}

TEST_F(KeyTest, SessionKeyHandleNeedsType2)
{
    StartWith(true);
    uint64_t key = 0;
    EXPECT_EQ(KV_ERR_SLOT_NOT_TYPE2, SlotSKeyCreateHandle(cnt_, KV_SYMM_SM4, 1, 5, &key));
}

TEST_F(KeyTest, Type1ImportUnwrapsOnTheHost)
{
    StartWith(true);
    Bytes plainKey = Random(16, 4);
    recdrv::OnDrvCntDec([&](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t,
                            uint8_t *out, uint32_t *outLen) {
        memcpy(out, plainKey.data(), 16);
        *outLen = 16;
        return KvResult(KV_OK);
    });
    uint32_t seenKind = 0;
    Bytes seenKey;
    recdrv::OnDrvSKeyImport([&](uint32_t, uint32_t, uint32_t, const void *param, const uint8_t *data,
                                uint32_t len, uint32_t *keyId) {
        memcpy(&seenKind, static_cast<const uint8_t *>(param) + 8, 4);
        seenKey.assign(data, data + len);
        *keyId = 9;
        return KvResult(KV_OK);
    });
    Bytes wrapped = Random(112, 6);
    BlkSKeyParamTag param{0, 256, 2, 1, KV_SYMM_SM4, 0};
    uint64_t key = 0;
    ASSERT_EQ(KV_OK, SlotSKeyImport(cnt_, &param, wrapped.data(), uint32_t(wrapped.size()), &key));
    EXPECT_EQ(1u, seenKind);
    EXPECT_EQ(plainKey, seenKey);
    EXPECT_EQ(uint64_t(9) << 32 | cnt_, key);
    EXPECT_EQ(1u, CountOf(kOpCntDec));
}

TEST_F(KeyTest, Type2Sm2ImportRetriesOnce)
{
    StartWith();
    pinCached_ = true;
    Ctx()->blkDevInfo.u4DriverWord2 = 1;
    Bytes wrapped = Random(112, 8);
    Bytes expected = Swapped(wrapped, true);
    std::vector<Bytes> seen;
    recdrv::OnDrvSKeyImport(
        [&](uint32_t, uint32_t, uint32_t, const void *, const uint8_t *data, uint32_t len, uint32_t *keyId) {
            seen.emplace_back(data, data + len);
            *keyId = 3;
            return seen.back() == expected ? KvResult(KV_OK) : kTokenRefused;
        });
    BlkSKeyParamTag param{0, 256, 2, 1, KV_SYMM_SM4, 0};
    uint64_t key = 0;
    ASSERT_EQ(KV_OK, SlotSKeyImport(cnt_, &param, wrapped.data(), uint32_t(wrapped.size()), &key));
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(wrapped, seen[0]);
    EXPECT_EQ(1u, CountOf(kOpVerifyPin));
    EXPECT_EQ(2u, CountOf(kOpSKeyImport));
}

TEST_F(KeyTest, ForwardersCheckTheirArguments)
{
    StartWith();
    // Old public-key record: the SM2 point the driver reports.
    BlkAsymKeyV1Tag old;
    ASSERT_EQ(KV_OK, SlotCntReadPubKey(cnt_, 2, &old));
    EXPECT_EQ(0, memcmp(old.body.sm2.au1X, record_.body.sm2.x, 64));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntReadPubKey2(cnt_, 0, &record_));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGenTempAsymKey(slot_, 1, 4096, &old));

    // Encryption: the mode byte and the raw flag reach the driver apart.
    std::vector<std::pair<uint32_t, uint32_t>> encModes;
    recdrv::OnDrvCntEnc([&](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t mode, uint32_t raw,
                            const uint8_t *, uint32_t, uint8_t *, uint32_t *) {
        encModes.emplace_back(mode, raw);
        return KvResult(KV_OK);
    });
    uint8_t data[8] = {}, out[64];
    uint32_t outLen = sizeof(out);
    EXPECT_EQ(KV_OK, SlotCntEnc(cnt_, 1, 1, data, 8, out, &outLen));
    EXPECT_EQ(KV_OK, SlotCntEnc(cnt_, 1, 0x80000102u, data, 8, out, &outLen));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntEnc(cnt_, 1, 0x100, data, 8, out, &outLen));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntEnc(cnt_, 1, 1, data, 0, out, &outLen));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 1}}), encModes);

    // Device signatures: the fourth word of the record is 0, 1 or 0x7000.
    for (uint32_t fourth : {0u, 1u, 0x7000u, 2u}) {
        uint32_t record[8] = {0, 0, 0, fourth};
        EXPECT_EQ(fourth == 2 ? KV_ERR_SLOT_PARAM : KV_OK, SlotCntGetDevSignature(cnt_, 1, record)) << fourth;
    }

    // Encrypted public keys: a work buffer of 16384 bytes, copied out; the
    // request record reaches the driver as the caller's own record.
    const uint32_t record[6] = {1, 1, 0x01020304u, 0x05060708u, 0, 0};
    recdrv::OnDrvCntReadEncryptedPubKey(
        [&record](uint32_t, uint32_t, const uint32_t *, const void *given, uint8_t *buf, uint32_t *len) {
            EXPECT_EQ(static_cast<const void *>(record), given);
            EXPECT_EQ(16384u, *len);
            memset(buf, 0x3C, 40);
            *len = 40;
            return KvResult(KV_OK);
        });
    uint32_t request[4] = {12, 0, 0, 0};
    uint8_t blob[40];
    uint32_t blobLen = 39;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotCntReadEncryptedPubKey(cnt_, request, record, blob, &blobLen));
    blobLen = sizeof(blob);
    EXPECT_EQ(KV_OK, SlotCntReadEncryptedPubKey(cnt_, request, record, blob, &blobLen));
    EXPECT_EQ(Bytes(40, 0x3C), Bytes(blob, blob + blobLen));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntReadEncryptedPubKey(cnt_, request, nullptr, blob, &blobLen));
    request[0] = 13;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntReadEncryptedPubKey(cnt_, request, record, blob, &blobLen));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGenRand(slot_, blob, 0));
}

TEST_F(KeyTest, OperationFinalAndAgreementHandles)
{
    StartWith();
    uint64_t key = uint64_t(5) << 32 | cnt_;
    // A driver that answers a room too short for the result with the length
    // and goes on with the operation, as both drivers do.
    int finals = 0;
    recdrv::OnDrvSKeyOperationFinal(
        [&finals](uint32_t, uint32_t, uint32_t, uint32_t keyId, uint8_t *out, uint32_t *len) {
            EXPECT_EQ(5u, keyId);
            if (!out || *len < 24) {
                *len = 24;
                return KvResult(out ? KV_ERR_SLOT_SHORT_BUFFER : KV_OK);
            }
            memset(out, 0x61, 24);
            *len = 24;
            ++finals;
            return KvResult(KV_OK);
        });
    uint32_t len = 0;
    EXPECT_EQ(KV_OK, SlotSKeyOperationFinal(key, nullptr, &len));
    EXPECT_EQ(24u, len);
    // The driver sees the caller's room: a short buffer ends nothing, and the
    // same call with the length given back gets the result.
    uint8_t out[24];
    len = 23;
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, SlotSKeyOperationFinal(key, out, &len));
    EXPECT_EQ(24u, len);
    EXPECT_EQ(0, finals);
    EXPECT_EQ(KV_OK, SlotSKeyOperationFinal(key, out, &len));
    EXPECT_EQ(Bytes(24, 0x61), Bytes(out, out + len));
    EXPECT_EQ(1, finals);

    recdrv::OnDrvSm2KeyAgreeGenData([](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       const uint8_t *, uint32_t, BlkAsymKeyTag *, uint32_t *id) {
        *id = 0x11;
        return KvResult(KV_OK);
    });
    recdrv::OnDrvSm2KeyAgreeGenKey([](uint32_t, uint32_t, uint32_t, uint32_t agreement, const uint8_t *,
                                      uint32_t, const BlkAsymKeyTag *, const BlkAsymKeyTag *, uint32_t *id) {
        EXPECT_EQ(0x11u, agreement);
        *id = 0x22;
        return KvResult(KV_OK);
    });
    BlkAsymKeyTag tmp;
    uint64_t agreement = 0, session = 0;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSm2KeyAgreeGenData(cnt_, 1, KV_SYMM_SM4, 0, "id", 0, &tmp, &agreement));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSm2KeyAgreeGenData(cnt_, 1, 0x40, 0, "id", 2, &tmp, &agreement));
    ASSERT_EQ(KV_OK, SlotSm2KeyAgreeGenData(cnt_, 1, KV_SYMM_SM4, 0, "id", 2, &tmp, &agreement));
    EXPECT_EQ(uint64_t(0x11) << 32 | cnt_, agreement);
    ASSERT_EQ(KV_OK, SlotSm2KeyAgreeGenKey(agreement, "peer", 4, &record_, &record_, &session));
    EXPECT_EQ(uint64_t(0x22) << 32 | cnt_, session);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSm2KeyAgreeGenDataAndKey(cnt_, 1, KV_SYMM_SM4, 0, "a", 1, "b", 0,
                                                              &record_, &record_, &tmp, &session));
}
