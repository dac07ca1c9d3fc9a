// Hash objects and the digest they hand to signing and verification, on the
// virtual token with the recording driver playing the token in OpenSSL.
#include "key_fixture.h"

#include <random>

using keycrypto::Bytes;
using slottest::KeyTest;

namespace {

// Operation numbers under which the recording driver files its calls. CountOf, CallsOf and
// SetResult select by them, so a number that matches no operation would let the checks for zero
// calls pass without testing anything.
constexpr uint32_t kOpHashInit = 78, kOpHashUpdate = 79, kOpHashFinal = 80, kOpSignHash = 57,
                   kOpSetCharSet = 19;

// Turns pairs of hex digits into bytes, so "66c7" gives 0x66, 0xc7. A single digit left at the end
// is dropped, because the loop needs two characters.
Bytes Hex(const char *hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        // Stepping back by one and then forward by two skips just the space. With a leading space
        // i wraps to the largest size_t and the += 2 brings it to 1, which is well defined for an
        // unsigned type.
        if (hex[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// Reads the current value of a hash object. len goes in as the buffer's capacity and comes back as
// the value's length; 128 bytes leave room beyond the longest digest read here, 64 bytes.
Bytes Value(uint32_t hash)
{
    uint8_t buf[128];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(KV_OK, SlotHashGetValue(hash, buf, &len));
    return Bytes(buf, buf + len);
}

// Feeds data in the given chunk sizes, then finishes.
void FeedChunks(uint32_t hash, const Bytes &data, std::mt19937 &rng, uint32_t maxChunk)
{
    size_t at = 0;
    while (at < data.size()) {
        // The size is drawn from 1 to maxChunk and clipped to what is left. The 1 + keeps the loop
        // moving; with maxChunk 5, "abc" may go as 2 + 1 bytes or in one piece.
        size_t n = std::min<size_t>(data.size() - at, 1 + rng() % maxChunk);
        ASSERT_EQ(KV_OK, SlotHashData(hash, data.data() + at, uint32_t(n), 0));
        at += n;
    }
    // The finishing call carries no bytes, just the last-call flag. For an empty message it is the
    // only call made. A failing ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(KV_OK, SlotHashData(hash, nullptr, 0, 1));
}

// Takes the place of the message buffer's append function through SlotHashSetAppend, so that
// running out of memory can be provoked at a chosen call.
KvResult FailingAppend(BlkArrayTag *, const void *, uint32_t) { return KV_ERR_NO_MEMORY; }

} // namespace

TEST_F(KeyTest, Sm3KnownAnswersFedInChunks)
{
    StartWith();
    struct Case {
        std::string message;
        const char *digest;
    } cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {std::string(), nullptr},
    };
    std::string abcd;
    for (int i = 0; i < 16; ++i)
        abcd += "abcd";
    // Filled in here because the message is built by the loop above. Its 16 * 4 = 64 bytes are
    // exactly one SM3 block, so the padding falls into a block of its own.
    cases[1] = {abcd, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"};
    // The fixed seed gives the same chunk sizes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        uint32_t h = 0;
        ASSERT_EQ(KV_OK, SlotHashInit(slot_, KV_HASH_SM3, &h));
        FeedChunks(h, Bytes(c.message.begin(), c.message.end()), rng, 5);
        EXPECT_EQ(Hex(c.digest), Value(h)) << c.message;
        EXPECT_EQ(KV_OK, SlotHashRelease(h));
    }
}

TEST_F(KeyTest, HostHashesMatchOpenSsl)
{
    StartWith();
    const struct {
        uint32_t alg;
        const char *name;
    } algs[] = {{KV_HASH_MD5, "MD5"},           {KV_HASH_SHA1, "SHA1"},
                {KV_HASH_SHA256, "SHA256"},     {KV_HASH_SHA384, "SHA384"},
                {KV_HASH_SHA512, "SHA512"},     {KV_HASH_SM3, "SM3"},
                {KV_HASH_SHA3_224, "SHA3-224"}, {KV_HASH_SHA3_256, "SHA3-256"},
                {KV_HASH_SHA3_384, "SHA3-384"}, {KV_HASH_SHA3_512, "SHA3-512"}};
    std::mt19937 rng(11);
    for (const auto &a : algs) {
        // Size 0 exercises the finishing call alone. 127 and 128 lie just below and at the block
        // size of SHA-384 and SHA-512, and 4099 spans many blocks and leaves an odd tail.
        for (size_t size : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(1000), size_t(4099)}) {
            Bytes data(size);
            for (auto &b : data)
                b = uint8_t(rng());
            uint32_t h = 0;
            ASSERT_EQ(KV_OK, SlotHashInit(slot_, a.alg, &h));
            FeedChunks(h, data, rng, 300);
            EXPECT_EQ(keycrypto::Digest(a.name, data), Value(h)) << a.name << " " << size;
            // The buffered message is what was fed.
            Bytes fed(size + 1);
            // The buffer is one byte longer than the message, so it is not empty for size 0 and a
            // message reported one byte too long would show up in the comparison.
            uint32_t len = uint32_t(fed.size());
            ASSERT_EQ(KV_OK, SlotGetParamEx(slot_, kSlotParamHashData, fed.data(), &len, h));
            fed.resize(len);
            EXPECT_EQ(data, fed);
            ASSERT_EQ(KV_OK, SlotHashRelease(h));
            len = uint32_t(fed.size());
            // The buffered message goes away with its object: after the release the same query
            // reports the missing object, even for the empty message, where the length passed is
            // 0.
            EXPECT_EQ(KV_ERR_SLOT_NO_OBJECT, SlotGetParamEx(slot_, kSlotParamHashData, fed.data(), &len, h));
        }
    }
}

TEST_F(KeyTest, ObjectStatesAndBuffers)
{
    StartWith();
    uint32_t h = Hash(KV_HASH_SHA256, "abc");
    EXPECT_EQ(KV_ERR_SLOT_HASH_FINISHED, SlotHashData(h, "x", 1, 0));
    uint32_t len = 0;
    // The length pointer is mandatory, the buffer is not: a null buffer with a valid length
    // pointer asks for the size.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotHashGetValue(h, nullptr, nullptr));
    EXPECT_EQ(KV_OK, SlotHashGetValue(h, nullptr, &len));
    EXPECT_EQ(32u, len);
    uint8_t buf[64];
    // One byte short of a SHA-256 digest. The call fails but still writes the needed 32 into len,
    // so a caller can allocate and try again.
    len = 31;
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, SlotHashGetValue(h, buf, &len));
    EXPECT_EQ(32u, len);
    EXPECT_EQ(KV_OK, SlotHashRelease(h));
    EXPECT_EQ(KV_ERR_SLOT_NO_OBJECT, SlotHashRelease(h));
    EXPECT_EQ(KV_ERR_SLOT_NO_OBJECT, SlotHashData(h, "x", 1, 0));

