// Key pairs imported from envelopes through the test client: OpenSSL builds
// the envelopes (the private key encrypted under a symmetric key that is
// encrypted to the container's signature key), the imported exchange key then
// decrypts what OpenSSL encrypted to its public key, on both token types.
// The library's own exports: envelopes made by KvGmEnvelopData, requests of
// KvCertReq that OpenSSL verifies, and KvClearCachePin.
#include "client/skf_app_fixture.h"
#include "client/skf_openssl.h"

#include "kvbase.h"

#include <dlfcn.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace skfclient {
namespace {

constexpr ULONG SGD_3DES3_ECB = 0x80000401;
constexpr ULONG kSm2Bits = 256;

struct Cipher {
    ULONG algId;
    const char *name; // OpenSSL's, under a zero IV where it chains
    // Length KeyOf is asked for: 16 bytes for SM4, 24 for the three 8-byte keys of 3DES.
    size_t keyLen;
};
constexpr Cipher kSm4Ecb = {SGD_SM4_ECB, "SM4-ECB", 16};
// An SM2 private value fills two 16-byte blocks. Under a zero IV, ECB and CBC agree on the first
// block and differ on the second, so an import that used the wrong mode would install a key whose
// lower half is wrong.
constexpr Cipher kSm4Cbc = {SGD_SM4_CBC, "SM4-CBC", 16};
constexpr Cipher k3DesEcb = {SGD_3DES3_ECB, "DES-EDE3-ECB", 24};

// Gives a repeatable key in which no two bytes are equal: 0x31, 0x38, 0x3F and so on, up to 0xD2
// at index 23. The three 8-byte parts of a 24-byte key therefore differ, which keeps 3DES from
// collapsing into single DES.
Bytes KeyOf(size_t len)
{
    Bytes k(len);
    for (size_t i = 0; i < len; ++i)
        k[i] = uint8_t(0x31 + 7 * i);
    return k;
}

// An ENVELOPEDKEYBLOB for the SM2 key pair exchange, its private value
// encrypted with cipher under k and k SM2-encrypted to wrapTo.
Bytes Sm2Envelope(const Cipher &cipher, const Bytes &k, const OsslKey &exchange, const OsslKey &wrapTo)
{
    // The wrapped key has to be made first, because its size decides how large the envelope is. An
    // empty result tells the caller that a step failed.
    Bytes wrapped = Sm2EncryptToBlob(wrapTo, k);
    if (wrapped.empty())
        return {};
    // ECCCipherBlob comes last and ends in a ciphertext of variable length, so the size is its
    // offset plus the bytes really produced. The zero fill also supplies each field that is not
    // set below.
    Bytes blob(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data());
    env->Version = 1;
    env->ulSymmAlgID = cipher.algId;
    env->ulBits = kSm2Bits;
    Bytes d = Sm2PrivateScalar(exchange);
    // No padding: 32 bytes are whole blocks for SM4 and for 3DES alike, so the output must be
    // exactly 32 bytes as well. Any other size means the encryption failed.
    Bytes encrypted = CipherEncrypt(cipher.name, k, Bytes(16, 0), d, false);
    if (encrypted.size() != 32)
        return {};
    // The value sits 32 bytes into its field, behind zeros left by the blob's initial fill.
    memcpy(env->cbEncryptedPriKey + 32, encrypted.data(), 32);
    env->PubKey = Sm2PublicBlob(exchange);
    memcpy(blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(), wrapped.size());
    return blob;
}

// The flat form a type-1 token takes: the private value SM2-encrypted to
// wrapTo, no symmetric key.
Bytes Sm2FlatEnvelope(const OsslKey &exchange, const OsslKey &wrapTo)
{
    // Here the SM2 ciphertext holds the 32-byte private value itself, where Sm2Envelope puts the
    // symmetric key. ulSymmAlgID and cbEncryptedPriKey stay zero below.
    Bytes wrapped = Sm2EncryptToBlob(wrapTo, Sm2PrivateScalar(exchange));
    Bytes blob(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data());
    env->Version = 1;
    env->ulBits = kSm2Bits;
    env->PubKey = Sm2PublicBlob(exchange);
    memcpy(blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(), wrapped.size());
    return blob;
}

// The RSA envelope: the PKCS#1 private key with PKCS#5 padding encrypted
// under k, and k PKCS#1-encrypted to wrapTo.
struct RsaEnvelope {
    // Passed to ImportRSAKeyPair as two separate buffers, since RSA has no single envelope blob.
    // Under an RSA-2048 signature key, wrapped is 256 bytes.
    Bytes wrapped, encrypted;
};
RsaEnvelope MakeRsaEnvelope(const Cipher &cipher, const Bytes &k, const OsslKey &exchange,
                            const OsslKey &wrapTo)
{
    RsaEnvelope e;
    e.wrapped = RsaEncryptPkcs1(wrapTo, k);
    // Padding is on because a DER private key need not end on a block boundary. PKCS#5 adds at
    // least one byte, so the result is whole blocks and longer than the DER.
    e.encrypted = CipherEncrypt(cipher.name, k, Bytes(16, 0), RsaPrivateDer(exchange), true);
    return e;
}

using GmEnvelopData = uint32_t (*)(const BlkAsymKeyTag *, uint32_t, const BlkAsymKeyTag *, BYTE *, uint32_t *,
                                   BYTE *, uint32_t *);
using CertReq = uint32_t (*)(DEVHANDLE, HAPPLICATION, HCONTAINER, uint32_t, uint32_t, uint32_t, const char *,
                             const char *, const BlkAsymKeyTag *, const BlkAsymKeyTag *, BYTE *, uint32_t *);
using ClearCachePin = uint32_t (*)(HANDLE);

// Key records of the base library from OpenSSL's keys and from blobs.
std::unique_ptr<BlkAsymKeyTag> Sm2Record(const Bytes &xy, const Bytes &d)
{
    // The record starts zeroed, so without d it describes a public key only. xy must hold 64
    // bytes, x then y.
    std::unique_ptr<BlkAsymKeyTag> key(new BlkAsymKeyTag());
    key->algorithm = KV_ASYM_ALG_SM2;
    key->byteLen = 32;
    memcpy(key->body.sm2.x, xy.data(), 32);
    memcpy(key->body.sm2.y, xy.data() + 32, 32);
    if (!d.empty())
        memcpy(key->body.sm2.d, d.data(), 32);
    return key;
}
// Converts between two layouts: the blob right-aligns its numbers in 256-byte and 128-byte fields,
// while the record starts them at offset 0. For 1024 bits, n is 128 and half is 64, so the modulus
// is read from offset 128 and each prime from offset 64. For 2048 bits both offsets are 0.
std::unique_ptr<BlkAsymKeyTag> RsaRecord(const RSAPRIVATEKEYBLOB &blob, bool withPrivate)
{
    std::unique_ptr<BlkAsymKeyTag> key(new BlkAsymKeyTag());
    const size_t n = blob.BitLen / 8, half = n / 2;
    key->algorithm = KV_ASYM_ALG_RSA;
    key->byteLen = uint32_t(n);
    BlkAsymRsaBody &rsa = key->body.rsa;
    // Drops leading zeros from the 4-byte big-endian exponent: 00 01 00 01 gives skip 1 and length
    // 3. Stopping at 3 keeps at least one byte, even for an exponent of zero.
    size_t skip = 0;
    while (skip < 3 && blob.PublicExponent[skip] == 0)
        ++skip;
    rsa.pubExpLen = uint32_t(4 - skip);
    memcpy(rsa.pubExp, blob.PublicExponent + skip, rsa.pubExpLen);
    memcpy(rsa.modulus, blob.Modulus + 256 - n, n);
    if (withPrivate) {
        memcpy(rsa.privExp, blob.PrivateExponent + 256 - n, n);
        memcpy(rsa.prime1, blob.Prime1 + 128 - half, half);
        memcpy(rsa.prime2, blob.Prime2 + 128 - half, half);
        memcpy(rsa.exponent1, blob.Prime1Exponent + 128 - half, half);
        memcpy(rsa.exponent2, blob.Prime2Exponent + 128 - half, half);
        memcpy(rsa.coefficient, blob.Coefficient + 128 - half, half);
    }
    return key;
}
std::unique_ptr<BlkAsymKeyTag> RsaPublicRecord(const RSAPUBLICKEYBLOB &pub)
{
    // The public blob's fields must be the leading fields of the private blob for this copy to
    // work. The private fields stay zero and are not read, because withPrivate is false.
    RSAPRIVATEKEYBLOB blob = {};
    memcpy(&blob, &pub, sizeof(pub));
    return RsaRecord(blob, false);
}

// The raw SM2 ciphertext x || y || hash || C as an ECCCIPHERBLOB.
Bytes CipherBlobOfRaw(const Bytes &raw)
{
    // 164 is the blob's fixed part: two 64-byte coordinates, a 32-byte hash and a 4-byte length.
    // 96 is what precedes C in the raw form. A wrapped 16-byte key is 112 raw bytes, so the blob
    // has 180 bytes and CipherLen 16. raw must have at least 96 bytes, as the subtraction is
    // unsigned.
    Bytes blob(164 + raw.size() - 96, 0);
    auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    // Each 32-byte coordinate goes in the upper half of its 64-byte field, behind zeros.
    memcpy(b->XCoordinate + 32, raw.data(), 32);
    memcpy(b->YCoordinate + 32, raw.data() + 32, 32);
    memcpy(b->HASH, raw.data() + 64, 32);
    b->CipherLen = ULONG(raw.size() - 96);
    memcpy(blob.data() + 164, raw.data() + 96, raw.size() - 96);
    return blob;
}

// Shared steps for the import tests. Container makes the signature key that envelopes are wrapped
// to. ExchangePublic and the two decrypt checks then show what an import did to the public and the
// private half of the exchange key. The command helpers read the token's trace, so a test calls
// ClearCommands just before the step it wants to observe.
class SkfKeyPairImport : public SkfAppTest {
protected:
    // A container whose signature key is SM2 (or RSA-2048), on a logged-in
    // token; *signKey is OpenSSL's copy of its public key.
    HCONTAINER Container(const Token &t, const char *name, bool rsa, OsslKey *signKey)
    {
        // GoogleTest's ASSERT macros need a void function, so failures here are only recorded and
        // execution goes on. Callers that depend on the key test signKey themselves.
        HCONTAINER cnt = nullptr;
        // The call takes a writable char pointer, hence the copy of the name.
        std::string copy = name;
        EXPECT_EQ(SAR_OK, F().CreateContainer(t.app, &copy[0], &cnt)) << name;
        if (rsa) {
            RSAPUBLICKEYBLOB pub = {};
            EXPECT_EQ(SAR_OK, F().GenRSAKeyPair(cnt, 2048, &pub)) << name;
            *signKey = RsaKeyFromPublicBlob(pub);
        } else {
            ECCPUBLICKEYBLOB pub = {};
            EXPECT_EQ(SAR_OK, F().GenECCKeyPair(cnt, SGD_SM2_1, &pub)) << name;
            *signKey = Sm2KeyFromBlob(pub);
        }
        return cnt;
    }
    // The container's exchange public key as its blob bytes (empty when it
    // has none).
    Bytes ExchangePublic(HCONTAINER cnt)
    {
        // Sized for the RSA blob, the larger of the two kinds, so one buffer serves both. len
        // carries the capacity in and the real size out, and the resize lets callers compare exact
        // bytes. FALSE_ asks for the exchange key, not the signature key.
        Bytes blob(sizeof(RSAPUBLICKEYBLOB));
        ULONG len = ULONG(blob.size());
        if (F().ExportPublicKey(cnt, FALSE_, blob.data(), &len) != SAR_OK)
            return {};
        blob.resize(len);
        return blob;
    }
    // The imported SM2 exchange key decrypts OpenSSL's ciphertext to it.
    void ExpectSm2Decrypts(HCONTAINER cnt, const OsslKey &exchange, const std::string &what)
    {
        // 21 bytes, deliberately checked with their length: the output buffer has 64, and only a
        // returned len of 21 makes the comparison below hold.
        Bytes plain = FromHex("0123456789abcdeffedcba98765432100011223344");
        Bytes blob = Sm2EncryptToBlob(exchange, plain);
        ASSERT_FALSE(blob.empty());
        Bytes out(64);
        ULONG len = ULONG(out.size());
        ASSERT_EQ(SAR_OK, F().ECCDecrypt(cnt, FALSE_, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()),
                                         out.data(), &len))
            << what;
        out.resize(len);
        EXPECT_EQ(plain, out) << what;
    }
    // The RSA counterpart of ExpectSm2Decrypts. It works for 2048-bit exchange keys only, since
    // the ciphertext must be 256 bytes. The token has to strip the PKCS#1 padding itself for the
    // output to equal plain.
    void ExpectRsaDecrypts(HCONTAINER cnt, const OsslKey &exchange, const std::string &what)
    {
        Bytes plain = FromHex("5365637265742064617461206f6620746865207465737421");
        Bytes cipher = RsaEncryptPkcs1(exchange, plain);
        ASSERT_EQ(256u, cipher.size());
        Bytes out(256);
        ULONG len = ULONG(out.size());
        ASSERT_EQ(SAR_OK, F().RSADecrypt(cnt, FALSE_, cipher.data(), 256, out.data(), &len)) << what;
        out.resize(len);
        EXPECT_EQ(plain, out) << what;
    }
    // A traced command is the hex of its APDU: class and instruction lead it.
    // Matching them anywhere else would also count random key bytes.
    static bool HasHeader(const std::string &line, const char *classAndInstruction)
    {
        // Four hex digits are the two header bytes, compared without regard to case. A line
        // shorter than that cannot match.
        return line.size() >= 4 && strncasecmp(line.c_str(), classAndInstruction, 4) == 0;
    }
    // Whether a type-1 card ran a session-key cipher (80 CC).
    bool SentCipherCommand(uint32_t id)
    {
        for (const std::string &line : Commands(id))
            if (HasHeader(line, "80CC"))
                return true;
        return false;
    }
    // The type-1 card's key-import commands in the trace (80 FA).
    std::vector<std::string> ImportCommands(uint32_t id)
    {
        // Returns the whole lines, so a test can count the imports and also look into their
        // parameters.
        std::vector<std::string> out;
        for (const std::string &line : Commands(id))
            if (HasHeader(line, "80FA"))
                out.push_back(line);
        return out;
    }
};

