// Container keys against the virtual token's type-1 card in process: key-slot
// choice and bookkeeping, public-key cache, generation, deletion, enveloped
// import, device signatures, bad input and failures at every card write.
#include "type1_volume_card.h"

#include "kvslotdialog.h"
#include "type1_keyslots.h"
#include "type1_ossl_keys.h"
#include "type1_profile.h"

#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>

namespace {

using namespace t1v;

// ---- OpenSSL helpers (the reference side) ----------------------------------------------
using t1ossl::Digest;
using t1ossl::Num;
using t1ossl::Own;
using t1ossl::Pkey;
using t1ossl::Sm2Point;
using t1ossl::Sm2Public;
using t1ossl::Sm2Record;

// r || s over a 32-byte value, verified as the card signs (no identity value).
bool Sm2Verifies(const Bytes &xy, const Bytes &digest, const Bytes &rs)
{
    // A signature of any other length counts as not verified, so a caller sees a failed check and
    // the split into r and s below gets 32 bytes for each.
    if (rs.size() != 64)
        return false;
    Pkey pub = Sm2Public(xy);
    // OpenSSL takes an SM2 signature as a DER sequence of two integers, while the card gives the
    // raw pair, so the pair is wrapped first.
    const Bytes der = t1ossl::Sm2SignatureDer(rs);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The SM2 point of a DER certificate's key.
Bytes CertPoint(const Bytes &der)
{
    // d2i_X509 moves the pointer it is given, hence the copy. It stops at the end of the
    // certificate, so bytes after it do no harm; the attestation test relies on this when it
    // passes a whole 2048-byte buffer.
    const uint8_t *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, (long)der.size());
    EXPECT_NE(nullptr, cert);
    if (!cert)
        return {};
    // X509_get0_pubkey lends the key without a reference of its own, so the point has to be copied
    // out before the certificate is freed.
    Bytes xy = Sm2Point(X509_get0_pubkey(cert));
    X509_free(cert);
    return xy;
}

// SM2 encryption by OpenSSL, in the card's order C1 || C2 || C3.
Bytes Sm2Encrypt(const Bytes &xy, const Bytes &plain)
{
    Pkey pub = Sm2Public(xy);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr);
    size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    // The first call, without an output buffer, gives an upper limit for the length. The second
    // call sets the true length, and that is the one the parser below must use, since the buffer
    // is not shortened.
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()));
    Bytes der(len);
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size()));
    EVP_PKEY_CTX_free(ctx);
    const uint8_t *p = der.data();
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, (long)len);
    // The DER sequence holds X, Y, the hash C3 and the cipher text C2, in this order.
    EXPECT_EQ(4, sk_ASN1_TYPE_num(seq));
    Bytes out(64);
    for (int i = 0; i < 2; ++i) {
        BIGNUM *bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        // The coordinates are padded to 32 bytes on the left. An X that starts with a zero byte
        // would otherwise come out shorter and be misplaced.
        BN_bn2binpad(bn, out.data() + 32 * i, 32);
        BN_free(bn);
    }
    // Element 2 is C3 and element 3 is C2, but the card wants C2 first, so they are appended in
    // the opposite order. For a 32-byte plain text the result is 64 + 32 + 32 = 128 bytes.
    const ASN1_OCTET_STRING *c3 = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    const ASN1_OCTET_STRING *c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    out.insert(out.end(), c2->data, c2->data + c2->length);
    out.insert(out.end(), c3->data, c3->data + c3->length);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

Bytes Cipher(const char *name, const Bytes &key, const Bytes &in, bool pad)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The room allows for the extra block that padding can add; the vector is cut to the n + m
    // bytes really written at the end.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex2(ctx, c, key.data(), nullptr, nullptr));
    // Padding is set after the init call and before any data. Without padding the input must be a
    // whole number of blocks, or the final call fails.
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size()));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &m));
    out.resize((size_t)(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// The selectors hook entry 17 was asked with: the confirmation kind of each
// operation that may wait for the token.
std::vector<uint32_t> &Selectors()
{
    // A static list, so it outlives a single test; the fixture's SetUp empties it. Tests that look
    // at one operation clear it again just before that operation.
    static std::vector<uint32_t> s;
    return s;
}
KvResult RecordingKeyParam(uint32_t slot, uint32_t selector, uint32_t *countdown, uint32_t *displayWord)
{
    // The selector is noted and the call passed on to the real entry, so recording does not change
    // what the driver gets.
    Selectors().push_back(selector);
    return Type1HookGetKeyParam(slot, selector, countdown, displayWord);
}

bool IsCardWrite(const Bytes &c)
{
    // The commands the failure tests count and make fail: 0x46 generates a key, 0x39 erases, 0xD6
    // is an update of a file, and 0xFA is the fourth. A writing command missing from this list
    // would go untested in those tests.
    return c.size() >= 2 && c[0] == 0x80 && (c[1] == 0xD6 || c[1] == 0x46 || c[1] == 0xFA || c[1] == 0x39);
}

// The commands the secure path (hook entry 1) carried.
std::vector<Bytes> &SecureSent()
{
    static std::vector<Bytes> s;
    return s;
}
KvResult RecordingSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    // The bytes are copied because the command buffer belongs to the caller. The command is then
    // carried out by the plain path, as in the base fixture.
    SecureSent().emplace_back(apdu, apdu + len);
    return PlainSecure(slot, apdu, len, reply, replyLen);
}

// ---- Fixture ---------------------------------------------------------------------------
class KeysTest : public VolumeCardTest {
public:
    void SetUp() override
    {
        // The base set-up comes first: the recording entries are put in place over the hook table
        // it leaves, and the lists are emptied after it so that they start with this test's
        // commands.
        VolumeCardTest::SetUp();
        UiBridgeStart(UI_MODE_OFF, 0, nullptr);
        hooks_.Type1HookTransmit = RecordingSecure;
        hooks_.Type1HookGetKeyParam = RecordingKeyParam;
        SecureSent().clear();
        Selectors().clear();
        ASSERT_EQ("ok", card_.Control("rsa-pool", {{"on", "1"}}));
        ASSERT_EQ(0u, Type1Profile(&profile_));
        ASSERT_NE(nullptr, profile_);
        // The profile is shared by the whole process. Its mode word is kept here and put back in
        // TearDown, so that a test which sets mode 1 does not change the next one.
        savedMode_ = profile_->u4Type1Mode;
        profile_->u4Type1Mode = 0;
    }
    void TearDown() override
    {
        // The failure function often captures locals of the test by reference. It is removed
        // before anything else in the teardown can send a command and call it after those locals
        // are gone.
        wire().fail = nullptr;
        profile_->u4Type1Mode = savedMode_;
        VolumeCardTest::TearDown();
    }
    // A token of n key slots, opened and logged in.
    void Start(uint32_t slots = 16, uint16_t pid = 0xD022)
    {
        // The identity formats the card and sets its serial: first.
        card_.SetIdentity((uint16_t)(KV_MAKER_VENDOR_ID), pid, 1);
        // The number of key slots is set before the card is formatted, and the driver opens the
        // card after both. With 16 slots exchange keys start at slot 8, with 8 slots at slot 4;
        // signing keys start at slot 0.
        ASSERT_EQ("ok", card_.Control("geometry", {{"keyslots", std::to_string(slots)}}));
        ASSERT_EQ("ok", card_.Control("set", {{"serial", serial_},
                                              {"user_pin", "12345678"},
                                              {"so_pin", "Admin1234"},
                                              {"pins_reset", "1"}}));
        ASSERT_EQ("ok", card_.Control("fixture", {{"name", "formatted"}}));
        Open();
        Login();
    }
    // Starts again on a new token.
    void Fresh(uint32_t slots = 16)
    {
        // Runs the fixture's own teardown and set-up inside one test. What a test had set, such as
        // the failure function, is gone afterwards and has to be set again; container numbers
        // start at 1 again too.
        TearDown();
        SetUp();
        Start(slots);
    }
    // Creates a container and gives its number, counted from 1. If the create fails the number
    // stays 0, which the driver refuses as a container.
    uint32_t Container(const char *name)
    {
        uint32_t cnt = 0;
        EXPECT_EQ(0u, Type1DrvCntCreate(slot_, 0, name, &cnt));
        return cnt;
    }
    // The record of a container as the card holds it.
    Bytes Record(uint32_t cnt)
    {
        VolFiles files = CardFiles();
        // Read from the card's files and not from the driver's cache, so it shows what really was
        // written. The table has 112 bytes for each container: container 2 is bytes 112 to 223.
        const Bytes &t = files[{1, 0xF002}].data;
        return Bytes(t.begin() + (cnt - 1) * 112, t.begin() + cnt * 112);
    }
    // The 12-byte key block of a record, at 64 for the signing key (spec 2) and at 100 for the
    // exchange key (spec 1). Bytes 0 to 2 are the status of public key, private key and
    // certificate, 3 the size, 4 the algorithm (1 for SM2), 5 the key slot plus 1, 6 the
    // certificate entry plus 1 and 8 onward the certificate length. A 0 in byte 5 or 6 means none.
    Bytes Block(uint32_t cnt, uint32_t spec)
    {
        Bytes r = Record(cnt);
        uint32_t at = spec == 2 ? 64 : 100;
        return Bytes(r.begin() + at, r.begin() + at + 12);
    }
    // The key-slot bitmap in the primary file: bit n is key slot n, so 0x13 means that slots 0, 1
    // and 4 are taken.
    uint32_t CardBits() { return Le32(Primary(), 353); }
    // The count that tells other processes of a change. It goes up by one for a completed change,
    // which tests check by taking it before and after.
    uint32_t Changes()
    {
        uint32_t v = 0;
        memcpy(&v, &Cache()->u4Count10, 4);
        return v;
    }
    uint32_t ValidFlags()
    {
        uint32_t v = 0;
        memcpy(&v, &Cache()->u4ValidFlags, 4); // the cache head is packed
        return v;
    }
    // Counts by instruction byte whatever the class; a command shorter than 2 bytes has none and
    // is passed over.
    size_t SentWith(uint8_t ins)
    {
        size_t n = 0;
        for (const Bytes &c : Sent())
            n += c.size() >= 2 && c[1] == ins;
        return n;
    }
    // Gives the first match as a pointer into the list of sent commands, or null. It must be used
    // before the list is cleared or grows.
    const Bytes *Command(uint8_t cla, uint8_t ins)
    {
        for (const Bytes &c : Sent())
            if (c.size() >= 2 && c[0] == cla && c[1] == ins)
                return &c;
        return nullptr;
    }
    // X || Y of the SM2 public key in key slot n on the card.
    Bytes CardSm2Point(uint32_t n)
    {
        // Key slot n has its public key in file 0x8000 + n and its private key in 0x9000 + n. The
        // public file starts with 4 bytes before X, so the 64 bytes of X and Y run from 4 to 67.
        const Bytes &f = *card_.Ef((uint16_t)(0x8000 + n));
        return Bytes(f.begin() + 4, f.begin() + 68);
    }
    KvResult GenSm2(uint32_t cnt, uint32_t spec) { return Type1DrvCntGenKey(slot_, 0, cnt, spec, 2, 256, 0); }
    // The record made from the OpenSSL key holds both halves; priv chooses which of them this call
    // writes, 0 for the public and 1 for the private one. A full pair therefore takes two calls.
    KvResult WriteSm2(uint32_t cnt, uint32_t spec, EVP_PKEY *k, uint32_t priv)
    {
        BlkAsymKeyTag r = Sm2Record(k);
        return Type1DrvCntWriteAsymKey(slot_, 0, cnt, spec, &r, priv);
    }
    // Every container record names only slots the bitmap marks used, read
    // from the card's files alone.
    void ExpectNamedSlotsUsed()
    {
        VolFiles files = CardFiles();
        const Bytes &token = files[{1, 0xF001}].data, &table = files[{1, 0xF002}].data;
        // Byte 40 of the token record is the number of container records to look at, so the record
        // must reach at least that far. The loop also stops at the end of the table.
        ASSERT_GE(token.size(), 41u);
        const uint32_t bits = CardBits();
        for (uint32_t i = 0; i < token[40] && (i + 1) * 112 <= table.size(); ++i) {
            const uint8_t *r = table.data() + i * 112;
            // A record whose first byte is 0 is a free one, and its remaining bytes say nothing
            // about slots.
            if (r[0] == 0)
                continue;
            for (uint32_t at : {64u, 100u}) {
                // The block keeps the slot plus 1: a 5 means slot 4 and is looked up as bit 4. The
                // check goes one way. A slot marked used that no record names is allowed, since a
                // cut deletion can leave one, but a named slot that is marked free could be given
                // to another key.
                if (r[at + 5]) {
                    EXPECT_TRUE((bits >> (r[at + 5] - 1)) & 1)
                        << "container " << i + 1 << " block " << at << " names free slot " << r[at + 5] - 1;
                }
            }
        }
    }

    ProductProfile *profile_ = nullptr;
    uint32_t savedMode_ = 0;
};

// ---- Key slots ---------------------------------------------------------------------------
TEST_F(KeysTest, SlotChoiceFollowsSplitRuleCapabilityAndMode)
{
    // The token has 8 slots. Split in halves, signing keys take from slot 0 and exchange keys from
    // slot 4. The capability flag opens the whole range to an exchange key, except for the product
    // in the third case, and mode 1 sends it to the signing range.
    struct Case {
        const char *what;
        uint16_t pid;
        uint32_t capFlag, mode, spec, slot;
    } cases[] = {
        {"split rule, signing key", 0xC025, 0, 0, 2, 0},
        {"split rule, exchange key", 0xC025, 0, 0, 1, 4},
        {"maker's product ignores the capability flag", 0xD03D, 1, 0, 1, 4},
        {"capability flag: whole range", 0xD022, 1, 0, 1, 0},
        {"no capability flag: split", 0xD022, 0, 0, 1, 4},
        {"mode 1: signing range", 0xC025, 0, 1, 1, 0},
    };
    Pkey k = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    // The test framework has already run SetUp once, so the first case uses that card; each later
    // case takes it down and builds a new one, so that its first free slot does not depend on the
    // case before.
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        Start(8, c.pid);
        ctx_->u4CapFlag = c.capFlag;
        profile_->u4Type1Mode = c.mode;
        uint32_t cnt = Container("c");
        ClearSent();
        ASSERT_EQ(0u, WriteSm2(cnt, c.spec, k.get(), 0));
        // The block keeps the slot plus 1 and the bitmap has that one bit, so slot 4 shows as 5
        // and 0x10. The point read from the key file proves that the key itself went to the same
        // slot.
        EXPECT_EQ(c.slot + 1, Block(cnt, c.spec)[5]);
        EXPECT_EQ(1u << c.slot, CardBits());
        EXPECT_EQ(CardSm2Point(c.slot), Sm2Point(k.get()));
    }
}

