// The cipher of cached PINs: keys per slot and per process, the shared key
// other processes read, records that do not fit or are malformed. Card forms
// are compared without printing them.
#include "kv_build_settings.h"
#include "pin_fixture.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>

namespace {

using pintest::PinTest;
using pintoken::CardOf;

std::string Hex(const uint8_t *data, size_t len)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02X", data[i]);
        out += two;
    }
    return out;
}

std::vector<uint8_t> FromHex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs the peer process and returns its first output line.
std::string Peer(const std::string &args)
{
    std::string command = std::string(SLOT_PIN_PEER) + " " + args;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char line[512] = {};
    if (!fgets(line, sizeof line, pipe))
        line[0] = '\0';
    pclose(pipe);
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string RecordHex(const BlkPinCacheTag &record)
{
    return Hex(reinterpret_cast<const uint8_t *>(&record), sizeof(record));
}

BlkPinCacheTag Encrypt(uint32_t slot, uint32_t place, const std::vector<uint8_t> &plain)
{
    BlkPinCacheTag record = {};
    EXPECT_EQ(KV_OK, SlotPinCacheEncrypt(slot, place, plain.data(), uint32_t(plain.size()), &record));
    return record;
}

TEST(PinCacheCipher, KeysDifferPerSlotAndPerProcess)
{
    KvCommonLibInit();
    const std::vector<uint8_t> card = CardOf("1234");
    BlkPinCacheTag one = Encrypt(1, KV_PIN_PLACE_PROCESS, card), two = Encrypt(2, KV_PIN_PLACE_PROCESS, card);
    EXPECT_EQ(8u, one.u4Length);
    EXPECT_NE(0, memcmp(one.au1Cipher, two.au1Cipher, 8));

    // Another process draws its own key: its cipher text differs, and our
    // record does not give the card form back there.
    std::string theirs = Peer("encrypt 1 1 " + Hex(card.data(), card.size()));
    ASSERT_EQ(2 * sizeof(BlkPinCacheTag), theirs.size());
    EXPECT_NE(RecordHex(one), theirs);
    std::string answer = Peer("decrypt 1 1 " + RecordHex(one));
    EXPECT_TRUE("rc=00000000 plain=" + Hex(card.data(), card.size()) != answer);
    EXPECT_EQ(0u, answer.find("rc="));

    // The shared place: the same key in both processes.
    BlkPinCacheTag shared = Encrypt(1, KV_PIN_PLACE_SHARED, card);
    EXPECT_EQ(RecordHex(shared), Peer("encrypt 1 2 " + Hex(card.data(), card.size())));
    EXPECT_TRUE("rc=00000000 plain=" + Hex(card.data(), card.size()) ==
                Peer("decrypt 1 2 " + RecordHex(shared)));
    KvCommonLibRelease();
}

TEST(PinCacheCipher, SharedEntriesDecipherWithTheDocumentedKey)
{
    KvCommonLibInit();
    const uint32_t slot = 7;
    std::vector<uint8_t> card(23);
    for (size_t i = 0; i < card.size(); ++i)
        card[i] = uint8_t(0x30 + i);
    BlkPinCacheTag record = Encrypt(slot, KV_PIN_PLACE_SHARED, card);
    ASSERT_EQ(24u, record.u4Length);

    std::vector<uint8_t> material = FromHex(KV_PIN_CACHE_SHARED_KEY);
    for (int i = 0; i < 4; ++i)
        material.push_back(uint8_t(slot >> (8 * i)));
    uint8_t digest[SHA_DIGEST_LENGTH];
    EVP_Digest(material.data(), material.size(), digest, nullptr, EVP_sha1(), nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_DecryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, digest, nullptr));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t plain[64];
    int len = 0, tail = 0;
    ASSERT_EQ(1, EVP_DecryptUpdate(ctx, plain, &len, record.au1Cipher, int(record.u4Length)));
    ASSERT_EQ(1, EVP_DecryptFinal_ex(ctx, plain + len, &tail));
    EVP_CIPHER_CTX_free(ctx);
    std::vector<uint8_t> expected = card;
    expected.push_back(1); // PKCS#5 padding of 23 bytes
    EXPECT_TRUE(expected == std::vector<uint8_t>(plain, plain + len + tail));
    KvCommonLibRelease();
}

