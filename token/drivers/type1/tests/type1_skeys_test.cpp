// Session keys, key agreement and hashing of the type-1 driver through its
// operation table, against the virtual token's type-1 card in process.
// Reference values come from OpenSSL; the agreement peer is this system's own
// SM2 key agreement.
#include "type1_ossl_keys.h"
#include "type1_skeys.h"
#include "type1_volume_card.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <dlfcn.h>

#include <atomic>
#include <functional>

// The test program's RAND_bytes comes before the crypto library's, so a test
// can make the random pool fail; otherwise it passes the call on.
std::atomic<bool> g_poolFails{false};

// Returns 0, the library's failure result, without touching the buffer while the flag is set.
extern "C" int RAND_bytes(unsigned char *buf, int num)
{
    if (g_poolFails.load())
        return 0;
    using Fn = int (*)(unsigned char *, int);
    // RTLD_NEXT searches the libraries loaded after this program, so the lookup finds the real
    // function and not this one. The static keeps the address after the first call.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "RAND_bytes"));
    return real(buf, num);
}

namespace {

using namespace t1v;

// These ids are single bits, and the same values go into the driver's parameters and the lookup
// table below. SSF33 and SM1 have no row in that table, since the card refuses them.
constexpr uint32_t kDes = 1, k3Des2 = 2, k3Des3 = 4, kAes128 = 8, kAes192 = 0x10, kAes256 = 0x20,
                   kSsf33 = 0x100, kSm1 = 0x200, kSm4 = 0x400;
// Modes 2 and 3 are left out because the driver refuses them, as BadInputIsRefusedBeforeAnyCommand
// checks.
constexpr uint32_t kEcb = 0, kCbc = 1, kMac = 4;
constexpr uint32_t kNoCnt = KV_T1_NO_CONTAINER;

// ---- OpenSSL side -------------------------------------------------------------------
struct AlgInfo {
    uint32_t id;
    const char *name, *ecb, *cbc;
    size_t key, block;
};

// Key and block sizes are in bytes. The DES row names two-key triple DES but has an 8-byte key,
// because Ossl doubles the key before using it.
const AlgInfo kPublicAlgs[] = {
    {kDes, "DES", "DES-EDE-ECB", "DES-EDE-CBC", 8, 8},
    {k3Des2, "3DES-2", "DES-EDE-ECB", "DES-EDE-CBC", 16, 8},
    {k3Des3, "3DES-3", "DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8},
    {kAes128, "AES-128", "AES-128-ECB", "AES-128-CBC", 16, 16},
    {kAes192, "AES-192", "AES-192-ECB", "AES-192-CBC", 24, 16},
    {kAes256, "AES-256", "AES-256-ECB", "AES-256-CBC", 32, 16},
    {kSm4, "SM4", "SM4-ECB", "SM4-CBC", 16, 16},
};

// An unknown id is recorded as a test failure. The first row is still returned so that the
// reference stays valid and the test can go on to report.
const AlgInfo &Info(uint32_t id)
{
    for (const AlgInfo &a : kPublicAlgs)
        if (a.id == id)
            return a;
    ADD_FAILURE() << "no algorithm " << id;
    return kPublicAlgs[0];
}

// Goes through the replaced RAND_bytes above and ignores its result. While g_poolFails is set the
// buffer would stay zero, so keys must be drawn with the pool working.
Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// Steps by 7 modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, a value returns only after 256 bytes,
// so swapped or repeated blocks show up in a comparison.
Bytes Pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

// One whole OpenSSL operation; single DES runs as two-key triple DES with K1 = K2.
Bytes Ossl(uint32_t alg, bool cbc, const Bytes &key, const Bytes &iv, bool encrypt, bool padding,
           const Bytes &in)
{
    const AlgInfo &a = Info(alg);
    Bytes k = key;
    if (alg == kDes)
        k.insert(k.end(), key.begin(), key.end());
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cbc ? a.cbc : a.ecb, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The extra 32 bytes leave room for a padding block, which is at most 16 bytes for these
    // ciphers.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    // The chain stops at the first failure, so a missing cipher or context is not used. Both free
    // calls below accept null.
    bool ok =
        cipher && ctx &&
        EVP_CipherInit_ex2(ctx, cipher, k.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0, nullptr) > 0 &&
        EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) > 0 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()) > 0 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &m) > 0;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << a.name;
    // A failed operation gives an empty result, so the caller's comparison with real data fails as
    // well.
    out.resize(ok ? (size_t)(n + m) : 0);
    return out;
}

// The block-cipher MAC: the last block of a CBC encryption without padding.
Bytes OsslMac(uint32_t alg, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    Bytes c = Ossl(alg, true, key, iv, true, false, in);
    // The length check keeps the iterator from moving in front of the buffer when the encryption
    // failed and returned nothing.
    size_t b = Info(alg).block;
    return c.size() >= b ? Bytes(c.end() - (long)b, c.end()) : Bytes();
}

// Lets a unique_ptr free the key on each way out of a test, including an early return from a
// failed assertion.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Copies the public point, and the private value too when the key has one. The point is 65 bytes
// with a leading format byte, so X starts at 1 and Y at 33.
BlkAsymKeyTag Sm2Record(EVP_PKEY *key)
{
    BlkAsymKeyTag rec = {};
    rec.algorithm = KV_ASYM_ALG_SM2;
    rec.byteLen = 32;
    uint8_t point[65];
    size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len));
    memcpy(rec.body.sm2.x, point + 1, 32);
    memcpy(rec.body.sm2.y, point + 33, 32);
    BIGNUM *d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d)) {
        BN_bn2binpad(d, rec.body.sm2.d, 32);
        // The number holds the private value, so its memory is cleared when it is freed.
        BN_clear_free(d);
    }
    return rec;
}

// Builds a public-key record. The modulus is padded on the left to the key size, so a leading zero
// byte does not shift it.
BlkAsymKeyTag RsaRecord(EVP_PKEY *key)
{
    BlkAsymKeyTag rec = {};
    rec.algorithm = KV_ASYM_ALG_RSA;
    rec.byteLen = (uint32_t)EVP_PKEY_get_size(key);
    BIGNUM *n = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n));
    BN_bn2binpad(n, rec.body.rsa.modulus, (int)rec.byteLen);
    BN_free(n);
    rec.body.rsa.pubExpLen = 3;
    // The exponent is fixed at 65537, bytes 01 00 01, which is OpenSSL's default for generated
    // keys. The middle byte is zero from the record's initialisation. A key with another exponent
    // would need it read from the key.
    rec.body.rsa.pubExp[0] = 1, rec.body.rsa.pubExp[2] = 1;
    return rec;
}

// Writes one DER element with a length of at most 255. From 128 on, the length needs the prefix
// 0x81: a 138-byte sequence begins 30 81 8A.
void DerTlv(Bytes &out, uint8_t tag, const Bytes &v)
{
    out.push_back(tag);
    if (v.size() >= 128) {
        out.push_back(0x81);
    }
    out.push_back((uint8_t)v.size());
    out.insert(out.end(), v.begin(), v.end());
}