// One container takes the envelopes in turn, so each import after the first must replace an
// exchange key already there. Every round has a fresh pair, which means a key left over from the
// round before would fail both the public key comparison and the decryption.
TEST_F(SkfKeyPairImport, Sm2EnvelopesInstallTheExchangeKey)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        OsslKey signKey;
        HCONTAINER cnt = Container(t, "EnvSm2", false, &signKey);
        ASSERT_TRUE(signKey);
        for (const Cipher &cipher : {kSm4Ecb, kSm4Cbc, k3DesEcb}) {
            OsslKey exchange = NewSm2Key();
            Bytes blob = Sm2Envelope(cipher, KeyOf(cipher.keyLen), exchange, signKey);
            ASSERT_FALSE(blob.empty()) << cipher.name;
            // Empties the trace so that commands from login, key generation or an earlier cipher
            // are not counted as part of this import.
            ClearCommands(t.id);
            ASSERT_EQ(SAR_OK, F().ImportECCKeyPair(cnt, reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data())))
                << cipher.name;
            ECCPUBLICKEYBLOB expected = Sm2PublicBlob(exchange);
            // Compares the whole blob as raw bytes, bit length and padding zeros included. A
            // missing exchange key shows up as an empty vector and fails too.
            EXPECT_EQ(
                Bytes(reinterpret_cast<uint8_t *>(&expected), reinterpret_cast<uint8_t *>(&expected + 1)),
                ExchangePublic(cnt))
                << cipher.name;
            if (type == 1) {
                EXPECT_TRUE(SentCipherCommand(t.id)) << "the card opens the envelope's key: " << cipher.name;
            }
            ExpectSm2Decrypts(cnt, exchange, cipher.name);
        }
        if (type == 1) {
            // The flat form: the private value under SM2 alone, so no session
            // key is made (no session-key command reaches the card).
            OsslKey exchange = NewSm2Key();
            Bytes blob = Sm2FlatEnvelope(exchange, signKey);
            ClearCommands(t.id);
            ASSERT_EQ(SAR_OK, F().ImportECCKeyPair(cnt, reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data())));
            std::vector<std::string> imports = ImportCommands(t.id);
            ASSERT_EQ(1u, imports.size());
            EXPECT_FALSE(SentCipherCommand(t.id)) << "a session key was used";
            ExpectSm2Decrypts(cnt, exchange, "flat");
        }
        Unplug(t.id);
    }
}