TEST_F(KeysTest, PublicThenPrivateHalfShareOneSlotAndPublicKeyIsCached)
{
    Start(8, 0xC025);
    Pkey k = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint32_t cnt = Container("pair");
    ASSERT_EQ(0u, WriteSm2(cnt, 1, k.get(), 0));
    // Cleared between the halves, so that the list holds the commands of the private half alone.
    SecureSent().clear();
    ASSERT_EQ(0u, WriteSm2(cnt, 1, k.get(), 1));
    // Public and private key present, no certificate, size 1, SM2, and slot 4 written as 5. The
    // second half kept the slot of the first, so just one bitmap bit is set.
    EXPECT_EQ(Bytes({1, 1, 0, 1, 1, 5, 0, 0, 0, 0, 0, 0}), Block(cnt, 1));
    EXPECT_EQ(1u << 4, CardBits());
    // The private record went through the secure path; the public one did not.
    bool privateSecure = false;
    for (const Bytes &c : SecureSent())
        privateSecure = privateSecure || (c.size() > 7 && c[1] == 0xD6 && c[7] == 0x80);
    EXPECT_TRUE(privateSecure);
    uint32_t match = 0;
    EXPECT_EQ(0u, Type1DrvCntCheckKeypairMatch(slot_, 0, cnt, 1, &match));
    EXPECT_EQ(1u, match);

    BlkAsymKeyTag a = {}, b = {};
    ClearSent();
    // Writing the key did not put it in the cache, so this first read has to go to the card; the
    // second, after the list is cleared, is answered without a command.
    ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 1, &a));
    EXPECT_FALSE(Sent().empty());
    EXPECT_EQ(Sm2Point(k.get()), Bytes(a.body.sm2.x, a.body.sm2.x + 64));
    ClearSent();
    ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 1, &b));
    EXPECT_TRUE(Sent().empty());
    // Both records were zeroed before the calls, so the comparison can cover the whole struct,
    // bytes that a read leaves alone included.
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
    EXPECT_EQ(Bytes(32, 0), Bytes(b.body.sm2.d, b.body.sm2.d + 32)) << "no private part in the cache";

    // Another key pair: the check fails on the card and reports no match.
    Pkey other = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    // This replaces the public half and leaves the private half of the first key on the card. The
    // check must then fail and also set the match to 0, which still holds the 1 from above.
    ASSERT_EQ(0u, WriteSm2(cnt, 1, other.get(), 0));
    EXPECT_NE(0u, Type1DrvCntCheckKeypairMatch(slot_, 0, cnt, 1, &match));
    EXPECT_EQ(0u, match);
}