// Gives the shortest DER form of an unsigned big-endian number. Leading zeros go, but one byte
// stays even for zero. A zero is put in front when the top bit is set, as DER would otherwise read
// a negative number: 00 7F becomes 7F, and 80 becomes 00 80.
Bytes DerInteger(const uint8_t *be, size_t len)
{
    size_t skip = 0;
    while (skip + 1 < len && be[skip] == 0)
        ++skip;
    Bytes v;
    if (be[skip] & 0x80)
        v.push_back(0);
    v.insert(v.end(), be + skip, be + len);
    return v;
}

// OpenSSL's SM2 decryption of C1 || C3 || C2 (turned into its DER form).
Bytes OsslSm2Decrypt(EVP_PKEY *key, const Bytes &c)
{
    Bytes body, der;
    // The input needs at least 96 bytes: X at 0, Y at 32, the 32-byte hash at 64 and the encrypted
    // key from 96 on. The two coordinates become integers, the other two parts octet strings.
    DerTlv(body, 0x02, DerInteger(c.data(), 32));
    DerTlv(body, 0x02, DerInteger(c.data() + 32, 32));
    DerTlv(body, 0x04, Bytes(c.begin() + 64, c.begin() + 96));
    DerTlv(body, 0x04, Bytes(c.begin() + 96, c.end()));
    DerTlv(der, 0x30, body);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(c.size());
    size_t n = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

// Sets PKCS #1 padding explicitly and returns an empty result when decryption fails, so the
// key-size check in the wrapping test catches it.
Bytes OsslRsaDecrypt(EVP_PKEY *key, const Bytes &c)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(c.size());
    size_t n = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_decrypt(ctx, out.data(), &n, c.data(), c.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

// ---- Fixture ----------------------------------------------------------------------------
std::vector<Bytes> &SecureSent()
{
    // The hook is a plain function pointer and cannot reach the fixture, so the record is shared
    // through this static. SetUp empties it because it outlives a single test.
    static std::vector<Bytes> s;
    return s;
}

// Hook entry 1 records what goes through the secure channel and sends it plain.
KvResult RecordSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    SecureSent().emplace_back(apdu, apdu + len);
    // Sending the command in plain form lets the card process it and keeps it in the list that
    // Sent() returns. The key-byte check compares that list with this record.
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
}

// Opens the driver on the card with the recording hook in place and calls it through its operation
// table. The helpers run whole operations and count the cipher commands by P1. In these tests 01
// starts with a key sent along, 02 updates, 03 finishes, 04 starts with the card's own key, and 07
// and 08 continue and finish a hash.
class SKeyTest : public VolumeCardTest {
public:
    void SetUp() override
    {
        VolumeCardTest::SetUp();
        SecureSent().clear();
        // The hook is set before Open so that commands sent while opening already pass through it.
        hooks_.Type1HookTransmit = RecordSecure;
        Open();
        ASSERT_EQ(0u, HookGetType1DrvFunList(&drv_));
        // Commands sent while opening are dropped, so tests count just their own.
        ClearSent();
    }
    void TearDown() override
    {
        // Cleared here as well, because a failed assertion could leave a test with the pool still
        // failing and spoil the next ones.
        g_poolFails = false;
        VolumeCardTest::TearDown();
    }

    // Kind 1 hands over plain key bytes. If the import fails, the function records it and normally
    // returns 0, a handle the driver refuses in later calls.
    uint32_t Import(uint32_t alg, const Bytes &key, uint32_t app = 0, uint32_t cnt = kNoCnt)
    {
        BlkSKeyParamTag p = {};
        p.u4Kind = 1;
        p.u4Alg = alg;
        uint32_t h = 0;
        EXPECT_EQ(0u, drv_.DrvSKeyImport(slot_, app, cnt, &p, key.data(), (uint32_t)key.size(), &h));
        return h;
    }
    // The IV must fit the fixed array in the record, as its size is not checked here. An empty one
    // is skipped because its data pointer may be null.
    static BlkSKeyOpParamTag Params(uint32_t alg, uint32_t dir, uint32_t mode, uint32_t pad, const Bytes &iv)
    {
        BlkSKeyOpParamTag p = {};
        p.u4Alg = alg;
        p.u4Direction = dir;
        p.u4Mode = mode;
        p.u4Padding = pad;
        p.u4IvLen = (uint32_t)iv.size();
        if (!iv.empty())
            memcpy(p.au1Iv, iv.data(), iv.size());
        return p;
    }
    // A whole operation in the given pieces; every step must succeed.
    Bytes Run(uint32_t h, const BlkSKeyOpParamTag &p, const Bytes &in, std::vector<size_t> pieces,
              uint32_t cnt = kNoCnt)
    {
        EXPECT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, cnt, h, &p));
        Bytes out;
        size_t at = 0;
        // The whole length is added as a last piece and cut to what is left. With 51 bytes and
        // pieces 1 and 18, the updates get 1, 18 and 32 bytes. If the pieces already cover the
        // input, a last update with no bytes follows.
        pieces.push_back(in.size());
        for (size_t piece : pieces) {
            size_t n = std::min(piece, in.size() - at);
            // An update can return more than it was given, because held-back bytes from earlier
            // calls may complete a block; the extra room allows for that.
            Bytes buf(n + 64);
            uint32_t len = (uint32_t)buf.size();
            EXPECT_EQ(0u, drv_.DrvSKeyOperationUpdate(slot_, 0, cnt, h, in.data() + at, (uint32_t)n,
                                                      buf.data(), &len));
            out.insert(out.end(), buf.begin(), buf.begin() + len);
            at += n;
        }
        Bytes last(64);
        uint32_t len = (uint32_t)last.size();
        EXPECT_EQ(0u, drv_.DrvSKeyOperationFinal(slot_, 0, cnt, h, last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + len);
        return out;
    }
    size_t CipherCommands(uint8_t p1)
    {
        size_t n = 0;
        for (const Bytes &c : Sent())
            n += c.size() > 3 && c[0] == 0x80 && c[1] == 0xCC && c[2] == p1;
        return n;
    }
    // Data bytes of the cipher commands with this P1, in order.
    std::vector<size_t> CipherData(uint8_t p1)
    {
        std::vector<size_t> sizes;
        // A five-byte command has no data. Otherwise a nonzero fifth byte is the data length, and
        // a zero there means that the next two bytes hold it: 00 03 E0 is 992.
        for (const Bytes &c : Sent())
            if (c.size() >= 5 && c[0] == 0x80 && c[1] == 0xCC && c[2] == p1)
                sizes.push_back(c.size() == 5 ? 0 : c[4] ? c[4] : (size_t)(c[5] << 8 | c[6]));
        return sizes;
    }
    BlkFatSessionKeyTag *Record(uint32_t h) { return Type1SKeyAt(ctx_, h); }

    // An SM2 key generated on the card in key slot 0, named by the exchange
    // block of a new container; returns the container index and the public key.
    uint32_t SeedSm2Container(BlkAsymKeyTag *pub)
    {
        Login();
        EXPECT_EQ(0u, FatCmdGenKey(slot_, 0x8000, 0x9000, 0x01, 0, pub));
        uint32_t cnt = 0;
        EXPECT_EQ(0u, drv_.DrvCntCreate(slot_, 0, "agree", &cnt));
        uint8_t *rec = nullptr;
        EXPECT_EQ(0u, Type1ResolveContainer(ctx_, cnt, &rec));
        // Changes a copy and writes the whole record back through the driver, so the fields
        // outside these twelve bytes keep their values.
        uint8_t copy[KV_T1_CNT_SIZE];
        memcpy(copy, rec, sizeof(copy));
        // This block goes to offset 100 of the record. Its fifth byte, offset 104, is the one
        // KeyAgreementNeedsAnSm2PrivateKey sets to 0 to make the key count as RSA.
        const uint8_t block[12] = {1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0};
        memcpy(copy + 100, block, sizeof(block));
        EXPECT_EQ(0u, Type1WriteContainer(ctx_, cnt, copy));
        // The setup commands are dropped so that the caller sees just what its own operation
        // sends.
        ClearSent();
        return cnt;
    }

    BlkDrvFunTag drv_ = {};
};