// The RSA path hands the cipher id, the wrapped key and the encrypted DER to the import as
// separate arguments. The final decryption proves that the private key was unpadded, parsed and
// installed as one consistent set of numbers.
TEST_F(SkfKeyPairImport, RsaEnvelopesInstallTheExchangeKey)
{
    OsslKey exchange = NewRsaKey(2048);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type, "rsa-pool on=1");
        ASSERT_EQ(SAR_OK, Login(t.app));
        OsslKey signKey;
        HCONTAINER cnt = Container(t, "EnvRsa", true, &signKey);
        ASSERT_TRUE(signKey);
        for (const Cipher &cipher : {kSm4Ecb, kSm4Cbc}) {
            RsaEnvelope e = MakeRsaEnvelope(cipher, KeyOf(16), exchange, signKey);
            ASSERT_EQ(256u, e.wrapped.size());
            ASSERT_GT(e.encrypted.size(), 872u);
            ClearCommands(t.id);
            ASSERT_EQ(SAR_OK, F().ImportRSAKeyPair(cnt, cipher.algId, e.wrapped.data(), 256,
                                                   e.encrypted.data(), ULONG(e.encrypted.size())))
                << cipher.name;
            if (type == 1) {
                // Re-wrapped with three-key 3DES (wrap code 1) as key form 1.
                std::vector<std::string> imports = ImportCommands(t.id);
                ASSERT_EQ(1u, imports.size());
                EXPECT_NE(std::string::npos, imports[0].find("000000000101")) << imports[0];
            }
            ExpectRsaDecrypts(cnt, exchange, cipher.name);
        }
        Unplug(t.id);
    }
}