// Bit 0 of a status byte marks the key on the card; bit 1 alone (object data
// written for a key that is gone) names no key, though the slot byte still
// names the pair's slot and the public key is still cached.
TEST_F(KeysTest, ObjectDataWithoutAKeyIsNoKey)
{
    Start(8, 0xC025);
    uint32_t cnt = Container("c");
    ASSERT_EQ(0u, GenSm2(cnt, 1));
    BlkAsymKeyTag key = {};
    // Puts the public key in the cache before the record is changed. The refusals below then
    // cannot come from an empty cache: they have to come from the status byte.
    ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 1, &key));
    uint8_t *cached = nullptr;
    ASSERT_EQ(0u, Type1ResolveContainer(ctx_, cnt, &cached));
    uint8_t rec[KV_T1_CNT_SIZE];
    // The resolved pointer leads to the driver's own copy of the record. The change is made on a
    // separate copy and goes through Type1WriteContainer, so that card and cache are changed
    // together.
    memcpy(rec, cached, sizeof(rec));
    Type1KeyBlock(rec, 1)[KV_T1_KB_PUB] = 0x02;
    Type1KeyBlock(rec, 1)[KV_T1_KB_PRI] = 0x02;
    ASSERT_EQ(0u, Type1WriteContainer(ctx_, cnt, rec));

    uint32_t match = 0, mode = 0, agreement = 0;
    // The list is a count followed by pairs of container and key spec: one key, the exchange key
    // of this container.
    uint32_t list[] = {1, cnt, 1};
    BlkT1EncPubKeyRequestTag request = {};
    BlkAsymKeyTag tmp = {};
    Bytes hash(32, 0x11), out(512);
    uint32_t outLen = 0;
    const uint8_t id[4] = {'c', 'a', 'r', 'd'};
    // Sets the length back to the full 512 bytes and then gives its address, so that a length
    // changed by one call does not limit the next.
    auto room = [&] { return outLen = (uint32_t)out.size(), &outLen; };
    struct Case {
        const char *what;
        std::function<KvResult()> call;
    } cases[] = {
        {"read public key", [&] { return Type1DrvCntReadPubKey(slot_, 0, cnt, 1, &key); }},
        {"key-pair check", [&] { return Type1DrvCntCheckKeypairMatch(slot_, 0, cnt, 1, &match); }},
        {"sign mode", [&] { return Type1DrvCntGetSignMode(slot_, 0, cnt, 1, &mode); }},
        {"encrypted public keys",
         [&] { return Type1DrvCntReadEncryptedPubKey(slot_, 0, list, &request, out.data(), room()); }},
        {"sign",
         [&] {
             return Type1DrvCntSignHash(slot_, 0, cnt, 1, 0x80000006u, hash.data(), 32, 0, out.data(),
                                        room());
         }},
        {"encrypt",
         [&] { return Type1DrvCntEnc(slot_, 0, cnt, 1, 1, 0, hash.data(), 10, out.data(), room()); }},
        {"decrypt", [&] { return Type1DrvCntDec(slot_, 0, cnt, 1, 1, out.data(), 128, out.data(), room()); }},
        {"key agreement",
         [&] {
             return Type1DrvSm2KeyAgreeGenData(slot_, 0, cnt, 1, KV_SYMM_SM4, 0, id, 4, &tmp, &agreement);
         }},
    };
    // All eight operations must give the same answer before any command goes out. An operation
    // that trusted the slot byte alone would send a command for a key that is gone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearSent();
        EXPECT_EQ(KV_ERR_T1_NOT_FOUND, c.call());
        EXPECT_TRUE(Sent().empty());
    }
}

TEST_F(KeysTest, OnlySlotsBelowSixteenAreCached)
{
    Start(16);
    Pkey k = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint32_t cnt = Container("c");
    ASSERT_EQ(0u, WriteSm2(cnt, 2, k.get(), 0));
    BlkAsymKeyTag key = {};
    ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 2, &key));
    EXPECT_TRUE(Type1CacheValid(ctx_, KV_T1_VALID_PUBKEY(0)));
    // A store for slot 16 or above leaves every valid bit alone.
    const uint32_t before = ValidFlags();
    // 16 is the first slot past the cache and 31 the highest bit number in a 32-bit word. The
    // whole flag word is compared, so a bit set in any place by a store out of range is seen.
    Type1PubKeyCacheStore(ctx_, 16, &key);
    Type1PubKeyCacheStore(ctx_, 31, &key);
    EXPECT_EQ(before, ValidFlags());
}

TEST_F(KeysTest, GenerationCodesSizesAndSlotReuse)
{
    Start(8, 0xC025);
    // The code is P2 of the generate command. The size is what byte 3 of the key block must hold,
    // 1 for each 1024 bits of RSA, so 4096 gives 4, and 1 for SM2.
    struct Case {
        uint32_t alg, bits;
        uint8_t code, alg1, size;
    } cases[] = {
        {1, 1024, 0x10, 0, 1},
        {1, 2048, 0x30, 0, 2},
        {1, 4096, 0x38, 0, 4},
        {2, 256, 0x01, 1, 1},
    };
    // One container serves all four cases. Each generation replaces the key of the one before in
    // the same block, which is how the reuse of slot 0 is tested.
    uint32_t cnt = Container("gen");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        ClearSent();
        Selectors().clear();
        const uint32_t changes = Changes();
        ASSERT_EQ(0u, Type1DrvCntGenKey(slot_, 0, cnt, 2, c.alg, c.bits, 0));
        // Each generation asks once for its confirmation values, with selector 12, and raises the
        // change count once.
        EXPECT_EQ(std::vector<uint32_t>{12}, Selectors());
        EXPECT_EQ(changes + 1, Changes());
        const Bytes *gen = Command(0x80, 0x46);
        ASSERT_NE(nullptr, gen);
        // Bytes 5 and 6 name the public key file, 0x8000 for slot 0, and byte 7 is the high byte
        // of the private key file, 0x9000.
        EXPECT_EQ(c.code, (*gen)[3]);
        EXPECT_EQ(0x80, (*gen)[5]);
        EXPECT_EQ(0x00, (*gen)[6]);
        EXPECT_EQ(0x90, (*gen)[7]);
        Bytes b = Block(cnt, 2);
        EXPECT_EQ(Bytes({1, 1, 0, c.size, c.alg1, 1}), Bytes(b.begin(), b.begin() + 6))
            << "generation into a block that names slot 0 reuses it";
        EXPECT_EQ(1u, CardBits());
        // The reply's public key is in the cache.
        BlkAsymKeyTag key = {};
        ClearSent();
        ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 2, &key));
        EXPECT_TRUE(Sent().empty());
        // Refers to the card's own file, so the comparisons at the end of the loop do not go
        // through the driver. The generation above filled the cache; dropping the entry makes the
        // next read fetch the file with one READ BINARY.
        const Bytes &pub = *card_.Ef(0x8000);
        // Read again from the card once the cache entry is dropped: the same key.
        Type1PubKeyCacheDrop(ctx_, 0);
        BlkAsymKeyTag again = {};
        ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 2, &again));
        EXPECT_EQ(1u, Count(0x80, 0xB0));
        EXPECT_EQ(0, memcmp(&key, &again, sizeof(key)));
        // After the 4 bytes at its start the file holds X for SM2, or the modulus for RSA, which
        // is bits / 8 long: 128 bytes for 1024 bits.
        if (c.alg == 2) {
            EXPECT_EQ(Bytes(pub.begin() + 4, pub.begin() + 36), Bytes(key.body.sm2.x, key.body.sm2.x + 32));
        } else {
            EXPECT_EQ(Bytes(pub.begin() + 4, pub.begin() + 4 + c.bits / 8),
                      Bytes(key.body.rsa.modulus, key.body.rsa.modulus + c.bits / 8));
        }
    }
    // A second container's signing key takes the next slot; its exchange key the upper half.
    uint32_t other = Container("other");
    ASSERT_EQ(0u, GenSm2(other, 2));
    ASSERT_EQ(0u, GenSm2(other, 1));
    EXPECT_EQ(2, Block(other, 2)[5]);
    EXPECT_EQ(5, Block(other, 1)[5]);
    // Slot 0 belongs to the first container, slots 1 and 4 to this one: 0x01 + 0x02 + 0x10 = 0x13.
    // The blocks show 2 and 5 because they keep the slot plus 1.
    EXPECT_EQ(0x13u, CardBits());
}

// ---- Bad input --------------------------------------------------------------------------
// Bytes that end right before an unreadable page: a read past them faults
// even where the compiler inlines the comparison the sanitizer would see.
class GuardedBytes {
public:
    explicit GuardedBytes(const Bytes &content)
    {
        // Two pages are mapped and the second is made unreadable. The content is placed against
        // the end of the first: with pages of 4096 bytes, 32 bytes start at 4064, and byte 32 of
        // the data is already the guard page. The content must therefore fit in one page.
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(MAP_FAILED, p);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        if (!base_)
            return;
        EXPECT_EQ(0, mprotect(base_ + page_, page_, PROT_NONE));
        data_ = base_ + page_ - content.size();
        memcpy(data_, content.data(), content.size());
    }
    ~GuardedBytes()
    {
        if (base_)
            munmap(base_, 2 * page_);
    }
    const uint8_t *data() const { return data_; }

private:
    size_t page_ = 0;
    uint8_t *base_ = nullptr, *data_ = nullptr;
};