// ---- Cipher operations against OpenSSL ------------------------------------------------------
// Every public algorithm in every mode and direction, fed in uneven pieces
// so that the held-back tail is exercised; three-key triple DES with a known
// key runs on the host and sends no cipher command.
TEST_F(SKeyTest, EveryAlgorithmAndModeEqualsOpenSsl)
{
    struct Mode {
        const char *what;
        uint32_t mode, padding;
        // For a 16-byte block, 3 blocks and 3 extra bytes give 51 bytes, padded to 64. The case of
        // whole blocks with padding must add a full block, so 32 bytes become 48.
        size_t blocks, extra; // data length: whole blocks plus extra bytes
    } modes[] = {
        {"ECB", kEcb, 0, 3, 0}, {"ECB padded", kEcb, 1, 2, 5}, {"ECB padded, whole blocks", kEcb, 1, 2, 0},
        {"CBC", kCbc, 0, 4, 0}, {"CBC padded", kCbc, 1, 3, 3}, {"MAC", kMac, 0, 3, 0},
    };
    for (const AlgInfo &a : kPublicAlgs) {
        const Bytes key = Random(a.key);
        // One imported key serves all modes in turn, so a finished operation must leave its record
        // ready for a new start.
        const uint32_t h = Import(a.id, key);
        const bool host = a.id == k3Des3;
        for (const Mode &m : modes) {
            SCOPED_TRACE(std::string(a.name) + " " + m.what);
            const Bytes iv = m.mode == kEcb ? Bytes() : Random(a.block);
            const Bytes plain = Pattern(m.blocks * a.block + m.extra, (uint8_t)a.id);
            ClearSent();
            SecureSent().clear();
            if (m.mode == kMac) {
                // The MAC is the only output here: Run joins what the updates and the final step
                // return, so an update that gave out data would break the comparison.
                Bytes mac = Run(h, Params(a.id, 1, kMac, 0, iv), plain, {3, a.block});
                EXPECT_EQ(OsslMac(a.id, key, iv, plain), mac);
            } else {
                const bool cbc = m.mode == kCbc;
                // The first update gives a single byte and the second block + 2, so a block is
                // completed from the held tail plus new input. Decryption below uses block - 1,
                // which stops just short of a block.
                Bytes cipher = Run(h, Params(a.id, 1, m.mode, m.padding, iv), plain, {1, a.block + 2});
                EXPECT_EQ(Ossl(a.id, cbc, key, iv, true, m.padding, plain), cipher);
                Bytes back = Run(h, Params(a.id, 0, m.mode, m.padding, iv), cipher, {a.block - 1, a.block});
                EXPECT_EQ(plain, back);
            }
            // A MAC case runs one operation. The others encrypt and then decrypt, which makes two
            // starts. Three-key triple DES must show none.
            EXPECT_EQ(host ? 0u : (m.mode == kMac ? 1u : 2u), CipherCommands(0x01));
            // A final command only where a last block is left: padding and MAC.
            EXPECT_EQ(host ? 0u : m.mode == kMac ? 1u : m.padding ? 2u : 0u, CipherCommands(0x03));
            // Key bytes reach the card only through the secure channel.
            size_t secureStarts = 0;
            for (const Bytes &c : SecureSent())
                secureStarts += c.size() > 3 && c[1] == 0xCC && c[2] == 0x01;
            // Equal counts show that no start command went around the secure channel, since the
            // recording hook would have missed it.
            EXPECT_EQ(CipherCommands(0x01), secureStarts);
        }
    }
}

TEST_F(SKeyTest, AlgorithmsTheCardRefusesPassItsAnswerOn)
{
    for (uint32_t alg : {kSsf33, kSm1}) {
        uint32_t h = Import(alg, Random(16));
        BlkSKeyOpParamTag p = Params(alg, 1, kEcb, 0, {});
        // The card's status 6A81 arrives in the low half of 0xE0610000. The key itself stays
        // usable as a record: it is merely not marked as started.
        EXPECT_EQ(0xE0616A81u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &p));
        EXPECT_EQ(0u, Record(h)->u4Flags & KV_T1_SKEY_STARTED);
    }
}