TEST(PinCacheCipher, MalformedRecordsAreUnusable)
{
    KvCommonLibInit();
    BlkPinCacheTag good = Encrypt(3, KV_PIN_PLACE_PROCESS, CardOf("1234"));
    uint8_t plain[64];
    uint32_t len = sizeof(plain);
    ASSERT_EQ(KV_OK, SlotPinCacheDecrypt(3, KV_PIN_PLACE_PROCESS, &good, plain, &len));
    EXPECT_TRUE(CardOf("1234") == std::vector<uint8_t>(plain, plain + len));

    // 64 bytes whose last block deciphers to eight bytes of 0x11: no valid padding.
    std::vector<uint8_t> block(64, 0);
    BlkPinCacheTag zeroPad = Encrypt(3, KV_PIN_PLACE_PROCESS, std::vector<uint8_t>(63, 0x11));
    ASSERT_EQ(64u, zeroPad.u4Length);
    BlkPinCacheTag badPad = zeroPad;
    BlkPinCacheTag eleven = Encrypt(3, KV_PIN_PLACE_PROCESS, std::vector<uint8_t>(8, 0x11));
    memcpy(badPad.au1Cipher + 56, eleven.au1Cipher, 8);
    for (uint32_t bad : {0u, 12u, 65u, 72u, 0xFFFFFFF8u}) {
        BlkPinCacheTag r = good;
        r.u4Length = bad;
        len = sizeof(plain);
        EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotPinCacheDecrypt(3, KV_PIN_PLACE_PROCESS, &r, plain, &len))
            << bad;
    }
    len = sizeof(plain);
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotPinCacheDecrypt(3, KV_PIN_PLACE_PROCESS, &badPad, plain, &len));

    // 63 bytes fill the field; 64 do not fit.
    BlkPinCacheTag r;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotPinCacheEncrypt(3, KV_PIN_PLACE_PROCESS, block.data(), 64, &r));
    len = sizeof(plain);
    ASSERT_EQ(KV_OK, SlotPinCacheDecrypt(3, KV_PIN_PLACE_PROCESS, &zeroPad, plain, &len));
    EXPECT_TRUE(std::vector<uint8_t>(63, 0x11) == std::vector<uint8_t>(plain, plain + len));
    KvCommonLibRelease();
}

TEST(PinCacheCipher, StampsExpireOnlyWhenSetAndPast)
{
    EXPECT_EQ(0u, SlotPinCacheStamp(0));
    EXPECT_EQ(0u, SlotPinCacheExpired(0));
    uint32_t stamp = SlotPinCacheStamp(100);
    EXPECT_NE(0u, stamp);
    EXPECT_EQ(0u, SlotPinCacheExpired(stamp));
    EXPECT_EQ(1u, SlotPinCacheExpired(1));
}

// Records the driver hands back, planted in its cache.
TEST_F(PinTest, CachedRecordsAreCheckedBeforeUse)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    BlkPinCacheTag stored = pintoken::W().processCache.begin()->second;
    struct Case {
        const char *name;
        BlkPinCacheTag record;
    } cases[] = {
        {"length 0",
         [&] {
             auto r = stored;
             r.u4Length = 0;
             return r;
         }()},
        {"length 12",
         [&] {
             auto r = stored;
             r.u4Length = 12;
             return r;
         }()},
        {"length 65",
         [&] {
             auto r = stored;
             r.u4Length = 65;
             return r;
         }()},
        {"expired",
         [&] {
             auto r = stored;
             r.u4Stamp = 1;
             return r;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pintoken::W().processCache[{slot, 1u, 1u}] = c.record;
        size_t verifies = Count(68);
        EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, 0));
        EXPECT_EQ(verifies, Count(68));
    }
    // A 64-byte record with bad padding.
    std::vector<uint8_t> card63(63, 0x11);
    ASSERT_EQ(KV_OK, SlotCachePinSetEx(handle, 17, reinterpret_cast<const char *>(card63.data()), 63));
    BlkPinCacheTag full = pintoken::W().processCache[{slot, 1u, 1u}];
    ASSERT_EQ(64u, full.u4Length);
    BlkPinCacheTag eleven = {};
    const std::vector<uint8_t> plain11(8, 0x11);
    ASSERT_EQ(KV_OK, SlotPinCacheEncrypt(slot, KV_PIN_PLACE_PROCESS, plain11.data(), 8, &eleven));
    memcpy(full.au1Cipher + 56, eleven.au1Cipher, 8); // deciphers to 0x11 bytes: no valid padding
    pintoken::W().processCache[{slot, 1u, 1u}] = full;
    size_t verifies = Count(68);
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, 0));
    EXPECT_EQ(verifies, Count(68));
}