TEST_F(KeysTest, BadInputIsRefusedUnsent)
{
    Start(8, 0xC025);
    uint32_t cnt = Container("c");
    // The container gets a signing key and nothing else. The cases below that need an exchange
    // key, such as the missing wrapping key, rest on this.
    ASSERT_EQ(0u, GenSm2(cnt, 2));
    BlkAsymKeyTag key = {};
    ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 2, &key)); // cached from now on
    BlkAsymKeyTag rsa192 = {};
    rsa192.algorithm = KV_ASYM_ALG_RSA;
    rsa192.byteLen = 192;
    // A copy of a good key with just the algorithm changed, so nothing else in the record can be
    // the cause of the refusal.
    BlkAsymKeyTag unknown = key;
    unknown.algorithm = 7;
    // 17 pairs after the count, 1 + 2 * 17 = 35 words. Each pair names a key that exists, which
    // leaves the number of keys as the one fault.
    uint32_t list[1 + 2 * 17] = {17};
    for (uint32_t i = 0; i < 17; ++i)
        list[1 + 2 * i] = cnt, list[2 + 2 * i] = 2;
    BlkT1EncPubKeyRequestTag request = {};
    uint8_t out[64];
    uint32_t outLen = sizeof(out);
    BlkEnvelopedKeyTag badKind = {0, 3, nullptr, 0, nullptr, 0};
    Bytes xy(64, 1);
    // The device-signature record as plain bytes, so that single fields can be set by offset: kind
    // at 12, pointer to the first data at 32 and its length at 40. DevRecord further down names
    // the same places.
    struct RawRecord {
        uint8_t bytes[2632];
    };
    // The record points to xy, 64 bytes of 1, which has the right length but is not the card's
    // key. The shared pointer keeps the record alive during the call, also where a case builds it
    // in the argument.
    auto devRecord = [&](uint32_t kind, uint32_t len1) {
        auto r = std::make_shared<RawRecord>();
        memset(r->bytes, 0, sizeof(r->bytes));
        memcpy(r->bytes + 12, &kind, 4);
        const uint8_t *p = xy.data();
        memcpy(r->bytes + 32, &p, sizeof(p));
        memcpy(r->bytes + 40, &len1, 4);
        return r;
    };
    auto kind2 = devRecord(2, 64), size100 = devRecord(1, 100);
    // X of the card's own key, 32 bytes before the guard page.
    GuardedBytes onlyX(Bytes(key.body.sm2.x, key.body.sm2.x + 32));
    auto xOnly = devRecord(1, 32);
    // The 32 bytes are the true X of the key, so a comparison that starts before the length is
    // checked would match them and then run into the guard page.
    const uint8_t *guarded = onlyX.data();
    memcpy(xOnly->bytes + 32, &guarded, sizeof(guarded));
    struct Case {
        const char *what;
        std::function<KvResult()> call;
        KvResult rc;
    } cases[] = {
        {"RSA record of 192 bytes", [&] { return Type1DrvCntWriteAsymKey(slot_, 0, cnt, 1, &rsa192, 0); },
         KV_ERR_SLOT_PARAM},
        {"unknown algorithm", [&] { return Type1DrvCntWriteAsymKey(slot_, 0, cnt, 1, &unknown, 0); },
         KV_ERR_SLOT_PARAM},
        {"application 7", [&] { return Type1DrvCntWriteAsymKey(slot_, 7, cnt, 1, &key, 0); },
         KV_ERR_T1_BAD_APP},
        {"container 0", [&] { return Type1DrvCntWriteAsymKey(slot_, 0, 0, 1, &key, 0); }, KV_ERR_T1_BAD_CNT},
        {"free container", [&] { return Type1DrvCntGenKey(slot_, 0, 5, 1, 2, 256, 0); }, KV_ERR_T1_BAD_CNT},
        {"delete container 9", [&] { return Type1DrvCntDelete(slot_, 0, 9, 0x33); }, KV_ERR_T1_BAD_CNT},
        {"17 keys", [&] { return Type1DrvCntReadEncryptedPubKey(slot_, 0, list, &request, out, &outLen); },
         KV_ERR_SLOT_PARAM},
        {"envelope kind 3",
         [&] { return Type1DrvCntEnvImportAsymKey(slot_, 0, cnt, 1, 2, &badKind, nullptr); },
         KV_ERR_SLOT_PARAM},
        {"wrapping key missing",
         [&] {
             BlkEnvelopedKeyTag e = {0, 128, nullptr, 0, xy.data(), 64};
             return Type1DrvCntEnvImportAsymKey(slot_, 0, cnt, 2, 1, &e, nullptr);
         },
         KV_ERR_T1_NO_WRAP_KEY},
        {"no public key", [&] { return Type1DrvCntReadPubKey(slot_, 0, cnt, 1, &key); }, KV_ERR_T1_NOT_FOUND},
        {"device signature kind 2", [&] { return Type1DrvCntGetDevSignature(slot_, 0, cnt, 2, kind2.get()); },
         KV_ERR_SLOT_PARAM},
        {"attested key of 100 bytes",
         [&] { return Type1DrvCntGetDevSignature(slot_, 0, cnt, 2, size100.get()); }, KV_ERR_SLOT_PARAM},
        {"attested SM2 key given as its 32 bytes of X",
         [&] { return Type1DrvCntGetDevSignature(slot_, 0, cnt, 2, xOnly.get()); }, KV_ERR_SLOT_PARAM},
        {"attested key that differs",
         [&] { return Type1DrvCntGetDevSignature(slot_, 0, cnt, 2, devRecord(1, 64).get()); },
         KV_ERR_SLOT_PARAM},
        {"device signature without a private key",
         [&] { return Type1DrvCntGetDevSignature(slot_, 0, cnt, 1, devRecord(0, 32).get()); },
         KV_ERR_T1_NOT_FOUND},
    };
    // The state before all cases. A refusal must leave the primary file and the valid flags as
    // they are; area 2 is compared once after the last case.
    const Bytes primary = Primary(), area2 = Area2();
    const uint32_t valid = ValidFlags();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearSent();
        EXPECT_EQ(c.rc, c.call());
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(primary, Primary());
        EXPECT_EQ(valid, ValidFlags());
    }
    EXPECT_EQ(area2, Area2());
}

// ---- Deletion ----------------------------------------------------------------------------
class DeleteTest : public KeysTest {
public:
    // A container with both keys generated, certificates and the object files
    // of both keys.
    uint32_t Full(const char *name)
    {
        uint32_t cnt = Container(name);
        EXPECT_EQ(0u, GenSm2(cnt, 2));
        EXPECT_EQ(0u, GenSm2(cnt, 1));
        // The certificate file is given out in units of 1024 bytes, so 1500 bytes take two units
        // and the 300 bytes of the exchange certificate one. The unit masks expected in later
        // tests, 0x3 and 0x4, come from this.
        Bytes cert(1500, 0x30);
        EXPECT_EQ(0u, Type1DrvCntWriteCert(slot_, 0, cnt, 2, cert.data(), (uint32_t)cert.size()));
        EXPECT_EQ(0u, Type1DrvCntWriteCert(slot_, 0, cnt, 1, cert.data(), 300));
        Objects(cnt, 2, 0x07);
        Objects(cnt, 1, 0x07);
        return cnt;
    }
    // Object files of a key (bit 0 certificate, 1 public, 2 private) and their
    // bits in the record.
    void Objects(uint32_t cnt, uint32_t spec, uint32_t which)
    {
        uint8_t *cached = nullptr;
        ASSERT_EQ(0u, Type1ResolveContainer(ctx_, cnt, &cached));
        uint8_t rec[112];
        memcpy(rec, cached, sizeof(rec));
        // The two key blocks and their groups of object lengths lie in different parts of the
        // record: lengths from 88 for the signing key, from 76 for the exchange key, 4 bytes each
        // in the order certificate, public, private.
        uint8_t *b = rec + (spec == 2 ? 64 : 100);
        uint32_t lengthsAt = spec == 2 ? 88 : 76;
        // A file id is made of the kind, the spec times 0x100 and the container number less 1: the
        // certificate object of container 2's signing key is 0x7000 + 0x200 + 1 = 0x7201. The
        // second table gives the status byte of each kind, since the block's order is public,
        // private, certificate.
        const uint32_t kinds[3] = {0x7000, 0x5000, 0x6000};
        const uint32_t status[3] = {2, 0, 1};
        for (uint32_t i = 0; i < 3; ++i) {
            if (!((which >> i) & 1))
                continue;
            uint16_t id = (uint16_t)(kinds[i] + spec * 0x100 + cnt - 1);
            ASSERT_EQ(0u, FatVolCreate(ctx_, id, 40, 1, nullptr));
            // Bit 1 says that object data exist; bit 0, the key or certificate itself, is left as
            // it was. A generated key with its object therefore shows status 3.
            b[status[i]] |= 0x02;
            uint32_t len = 40;
            memcpy(rec + lengthsAt + 4 * i, &len, 4);
        }
        ASSERT_EQ(0u, Type1WriteContainer(ctx_, cnt, rec));
    }
    bool HasFile(uint16_t id)
    {
        VolFiles f = CardFiles();
        return f.count({1, id}) != 0;
    }
    // Length of a certificate-table entry, 0 for a free one. The table starts at 153 in the
    // primary file, has its mask of used units at 157, and from 161 on 8 bytes an entry, unit mask
    // and then length. Entries count from 0 here, while byte 6 of a key block counts from 1.
    uint32_t CertSlotLength(uint32_t s) { return Le32(Primary(), 153 + 12 + 8 * s); }
};

TEST_F(DeleteTest, WholeContainerRemovesFilesSlotsAndRecord)
{
    Start(8, 0xC025);
    uint32_t keep = Full("keep");
    uint32_t cnt = Full("gone");
    // The first container has slots 0 and 4, the second 1 and 5: 0x11 + 0x22 = 0x33. After the
    // deletion the 0x11 of the container that stays must be left.
    ASSERT_EQ(0x33u, CardBits());
    const Bytes keepRecord = Record(keep);
    ClearSent();
    // The low digit of the last argument chooses the key, 2 signing, 1 exchange, 3 both; the high
    // digit what goes, 1 the certificate, 2 the key pair, 3 both. So 0x33 is the whole container,
    // and 0x12 in later tests the signing certificate alone.
    ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x33));
    for (uint16_t id : {0x7101, 0x5101, 0x6101, 0x7201, 0x5201, 0x6201})
        EXPECT_FALSE(HasFile(id)) << std::hex << id;
    for (uint16_t id : {0x7100, 0x5100, 0x6100, 0x7200, 0x5200, 0x6200})
        EXPECT_TRUE(HasFile(id)) << std::hex << id;
    EXPECT_EQ(Bytes(112, 0), Record(cnt));
    EXPECT_EQ(keepRecord, Record(keep));
    EXPECT_EQ(0x11u, CardBits());
    // The first container took table entries 0 and 1, so the deleted one had 2 and 3.
    EXPECT_EQ(0u, CertSlotLength(2));
    EXPECT_EQ(0u, CertSlotLength(3));
    EXPECT_NE(0u, CertSlotLength(0));
    // Key files and certificate units went in one erase command per key.
    EXPECT_EQ(2u, SentWith(0x39));
    BlkCntInfoTag info;
    EXPECT_EQ(KV_ERR_T1_BAD_CNT, Type1DrvCntGetInfo(slot_, 0, cnt, &info));
    ExpectImageEqualsCard();
}