// Each bad input differs from an acceptable one in a single respect, so the expected code can be
// tied to that check. After every refusal the exchange public key must be what it was before: a
// real key in the SM2 container, nothing in the RSA one, which never receives a successful import
// here.
TEST_F(SkfKeyPairImport, RefusedEnvelopesLeaveTheContainerAlone)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type, "rsa-pool on=1");
        ASSERT_EQ(SAR_OK, Login(t.app));
        OsslKey sm2Sign, rsaSign;
        HCONTAINER sm2 = Container(t, "RefSm2", false, &sm2Sign);
        HCONTAINER rsa = Container(t, "RefRsa", true, &rsaSign);
        OsslKey exchange = NewSm2Key();
        Bytes good = Sm2Envelope(kSm4Ecb, KeyOf(16), exchange, sm2Sign);
        // A successful import first, so that there is an exchange key which a refused one could
        // damage.
        ASSERT_EQ(SAR_OK, F().ImportECCKeyPair(sm2, reinterpret_cast<ENVELOPEDKEYBLOB *>(good.data())));
        const Bytes before = ExchangePublic(sm2);

        // change edits one field of a valid envelope; the lambdas capture nothing, so they convert
        // to plain function pointers. The envelope really carries 16 ciphertext bytes, so the
        // CipherLen 4096 row claims far more than the buffer holds and must be refused on the
        // field's value.
        struct EccCase {
            const char *what;
            void (*change)(ENVELOPEDKEYBLOB *);
            ULONG expected;
        } eccCases[] = {
            {"ulBits 512", [](ENVELOPEDKEYBLOB *e) { e->ulBits = 512; }, SAR_INVALIDPARAMERR},
            {"ulBits 0", [](ENVELOPEDKEYBLOB *e) { e->ulBits = 0; }, SAR_INVALIDPARAMERR},
            {"CipherLen 0", [](ENVELOPEDKEYBLOB *e) { e->ECCCipherBlob.CipherLen = 0; }, SAR_INVALIDPARAMERR},
            {"CipherLen 4096", [](ENVELOPEDKEYBLOB *e) { e->ECCCipherBlob.CipherLen = 4096; },
             SAR_INVALIDPARAMERR},
            {"unknown cipher", [](ENVELOPEDKEYBLOB *e) { e->ulSymmAlgID = 0x00000420; },
             SAR_NOTSUPPORTYETERR},
        };
        for (const EccCase &c : eccCases) {
            // A new pair for each case: if a bad envelope were accepted, the exported public key
            // would change and the comparison with before would catch it.
            OsslKey other = NewSm2Key();
            Bytes blob = Sm2Envelope(kSm4Ecb, KeyOf(16), other, sm2Sign);
            c.change(reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data()));
            EXPECT_EQ(c.expected,
                      F().ImportECCKeyPair(sm2, reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data())))
                << c.what;
            EXPECT_EQ(before, ExchangePublic(sm2)) << c.what;
        }
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ImportECCKeyPair(sm2, nullptr));
        // The public key comparisons cannot show damage to the private half; decrypting with the
        // first imported key does.
        ExpectSm2Decrypts(sm2, exchange, "after the refusals");

        OsslKey rsaExchange = NewRsaKey(2048);
        RsaEnvelope e = MakeRsaEnvelope(kSm4Ecb, KeyOf(16), rsaExchange, rsaSign);
        // Empty, because this container has only a signature key so far. The comparisons below
        // therefore check that no exchange key appears.
        const Bytes rsaBefore = ExchangePublic(rsa);
        // Each buffer breaks one rule only. 1424 is 89 whole 16-byte blocks but above 1,420; 1201
        // is under that limit but one byte more than 75 blocks.
        Bytes big(1424, 0x5a), odd(1201, 0x5a);
        // A key of 3DES length where SM4 is named.
        RsaEnvelope longKey = {RsaEncryptPkcs1(rsaSign, KeyOf(24)), e.encrypted};
        // wrapped and data are references, and the temporary Bytes() in the table lives as long as
        // the array because it is bound there by brace initialisation. type1Only marks the rows
        // whose result is checked on type 1 alone.
        struct RsaCase {
            const char *what;
            const Bytes &wrapped;
            ULONG wrappedLen;
            const Bytes &data;
            ULONG expected;
            bool type1Only;
        } rsaCases[] = {
            {"200-byte wrapped key", e.wrapped, 200, e.encrypted, SAR_INVALIDPARAMERR, false},
            {"empty data", e.wrapped, 256, Bytes(), SAR_INVALIDPARAMERR, false},
            {"data above 1,420 bytes", e.wrapped, 256, big, SAR_INDATALENERR, true},
            {"data not whole blocks", e.wrapped, 256, odd, SAR_INDATALENERR, true},
            {"key of the wrong length", longKey.wrapped, 256, longKey.encrypted, SAR_INVALIDPARAMERR, true},
        };
        for (const RsaCase &c : rsaCases) {
            if (c.type1Only && type != 1)
                continue;
            ClearCommands(t.id);
            // data() of an empty vector may or may not be null, so the empty case passes a null
            // pointer explicitly, together with length 0.
            BYTE *data = c.data.empty() ? nullptr : const_cast<BYTE *>(c.data.data());
            EXPECT_EQ(c.expected, F().ImportRSAKeyPair(rsa, SGD_SM4_ECB, const_cast<BYTE *>(c.wrapped.data()),
                                                       c.wrappedLen, data, ULONG(c.data.size())))
                << c.what;
            EXPECT_EQ(rsaBefore, ExchangePublic(rsa)) << c.what;
            // The refusal has to come before any key-import command goes out, not as the card's
            // answer to one.
            EXPECT_TRUE(ImportCommands(t.id).empty()) << c.what;
        }
        Unplug(t.id);
    }
}