TEST_F(PinTest, CardFormsUpTo63BytesAreCachedAnd64AreRefused)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    std::vector<uint8_t> card63(63, 0x21), card64(64, 0x22);
    pintoken::TokenOf(slot).cardPins[1] = card63;
    ASSERT_EQ(KV_OK, SlotCachePinSetEx(handle, 17, reinterpret_cast<const char *>(card63.data()), 63));
    EXPECT_EQ(KV_OK, SlotCachePinVerifyEx(handle, 0));
    auto verifies = recdrv::CallsOf(68);
    ASSERT_EQ(1u, verifies.size());
    EXPECT_EQ(63u, verifies[0].args[4]);

    EXPECT_EQ(KV_ERR_SLOT_PARAM,
              SlotCachePinSetEx(handle, 17, reinterpret_cast<const char *>(card64.data()), 64));
    // A verification with a 64-byte card form keeps its own result.
    pintoken::TokenOf(slot).cardPins[1] = card64;
    EXPECT_EQ(KV_OK, SlotVerifyPin(handle, 17, reinterpret_cast<const char *>(card64.data()), 64));
}

TEST_F(PinTest, SharedPlaceEntriesVerifyAcrossProcesses)
{
    pintest::Profile()->u4PinCacheMode = KV_PIN_PLACE_SHARED;
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    pintoken::W().storePlace = KV_PIN_PLACE_SHARED;

    // Stored here, deciphered by another process.
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    BlkPinCacheTag record;
    ASSERT_TRUE(pintoken::ReadShared(slot, 1, 1, &record));
    std::vector<uint8_t> card = CardOf("1234");
    EXPECT_TRUE("rc=00000000 plain=" + Hex(card.data(), card.size()) ==
                Peer("decrypt " + std::to_string(slot) + " 2 " + RecordHex(record)));

    // Stored by another process, verified here.
    ASSERT_EQ(KV_OK, SlotCachePinClr(handle));
    std::vector<uint8_t> record2 =
        FromHex(Peer("encrypt " + std::to_string(slot) + " 2 " + Hex(card.data(), 4)));
    ASSERT_EQ(sizeof(BlkPinCacheTag), record2.size());
    memcpy(&record, record2.data(), sizeof(record));
    pintoken::WriteShared(slot, 1, 1, record);
    EXPECT_EQ(KV_OK, SlotCachePinVerifyEx(handle, 0));
    EXPECT_EQ(1u, Count(68));
}

} // namespace