// A deletion cut after its record (the certificate table's write or the
// erase fails) leaves the container gone, and key slots the bitmap marks
// and certificate-table entries that no record names: the next change that
// needs a slot or a table entry takes them.
TEST_F(DeleteTest, WhatACutDeletionLeavesIsTakenBackByTheNextChange)
{
    struct Case {
        const char *what;
        size_t beforeErase; // the failed write, counted back from the erase
    } cases[] = {{"the certificate table's write", 1}, {"the erase", 0}};
    const Bytes cert(1500, 0x30);
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        Start(8, 0xC025);
        uint32_t cnt = Full("gone");
        // The card writes up to the erase, counted on a card of the same content.
        size_t writes = 0, erase = 0;
        // This function lets every command pass. It is used to count the card writes and to note
        // at which of them the first erase comes.
        wire().fail = [&](const Bytes &command) {
            if (!IsCardWrite(command))
                return false;
            ++writes;
            if (command[1] == 0x39 && erase == 0)
                erase = writes;
            return false;
        };
        ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x33));
        // The write to fail is either the erase or the one before it. The erase must come third or
        // later, so that other writes are left ahead of the failed one.
        ASSERT_GT(erase, 2u);
        const size_t failAt = erase - c.beforeErase;
        // The counting run has used up the container, so the same scene is built once more. With
        // the same content the writes come in the same order, and the number found above names the
        // same write.
        TearDown();
        SetUp();
        Start(8, 0xC025);
        cnt = Full("gone");
        writes = 0;
        wire().failStatus = KV_T1_SW(0x6581);
        // The counter moves on writes alone, because the right side is skipped for other commands,
        // and it equals failAt just once. Writes the driver makes after the failure go through.
        wire().fail = [&](const Bytes &command) { return IsCardWrite(command) && ++writes == failAt; };
        EXPECT_NE(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x33));
        wire().fail = nullptr;
        EXPECT_EQ(Bytes(112, 0), Record(cnt));
        EXPECT_EQ(0x11u, CardBits()) << "the slots stay marked";
        uint32_t next = Container("next");
        ASSERT_EQ(0u, GenSm2(next, 2));
        EXPECT_EQ(1, Block(next, 2)[5]) << "slot 0, which no record names, is taken";
        ASSERT_EQ(0u, Type1DrvCntWriteCert(slot_, 0, next, 2, cert.data(), (uint32_t)cert.size()));
        EXPECT_EQ(1500u, CertSlotLength(0));
        // The new certificate of 1500 bytes takes units 0 and 1, mask 0x3. Unit 2, which the old
        // exchange certificate had, must be free again though its entry was never cleared.
        EXPECT_EQ(0x3u, Le32(Primary(), 157)) << "units in use: the new certificate's alone";
        ExpectNamedSlotsUsed();
        ExpectImageEqualsCard();
    }
}

// The erase runs after the record that says "gone": an erase the person
// refuses on the token writes the old record and certificate table back,
// and the container is as it was.
TEST_F(DeleteTest, ARefusedEraseLeavesTheContainerAsItWas)
{
    Start(8, 0xC025);
    uint32_t cnt = Full("c");
    const Bytes record = Record(cnt), primary = Primary();
    // 6FF8 is the token's answer for a refusal by the person, which the driver turns into its
    // cancelled code. A failed write such as 6581 in the test above is not undone in this way.
    wire().failStatus = KV_T1_SW(0x6FF8);
    wire().fail = [](const Bytes &command) { return IsCardWrite(command) && command[1] == 0x39; };
    EXPECT_EQ(KV_ERR_T1_CANCELLED, Type1DrvCntDelete(slot_, 0, cnt, 0x33));
    wire().fail = nullptr;
    EXPECT_EQ(record, Record(cnt));
    // The whole primary file is compared, so the certificate table, its mask of used units and the
    // key-slot bitmap must all be back byte for byte.
    EXPECT_EQ(primary, Primary()) << "the certificate table and the key slots";
    for (uint16_t id : {0x7200, 0x5200, 0x6200, 0x7100, 0x5100, 0x6100})
        EXPECT_TRUE(HasFile(id)) << std::hex << id;
    ExpectImageEqualsCard();
}

TEST_F(DeleteTest, CertificateOnlyFollowsAttribute0201)
{
    // Of the three values 0x0202 asks for an erase on the card; with 0x0201 and 0x0200 the
    // deletion is bookkeeping alone, and no confirmation selector is asked for.
    struct Case {
        uint16_t attr;
        bool erase;
    } cases[] = {{0x0201, false}, {0x0200, false}, {0x0202, true}};
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attr);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        Start(8, 0xC025);
        uint32_t cnt = Full("c");
        ctx_->u2Attr0201 = c.attr;
        const uint32_t units = Le32(Primary(), 153 + 8);
        ClearSent();
        Selectors().clear();
        ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x12));
        const Bytes *erase = Command(0x80, 0x39);
        EXPECT_EQ(c.erase, erase != nullptr);
        EXPECT_EQ(c.erase ? std::vector<uint32_t>{5} : std::vector<uint32_t>{}, Selectors());
        // The last 8 data bytes are two pairs of offset and length, 0x0000 with 0x0400 and 0x0400
        // with 0x0400: the two 1024-byte units. The zeros in front of them stand where key files
        // would be named.
        if (erase) { // no key files, the two units of the 1500-byte certificate
            EXPECT_EQ(
                Bytes({0x80, 0x39, 0, 0, 12, 0, 0, 0, 0, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}),
                *erase);
        }
        // Certificate status, entry and length are cleared, while both key bytes keep 3, key and
        // object data, and the slot stays. Mask 0x4 below is the one unit of the exchange
        // certificate.
        EXPECT_EQ(Bytes({3, 3, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}), Block(cnt, 2));
        EXPECT_FALSE(HasFile(0x7200));
        EXPECT_TRUE(HasFile(0x5200));
        EXPECT_EQ(0u, CertSlotLength(0));
        EXPECT_EQ(0x4u, Le32(Primary(), 157)) << "units in use";
        EXPECT_EQ(0x3u, units) << "units of the signing certificate before";
        EXPECT_EQ(0x11u, CardBits());
        ExpectNamedSlotsUsed();
    }
}

TEST_F(DeleteTest, PublicOnlyWidensWithoutPrivateKey)
{
    Start(8, 0xC025);
    Pkey k = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    // The same request removes more when no private key is there to protect. With a private key
    // the pair keeps its slot and loses the public half. With just a certificate the key and slot
    // go and the certificate stays, its length 300 shown as 44, 1. With neither, the whole block
    // is cleared.
    struct Case {
        const char *what;
        const char *name;
        bool privateKey, cert;
        Bytes block;
        uint32_t bits;
        bool pubFile;
    } cases[] = {
        {"private key present: public half only",
         "p1",
         true,
         false,
         {0, 1, 0, 1, 1, 5, 0, 0, 0, 0, 0, 0},
         0x10,
         false},
        {"no private key, certificate: key pair",
         "p2",
         false,
         true,
         {0, 0, 1, 0, 0, 0, 1, 0, 44, 1, 0, 0},
         0,
         false},
        {"no private key, no certificate: all", "p3", false, false, Bytes(12, 0), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t cnt = Container(c.name);
        ASSERT_EQ(0u, WriteSm2(cnt, 1, k.get(), 0));
        if (c.privateKey) {
            ASSERT_EQ(0u, WriteSm2(cnt, 1, k.get(), 1));
        }
        if (c.cert) {
            Bytes cert(300, 0x30);
            ASSERT_EQ(0u, Type1DrvCntWriteCert(slot_, 0, cnt, 1, cert.data(), 300));
        }
        // Bit 1 of the mask creates the public key's object file, so that each case has one to
        // remove; its length is the word at 76 + 4 = 80 checked below.
        Objects(cnt, 1, 0x2);
        ASSERT_EQ(0x10u, CardBits());
        ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x1001));
        EXPECT_EQ(c.block, Block(cnt, 1));
        EXPECT_EQ(c.bits, CardBits());
        EXPECT_EQ(c.pubFile, HasFile((uint16_t)(0x5100 + cnt - 1)));
        Bytes r = Record(cnt);
        EXPECT_EQ(0u, Le32(r, 80)) << "public object length";
        ExpectNamedSlotsUsed();
        // Leave the slot free for the next case.
        ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x33));
        ASSERT_EQ(0u, CardBits());
    }
}