// ---- The listed edge cases, one table ---------------------------------------------------------
TEST_F(SKeyTest, EdgeCases)
{
    // The cases share this key and IV. Each one imports or creates what it needs, because the loop
    // below releases all keys after it.
    const Bytes key = Random(16), iv = Random(16);
    struct Case {
        const char *what;
        std::function<void()> run;
    } cases[] = {
        {"15 keys take handles 2-16, the 16th finds none",
         [&] {
             // Handle 1 is not given out, so handles 2 to 16 make 15 keys. The next request must
             // report a full table.
             for (uint32_t want = 2; want <= 16; ++want) {
                 uint32_t h = 0;
                 ASSERT_EQ(0u, drv_.DrvSKeyCreate(slot_, 0, kNoCnt, kSm4, 0, nullptr, nullptr, nullptr, &h));
                 EXPECT_EQ(want, h);
             }
             uint32_t h = 0;
             EXPECT_EQ(0xE0603108u,
                       drv_.DrvSKeyCreate(slot_, 0, kNoCnt, kSm4, 0, nullptr, nullptr, nullptr, &h));
             EXPECT_TRUE(Sent().empty()) << "keys are made on the host";
         }},
        {"SM4 CBC padded encryption of 20 bytes: the update sends 16, the final one padded block",
         [&] {
             uint32_t h = Import(kSm4, key);
             ClearSent();
             Bytes plain = Pattern(20);
             // Of the 20 bytes, 16 go out in the update and 4 are held. The final step pads those
             // 4 to 16, so the result is 32 bytes.
             Bytes out = Run(h, Params(kSm4, 1, kCbc, 1, iv), plain, {});
             EXPECT_EQ(std::vector<size_t>{16}, CipherData(0x02));
             EXPECT_EQ(std::vector<size_t>{16}, CipherData(0x03));
             EXPECT_EQ(Ossl(kSm4, true, key, iv, true, true, plain), out);
         }},
        {"SM4 padded decryption of exactly 32 bytes: 16 in the update, the last block in the final",
         [&] {
             uint32_t h = Import(kSm4, key);
             Bytes plain = Pattern(16);
             Bytes cipher = Ossl(kSm4, true, key, iv, true, true, plain);
             ASSERT_EQ(32u, cipher.size());
             ClearSent();
             // The last full block is held back because the driver cannot know in the update
             // whether it carries the padding. Sixteen bytes of padding alone come back as no
             // data.
             EXPECT_EQ(plain, Run(h, Params(kSm4, 0, kCbc, 1, iv), cipher, {}));
             EXPECT_EQ(std::vector<size_t>{16}, CipherData(0x02));
             EXPECT_EQ(std::vector<size_t>{16}, CipherData(0x03));
         }},
        {"a MAC over 17 bytes fails in the final step",
         [&] {
             uint32_t h = Import(kSm4, key);
             BlkSKeyOpParamTag p = Params(kSm4, 1, kMac, 0, iv);
             ASSERT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &p));
             Bytes data = Pattern(17);
             ASSERT_EQ(0u,
                       drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, data.data(), 17, nullptr, nullptr));
             uint8_t mac[16];
             uint32_t len = sizeof(mac);
             ClearSent();
             // 17 bytes leave one byte over after the first block. A MAC has no padding, so the
             // final step refuses it on the host, before a command is sent.
             EXPECT_EQ(0xE0603004u, drv_.DrvSKeyOperationFinal(slot_, 0, kNoCnt, h, mac, &len));
             EXPECT_TRUE(Sent().empty());
         }},
        {"exporting an agreed key",
         [&] {
             BlkAsymKeyTag cardPub = {}, hostKey = {}, hostTmp = {}, cardTmp = {};
             uint32_t cnt = SeedSm2Container(&cardPub);
             hostKey.algorithm = KV_ASYM_ALG_SM2;
             hostKey.byteLen = 32;
             ASSERT_EQ(0u, KvSm2GenKey(hostKey.body.sm2.d, hostKey.body.sm2.x, hostKey.body.sm2.y));
             KvSm2AgtHandle agt = nullptr;
             // The host begins the agreement and produces the temporary key that the card needs
             // for its answer. The host's side is not completed, because just the card's new key
             // is tested here.
             ASSERT_EQ(0u, KvSm2AgtSponsorInit("host", &hostKey, &hostTmp, &agt));
             uint32_t h = 0;
             ASSERT_EQ(0u, drv_.DrvSm2KeyAgreeGenDataAndKey(slot_, 0, cnt, 1, kSm4, 0,
                                                            reinterpret_cast<const uint8_t *>("host"), 4,
                                                            reinterpret_cast<const uint8_t *>("card"), 4,
                                                            &hostKey, &hostTmp, &cardTmp, &h));
             KvSm2AgtSponsorFinal(&agt);
             uint8_t out[256];
             uint32_t len = sizeof(out);
             // An agreed key lives in the card and its record holds no key bytes, as
             // KeyAgreementInBothRoles checks, so there is nothing to wrap.
             EXPECT_EQ(0xE0603001u, drv_.DrvSKeyExport(slot_, 0, cnt, h, kSm4, &hostKey, out, &len));
         }},
        {"hashing with short id 16 is refused without a command",
         [&] {
             uint8_t data[4] = {1, 2, 3, 4};
             EXPECT_EQ(0xE0603004u, drv_.DrvHashInit(slot_, 16, data, sizeof(data)));
             EXPECT_TRUE(Sent().empty());
         }},
        {"starting a started operation keeps the first one",
         [&] {
             uint32_t h = Import(kSm4, key);
             BlkSKeyOpParamTag first = Params(kSm4, 1, kCbc, 1, iv), second = Params(kSm4, 0, kEcb, 0, {});
             Bytes plain = Pattern(32);
             ASSERT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &first));
             Bytes out(64);
             uint32_t len = 64;
             ASSERT_EQ(0u,
                       drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, plain.data(), 20, out.data(), &len));
             out.resize(len);
             ClearSent();
             // The second start reports success but changes nothing, although it asks for ECB
             // decryption.
             EXPECT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &second));
             EXPECT_TRUE(Sent().empty());
             // Run starts once more with the second parameters, which is ignored too. The 4 held
             // bytes and the remaining 12 make the second block, and the final step adds a padding
             // block: 48 bytes in total, as for one CBC encryption.
             Bytes rest = Run(h, second, Bytes(plain.begin() + 20, plain.end()), {});
             out.insert(out.end(), rest.begin(), rest.end());
             EXPECT_EQ(Ossl(kSm4, true, key, iv, true, true, plain), out);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearSent();
        c.run();
        // Without this, the case that fills the table would leave no handle for the ones after it.
        Type1SKeyReleaseAll(ctx_);
    }
}

// The card takes whole blocks in each command: with a command size that is
// not a multiple of the block, long input still goes in whole-block pieces.
TEST_F(SKeyTest, LongInputGoesInWholeBlockPieces)
{
    // 1000 is not a multiple of 16. The largest whole-block piece below it is 992 bytes, or 62
    // blocks.
    card_.Config().maxCommand = 1000;
    card_.Config().maxReply = 1000;
    // Device information read earlier must be dropped, or the driver could go on using the former
    // command size.
    ASSERT_EQ(0u, FatCmdInvalidateDevInfo(slot_));
    const Bytes key = Random(16), iv = Random(16), plain = Pattern(3000);
    const uint32_t h = Import(kSm4, key);
    ClearSent();
    EXPECT_EQ(Ossl(kSm4, true, key, iv, true, true, plain), Run(h, Params(kSm4, 1, kCbc, 1, iv), plain, {}));
    std::vector<size_t> pieces = CipherData(0x02);
    ASSERT_FALSE(pieces.empty());
    for (size_t n : pieces) {
        EXPECT_EQ(0u, n % 16) << n;
        EXPECT_LE(n, 1000u);
    }
}