    // An unfinished SHA-384 object hands out its chaining state at 48 bytes.
    uint32_t h384 = Hash(KV_HASH_SHA384, std::string(200, 'q'), false);
    uint8_t guarded[64];
    // SHA-384 works on the 64-byte state of SHA-512 and gives out 48 bytes of it. The fill pattern
    // reveals a copy of the whole state, which would overwrite bytes 48 to 63.
    memset(guarded, 0xA5, sizeof(guarded));
    len = 48;
    EXPECT_EQ(KV_OK, SlotHashGetValue(h384, guarded, &len));
    EXPECT_EQ(48u, len);
    for (size_t i = 48; i < sizeof(guarded); ++i)
        EXPECT_EQ(0xA5, guarded[i]);

    // A value set from outside finishes the object and drops its message.
    uint32_t hs = Hash(KV_HASH_SM3, "data", false);
    Bytes digest(32, 0x5C);
    // SlotHashSetValue gets no length; for SM3 the 32 bytes follow from the object's algorithm, so
    // the caller's buffer must hold at least that many.
    EXPECT_EQ(KV_OK, SlotHashSetValue(hs, digest.data()));
    EXPECT_EQ(digest, Value(hs));
    // 16 bytes would have been enough for the four bytes of "data", so a returned length of 0
    // means the message is gone and not that it did not fit.
    len = 16;
    EXPECT_EQ(KV_OK, SlotGetParamEx(slot_, kSlotParamHashData, buf, &len, hs));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(KV_ERR_SLOT_HASH_FINISHED, SlotHashData(hs, "x", 1, 1));
}