TEST_F(DeleteTest, CustomerZutlRemovesCertificateDates)
{
    Start(8, 0xC025);
    uint32_t cnt = Full("z");
    ctx_->u4CustomerCode = kCustomerZutl;
    // The tags must be read before the deletion, which clears them in the blocks.
    const uint8_t signTag = Block(cnt, 2)[6], exchangeTag = Block(cnt, 1)[6];
    // Entries for the signing certificate, another certificate, the exchange certificate.
    Bytes area(128, 0);
    area[0] = 1;
    const uint8_t tags[3] = {signTag, 7, exchangeTag};
    // An entry is a tag, a length and the text, 1 + 1 + 17 = 19 bytes. The three start at 1, 20
    // and 39 after the leading byte and end at 58; the rest of the 128 bytes is zero.
    for (int i = 0; i < 3; ++i) {
        area[1 + 19 * i] = tags[i];
        area[2 + 19 * i] = 17;
        memset(area.data() + 3 + 19 * i, 'a' + i, 17);
    }
    // The area lies at 225 to 352 of the primary file, right before the key-slot bitmap. Card and
    // driver copy are both set, because the test changes the card past the driver and the two have
    // to agree.
    std::copy(area.begin(), area.end(), Primary().begin() + 225);
    memcpy(ctx_->pu1CertDates, area.data(), 128);
    ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x12));
    Bytes expect(128, 0);
    expect[0] = 1;
    expect[1] = 7;
    expect[2] = 17;
    memset(expect.data() + 3, 'b', 17);
    // The entries behind a removed one move up: the third, from 39 to 57, now starts at 20, right
    // behind the one with tag 7, and the freed end is filled with zeros.
    std::copy(area.begin() + 39, area.begin() + 58, expect.begin() + 20);
    EXPECT_EQ(expect, Bytes(Primary().begin() + 225, Primary().begin() + 353));
    EXPECT_EQ(0, memcmp(ctx_->pu1CertDates, expect.data(), 128));
    // Now the exchange certificate goes, whose entry is the last one, so nothing moves and its 19
    // bytes from 20 on become zero.
    ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, cnt, 0x11));
    expect[1] = 7;
    memset(expect.data() + 20, 0, 19);
    EXPECT_EQ(expect, Bytes(Primary().begin() + 225, Primary().begin() + 353));
    // Another customer leaves the area alone.
    ctx_->u4CustomerCode = 0;
    // This container has certificates too, but without the customer code their deletion must leave
    // the area exactly as it is.
    uint32_t other = Full("y");
    ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, other, 0x33));
    EXPECT_EQ(expect, Bytes(Primary().begin() + 225, Primary().begin() + 353));
}

// ---- Certificate replacement ---------------------------------------------------------------
class ReplaceTest : public DeleteTest {
public:
    // A replace is the normal certificate write with a flag added to the key spec; 2 is the
    // signing key.
    KvResult Replace(uint32_t cnt, const Bytes &cert)
    {
        return Type1DrvCntWriteCert(slot_, 0, cnt, 2 | KV_CNT_CERT_REPLACE, cert.data(),
                                    (uint32_t)cert.size());
    }
    Bytes SignCert(uint32_t cnt)
    {
        Bytes cert(4096);
        uint32_t len = (uint32_t)cert.size();
        EXPECT_EQ(0u, Type1DrvCntReadCert(slot_, 0, cnt, 2, cert.data(), &len));
        cert.resize(len);
        return cert;
    }
    // The card writes sent, one letter a run: u certificate units, t
    // certificate table, d certificate dates, e erase, r the volume's files.
    std::string WriteOrder()
    {
        std::string order;
        uint16_t selected = 0;
        for (const Bytes &c : Sent()) {
            // An update command does not say which file it goes to, so the last SELECT is followed
            // to know it.
            if (c[1] == 0xA4 && c.size() >= 7)
                selected = (uint16_t)(c[5] << 8 | c[6]);
            if (!IsCardWrite(c))
                continue;
            // P1 and P2 give the offset in the selected file. In the primary file 153 to 224 is
            // the certificate table and 225 to 352 the dates; a write to any other place, volume
            // files included, counts as r.
            const uint32_t at = c[2] << 8 | c[3];
            const bool header = selected == KV_TYPE1_PRIMARY_FILE_ID && at >= 153 && at < 353;
            const char step = c[1] == 0x39         ? 'e'
                              : selected == 0x5555 ? 'u'
                              : !header            ? 'r'
                              : at < 225           ? 't'
                                                   : 'd';
            // Writes of the same kind in a row give one letter. The order is tested this way
            // without fixing how many commands a step takes.
            if (order.empty() || order.back() != step)
                order += step;
        }
        return order;
    }
};

// The new certificate's units and table entry, the record that names it in
// one write, then the old entry freed, its units erased where the card asks
// for it, its object file deleted and, for one customer, its date entry.
TEST_F(ReplaceTest, TheRecordNamesTheNewCertificateBeforeTheOldGoes)
{
    // Read "utrter" as new units, table entry, record, old entry freed, erase, object file
    // deleted. The record must come before the second t: in the other order a cut in between would
    // leave it naming an entry that is already free.
    struct Case {
        uint16_t attr;
        bool zutl;
        const char *order;
    } cases[] = {{0x0201, false, "utrtr"}, {0x0202, false, "utrter"}, {0x0201, true, "utrtrd"}};
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        Start(8, 0xC025);
        uint32_t cnt = Full("c");
        ctx_->u2Attr0201 = c.attr;
        const uint8_t oldTag = Block(cnt, 2)[6];
        if (c.zutl) {
            ctx_->u4CustomerCode = kCustomerZutl;
            // The same layout as in the deletion test with texts of one byte: the old
            // certificate's entry, then one with tag 7. After the replace the second has moved to
            // the front and three zeros follow.
            const Bytes area = {1, oldTag, 1, 'a', 7, 1, 'b'};
            std::copy(area.begin(), area.end(), Primary().begin() + 225);
            memcpy(ctx_->pu1CertDates, area.data(), area.size());
        }
        const Bytes cert(700, 0x31);
        ClearSent();
        ASSERT_EQ(0u, Replace(cnt, cert));
        EXPECT_EQ(c.order, WriteOrder());
        // Entries 1 and 2 still belong to the old certificates when the new one is written, so it
        // gets entry 3. The length 700 is 0x02BC, low byte first. The certificate status is 1 and
        // not 3, because the old object file is gone.
        EXPECT_EQ(Bytes({3, 3, 1, 1, 1, 1, 3, 0, 0xBC, 0x02, 0, 0}), Block(cnt, 2)) << "table entry 3";
        EXPECT_EQ(0u, Le32(Record(cnt), 88)) << "no certificate object";
        EXPECT_EQ(cert, SignCert(cnt));
        EXPECT_EQ(0u, CertSlotLength(0));
        // 700 bytes fit in one unit. Unit 2 is the exchange certificate's and unit 3 the new
        // one's, 0x4 + 0x8 = 0xC; the old one's units 0 and 1 are free.
        EXPECT_EQ(0xCu, Le32(Primary(), 157)) << "units in use: the exchange certificate's and the new one's";
        EXPECT_FALSE(HasFile(0x7200));
        EXPECT_TRUE(HasFile(0x7100));
        if (c.zutl)
            EXPECT_EQ(Bytes({1, 7, 1, 'b', 0, 0, 0}),
                      Bytes(Primary().begin() + 225, Primary().begin() + 232));
        ExpectNamedSlotsUsed();
        ExpectImageEqualsCard();
    }
}

// A replace whose record write fails, or whose erase the person refuses on
// the token, leaves the old certificate named; the next write takes back
// the entry the new one had.
TEST_F(ReplaceTest, AReplaceThatDoesNotEndLeavesTheOldCertificate)
{
    struct Case {
        const char *what;
        uint16_t attr;
        uint16_t status;
        uint8_t ins;
        KvResult answer;
    } cases[] = {
        {"record write fails", 0x0201, 0x6581, 0xD6, KV_T1_SW(0x6581)},
        {"erase refused", 0x0202, 0x6FF8, 0x39, KV_ERR_T1_CANCELLED},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        Start(8, 0xC025);
        uint32_t cnt = Full("c");
        ctx_->u2Attr0201 = c.attr;
        const Bytes record = Record(cnt), old = SignCert(cnt);
        // Every erase, or the first write outside the certificate file and table.
        uint16_t selected = 0;
        bool failed = false;
        wire().failStatus = KV_T1_SW(c.status);
        // The function follows the selected file as WriteOrder does. In the erase case each erase
        // fails; in the record case writes to the certificate file 0x5555 and at the table's
        // offset 153 pass, and the next other write is the record.
        wire().fail = [&](const Bytes &command) {
            if (command[1] == 0xA4 && command.size() >= 7)
                selected = (uint16_t)(command[5] << 8 | command[6]);
            if (!IsCardWrite(command) || command[1] != c.ins)
                return false;
            if (c.ins == 0x39)
                return true;
            // Once one write has failed the others pass, so the driver can carry on with whatever
            // it does after the failure.
            if (failed || selected == 0x5555 || (command[2] << 8 | command[3]) == 153)
                return false;
            return failed = true;
        };
        EXPECT_EQ(c.answer, Replace(cnt, Bytes(700, 0x31)));
        wire().fail = nullptr;
        EXPECT_EQ(record, Record(cnt));
        EXPECT_EQ(old, SignCert(cnt));
        EXPECT_TRUE(HasFile(0x7200));
        uint32_t next = Container("next");
        const Bytes cert(300, 0x32);
        ASSERT_EQ(0u, Type1DrvCntWriteCert(slot_, 0, next, 2, cert.data(), (uint32_t)cert.size()));
        // Entry 3 was filled by the replace that did not end. The driver finds it free by looking
        // at what the records name, not at what the table holds.
        EXPECT_EQ(3, Block(next, 2)[6]) << "entry 3, which no record names, is taken";
        // Units 0 and 1 are the old signing certificate's, 2 the exchange certificate's and 3 that
        // of the new 300 bytes, together 0xF.
        EXPECT_EQ(0xFu, Le32(Primary(), 157)) << "units in use: the named certificates' alone";
        ExpectImageEqualsCard();
    }
}