// A card error is returned unchanged and leaves the operation as it was: the
// held-back tail stays, and the repeated step continues the same result.
TEST_F(SKeyTest, CardErrorsLeaveTheOperationAsItWas)
{
    const Bytes key = Random(16), iv = Random(16), plain = Pattern(40);
    const uint32_t h = Import(kSm4, key);
    // Makes the card refuse cipher commands with this P1 until the predicate is cleared. The
    // driver must return the resulting status 6A80 in its own error code.
    auto refuse = [](uint8_t p1) {
        wire().fail = [p1](const Bytes &c) { return c.size() > 3 && c[1] == 0xCC && c[2] == p1; };
    };
    refuse(0x01);
    BlkSKeyOpParamTag p = Params(kSm4, 1, kCbc, 1, iv);
    EXPECT_EQ(0xE0616A80u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &p));
    EXPECT_EQ(0u, Record(h)->u4Flags & KV_T1_SKEY_STARTED);
    wire().fail = nullptr;
    ASSERT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &p));

    Bytes out(64);
    uint32_t len = 64;
    // 20 bytes in give 16 out and leave a tail of 4.
    ASSERT_EQ(0u, drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, plain.data(), 20, out.data(), &len));
    ASSERT_EQ(16u, len);
    refuse(0x02);
    uint32_t failed = 64;
    EXPECT_EQ(0xE0616A80u, drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, plain.data() + 20, 20,
                                                       out.data() + 16, &failed));
    // A failed update reports no output, and the tail still holds the same 4 bytes. The caller can
    // then pass the same 20 bytes again without losing or repeating data.
    EXPECT_EQ(0u, failed);
    EXPECT_EQ(4u, Record(h)->u4TailLen);
    wire().fail = nullptr;
    len = 48;
    // The 4 held bytes and 20 new ones make 24: 16 come out and 8 stay for the final step.
    ASSERT_EQ(0u,
              drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, plain.data() + 20, 20, out.data() + 16, &len));
    ASSERT_EQ(16u, len);
    refuse(0x03);
    len = 32;
    EXPECT_EQ(0xE0616A80u, drv_.DrvSKeyOperationFinal(slot_, 0, kNoCnt, h, out.data() + 32, &len));
    // A failed final step leaves the operation started, so it can be repeated. The 8 held bytes
    // then become one padded block, and the whole output is 48 bytes.
    EXPECT_NE(0u, Record(h)->u4Flags & KV_T1_SKEY_STARTED);
    wire().fail = nullptr;
    len = 32;
    ASSERT_EQ(0u, drv_.DrvSKeyOperationFinal(slot_, 0, kNoCnt, h, out.data() + 32, &len));
    out.resize(32 + len);
    EXPECT_EQ(Ossl(kSm4, true, key, iv, true, true, plain), out);
}

// ---- Bad input ----------------------------------------------------------------------------------
// Refused with the listed code before any card command, the key's record unchanged.
TEST_F(SKeyTest, BadInputIsRefusedBeforeAnyCommand)
{
    // This is the first key in the table and takes handle 2, which is why the loop below expects
    // handles 3 to 16 to stay free.
    const uint32_t h = Import(kSm4, Random(16));
    BlkSKeyOpParamTag ok = Params(kSm4, 1, kCbc, 0, Bytes(16, 0));
    BlkSKeyOpParamTag mode2 = Params(kSm4, 1, 2, 0, {}), mode3 = Params(kSm4, 1, 3, 0, {}),
                      otherAlg = Params(kAes128, 1, kEcb, 0, {});
    BlkSKeyParamTag kind1 = {}, kind2 = {}, kind3 = {}, unknownAlg = {}, find1 = {}, find3 = {};
    kind1.u4Kind = 1, kind1.u4Alg = kSm4;
    kind2.u4Kind = 2, kind2.u4Alg = kSm4;
    kind3.u4Kind = 3, kind3.u4Alg = kSm4;
    unknownAlg.u4Kind = 1, unknownAlg.u4Alg = 0x40;
    find1.u4Kind = 1, find3.u4Kind = 3;
    BlkAsymKeyTag ecdsa = {};
    ecdsa.algorithm = KV_ASYM_ALG_ECDSA_NOCURVE;
    const Bytes key16 = Random(16);
    uint8_t buf[600];
    uint32_t len = sizeof(buf), id = 0;
    // The codes keep two situations apart: a handle outside the table, such as 0 or 17, gives
    // 0xE0603005, while handle 9 is in range but free and gives 0xE0603107. A key that belongs to
    // another container or application gets the same code as a free handle.
    struct Case {
        const char *what;
        KvResult want;
        std::function<KvResult()> call;
    } cases[] = {
        {"start, handle 0", 0xE0603005u, [&] { return drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, 0, &ok); }},
        {"start, handle 17", 0xE0603005u,
         [&] { return drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, 17, &ok); }},
        {"update, handle 0", 0xE0603005u,
         [&] { return drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, 0, buf, 16, buf, &len); }},
        {"final, handle 17", 0xE0603005u,
         [&] { return drv_.DrvSKeyOperationFinal(slot_, 0, kNoCnt, 17, buf, &len); }},
        {"destroy, handle 0", 0xE0603005u, [&] { return drv_.DrvSKeyDestroy(slot_, 0, kNoCnt, 0); }},
        {"export, handle 17", 0xE0603005u,
         [&] { return drv_.DrvSKeyExport(slot_, 0, kNoCnt, 17, kSm4, &ecdsa, buf, &len); }},
        {"a free handle", 0xE0603107u, [&] { return drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, 9, &ok); }},
        {"another container's key", 0xE0603107u,
         [&] { return drv_.DrvSKeyOperationInit(slot_, 0, 1, h, &ok); }},
        {"another application's key", 0xE0603107u,
         [&] { return drv_.DrvSKeyOperationInit(slot_, 255, kNoCnt, h, &ok); }},
        {"an application id other than 0 and 255", 0xE0603005u,
         [&] { return drv_.DrvSKeyOperationInit(slot_, 1, kNoCnt, h, &ok); }},
        {"parameters of another algorithm", 0xE0603107u,
         [&] { return drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &otherAlg); }},
        {"mode 2", 0xE0603004u, [&] { return drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &mode2); }},
        {"mode 3", 0xE0603004u, [&] { return drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &mode3); }},
        {"update before a start", 0xE0603107u,
         [&] { return drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, buf, 16, buf, &len); }},
        {"final before a start", 0xE0603107u,
         [&] { return drv_.DrvSKeyOperationFinal(slot_, 0, kNoCnt, h, buf, &len); }},
        {"create, unknown algorithm", 0xE0603004u,
         [&] { return drv_.DrvSKeyCreate(slot_, 0, kNoCnt, 0x40, 0, nullptr, nullptr, nullptr, &id); }},
        {"create, RC4", 0xE0603004u,
         [&] {
             return drv_.DrvSKeyCreate(slot_, 0, kNoCnt, KV_SYMM_RC4, 0, nullptr, nullptr, nullptr, &id);
         }},
        {"create, wrapping key of another algorithm", 0xE0603004u,
         [&] { return drv_.DrvSKeyCreate(slot_, 0, kNoCnt, kSm4, 0, &ecdsa, buf, &len, &id); }},
        {"import, unknown algorithm", 0xE0603004u,
         [&] { return drv_.DrvSKeyImport(slot_, 0, kNoCnt, &unknownAlg, key16.data(), 16, &id); }},
        {"import, kind 2", 0xE0603004u,
         [&] { return drv_.DrvSKeyImport(slot_, 0, kNoCnt, &kind2, key16.data(), 16, &id); }},
        {"import, kind 3", 0xE0600003u,
         [&] { return drv_.DrvSKeyImport(slot_, 0, kNoCnt, &kind3, key16.data(), 16, &id); }},
        {"import, a key one byte short", 0xE0603004u,
         [&] { return drv_.DrvSKeyImport(slot_, 0, kNoCnt, &kind1, key16.data(), 15, &id); }},
        {"find, kind 1", 0xE0603004u, [&] { return drv_.DrvSKeyFind(slot_, 0, kNoCnt, &find1, &id); }},
        {"find, kind 3", 0xE0600003u, [&] { return drv_.DrvSKeyFind(slot_, 0, kNoCnt, &find3, &id); }},
        {"hash, short id 16", 0xE0603004u, [&] { return drv_.DrvHashInit(slot_, 16, buf, 4); }},
        {"hash, 256 bytes at the start", 0xE0603004u, [&] { return drv_.DrvHashInit(slot_, 3, buf, 256); }},
        {"hash update, short id 17", 0xE0603004u,
         [&] { return drv_.DrvHashUpdate(slot_, 17, buf, 4, nullptr, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Copies the record's 304 bytes before the call, so that a refused call which still
        // changed a field is noticed.
        Bytes before(reinterpret_cast<uint8_t *>(Record(h)), reinterpret_cast<uint8_t *>(Record(h)) + 304);
        ClearSent();
        // Several calls can change the length through its pointer, so each case starts with the
        // full size again.
        len = sizeof(buf);
        EXPECT_EQ(c.want, c.call());
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(before, Bytes(reinterpret_cast<uint8_t *>(Record(h)),
                                reinterpret_cast<uint8_t *>(Record(h)) + 304));
        // A refused create or import must not leave a half-made key behind.
        for (uint32_t other = 3; other <= 16; ++other)
            EXPECT_EQ(0u, Record(other)->u4Flags) << "handle " << other;
    }
    // The length pointer may be left out for a MAC only.
    ASSERT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &ok));
    ClearSent();
    EXPECT_EQ(0xE0603004u, drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, buf, 16, buf, nullptr));
    EXPECT_TRUE(Sent().empty());
}