// Follows 130 bytes through an algorithm that the token computes. The host holds back input until
// a 128-byte block is full, and the remainder travels with the final call.
TEST_F(KeyTest, OnTokenHashSendsWholeBlocks)
{
    StartWith(true);
    std::vector<uint32_t> updates, finals;
    recdrv::OnDrvHashUpdate(
        [&](uint32_t, uint32_t, const uint8_t *, uint32_t len, uint8_t *, uint32_t *outLen) {
            updates.push_back(len);
            // On entry the length holds the capacity offered to the driver, the 512 bytes of the
            // object's digest buffer.
            EXPECT_EQ(512u, *outLen);
            return KvResult(KV_OK);
        });
    recdrv::OnDrvHashFinal(
        [&](uint32_t, uint32_t, const uint8_t *, uint32_t len, uint8_t *digest, uint32_t *n) {
            finals.push_back(len);
            EXPECT_EQ(512u, *n);
            memset(digest, 0x77, 64);
            *n = 64;
            return KvResult(KV_OK);
        });
    uint32_t h = 0;
    ASSERT_EQ(KV_OK, SlotHashInit(slot_, 5, &h));
    // The driver saw the init call, which shows that id 5 is handled by the token and not by the
    // host.
    ASSERT_EQ(1u, CountOf(kOpHashInit));
    std::string data(130, 'z');
    ASSERT_EQ(KV_OK, SlotHashData(h, data.data(), 100, 0));
    // 100 bytes do not fill a block, so nothing is sent yet. With 64-byte blocks an update would
    // already have gone out here.
    EXPECT_TRUE(updates.empty());
    ASSERT_EQ(KV_OK, SlotHashData(h, data.data() + 100, 30, 0));
    // 100 + 30 = 130 bytes are now in: one block of 128 goes to the driver and 2 bytes stay behind
    // for the final call.
    EXPECT_EQ(std::vector<uint32_t>{128}, updates);
    ASSERT_EQ(KV_OK, SlotHashData(h, nullptr, 0, 1));
    EXPECT_EQ(std::vector<uint32_t>{2}, finals);
    EXPECT_EQ(Bytes(64, 0x77), Value(h));
}

TEST_F(KeyTest, TokenHashIdsNeedTheTokenHostIdsDoNot)
{
    StartWith();
    // Makes the driver refuse the init call for the rest of the test, so an object that still
    // works must have been hashed on the host.
    recdrv::SetResult(kOpHashInit, KV_ERR_SLOT_NOT_SUPPORTED);
    uint32_t h = 0;
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotHashInit(slot_, 3, &h));
    // The object of a failed init must not remain in the session's list.
    EXPECT_EQ(0u, Ctx()->pSessionObjects->u4Count);
    ASSERT_EQ(KV_OK, SlotHashInit(slot_, KV_HASH_SHA256, &h));
    ASSERT_EQ(KV_OK, SlotHashData(h, "abc", 3, 1));
    EXPECT_EQ(keycrypto::Digest("SHA256", Bytes{'a', 'b', 'c'}), Value(h));
    EXPECT_EQ(1u, Ctx()->pSessionObjects->u4Count);
    // The single recorded call is the refused one for id 3; SHA-256 added none.
    EXPECT_EQ(1u, CountOf(kOpHashInit));
}