// ---- Failures at each card write -----------------------------------------------------------
class FailureTest : public DeleteTest {
public:
    // Containers a (key pair deleted, slot 0 free again) and b (signing
    // public key in slot 1, exchange key pair in slot 8).
    void Scene()
    {
        Pkey k = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        a_ = Container("a");
        b_ = Container("b");
        ASSERT_EQ(0u, WriteSm2(a_, 2, k.get(), 0));
        ASSERT_EQ(0u, WriteSm2(b_, 2, k.get(), 0));
        ASSERT_EQ(0u, GenSm2(b_, 1));
        ASSERT_EQ(0u, Type1DrvCntDelete(slot_, 0, a_, 0x22));
        // Slot 0 was freed by the deletion, which leaves slots 1 and 8: 0x02 + 0x100. With a free
        // slot below the one container b uses, a new key for b is placed in another slot than the
        // old one.
        ASSERT_EQ(0x102u, CardBits());
        ASSERT_EQ(2, Block(b_, 2)[5]);
    }
    uint32_t a_ = 0, b_ = 0;
};

TEST_F(FailureTest, NoRecordNamesAFreeSlotAfterAFailedWrite)
{
    Pkey k = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    BlkAsymKeyTag rec = Sm2Record(k.get());
    Bytes envelope;
    BlkEnvelopedKeyTag env = {};
    // slotAfter is the slot byte of b's signing block after success. It starts at 2 for slot 1 and
    // becomes 1, as the new key goes to the free slot 0; after the deletion it is 0.
    struct Op {
        const char *what;
        std::function<KvResult()> run;
        uint8_t slotAfter;
    } ops[] = {
        {"key write", [&] { return Type1DrvCntWriteAsymKey(slot_, 0, b_, 2, &rec, 1); }, 1},
        {"import",
         [&] {
             Bytes d = Num(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
             // Made anew in each run, because every fresh card has another wrapping key in slot 8.
             // Envelope and record live outside the function, so the pointers stay good during the
             // call, and the command list is cleared so that the driver's commands alone are
             // counted.
             envelope = Sm2Encrypt(CardSm2Point(8), d);
             env = {0, 128, nullptr, 0, envelope.data(), (uint32_t)envelope.size()};
             ClearSent();
             return Type1DrvCntEnvImportAsymKey(slot_, 0, b_, 2, 1, &env, nullptr);
         },
         1},
        {"generation", [&] { return GenSm2(b_, 2); }, 1},
        {"deletion", [&] { return Type1DrvCntDelete(slot_, 0, b_, 0x33); }, 0},
    };
    wire().failStatus = KV_T1_SW(0x6581);
    for (const Op &op : ops) {
        SCOPED_TRACE(op.what);
        Fresh();
        Scene();
        ClearSent();
        ASSERT_EQ(0u, op.run());
        EXPECT_EQ(op.slotAfter, Block(b_, 2)[5]);
        ExpectNamedSlotsUsed();
        // A first run without failures gives the number of card writes. The loop below then
        // repeats the whole scene once for each write and lets that one fail, so every state
        // between two writes is seen.
        size_t writes = 0;
        for (const Bytes &c : Sent())
            writes += IsCardWrite(c);
        ASSERT_GT(writes, 1u);
        for (size_t i = 0; i < writes; ++i) {
            SCOPED_TRACE(i);
            Fresh();
            wire().failStatus = KV_T1_SW(0x6581);
            Scene();
            size_t seen = 0;
            // The counter goes up on writes alone, so exactly write i fails, counted from 0.
            // Writes the driver makes afterwards to put things back succeed.
            wire().fail = [&](const Bytes &c) { return IsCardWrite(c) && seen++ == i; };
            const uint32_t changes = Changes();
            EXPECT_NE(0u, op.run());
            wire().fail = nullptr;
            ExpectNamedSlotsUsed();
            // A deletion that fails once its record is written still tells other processes.
            if (op.slotAfter == 0 && i + 1 == writes) {
                EXPECT_EQ(changes + 1, Changes());
            }
        }
    }
}

// ---- Enveloped import ------------------------------------------------------------------------
TEST_F(KeysTest, EnvelopesFromOpenSslImportAndTheKeySigns)
{
    Start(16);
    uint32_t cnt = Container("env");
    ASSERT_EQ(0u, GenSm2(cnt, 1));
    // With 16 slots the first exchange key is in slot 8. This is its public half, under which the
    // envelopes below are made.
    const Bytes wrapXy = CardSm2Point(8);
    Bytes digest = Digest("SM3", Bytes{'a', 'b', 'c'});

    // SM2 private key enciphered directly, then under an SM4 key.
    for (uint32_t wrap : {0u, 8u}) {
        SCOPED_TRACE(wrap);
        Pkey k = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        Bytes d = Num(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32), session = Random(16);
        // With 0 the private key is encrypted directly under the SM2 key and there is no first
        // part. With 8 the first part is a session key under SM2 and the second the private key
        // under SM4; its 32 bytes are two whole blocks, so no padding is needed.
        Bytes c0 = wrap ? Sm2Encrypt(wrapXy, session) : Bytes();
        Bytes c1 = wrap ? Cipher("SM4-ECB", session, d, false) : Sm2Encrypt(wrapXy, d);
        BlkEnvelopedKeyTag env = {
            wrap, 128, c0.empty() ? nullptr : c0.data(), (uint32_t)c0.size(), c1.data(), (uint32_t)c1.size()};
        BlkAsymKeyTag pub = Sm2Record(k.get());
        // Only the public half is handed over, and only in the second round. In the first the
        // driver gets none, and the read at the end must give the right point all the same.
        memset(pub.body.sm2.d, 0, 32);
        ASSERT_EQ(0u, Type1DrvCntEnvImportAsymKey(slot_, 0, cnt, 2, 1, &env, wrap ? &pub : nullptr));
        Bytes b = Block(cnt, 2);
        EXPECT_EQ(Bytes({1, 1, 0, 1, 1, 1}), Bytes(b.begin(), b.begin() + 6));
        uint8_t sig[128];
        uint32_t sigLen = sizeof(sig);
        // 0x9000 is the private key file of slot 0. A signature that verifies under OpenSSL's
        // public key proves that the private key arrived unchanged.
        ASSERT_EQ(0u, FatCmdSign(slot_, 0x9000, 6, digest.data(), 32, sig, &sigLen));
        EXPECT_TRUE(Sm2Verifies(Sm2Point(k.get()), digest, Bytes(sig, sig + sigLen)));
        BlkAsymKeyTag read = {};
        ASSERT_EQ(0u, Type1DrvCntReadPubKey(slot_, 0, cnt, 2, &read));
        EXPECT_EQ(Bytes(pub.body.sm2.x, pub.body.sm2.x + 64), Bytes(read.body.sm2.x, read.body.sm2.x + 64));
    }

    // RSA: a three-key 3DES key under the container's RSA exchange key.
    uint32_t rsaCnt = Container("rsa");
    ASSERT_EQ(0u, Type1DrvCntGenKey(slot_, 0, rsaCnt, 1, 1, 1024, 0));
    // The block keeps the slot plus 1, hence the subtraction before it is used as a file number.
    const uint32_t wrapSlot = Block(rsaCnt, 1)[5] - 1u;
    const Bytes &pubFile = *card_.Ef((uint16_t)(0x8000 + wrapSlot));
    // The RSA public key file has 4 bytes at its start, then the 128-byte modulus, then the
    // exponent in 4 bytes from 132.
    BIGNUM *n = BN_bin2bn(pubFile.data() + 4, 128, nullptr), *e = BN_bin2bn(pubFile.data() + 132, 4, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to the two numbers until the parameters are made, so they may be
    // freed only after that, as is done below.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *wrapKey = nullptr;
    ASSERT_EQ(1, EVP_PKEY_fromdata_init(fctx));
    ASSERT_EQ(1, EVP_PKEY_fromdata(fctx, &wrapKey, EVP_PKEY_PUBLIC_KEY, params));
    // From here the owner frees the key at the end of the test; wrapKey stays usable as a plain
    // pointer for the encryption further down.
    Pkey wrapOwned = Own(wrapKey);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);

    Pkey imported = Own(EVP_RSA_gen(1024));
    uint8_t *der = nullptr;
    int derLen = i2d_PrivateKey(imported.get(), &der);
    ASSERT_GT(derLen, 0);
    Bytes session = Random(24);
    // The DER form of an RSA key is seldom a multiple of 8 bytes, so this encryption pads, unlike
    // the one for SM2. The 24 random bytes are the three DES keys of 8 bytes.
    Bytes c1 = Cipher("DES-EDE3-ECB", session, Bytes(der, der + derLen), true);
    // OpenSSL allocated this buffer and it holds the private key in the clear, so it is wiped as
    // it is freed.
    OPENSSL_clear_free(der, (size_t)derLen);
    EVP_PKEY_CTX *ectx = EVP_PKEY_CTX_new_from_pkey(nullptr, wrapKey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ectx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_PADDING));
    Bytes c0(128);
    size_t c0Len = c0.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ectx, c0.data(), &c0Len, session.data(), session.size()));
    EVP_PKEY_CTX_free(ectx);
    // Here the first field is 1 for 3DES, where the SM2 rounds had 0 for none and 8 for SM4.
    BlkEnvelopedKeyTag env = {1, 0, c0.data(), (uint32_t)c0Len, c1.data(), (uint32_t)c1.size()};
    ASSERT_EQ(0u, Type1DrvCntEnvImportAsymKey(slot_, 0, rsaCnt, 2, 1, &env, nullptr));
    Bytes b = Block(rsaCnt, 2);
    EXPECT_EQ(Bytes({1, 1, 0, 1, 0}), Bytes(b.begin(), b.begin() + 5));
    Bytes sha = Digest("SHA256", Bytes{'a', 'b', 'c'});
    uint8_t sig[512];
    uint32_t sigLen = sizeof(sig);
    // The slot is taken from the record, so the signature also shows that the record names the
    // slot in which the key really is.
    ASSERT_EQ(0u, FatCmdSign(slot_, (uint16_t)(0x9000 + b[5] - 1), 1, sha.data(), 32, sig, &sigLen));
    EVP_PKEY_CTX *vctx = EVP_PKEY_CTX_new_from_pkey(nullptr, imported.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(vctx));
    EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha256());
    EXPECT_EQ(1, EVP_PKEY_verify(vctx, sig, sigLen, sha.data(), sha.size()));
    EVP_PKEY_CTX_free(vctx);
    ExpectNamedSlotsUsed();
}