// ---- Wrapping -------------------------------------------------------------------------------------
TEST_F(SKeyTest, WrappedKeysOpenWithOpenSsl)
{
    Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")),
        rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048));
    ASSERT_TRUE(sm2 && rsa);
    const BlkAsymKeyTag sm2Pub = Sm2Record(sm2.get()), rsaPub = RsaRecord(rsa.get());
    struct Case {
        const char *what;
        const BlkAsymKeyTag *wrap;
        EVP_PKEY *unwrap;
        // Wrapping under SM2 adds 96 bytes, for the point and the hash: 16 + 96 = 112 and 32 + 96
        // = 128. Under RSA-2048 the result has the size of the modulus, 256 bytes, whatever the
        // key length.
        uint32_t alg, need;
    } cases[] = {
        {"SM4 under SM2 fits 112 bytes", &sm2Pub, sm2.get(), kSm4, 112},
        {"AES-256 under SM2", &sm2Pub, sm2.get(), kAes256, 128},
        {"SM4 under RSA-2048", &rsaPub, rsa.get(), kSm4, 256},
        {"three-key triple DES under RSA-2048", &rsaPub, rsa.get(), k3Des3, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool isSm2 = c.wrap == &sm2Pub;
        Bytes out(c.need);
        // One byte too little must give the buffer error, report the needed size and leave handle
        // 2 free. The retry below then gets exactly that handle.
        uint32_t len = c.need - 1, h = 0;
        EXPECT_EQ(0xE060300Cu, drv_.DrvSKeyCreate(slot_, 0, kNoCnt, c.alg, 0, c.wrap, out.data(), &len, &h));
        EXPECT_EQ(c.need, len);
        EXPECT_EQ(0u, Record(2)->u4Flags) << "a failed wrap keeps no key";
        len = c.need;
        ASSERT_EQ(0u, drv_.DrvSKeyCreate(slot_, 0, kNoCnt, c.alg, 0, c.wrap, out.data(), &len, &h));
        EXPECT_EQ(2u, h);
        EXPECT_EQ(c.need, len);
        Bytes key = isSm2 ? OsslSm2Decrypt(c.unwrap, out) : OsslRsaDecrypt(c.unwrap, out);
        ASSERT_EQ(Info(c.alg).key, key.size());
        // The key the driver keeps is the one that was wrapped.
        Bytes block = Pattern(Info(c.alg).block);
        // Encrypting one block with the key OpenSSL unwrapped and with the driver's handle
        // compares the two keys without reading the driver's record.
        EXPECT_EQ(Ossl(c.alg, false, key, {}, true, false, block),
                  Run(h, Params(c.alg, 1, kEcb, 0, {}), block, {}));
        // Exporting gives the same key again.
        Bytes again(c.need);
        len = c.need;
        ASSERT_EQ(0u, drv_.DrvSKeyExport(slot_, 0, kNoCnt, h, c.alg, c.wrap, again.data(), &len));
        // Compares the opened keys and not the wrapped bytes, because both kinds of wrapping use
        // fresh random data and differ from call to call.
        EXPECT_EQ(key, isSm2 ? OsslSm2Decrypt(c.unwrap, again) : OsslRsaDecrypt(c.unwrap, again));
        len = c.need - 1;
        EXPECT_EQ(0xE060300Cu, drv_.DrvSKeyExport(slot_, 0, kNoCnt, h, c.alg, c.wrap, again.data(), &len));
        EXPECT_EQ(c.need, len);
        // The algorithm passed to the export must match the key's own.
        EXPECT_EQ(0xE0603107u, drv_.DrvSKeyExport(slot_, 0, kNoCnt, h, kDes, c.wrap, again.data(), &len));
        // Frees handle 2 for the next case, which expects it again.
        EXPECT_EQ(0u, drv_.DrvSKeyDestroy(slot_, 0, kNoCnt, h));
    }
}

TEST_F(SKeyTest, PoolFailureFailsCreation)
{
    uint32_t h = 0;
    g_poolFails = true;
    EXPECT_EQ(KV_ERR_RANDOM, drv_.DrvSKeyCreate(slot_, 0, kNoCnt, kSm4, 0, nullptr, nullptr, nullptr, &h));
    g_poolFails = false;
    // No record may be left in use by the failed creation. The creation that follows shows that
    // the driver recovers once random data is available.
    for (uint32_t k = 1; k <= 16; ++k)
        EXPECT_EQ(0u, Record(k)->u4Flags);
    EXPECT_EQ(0u, drv_.DrvSKeyCreate(slot_, 0, kNoCnt, kSm4, 0, nullptr, nullptr, nullptr, &h));
}