// Signs with and without a data-type query beforehand. Both ways must prepare the same kind of
// digest, one that an independent SM2 verification of the message accepts.
TEST_F(KeyTest, Sm2SignatureInteroperates)
{
    for (bool askTypeFirst : {false, true}) {
        SCOPED_TRACE(askTypeFirst ? "data type asked first" : "signed directly");
        // The slot is started in the first pass and reused in the second, which is why the
        // recorded digests are cleared next.
        if (!slot_)
            StartWith();
        signedDigests_.clear();
        uint32_t h = Hash(KV_HASH_SM3, "abc");
        if (askTypeFirst) {
            uint32_t type = 0;
            ASSERT_EQ(KV_OK, SlotHashGetDataType(h, &type));
            EXPECT_EQ(1u, type);
        }
        uint8_t sig[64];
        uint32_t sigLen = sizeof(sig);
        ASSERT_EQ(KV_OK, SlotCntSignHash(cnt_, 2, h, sig, &sigLen));
        ASSERT_EQ(64u, sigLen);
        ASSERT_EQ(1u, signedDigests_.size());
        // SM2 does not sign SM3(message) but SM3(Z || message), where Z is derived from the
        // signer's id and public key. The plain digest reaching the driver would mean that this
        // step was skipped.
        EXPECT_NE(keycrypto::Digest("SM3", Bytes{'a', 'b', 'c'}), signedDigests_[0]);
        // The verifier must use the same signer id as the preparation, as the id enters Z. The
        // driver's 64 bytes are r and s side by side and are converted to DER for OpenSSL.
        EXPECT_TRUE(keycrypto::Sm2VerifyMessage(key_.p, "1234567812345678", Bytes{'a', 'b', 'c'},
                                                keycrypto::RsToDer(sig)));
        // Verification through the Slot layer on a fresh object.
        uint32_t v = Hash(KV_HASH_SM3, "abc");
        EXPECT_EQ(KV_OK, SlotVerifySignHash2(slot_, &record_, v, sig, 64));
        // Flips one bit in r, the first half of the signature. The same operation further down
        // restores it for the last check.
        sig[10] ^= 1;
        uint32_t w = Hash(KV_HASH_SM3, "abc");
        EXPECT_NE(KV_OK, SlotVerifySignHash2(slot_, &record_, w, sig, 64));
        // Id 6 names SM3 too.
        uint32_t six = 0;
        // The token's digest for id 6 is answered with 32 zero bytes. The good signature is
        // accepted all the same, so the digest it is checked against was rebuilt from the message
        // and not taken from the token.
        recdrv::OnDrvHashFinal([](uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *d, uint32_t *n) {
            memset(d, 0, 32);
            *n = 32;
            return KvResult(KV_OK);
        });
        ASSERT_EQ(KV_OK, SlotHashInit(slot_, 6, &six));
        ASSERT_EQ(KV_OK, SlotHashData(six, "abc", 3, 1));
        sig[10] ^= 1;
        EXPECT_EQ(KV_OK, SlotVerifySignHash2(slot_, &record_, six, sig, 64));
    }
}

TEST_F(KeyTest, PreparationRunsOncePerFinishedObject)
{
    StartWith();
    uint8_t sig[64];
    uint32_t sigLen = sizeof(sig);
    uint32_t open = Hash(KV_HASH_SM3, "abc", false);
    EXPECT_EQ(KV_ERR_SLOT_NOT_PREPARED, SlotCntSignHash(cnt_, 2, open, sig, &sigLen));
    uint32_t type = 0;
    EXPECT_EQ(KV_ERR_SLOT_NOT_PREPARED, SlotHashGetDataType(open, &type));
    // The null pointer is reported even though the object is also unfinished, so the argument
    // check comes before the state check.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotHashGetDataType(open, nullptr));

    uint32_t h = Hash(KV_HASH_SM3, "abc");
    ASSERT_EQ(KV_OK, SlotCntSignHash(cnt_, 2, h, sig, &sigLen));
    // Another key afterwards: the digest prepared with the first one stays.
    record_ = keycrypto::Sm2Record(keycrypto::Pkey(keycrypto::NewSm2()).p);
    // A second preparation would take Z from the new public key and give another digest, so equal
    // digests prove that the first result was kept.
    ASSERT_EQ(KV_OK, SlotCntSignHash(cnt_, 2, h, sig, &sigLen));
    ASSERT_EQ(2u, signedDigests_.size());
    EXPECT_EQ(signedDigests_[0], signedDigests_[1]);

    // A message that is one DER SEQUENCE goes through sign mode 7 as data.
    const uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    uint32_t d = Hash(KV_HASH_SM3, std::string(reinterpret_cast<const char *>(der), sizeof(der)));
    EXPECT_EQ(KV_OK, SlotCntSignHash(cnt_, 2, d, sig, &sigLen));
}