// ---- Encrypted public keys -----------------------------------------------------------------------
TEST_F(KeysTest, EncryptedPublicKeysListTheKeyFiles)
{
    Start(8, 0xC025);
    uint32_t cnt = Container("c");
    ASSERT_EQ(0u, GenSm2(cnt, 2));
    ASSERT_EQ(0u, GenSm2(cnt, 1));
    // A count and then the pairs: the exchange key first, the signing key second. The driver must
    // keep this order.
    uint32_t list[] = {2, cnt, 1, cnt, 2};
    BlkT1EncPubKeyRequestTag request = {};
    uint8_t out[512];
    uint32_t outLen = sizeof(out);
    ClearSent();
    ASSERT_EQ(0u, Type1DrvCntReadEncryptedPubKey(slot_, 0, list, &request, out, &outLen));
    ASSERT_EQ(1u, Sent().size());
    // The data are two file ids, 0x8004 for the exchange key in slot 4 and 0x8000 for the signing
    // key in slot 0, in the order of the list and in one command.
    EXPECT_EQ(Bytes({0x80, 0x37, 0x00, 0x00, 0x04, 0x80, 0x04, 0x80, 0x00}), Sent()[0]);
    // Each key takes 4 bytes and the 64 bytes of its point, so two make 136. The points start at 4
    // and at 68 + 4 = 72.
    ASSERT_EQ(136u, outLen);
    EXPECT_EQ(CardSm2Point(4), Bytes(out + 4, out + 68));
    EXPECT_EQ(CardSm2Point(0), Bytes(out + 72, out + 136));
}

// ---- Device signatures ----------------------------------------------------------------------------
struct DevRecord {
    // The fields must sit exactly where the driver looks for them, so the gaps are named as
    // padding. The pointers are at 32 and 48, which needs pointers of 8 bytes.
    uint32_t firstCode, hashId, secondHashId, kind;
    uint8_t pad16[4];
    uint8_t secondAlg;
    uint8_t pad21[11];
    const uint8_t *data1;
    uint32_t data1Len;
    uint8_t pad44[4];
    const uint8_t *data2;
    uint32_t data2Len;
    uint32_t out1Len, out2Len;
    uint8_t out1[256], out2[256], out3[2048];
    uint32_t out3Len;
};
// Checks the offset of the last field, so a field added or resized before it stops the build.
static_assert(offsetof(DevRecord, out3Len) == 2628, "device-signature record");

TEST_F(KeysTest, DeviceSignatureKinds)
{
    Start(8, 0xC025);
    uint32_t cnt = Container("dev");
    ASSERT_EQ(0u, GenSm2(cnt, 2));
    const Bytes keyXy = CardSm2Point(0);
    const Bytes digest = Digest("SM3", Bytes{'m'});
    const uint8_t extra = 0x5A;
    for (uint32_t kind : {0u, 0x7000u}) {
        SCOPED_TRACE(kind);
        auto r = std::make_unique<DevRecord>();
        memset(r.get(), 0, sizeof(*r));
        r->firstCode = 0x102;
        r->hashId = 0x80000006u;
        r->secondHashId = 0x80000002u;
        r->secondAlg = 0;
        r->kind = kind;
        r->data1 = digest.data();
        r->data1Len = 32;
        r->data2 = &extra;
        r->data2Len = 1;
        // The lengths go in as the room of each output and come back as the bytes written, 64 for
        // each of the two signatures.
        r->out1Len = r->out2Len = 256;
        r->out3Len = 2048;
        ClearSent();
        ASSERT_EQ(0u, Type1DrvCntGetDevSignature(slot_, 0, cnt, 2, r.get()));
        const Bytes *cmd = Command(0x80, 0xFB);
        ASSERT_NE(nullptr, cmd);
        // The two heads differ in the two bytes of the kind, 0x7000 with its low byte first. The
        // 90 00 at the end is the private key file of slot 0.
        Bytes head = kind ? Bytes({0xC0, 0x08, 0x00, 0x70, 0x00, 0x02, 0x06, 0x00, 0x90, 0x00})
                          : Bytes({0xC0, 0x08, 0x00, 0x00, 0x00, 0x02, 0x06, 0x00, 0x90, 0x00});
        EXPECT_EQ(head, Bytes(cmd->begin() + 7, cmd->begin() + 17));
        ASSERT_EQ(64u, r->out1Len);
        ASSERT_EQ(64u, r->out2Len);
        ASSERT_GT(r->out3Len, 100u);
        // The two signatures form a chain. Output 1 is the container key's over the digest. Output
        // 2 is the device key's over the SM3 value of that digest followed by output 1, and it is
        // checked with the key from the certificate in output 3.
        Bytes out1(r->out1, r->out1 + 64), signedBytes = digest;
        EXPECT_TRUE(Sm2Verifies(keyXy, digest, out1));
        signedBytes.insert(signedBytes.end(), out1.begin(), out1.end());
        Bytes deviceXy = CertPoint(Bytes(r->out3, r->out3 + r->out3Len));
        EXPECT_TRUE(Sm2Verifies(deviceXy, Digest("SM3", signedBytes), Bytes(r->out2, r->out2 + 64)));
    }
    // Attestation of the SM2 key, then of an RSA key.
    auto r = std::make_unique<DevRecord>();
    memset(r.get(), 0, sizeof(*r));
    r->kind = 1;
    // For this kind the data are the public key itself, X and Y. The driver compares them with the
    // container's key, and the device key signs their SM3 value as output 2.
    r->data1 = keyXy.data();
    r->data1Len = 64;
    r->out1Len = 256;
    r->out3Len = 2048;
    ASSERT_EQ(0u, Type1DrvCntGetDevSignature(slot_, 0, cnt, 2, r.get()));
    EXPECT_EQ(0x80000006u, r->secondHashId);
    ASSERT_EQ(64u, r->out2Len);
    EXPECT_EQ(256u, r->out1Len) << "output 1 is not written";
    EXPECT_EQ(2048u, r->out3Len) << "the length of output 3 is not written";
    // The length of output 3 still says 2048, so the whole buffer is handed over and the
    // certificate's own DER length marks its end.
    Bytes deviceXy = CertPoint(Bytes(r->out3, r->out3 + 2048));
    EXPECT_TRUE(Sm2Verifies(deviceXy, Digest("SM3", keyXy), Bytes(r->out2, r->out2 + 64)));

    ASSERT_EQ(0u, Type1DrvCntGenKey(slot_, 0, cnt, 1, 1, 1024, 0));
    // The RSA key replaces nothing in slot 0: it is an exchange key with a slot of its own, which
    // is read from the record.
    const Bytes &pub = *card_.Ef((uint16_t)(0x8000 + Block(cnt, 1)[5] - 1));
    Bytes modulus(pub.begin() + 4, pub.begin() + 132);
    // All lengths go in as 0 this time, so the 256 found afterwards was written by the call. The
    // hash id too is the driver's choice: 0x80000003 for the RSA key, 0x80000006 for SM2.
    memset(r.get(), 0, sizeof(*r));
    r->kind = 1;
    r->data1 = modulus.data();
    r->data1Len = 128;
    ClearSent();
    ASSERT_EQ(0u, Type1DrvCntGetDevSignature(slot_, 0, cnt, 1, r.get()));
    EXPECT_EQ(0x80000003u, r->secondHashId);
    EXPECT_EQ(256u, r->out2Len);
    const Bytes *sign = Command(0x80, 0x47);
    ASSERT_NE(nullptr, sign);
    // The 3 data bytes are the public key file of the exchange key, 0x80 followed by its slot
    // number, and a 01.
    EXPECT_EQ(Bytes({0x80, 0x47, 0x00, 0x00, 0x03, 0x80, (uint8_t)(Block(cnt, 1)[5] - 1), 0x01}), *sign);
}

} // namespace