TEST_F(SkfKeyPairImport, GmEnvelopDataOutputImports)
{
    // dlsym returns an untyped pointer, so the GmEnvelopData alias must match the exported
    // function's signature exactly; the compiler cannot check it.
    auto envelop = reinterpret_cast<GmEnvelopData>(dlsym(library_->module, "KvGmEnvelopData"));
    ASSERT_NE(nullptr, envelop);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type, "rsa-pool on=1");
        ASSERT_EQ(SAR_OK, Login(t.app));

        // SM2: the length query reports both outputs; short buffers get
        // both lengths and nothing else.
        OsslKey signKey, exchange = NewSm2Key();
        HCONTAINER cnt = Container(t, "GmSm2", false, &signKey);
        // The recipient record needs only the public half, as the symmetric key is encrypted to
        // it. The pair record needs the private value, which is what gets enveloped.
        auto recipient = Sm2Record(Sm2PublicXY(signKey), {});
        auto pair = Sm2Record(Sm2PublicXY(exchange), Sm2PrivateScalar(exchange));
        uint32_t wrappedLen = 0, encLen = 0;
        ASSERT_EQ(0u,
                  envelop(recipient.get(), KV_SYMM_SM4, pair.get(), nullptr, &wrappedLen, nullptr, &encLen));
        // The 32-byte private value is encrypted without padding. The wrapped key is 16 bytes plus
        // 96 for x, y and the hash, 112 in all.
        EXPECT_EQ(32u, encLen);
        EXPECT_EQ(16u + 96, wrappedLen);
        // Only enc is too short, by one byte, while wrapped is large enough. The 0xEE fill shows
        // that the call writes neither buffer, not even the one that would fit.
        Bytes wrapped(wrappedLen, 0xEE), enc(encLen - 1, 0xEE);
        encLen = uint32_t(enc.size());
        EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, envelop(recipient.get(), KV_SYMM_SM4, pair.get(), wrapped.data(),
                                                   &wrappedLen, enc.data(), &encLen));
        EXPECT_EQ(32u, encLen);
        EXPECT_EQ(Bytes(31, 0xEE), enc);
        EXPECT_EQ(Bytes(112, 0xEE), wrapped);
        // Both length variables already hold the required sizes after the refused call, so they
        // serve as the capacities for the real one.
        enc.resize(32);
        ASSERT_EQ(0u, envelop(recipient.get(), KV_SYMM_SM4, pair.get(), wrapped.data(), &wrappedLen,
                              enc.data(), &encLen));
        // The export gives the raw ciphertext, while the import expects the blob layout, so it is
        // converted before the envelope is put together by hand.
        Bytes cipher = CipherBlobOfRaw(wrapped);
        Bytes blob(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipher.size(), 0);
        auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data());
        env->Version = 1;
        env->ulSymmAlgID = SGD_SM4_ECB;
        env->ulBits = kSm2Bits;
        memcpy(env->cbEncryptedPriKey + 32, enc.data(), 32);
        env->PubKey = Sm2PublicBlob(exchange);
        memcpy(blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), cipher.data(), cipher.size());
        ASSERT_EQ(SAR_OK, F().ImportECCKeyPair(cnt, env));
        ExpectSm2Decrypts(cnt, exchange, "KvGmEnvelopData SM2");

        // RSA-2048 under SM4.
        OsslKey rsaSign, rsaExchange = NewRsaKey(2048);
        HCONTAINER rsaCnt = Container(t, "GmRsa", true, &rsaSign);
        auto rsaRecipient = RsaPublicRecord(RsaPublicBlob(rsaSign));
        auto rsaPair = RsaRecord(RsaPrivateBlob(rsaExchange), true);
        wrappedLen = encLen = 0;
        ASSERT_EQ(0u, envelop(rsaRecipient.get(), KV_SYMM_SM4, rsaPair.get(), nullptr, &wrappedLen, nullptr,
                              &encLen));
        EXPECT_EQ(256u, wrappedLen);
        // The padded private key must come out as whole 16-byte SM4 blocks.
        EXPECT_EQ(0u, encLen % 16);
        Bytes rsaWrapped(wrappedLen), rsaEnc(encLen);
        ASSERT_EQ(0u, envelop(rsaRecipient.get(), KV_SYMM_SM4, rsaPair.get(), rsaWrapped.data(), &wrappedLen,
                              rsaEnc.data(), &encLen));
        // Uses the lengths the second call returned, not the queried ones, so the import gets
        // exactly the bytes written.
        ASSERT_EQ(SAR_OK, F().ImportRSAKeyPair(rsaCnt, SGD_SM4_ECB, rsaWrapped.data(), wrappedLen,
                                               rsaEnc.data(), encLen));
        ExpectRsaDecrypts(rsaCnt, rsaExchange, "KvGmEnvelopData RSA");
        Unplug(t.id);
    }
    // An all-zero record is refused even when both output pointers are null, so the length query
    // checks its keys too.
    BlkAsymKeyTag none = {};
    uint32_t a = 0, b = 0;
    EXPECT_EQ(KV_ERR_PARAM, envelop(&none, KV_SYMM_SM4, &none, nullptr, &a, nullptr, &b));
}