// Once a piece of the message could not be buffered, the SM2 digest can no longer be built from
// it. The object must remember that and refuse, rather than sign an incomplete message.
TEST_F(KeyTest, LostMessageRefusesSigning)
{
    StartWith();
    uint32_t h = 0;
    ASSERT_EQ(KV_OK, SlotHashInit(slot_, KV_HASH_SM3, &h));
    SlotHashSetAppend(FailingAppend);
    EXPECT_EQ(KV_ERR_NO_MEMORY, SlotHashData(h, "abc", 3, 0));
    // Null takes the failing function out again. The hook is not tied to an object, so it would
    // otherwise affect later hashes; the NO_MEMORY results below therefore come from the failure
    // the object remembered.
    SlotHashSetAppend(nullptr);
    // Finishing still succeeds; the loss is reported when signing, the data-type query or
    // verification needs the message.
    EXPECT_EQ(KV_OK, SlotHashData(h, nullptr, 0, 1));
    uint8_t sig[64];
    uint32_t sigLen = sizeof(sig), type = 0;
    EXPECT_EQ(KV_ERR_NO_MEMORY, SlotCntSignHash(cnt_, 2, h, sig, &sigLen));
    EXPECT_EQ(KV_ERR_NO_MEMORY, SlotHashGetDataType(h, &type));
    EXPECT_EQ(KV_ERR_NO_MEMORY, SlotVerifySignHash2(slot_, &record_, h, sig, 64));
    EXPECT_EQ(0u, CountOf(kOpSignHash));
}

TEST_F(KeyTest, SignHashLengthsAndKeys)
{
    StartWith();
    uint32_t h = Hash(KV_HASH_SM3, "abc");
    uint8_t sig[64];
    uint32_t len = 0;
    // A null signature buffer asks for the length and does not reach the driver, as the call count
    // below confirms.
    EXPECT_EQ(KV_OK, SlotCntSignHash(cnt_, 2, h, nullptr, &len));
    EXPECT_EQ(64u, len);
    // A short buffer gives the parameter error here, unlike SlotHashGetValue with its own
    // short-buffer code, but the needed length is written back in both. That leaves len at 64 for
    // the calls that follow, so their errors have other causes.
    len = 63;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntSignHash(cnt_, 2, h, sig, &len));
    EXPECT_EQ(64u, len);
    EXPECT_EQ(0u, CountOf(kOpSignHash));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntSignHash(cnt_, 3, h, sig, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntSignHash(cnt_, 2, h, sig, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_NO_OBJECT, SlotCntSignHash(cnt_, 2, h ^ 1, sig, &len));
    EXPECT_EQ(0u, CountOf(kOpSetCharSet));
    // From here the container reports just a public key. The same call that differs in nothing
    // else now fails for want of the private one.
    keyFlags_ = KV_CNT_KEY_PUBLIC;
    EXPECT_EQ(KV_ERR_SLOT_NO_PRIVATE_KEY, SlotCntSignHash(cnt_, 2, h, sig, &len));
    uint32_t type = 0;
    EXPECT_EQ(KV_ERR_SLOT_NO_OBJECT, SlotHashGetDataType(0x01FFFFFEu, &type));
}