// Destroy zeroes the record and frees a running host cipher; a successful
// final frees it too; closing frees what is left (the leak checker watches).
TEST_F(SKeyTest, RecordsAndHostCiphersAreWipedAndFreed)
{
    const Bytes key = Random(24), iv = Random(8), data = Pattern(13);
    uint8_t out[64];
    uint32_t len = sizeof(out);
    // Three-key triple DES with a known key runs on the host, so starting it creates the cipher
    // object that this test follows.
    BlkSKeyOpParamTag p = Params(k3Des3, 1, kCbc, 1, iv);

    uint32_t h = Import(k3Des3, key);
    ASSERT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &p));
    ASSERT_TRUE(Record(h)->pHostCipher != nullptr);
    ASSERT_EQ(0u, drv_.DrvSKeyOperationUpdate(slot_, 0, kNoCnt, h, data.data(), 13, out, &len));
    len = sizeof(out);
    ASSERT_EQ(0u, drv_.DrvSKeyOperationFinal(slot_, 0, kNoCnt, h, out, &len));
    EXPECT_TRUE(Record(h)->pHostCipher == nullptr);
    EXPECT_EQ(0u, Record(h)->u4Flags & KV_T1_SKEY_STARTED);

    // Starts again and destroys the key in the middle of the operation, so the cipher must be
    // freed by the destroy and not by a final step.
    ASSERT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &p));
    ASSERT_TRUE(Record(h)->pHostCipher != nullptr);
    EXPECT_EQ(0u, drv_.DrvSKeyDestroy(slot_, 0, kNoCnt, h));
    EXPECT_EQ(Bytes(304, 0),
              Bytes(reinterpret_cast<uint8_t *>(Record(h)), reinterpret_cast<uint8_t *>(Record(h)) + 304));

    h = Import(k3Des3, key);
    // Leaves an operation running on purpose, so that closing the driver has a key and a cipher
    // left to free.
    ASSERT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, kNoCnt, h, &p));
    EXPECT_EQ(0u, drv_.DrvClose(slot_, 0));
    ctx_ = nullptr;
    // After the close no mounted context may be found for the slot. The fixture's pointer was
    // cleared first, because it referred to the closed one.
    EXPECT_NE(0u, Type1GetMountedCtx(slot_, &ctx_));
}

// ---- Key agreement ----------------------------------------------------------------------------------
// The card's key 255 equals the key this system's own SM2 key agreement makes
// as the peer: one block encrypted on both sides.
TEST_F(SKeyTest, KeyAgreementInBothRoles)
{
    BlkAsymKeyTag cardPub = {};
    const uint32_t cnt = SeedSm2Container(&cardPub);
    BlkAsymKeyTag hostKey = {};
    hostKey.algorithm = KV_ASYM_ALG_SM2;
    hostKey.byteLen = 32;
    ASSERT_EQ(0u, KvSm2GenKey(hostKey.body.sm2.d, hostKey.body.sm2.x, hostKey.body.sm2.y));
    BlkAsymKeyTag hostPub = hostKey;
    // The driver is given the peer's public half alone, with the private value zeroed. The host's
    // own calls use hostKey.
    memset(hostPub.body.sm2.d, 0, 32);
    // The driver takes identities with an explicit length and no terminator, while the host
    // functions take strings. Both sides must use the same bytes, 6 and 4 long, or the keys
    // differ.
    const auto *cardId = reinterpret_cast<const uint8_t *>("card-1"),
               *hostId = reinterpret_cast<const uint8_t *>("host");

    for (uint32_t alg : {kSm4, k3Des3, kAes128}) {
        const size_t keyLen = Info(alg).key;
        const Bytes block = Pattern(Info(alg).block, 9);
        {
            SCOPED_TRACE("the card starts");
            BlkAsymKeyTag cardTmp = {}, hostTmp = {};
            uint32_t agreement = 0, h = 0;
            ClearSent();
            ASSERT_EQ(0u,
                      drv_.DrvSm2KeyAgreeGenData(slot_, 0, cnt, 1, alg, 0, cardId, 6, &cardTmp, &agreement));
            EXPECT_EQ(alg, agreement & 0xFFFFu) << "the algorithm, beside the agreement's start number";
            EXPECT_EQ(0x00, Sent().back()[2]);
            EXPECT_EQ(Info(alg).id == kSm4 ? 8 : alg == k3Des3 ? 2 : 5, Sent().back()[3]) << "card code";
            Bytes key(keyLen);
            // The host answers between the card's two steps: it needs the card's temporary key
            // from the first and produces the one that the second needs. Its copy of the session
            // key is ready here.
            ASSERT_EQ(0u, KvSm2AgtResponderGenSKey("card-1", &cardPub, &cardTmp, "host", &hostKey,
                                                   (uint32_t)keyLen, &hostTmp, key.data()));
            ASSERT_EQ(0u,
                      drv_.DrvSm2KeyAgreeGenKey(slot_, 0, cnt, agreement, hostId, 4, &hostPub, &hostTmp, &h));
            // A zero key length shows that the host holds no key bytes. The record points to the
            // card's key 255 through the low byte of the id.
            EXPECT_EQ(0u, Record(h)->u4KeyLen);
            EXPECT_EQ(255u, Record(h)->u4CardKeyId & 0xFFu);
            ClearSent();
            EXPECT_EQ(Ossl(alg, false, key, {}, true, false, block),
                      Run(h, Params(alg, 1, kEcb, 0, {}), block, {}, cnt));
            EXPECT_EQ(1u, CipherCommands(0x04)) << "the card's key, also for three-key triple DES";
            uint8_t out[256];
            uint32_t len = sizeof(out);
            EXPECT_EQ(0xE0603001u, drv_.DrvSKeyExport(slot_, 0, cnt, h, alg, &hostPub, out, &len));
            EXPECT_EQ(0u, drv_.DrvSKeyDestroy(slot_, 0, cnt, h));
        }
        {
            SCOPED_TRACE("the card responds");
            BlkAsymKeyTag cardTmp = {}, hostTmp = {};
            KvSm2AgtHandle agt = nullptr;
            // The order is reversed in this role. The host makes its temporary key first, the card
            // answers with its own and derives the key in one call, and the host finishes last
            // with the card's answer.
            ASSERT_EQ(0u, KvSm2AgtSponsorInit("host", &hostKey, &hostTmp, &agt));
            uint32_t h = 0;
            ASSERT_EQ(0u, drv_.DrvSm2KeyAgreeGenDataAndKey(slot_, 0, cnt, 1, alg, 0, hostId, 4, cardId, 6,
                                                           &hostPub, &hostTmp, &cardTmp, &h));
            Bytes key(keyLen);
            EXPECT_EQ(
                0u, KvSm2AgtSponsorGenSKey(agt, "card-1", &cardPub, &cardTmp, (uint32_t)keyLen, key.data()));
            KvSm2AgtSponsorFinal(&agt);
            EXPECT_EQ(0u, Record(h)->u4KeyLen);
            EXPECT_EQ(alg, Record(h)->u4Alg);
            EXPECT_EQ(Ossl(alg, false, key, {}, true, false, block),
                      Run(h, Params(alg, 1, kEcb, 0, {}), block, {}, cnt));
            EXPECT_EQ(0u, drv_.DrvSKeyDestroy(slot_, 0, cnt, h));
        }
    }
}