// A DER request from KvCertReq: its info, the signature's r || s (SM2) or
// bytes, checked with OpenSSL.
struct ParsedRequest {
    // For SM2, signature holds the DER sequence of r and s as it stands in the request, not two
    // fixed-width numbers. Both members are empty when the DER cannot be parsed.
    Bytes info, signature;
};
ParsedRequest Parse(const Bytes &der)
{
    ParsedRequest out;
    // d2i advances the pointer it is given, hence a separate variable.
    const unsigned char *p = der.data();
    X509_REQ *req = d2i_X509_REQ(nullptr, &p, long(der.size()));
    if (!req)
        return out;
    // Starting from null makes i2d allocate the buffer, which OPENSSL_free releases below. A
    // length of zero or less means the encoding failed, and info stays empty.
    unsigned char *info = nullptr;
    int infoLen = i2d_re_X509_REQ_tbs(req, &info);
    if (infoLen > 0)
        out.info.assign(info, info + infoLen);
    OPENSSL_free(info);
    // The signature still belongs to req, so its bytes are copied before X509_REQ_free.
    const ASN1_BIT_STRING *sig = nullptr;
    X509_REQ_get0_signature(req, &sig, nullptr);
    if (sig)
        out.signature.assign(sig->data, sig->data + sig->length);
    X509_REQ_free(req);
    return out;
}