// Parameters a product's sign-defaults entry may give: a display message
// (data type 3) and a character set. They are loaded by the data-type query
// and changed here where such an entry would have set them.
TEST_F(KeyTest, DisplayParametersOfTheHook)
{
    StartWith();
    uint8_t sig[64];
    uint32_t sigLen = sizeof(sig), type = 0;
    const uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    const struct {
        const char *name;
        std::string message;
        // 0xFFFFFFFF leaves the token's character set alone, so those cases expect no call; the
        // value 2 expects one.
        uint32_t charset;
        KvResult expect;
        // Character-set calls expected from this case alone. The driver's record grows across the
        // cases, so the test compares the difference to the count taken before.
        size_t charsetCalls;
    } cases[] = {
        {"display text", "pay 10", 0xFFFFFFFFu, KV_ERR_SLOT_NOT_PREPARED, 0},
        {"one DER sequence", std::string(reinterpret_cast<const char *>(der), sizeof(der)), 0xFFFFFFFFu,
         KV_OK, 0},
        {"DER with trailing byte", std::string(reinterpret_cast<const char *>(der), sizeof(der)) + "x",
         0xFFFFFFFFu, KV_ERR_SLOT_NOT_PREPARED, 0},
        {"character set", std::string(reinterpret_cast<const char *>(der), sizeof(der)), 2, KV_OK, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = CountOf(kOpSetCharSet);
        uint32_t h = Hash(KV_HASH_SM3, c.message);
        // This query must come before the fields are changed: it runs the preparation that fills
        // blkParam. Signing then finds the object prepared and uses the changed values instead of
        // loading them again.
        ASSERT_EQ(KV_OK, SlotHashGetDataType(h, &type));
        SlotHashObject *obj = SlotHashFind(Ctx(), h);
        ASSERT_NE(nullptr, obj);
        // With type 3 the message must be one complete DER SEQUENCE. The five bytes 30 03 02 01 05
        // pass; with "x" appended there are six, one more than the SEQUENCE covers, and signing is
        // refused.
        obj->blkParam.u4DataType = 3;
        obj->blkParam.u4CharSet = c.charset;
        EXPECT_EQ(c.expect, SlotCntSignHash(cnt_, 2, h, sig, &sigLen));
        EXPECT_EQ(c.charsetCalls, CountOf(kOpSetCharSet) - before);
        if (c.charsetCalls) {
            // The character set goes to the token before the signature.
            auto calls = recdrv::Calls();
            // The loop keeps the last index of each operation, which picks this case's calls out
            // of those left by earlier cases.
            size_t set = 0, sign = 0;
            for (size_t i = 0; i < calls.size(); ++i) {
                if (calls[i].op == kOpSetCharSet)
                    set = i;
                if (calls[i].op == kOpSignHash)
                    sign = i;
            }
            EXPECT_LT(set, sign);
            EXPECT_EQ(2u, recdrv::CallsOf(kOpSetCharSet).back().args[1]);
        }
    }
}

// A value set on an object is exactly what gets signed and verified: a
// caller-held value (id 0x800000FF) as well as a digest set after the data
// type was asked, whose parameters came from the message that the value
// replaced. Sign mode 5 leaves the DER test out, mode 7 runs it.
TEST_F(KeyTest, TheValueSetIsWhatIsSignedAndVerified)
{
    StartWith();
    // Digests of other lengths than SM3's are recorded and answered with a
    // made-up signature: the test is about what reaches the driver.
    recdrv::OnDrvCntSignHash([this](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t *digest,
                                    uint32_t len, uint32_t, uint8_t *sig, uint32_t *sigLen) {
        signedDigests_.emplace_back(digest, digest + len);
        // A 32-byte digest gets a real signature, because it is verified against the key further
        // down. Other lengths get 64 filler bytes.
        keycrypto::Bytes rs = len == 32 ? keycrypto::Sm2SignDigest(key_.p, digest, len) : Bytes(64, 0x5A);
        if (rs.size() != 64 || *sigLen < 64)
            return KvResult(KV_ERR_INVALID_DATA);
        memcpy(sig, rs.data(), 64);
        *sigLen = 64;
        return KvResult(KV_OK);
    });
    // These 19 bytes and the 32-byte digest make a value of 51 bytes, so this case takes the
    // filler signature.
    Bytes digestInfo = Hex("3031300d060960864801650304020105000420");
    const Bytes abc = keycrypto::Digest("SHA256", Bytes{'a', 'b', 'c'});
    digestInfo.insert(digestInfo.end(), abc.begin(), abc.end());
    // Has nothing to do with the 300 'A' bytes hashed below, so a digest prepared from that
    // message cannot be mistaken for the value set.
    const Bytes sm3 = keycrypto::Digest("SM3", Bytes(32, 0x3E));
    const struct {
        const char *name;
        uint32_t alg;
        bool askType;   // the data type asked before the value is set
        bool signFirst; // a signature made before the value is set
        uint32_t signMode;
        Bytes value;
    } cases[] = {
        {"held DigestInfo", KV_HASH_HELD_STATE, false, false, 7, digestInfo},
        {"held raw block", KV_HASH_HELD_STATE, false, false, 7, Bytes(36, 0xA7)},
        {"held value after the data type", KV_HASH_HELD_STATE, true, false, 7, digestInfo},
        {"SM3 after the data type, DER test", KV_HASH_SM3, true, false, 7, sm3},
        {"SM3 after the data type, no DER test", KV_HASH_SM3, true, false, 5, sm3},
        {"SM3 after a signature", KV_HASH_SM3, true, true, 7, sm3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Installed anew for each case, since the callback reads the sign mode from the current c.
        recdrv::OnDrvCntGetSignMode([&c](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *mode) {
            *mode = c.signMode;
            return KvResult(KV_OK);
        });
        uint32_t h = 0;
        ASSERT_EQ(KV_OK, SlotHashInit(slot_, c.alg, &h));
        if (c.alg != KV_HASH_HELD_STATE)
            ASSERT_EQ(KV_OK, SlotHashData(h, std::string(300, 'A').data(), 300, 1));
        uint32_t type = 0;
        if (c.askType && c.alg != KV_HASH_HELD_STATE)
            ASSERT_EQ(KV_OK, SlotHashGetDataType(h, &type));
        uint8_t sig[64];
        uint32_t sigLen = sizeof(sig);
        if (c.signFirst)
            ASSERT_EQ(KV_OK, SlotCntSignHash(cnt_, 2, h, sig, &sigLen));
        // A held value carries its own length: four bytes in host byte order, then the data. 51
        // bytes of data thus make a 55-byte input. The SM3 cases pass the bare 32 bytes.
        Bytes set;
        if (c.alg == KV_HASH_HELD_STATE) {
            uint32_t len = uint32_t(c.value.size());
            set.assign(reinterpret_cast<const uint8_t *>(&len), reinterpret_cast<const uint8_t *>(&len) + 4);
        }
        set.insert(set.end(), c.value.begin(), c.value.end());
        ASSERT_EQ(KV_OK, SlotHashSetValue(h, set.data()));
        // An object with a held value is asked after the value is set, as it was fed no message
        // that could be prepared earlier.
        if (c.askType && c.alg == KV_HASH_HELD_STATE)
            ASSERT_EQ(KV_OK, SlotHashGetDataType(h, &type));
        // Drops the digest recorded by a signature made before the value was set, so the one entry
        // expected below belongs to the signature made after it.
        signedDigests_.clear();
        sigLen = sizeof(sig);
        ASSERT_EQ(KV_OK, SlotCntSignHash(cnt_, 2, h, sig, &sigLen));
        ASSERT_EQ(1u, signedDigests_.size());
        EXPECT_EQ(c.value, signedDigests_[0]);
        if (c.value.size() == 32)
            EXPECT_TRUE(keycrypto::Sm2VerifyDigest(key_.p, c.value.data(), 32, sig));
        // Verification compares against the same value.
        Bytes verified;
        recdrv::OnDrvVerifySignHash([&verified](uint32_t, const BlkAsymKeyTag *, uint32_t,
                                                const uint8_t *digest, uint32_t len, const uint8_t *,
                                                uint32_t) {
            verified.assign(digest, digest + len);
            return KvResult(KV_OK);
        });
        EXPECT_EQ(KV_OK, SlotVerifySignHash2(slot_, &record_, h, sig, 64));
        EXPECT_EQ(c.value, verified);
        // The callback refers to the local variable verified, so it must be removed before this
        // pass ends and the variable goes away.
        recdrv::OnDrvVerifySignHash(nullptr);
        EXPECT_EQ(KV_OK, SlotHashRelease(h));
    }

    // A held value longer than the 512-byte digest is refused and changes nothing.
    uint32_t h = 0;
    ASSERT_EQ(KV_OK, SlotHashInit(slot_, KV_HASH_HELD_STATE, &h));
    // The buffer really holds 4 + 513 bytes, so the length field is truthful and the refusal comes
    // from the limit, exceeded by one byte.
    Bytes tooLong(4 + 513, 0x11);
    const uint32_t len = 513;
    memcpy(tooLong.data(), &len, 4);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotHashSetValue(h, tooLong.data()));
}