TEST_F(SKeyTest, KeyAgreementNeedsAnSm2PrivateKey)
{
    BlkAsymKeyTag cardPub = {}, tmp = {};
    const uint32_t cnt = SeedSm2Container(&cardPub);
    uint32_t agreement = 0, h = 0;
    const uint8_t id[4] = {'c', 'a', 'r', 'd'};
    // The signing block names no key; an RSA exchange key is not SM2.
    EXPECT_EQ(0xE060310Au, drv_.DrvSm2KeyAgreeGenData(slot_, 0, cnt, 2, kSm4, 0, id, 4, &tmp, &agreement));
    uint8_t *rec = nullptr;
    ASSERT_EQ(0u, Type1ResolveContainer(ctx_, cnt, &rec));
    uint8_t copy[KV_T1_CNT_SIZE];
    memcpy(copy, rec, sizeof(copy));
    // Offset 104 is the fifth byte of the exchange block that SeedSm2Container wrote at offset
    // 100. Both ways of starting an agreement must then refuse the key.
    copy[104] = 0;
    ASSERT_EQ(0u, Type1WriteContainer(ctx_, cnt, copy));
    ClearSent();
    EXPECT_EQ(0xE060310Au, drv_.DrvSm2KeyAgreeGenData(slot_, 0, cnt, 1, kSm4, 0, id, 4, &tmp, &agreement));
    EXPECT_EQ(0xE060310Au, drv_.DrvSm2KeyAgreeGenDataAndKey(slot_, 0, cnt, 1, kSm4, 0, id, 4, id, 4, &cardPub,
                                                            &cardPub, &tmp, &h));
    // Puts the SM2 marking back, so that the errors below come from the algorithm or the container
    // and not from the key type.
    copy[104] = 1;
    ASSERT_EQ(0u, Type1WriteContainer(ctx_, cnt, copy));
    ClearSent();
    EXPECT_EQ(0xE0603004u, drv_.DrvSm2KeyAgreeGenData(slot_, 0, cnt, 1, 0x40, 0, id, 4, &tmp, &agreement));
    // The agreement value carries the algorithm in its low 16 bits, so 0x40 is refused here as an
    // unknown algorithm.
    EXPECT_EQ(0xE0603004u, drv_.DrvSm2KeyAgreeGenKey(slot_, 0, cnt, 0x40, id, 4, &cardPub, &cardPub, &h));
    EXPECT_EQ(0xE0603105u,
              drv_.DrvSm2KeyAgreeGenData(slot_, 0, cnt + 1, 1, kSm4, 0, id, 4, &tmp, &agreement));

    // A key imported for a container needs that container's private key.
    const Bytes key = Random(16);
    BlkSKeyParamTag p = {};
    p.u4Kind = 1;
    p.u4Alg = kSm4;
    // Spec 1 is the exchange key and exists, spec 2 is the signing block that names no key, and
    // spec 3 is outside the valid values.
    for (auto [spec, want] : {std::pair<uint32_t, KvResult>{1, 0}, {2, 0xE060310Au}, {3, 0xE0603004u}}) {
        p.u4KeySpec = spec;
        EXPECT_EQ(want, drv_.DrvSKeyImport(slot_, 0, cnt, &p, key.data(), 16, &h)) << spec;
    }
    // The handle must still name the first, successful import, so the two refused ones must not
    // have overwritten it.
    EXPECT_EQ(cnt, Record(h)->u4Container);
    p.u4KeySpec = 1;
    EXPECT_EQ(0xE0603105u, drv_.DrvSKeyImport(slot_, 0, cnt + 1, &p, key.data(), 16, &h));
    // Nothing was sent since the last ClearSent: the refusals happen on the host, and an imported
    // key is stored there too.
    EXPECT_TRUE(Sent().empty());
}

// ---- Hashing on the card -------------------------------------------------------------------------------
TEST_F(SKeyTest, CardHashingEqualsOpenSsl)
{
    const char *names[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};
    // The three lengths are not multiples of 64 or 128, so data left over from one call has to be
    // joined with the next.
    const Bytes head = Pattern(100, 3), body = Pattern(3000, 5), last = Pattern(50, 7);
    Bytes all = head;
    all.insert(all.end(), body.begin(), body.end());
    all.insert(all.end(), last.begin(), last.end());
    for (uint32_t id = 1; id <= 6; ++id) {
        SCOPED_TRACE(names[id - 1]);
        const Bytes want = t1ossl::Digest(names[id - 1], all);
        ClearSent();
        ASSERT_EQ(0u, drv_.DrvHashInit(slot_, id, head.data(), (uint32_t)head.size()));
        // Starts at a nonzero value so that the check below proves the update wrote a zero there.
        uint32_t none = 7;
        ASSERT_EQ(0u, drv_.DrvHashUpdate(slot_, id, body.data(), (uint32_t)body.size(), nullptr, &none));
        EXPECT_EQ(0u, none);
        // A short digest buffer is answered before the card finishes.
        uint8_t digest[64];
        uint32_t len = (uint32_t)want.size() - 1;
        EXPECT_EQ(0xE060300Cu,
                  drv_.DrvHashFinal(slot_, id, last.data(), (uint32_t)last.size(), digest, &len));
        EXPECT_EQ(want.size(), len);
        // The finishing command was not sent, so the card's hash is still open and the same last
        // bytes can be passed again with a large enough buffer.
        EXPECT_EQ(0u, CipherCommands(0x08));
        len = sizeof(digest);
        ASSERT_EQ(0u, drv_.DrvHashFinal(slot_, id, last.data(), (uint32_t)last.size(), digest, &len));
        EXPECT_EQ(want, Bytes(digest, digest + len));
        // P2 is 0xC0 plus the short id: 0xC1 for MD5 and 0xC6 for SM3.
        for (const Bytes &c : Sent())
            EXPECT_EQ(0xC0 + id, c[3]) << "one algorithm byte per short id";
        EXPECT_GT(CipherCommands(0x07), 2u) << "the update goes in pieces of the command size";

        // Nothing but the final command: the digest of the empty message.
        ASSERT_EQ(0u, drv_.DrvHashInit(slot_, id, nullptr, 0));
        len = sizeof(digest);
        ASSERT_EQ(0u, drv_.DrvHashFinal(slot_, id, nullptr, 0, digest, &len));
        // The result must not contain data from the hash just finished, so this also shows that a
        // new start resets the card's state.
        EXPECT_EQ(t1ossl::Digest(names[id - 1], {}), Bytes(digest, digest + len));
    }
}

} // namespace