// openssl req -verify on the request (with the SM2 identity when asked);
// it exits with 0 either way, so its verdict is read from what it prints.
bool OpenSslVerifies(const Bytes &der, bool sm2)
{
    // mkstemp replaces the six X characters in place, so this must be a writable array and not a
    // string literal.
    char path[] = "/tmp/skf_certreq_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    // After a short write the command is not run at all; output stays empty and the result is
    // false.
    bool written = write(fd, der.data(), der.size()) == ssize_t(der.size());
    close(fd);
    // The identity option is added for SM2 only. 2>&1 is needed because popen reads just standard
    // output, and messages on standard error would be missed.
    std::string cmd = std::string("openssl req -inform DER -in ") + path + " -verify -noout" +
                      (sm2 ? " -vfyopt distid:1234567812345678" : "") + " 2>&1";
    std::string output;
    if (FILE *pipe = written ? popen(cmd.c_str(), "r") : nullptr) {
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe))
            output += buffer;
        pclose(pipe);
    }
    unlink(path);
    return output.find("verify OK") != std::string::npos;
}

// Requests are signed with the container's signature key and judged by OpenSSL alone. In the SM2
// calls the fourth argument selects the form: 0 signs with Z, 1 without it.
TEST_F(SkfKeyPairImport, CertReqSignsInTheToken)
{
    auto certReq = reinterpret_cast<CertReq>(dlsym(library_->module, "KvCertReq"));
    ASSERT_NE(nullptr, certReq);
    Token t = PlugToken(2, "rsa-pool on=1");
    ASSERT_EQ(SAR_OK, Login(t.app));
    OsslKey sm2Sign, rsaSign;
    HCONTAINER sm2 = Container(t, "ReqSm2", false, &sm2Sign);
    HCONTAINER rsa = Container(t, "ReqRsa", true, &rsaSign);
    auto sm2Pub = Sm2Record(Sm2PublicXY(sm2Sign), {});
    auto rsaPub = RsaPublicRecord(RsaPublicBlob(rsaSign));
    const char *dn = "CN=skf request,O=Test";

    Bytes request(2048);
    // len is the capacity going in and the request's size coming out, so it has to be set again
    // before each call below.
    uint32_t len = uint32_t(request.size());
    ASSERT_EQ(0u, certReq(t.dev, t.app, rsa, 0, 2048, KV_HASH_SHA256, kUserPin, dn, rsaPub.get(), nullptr,
                          request.data(), &len));
    request.resize(len);
    EXPECT_TRUE(OpenSslVerifies(request, false)) << "RSA-2048 with SHA-256";

    // SM2 with Z: openssl verifies with the default identity.
    request.assign(2048, 0);
    len = uint32_t(request.size());
    ASSERT_EQ(0u, certReq(t.dev, t.app, sm2, 0, 256, KV_HASH_SM3, kUserPin, dn, sm2Pub.get(), nullptr,
                          request.data(), &len));
    request.resize(len);
    EXPECT_TRUE(OpenSslVerifies(request, true)) << "SM2 with Z";

    // Without Z the signature is over SM3 of the request info alone.
    request.assign(2048, 0);
    len = uint32_t(request.size());
    ASSERT_EQ(0u, certReq(t.dev, t.app, sm2, 1, 256, KV_HASH_SM3, kUserPin, dn, sm2Pub.get(), nullptr,
                          request.data(), &len));
    request.resize(len);
    ParsedRequest parsed = Parse(request);
    // Empty info means the request did not parse, and the signature would be empty as well.
    ASSERT_FALSE(parsed.info.empty());
    const unsigned char *p = parsed.signature.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(parsed.signature.size()));
    ASSERT_NE(nullptr, sig);
    ECCSIGNATUREBLOB blob = {};
    // BN_bn2binpad left-pads to 32 bytes, so a value that happens to need only 31 gets one zero in
    // front and stays aligned. The extra 32 skips the unused upper half of the blob's field.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), blob.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), blob.s + 32, 32);
    // r and s are borrowed from sig, so it may be freed only after both are copied.
    ECDSA_SIG_free(sig);
    EXPECT_TRUE(Sm2VerifyDigest(sm2Sign, Digest("SM3", parsed.info), blob));
    // The same command accepted the request with Z above, so the refusal here comes from the
    // digest that was signed.
    EXPECT_FALSE(OpenSslVerifies(request, true)) << "a signature without Z verifies only without it";

    // A public key that is not the container's needs another signature
    // length than the container's key gives: refused, no request is written.
    OsslKey other = NewRsaKey(1024);
    auto otherPub = RsaPublicRecord(RsaPublicBlob(other));
    // The 0xA5 fill makes any write to the output visible in the comparison after the refusal.
    request.assign(2048, 0xA5);
    len = uint32_t(request.size());
    EXPECT_EQ(KV_ERR_PARAM, certReq(t.dev, t.app, rsa, 0, 2048, KV_HASH_SHA256, kUserPin, dn, otherPub.get(),
                                    nullptr, request.data(), &len));
    EXPECT_EQ(Bytes(2048, 0xA5), request);

    // MD5 is refused before the token sees anything.
    ClearCommands(t.id);
    len = uint32_t(request.size());
    EXPECT_EQ(KV_ERR_PARAM, certReq(t.dev, t.app, rsa, 0, 2048, KV_HASH_MD5, kUserPin, dn, rsaPub.get(),
                                    nullptr, request.data(), &len));
    EXPECT_TRUE(Commands(t.id).empty());

    // Without a PIN the user is asked once in a dialog.
    dialogs_->ClearLog();
    // The answer is set up before the call, because certReq does not return until the dialog is
    // done. Clearing the log first makes the count below cover this request only.
    Answer(kUiStatusDone, kUserPin);
    request.assign(2048, 0);
    len = uint32_t(request.size());
    ASSERT_EQ(0u, certReq(t.dev, t.app, sm2, 0, 256, KV_HASH_SM3, nullptr, dn, sm2Pub.get(), nullptr,
                          request.data(), &len));
    EXPECT_EQ(1u, PinDialogs());
    request.resize(len);
    EXPECT_TRUE(OpenSslVerifies(request, true)) << "signed after the dialog";
}