namespace {

// The customer whose user PIN sits in the shared place whatever the place
// word: that entry is tried first, an empty one lets the ordinary attempts run.
TEST_F(PinTest, TheSharedUserPinOfTheCustomerIsTriedFirst)
{
    ProductProfile *profile = pintest::Profile();
    profile->u4ProductCode = kCustomerPlnk;
    profile->blkDevSlotInit.productId = kCustomerPlnk;
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    std::vector<uint8_t> card = CardOf("1234");
    std::vector<uint8_t> shared =
        FromHex(Peer("encrypt " + std::to_string(slot) + " 2 " + Hex(card.data(), card.size())));
    ASSERT_EQ(sizeof(BlkPinCacheTag), shared.size());
    BlkPinCacheTag record;
    memcpy(&record, shared.data(), sizeof(record));
    pintoken::WriteShared(slot, 1, 1, record);
    EXPECT_EQ(KV_OK, SlotCachePinVerifyEx(handle, 0));
    auto gets = recdrv::CallsOf(72);
    ASSERT_EQ(1u, gets.size());
    EXPECT_EQ(KV_PIN_PLACE_SHARED, gets[0].args[3]);

    // An empty shared entry: the process place answers (its entries are
    // keyed with the shared constant as well for this customer).
    record.u4Length = 0;
    pintoken::WriteShared(slot, 1, 1, record);
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    EXPECT_EQ(KV_OK, SlotCachePinVerifyEx(handle, 0));
    gets = recdrv::CallsOf(72);
    ASSERT_EQ(3u, gets.size());
    EXPECT_EQ(KV_PIN_PLACE_SHARED, gets[1].args[3]);
    EXPECT_EQ(KV_PIN_PLACE_PROCESS, gets[2].args[3]);
}

// A cached value the token refuses is dropped with the first refusal, with
// the other cached kind: the next verifications find nothing cached and spend
// no further try. The user PIN, a fingerprint value on a fingerprint token,
// and (a program start of its own) the customer's shared user PIN.
void ExpectDroppedAtOnce(uint32_t slot, uint32_t fingerprint, KvResult first, uint32_t userTriesLeft)
{
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    auto verifications = [] { return recdrv::CallsOf(68).size() + recdrv::CallsOf(123).size(); };
    EXPECT_EQ(first, SlotCachePinVerifyEx(handle, fingerprint));
    EXPECT_EQ(0u, pintoken::CachedCount());
    BlkPinCacheTag left;
    EXPECT_FALSE(pintoken::ReadShared(slot, 1, 1, &left));
    const size_t before = verifications();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, fingerprint));
    EXPECT_EQ(before, verifications()) << "no further verification without a PIN";
    EXPECT_EQ(userTriesLeft, recdrv::State(slot).pins[1].triesLeft);
}

TEST_F(PinTest, ACachedValueTheTokenRefusesIsDroppedAtOnce)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    {
        SCOPED_TRACE("user PIN");
        // A PIN changed outside this library leaves the same wrong entry.
        ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "4321", 4));
        ExpectDroppedAtOnce(slot, 0, KV_SLOT_PIN_LOCKED | 9, 9);
    }
    {
        SCOPED_TRACE("fingerprint value");
        Fresh(slot, 2, 0, 0);
        pintoken::Token &token = pintoken::TokenOf(slot);
        token.devKind = 5;
        token.fingers = 2;
        ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
        ASSERT_EQ(KV_OK, SlotSetParamEx(handle, kSlotParamFingerprint, nullptr, 0, 6u << 24 | 1));
        ASSERT_EQ(2u, pintoken::CachedCount());
        pintoken::TokenOf(slot).fpValue = {0x00}; // enrolled again: the cached value is unknown
        ExpectDroppedAtOnce(slot, 1, KV_SLOT_PIN_LOCKED | 4, 10);
    }
}

TEST_F(PinTest, TheCustomersSharedUserPinIsDroppedAtOnce)
{
    pintest::Profile()->u4ProductCode = kCustomerPlnk;
    pintest::Profile()->blkDevSlotInit.productId = kCustomerPlnk;
    uint32_t slot = Start();
    std::vector<uint8_t> card = CardOf("4321");
    std::vector<uint8_t> shared =
        FromHex(Peer("encrypt " + std::to_string(slot) + " 2 " + Hex(card.data(), card.size())));
    ASSERT_EQ(sizeof(BlkPinCacheTag), shared.size());
    BlkPinCacheTag record;
    memcpy(&record, shared.data(), sizeof(record));
    pintoken::WriteShared(slot, 1, 1, record);
    ExpectDroppedAtOnce(slot, 0, KV_SLOT_PIN_LOCKED | 9, 9);
}

} // namespace