// The same ciphertext is decrypted before and after the call, so the only thing that differs is
// the PIN state. The first success shows that the key and ciphertext are good, and the later
// failure can then be put down to the forgotten PIN.
TEST_F(SkfKeyPairImport, ClearCachePinForgetsTheUserPin)
{
    auto clear = reinterpret_cast<ClearCachePin>(dlsym(library_->module, "KvClearCachePin"));
    ASSERT_NE(nullptr, clear);
    Token t = PlugToken(2, "rsa-pool on=1");
    ASSERT_EQ(SAR_OK, Login(t.app));
    HCONTAINER cnt = nullptr;
    std::string name = "Clear";
    ASSERT_EQ(SAR_OK, F().CreateContainer(t.app, &name[0], &cnt));
    RSAPUBLICKEYBLOB pub = {};
    ASSERT_EQ(SAR_OK, F().Ex_GenRSAKeyPair(cnt, 1, 1024, &pub));
    OsslKey key = RsaKeyFromPublicBlob(pub);
    Bytes cipher = RsaEncryptPkcs1(key, FromHex("00112233"));
    // 128 bytes match the 1024-bit key, and the ciphertext has the same length.
    Bytes out(128);
    ULONG len = ULONG(out.size());
    ASSERT_EQ(SAR_OK, F().RSADecrypt(cnt, FALSE_, cipher.data(), 128, out.data(), &len));

    EXPECT_EQ(0u, clear(t.app));
    // The successful decryption reduced len to the 4 plaintext bytes. Without this reset the
    // second call could fail for a short buffer instead of the missing PIN.
    len = ULONG(out.size());
    EXPECT_EQ(SAR_FAIL, F().RSADecrypt(cnt, FALSE_, cipher.data(), 128, out.data(), &len));
    // Only application handles are taken.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, clear(cnt));
    // The container and device handles are live ones, so this checks that the kind of handle is
    // tested, not merely that it is known.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, clear(t.dev));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, clear(nullptr));
}

} // namespace
} // namespace skfclient
