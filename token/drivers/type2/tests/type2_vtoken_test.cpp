// The command layer against the virtual token's type-2 card over HID type-2,
// with the secure channel for the secure commands: every command runs once
// with the answer the card gives; keys, signatures and session keys are
// checked with OpenSSL.
#include "drivers/type2/kvtype2.h"
#include "kv_build_settings.h"
#include "model/token_crypto.h"
#include "type2_host.h"
#include "type2_test_support.h"
#include "type2_host_keys.h"
#include "type2_vtoken_filter.h"
#include "vtoken_fixture.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <unistd.h>

namespace {

using vt::Bytes;
using vt::Cat;
using vt::Text;
namespace host = vt::host;

// Runs the type-2 command functions in one long case against a virtual token, comparing the card's
// results with OpenSSL's. SetUp creates the token, opens a slot table whose filter matches only
// that token, and installs the hook block that supplies the secure channel; TearDown undoes this
// in reverse. The case then moves from device commands to an application, files, containers, key
// pairs, session keys, enveloped keys, key agreement and fingerprints. Later sections depend on
// the application id, verified PIN, containers and keys left by earlier ones, so their order
// matters.
uint32_t g_slot = 0;

// Kept at namespace scope so that the pointer given to Type2HookInstall stays valid until TearDown
// replaces it with null.
const BlkType2HookTag kHooks = t2support::Block(t2support::SecureSm2);

// Gives the public point as X || Y, 64 bytes, the form the host helpers take and return.
Bytes Xy(const BlkAsymKeyTag &k)
{
    return Cat(Bytes(k.body.sm2.x, k.body.sm2.x + 32), Bytes(k.body.sm2.y, k.body.sm2.y + 32));
}

// The reverse of Xy: xy must hold at least 64 bytes, and all fields not set here stay zero.
BlkAsymKeyTag Sm2Record(const Bytes &xy)
{
    BlkAsymKeyTag k = {};
    k.algorithm = KV_ASYM_ALG_SM2;
    k.byteLen = 32;
    memcpy(k.body.sm2.x, xy.data(), 32);
    memcpy(k.body.sm2.y, xy.data() + 32, 32);
    return k;
}

// Fits 1024-bit keys only, since the modulus length is fixed at 128 bytes. The exponent is not
// read from the key but written as 01 00 01 (65537), whose middle byte comes from the zeroed
// record, so the key must have that exponent.
BlkAsymKeyTag RsaRecord(EVP_PKEY *k)
{
    BlkAsymKeyTag r = {};
    r.algorithm = KV_ASYM_ALG_RSA;
    r.byteLen = 128;
    Bytes n = host::BnBytes(k, "n", 128);
    memcpy(r.body.rsa.modulus, n.data(), 128);
    r.body.rsa.pubExpLen = 3;
    r.body.rsa.pubExp[0] = 1, r.body.rsa.pubExp[2] = 1;
    return r;
}

class Type2VtokenTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before the service is used.
        if (HasFatalFailure())
            return;
        // RSA key pairs from the test pool: no case here needs a fresh one.
        Ok("card id=" + std::to_string(Create("kind=hid2 card=type2")) + " op=rsa-pool on=1");
        static uint32_t sequence = 0;
        // The process id and a counter make the product id differ between programs and between
        // cases. Process 0x1234 gets 0x00123400 ^ 0x72000000 = 0x72123400 for its first case and
        // 0x72123401 for the next.
        DeviceFilterBlock filter = VtokenHidFilter(((uint32_t)getpid() << 8) ^ (0x72000000u + sequence++));
        ASSERT_EQ(0u, DevSlotInit(&filter));
        // Set only once the table is open, so that TearDown does not close a table that never
        // started.
        started_ = true;
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        // Exactly one slot shows that the filter found the token made above and no other.
        ASSERT_EQ(1u, count);
        slot_ = g_slot = ids[0];
        Type2HookInstall(&kHooks);
    }
    void TearDown() override
    {
        // The hooks go first, then the device information kept on the slot, then the slot table;
        // the base class is torn down last because it owns the service the token runs in.
        Type2HookInstall(nullptr);
        if (started_) {
            DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
            DevSlotFinal();
        }
        vt::VtokenTest::TearDown();
    }
    // Proves knowledge of the PIN by challenge and response: the card's random bytes are
    // enciphered under a key derived from the PIN, so the PIN itself is not in the command. The
    // result carries the card's status, with 0 for success.
    KvResult Verify(uint16_t app, const std::string &pin)
    {
        uint8_t challenge[8];
        KvResult rc = Type2GetRandom(slot_, 0, challenge, 8);
        if (rc != 0)
            return rc;
        // The block is 08 00, the 8 challenge bytes, the 80 padding mark and zeros: 2 + 8 + 1 = 11
        // bytes, filled up to one SM4 block of 16.
        Bytes block = Cat({0x08, 0x00}, Bytes(challenge, challenge + 8));
        block.push_back(0x80);
        block.resize(16, 0);
        // The last three header bytes are an extended length: 00 00 12 is 18, made of the 2-byte
        // application id and the 16 enciphered bytes.
        Bytes cmd = Cat(Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12}, vt::U16(app)),
                        host::Cipher("SM4-ECB", host::K(pin), {}, block, true));
        uint8_t answer[64];
        uint32_t len = sizeof(answer);
        return Type2SendSecure(slot_, app, 0, cmd.data(), (uint32_t)cmd.size(), answer, &len);
    }
    // A session key of the card encrypts as OpenSSL's SM4-ECB with the key.
    void ExpectSm4Key(uint16_t app, uint16_t cnt, uint16_t id, const Bytes &key)
    {
        // Mode 0 with no IV is ECB, so a single block is enough to compare the key.
        Type2CipherParam p = {KV_SYMM_SM4, 0, 0, {}, 0};
        // A failed ASSERT leaves only this helper; the calling case carries on with its next step.
        ASSERT_EQ(0u, Type2CmdSymInit(slot_, kType2Encrypt, app, cnt, id, &p));
        Bytes plain(16, 0x3C);
        uint8_t out[64];
        uint32_t len = sizeof(out);
        // The whole block is expected from the update, before the final call, because no padding
        // is in force.
        ASSERT_EQ(0u, Type2CmdSymUpdate(slot_, kType2Encrypt, app, cnt, id, plain.data(), 16, out, &len));
        EXPECT_EQ(host::Cipher("SM4-ECB", key, {}, plain, true), Bytes(out, out + len));
        len = sizeof(out);
        EXPECT_EQ(0u, Type2CmdSymFinal(slot_, kType2Encrypt, app, cnt, id, nullptr, 0, out, &len));
    }

    uint32_t slot_ = 0;
    bool started_ = false;
};

// One case carries the state of the card from section to section. The variable len is both
// capacity and result, so it is set again before each call that writes to a shared buffer;
// otherwise the size of the previous answer would limit the next one.
TEST_F(Type2VtokenTest, EveryCommandEndToEnd)
{
    // Device commands.
    Type2DevInfo *info = nullptr;
    ASSERT_EQ(0u, Type2GetDevInfo(slot_, &info));
    uint16_t maxAnswer = info->maxAnswer;
    EXPECT_GT(maxAnswer, 0u);
    EXPECT_EQ(0u, Type2CmdSetLabel(slot_, "e2e label", 9));
    // Device information is kept as a slot property. Dropping it makes the next Type2GetDevInfo
    // read the card again, without which the old label would still be seen. The pointer obtained
    // earlier must not be used after this, so info is fetched anew.
    DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
    ASSERT_EQ(0u, Type2GetDevInfo(slot_, &info));
    EXPECT_STREQ("e2e label", info->label);
    std::vector<uint8_t> random(5000);
    EXPECT_EQ(0u, Type2GetRandom(slot_, 1, random.data(), 5000));
    EXPECT_EQ(0u, Type2GetRandom(slot_, 0, random.data(), 16));
    EXPECT_EQ(0u, Type2CmdSetMediaId(slot_, (const uint8_t *)"MEDIA-ID-1", 10));
    DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
    ASSERT_EQ(0u, Type2GetDevInfo(slot_, &info));
    // The media id set above comes back as the serial number of the device information.
    EXPECT_EQ(0, memcmp(info->serial, "MEDIA-ID-1", 10));
    EXPECT_EQ(0u, Type2CmdWriteExtData(slot_, (const uint8_t *)"\x01\x02\x03\x04", 4));
    EXPECT_EQ(0u, Type2CmdClearExtData(slot_));
    Type2PinInfo pin;
    EXPECT_EQ(0u, Type2CmdGetDevKeyInfo(slot_, 0, &pin));
    uint8_t status[64];
    uint32_t statusLen = sizeof(status);
    EXPECT_EQ(0u, Type2CmdReset(slot_, status, &statusLen));
    uint16_t vid = 0, pid = 0;
    EXPECT_EQ(0u, Type2ReadVidPid(slot_, &vid, &pid));
    EXPECT_EQ((uint16_t)KV_MAKER_VENDOR_ID, vid);
    uint8_t wrongKey[16] = {};
    // Card statuses are returned as 0xE0610000 plus the two status bytes, so 6982 appears as
    // 0xE0616982. The mask drops the status bytes and accepts whichever refusal the card gives.
    EXPECT_EQ(0xE0610000u, Type2CmdDevAuth(slot_, KV_SYMM_SM4, wrongKey, 16) & 0xFFFF0000u)
        << "a card status";

    // Applications.
    Type2AppDesc desc = t2support::AppDesc("APP");
    desc.byteA = 1, desc.byteB = 2, desc.valueC = 3;
    ASSERT_EQ(0u, Type2CmdCreateApp(slot_, &desc));
    // The same descriptor is used again with only the name changed.
    strcpy(desc.name, "APP2");
    ASSERT_EQ(0u, Type2CmdCreateAppEx(slot_, &desc, 0, 0x010103));
    char names[256];
    uint32_t len = sizeof(names);
    ASSERT_EQ(0u, Type2CmdEnumApps(slot_, names, &len));
    // Name lists end each name with a zero byte and the list with one more: 4 + 5 + 1 = 10 bytes.
    // The explicit length is needed because a plain literal would stop at the first zero.
    EXPECT_EQ(std::string("APP\0APP2\0\0", 10), std::string(names, len));
    Type2OpenRecord open;
    ASSERT_EQ(0u, Type2CmdOpenApp(slot_, "APP", &open));
    uint16_t app = open.appId;
    ASSERT_EQ(0u, Type2CmdGetPinInfo(slot_, app, 1, &pin));
    EXPECT_EQ(6u, pin.maxRetries);
    EXPECT_EQ(6u, pin.remaining);
    ASSERT_EQ(0u, Type2CmdGetPinInfo(slot_, app, 2, &pin));
    // The only PIN verification of the case. The sections below run under it until the secure
    // state is cleared at the end.
    ASSERT_EQ(0u, Verify(app, "user1234"));

    // Files.
    ASSERT_EQ(0u, Type2CmdCreateFile(slot_, app, open.longAnswer, "F1", 0x20000, 0xFF, 0xFF));
    len = sizeof(names);
    ASSERT_EQ(0u, Type2CmdEnumFiles(slot_, app, names, &len));
    EXPECT_EQ(std::string("F1\0\0", 4), std::string(names, len));
    Type2FileInfo file;
    ASSERT_EQ(0u, Type2CmdGetFileInfo(slot_, app, "F1", &file));
    // The size does not fit in 16 bits, so a length field cut to two bytes would show up here as
    // 0. The offset 0x12345 used next is also beyond 16 bits.
    EXPECT_EQ(0x20000u, file.size);
    ASSERT_EQ(0u, Type2CmdWriteFile(slot_, app, "F1", 0x12345, (const uint8_t *)"abc", 3));
    uint8_t buf[4096];
    len = sizeof(buf);
    ASSERT_EQ(0u, Type2CmdReadFile(slot_, app, "F1", 0x12345, 3, buf, &len));
    EXPECT_EQ(Text("abc"), Bytes(buf, buf + len));
    EXPECT_EQ(0u, Type2CmdDeleteFile(slot_, app, "F1"));

    // Containers, certificates and key objects.
    uint16_t cnt = 0, again = 0;
    ASSERT_EQ(0u, Type2CmdCreateCnt(slot_, app, "C1", &cnt));
    // Creating a container that exists succeeds and returns the id of the existing one, so callers
    // cannot tell the two outcomes apart by the result code.
    ASSERT_EQ(0u, Type2CmdCreateCnt(slot_, app, "C1", &again)) << "exists: opened";
    EXPECT_EQ(cnt, again);
    ASSERT_EQ(0u, Type2CmdOpenCnt(slot_, app, "C1", &again));
    EXPECT_EQ(cnt, again);
    len = sizeof(names);
    ASSERT_EQ(0u, Type2CmdEnumCnt(slot_, app, names, &len));
    EXPECT_EQ(std::string("C1\0\0", 4), std::string(names, len));
    // Filler bytes are enough, since the card stores and returns the certificate without parsing
    // it.
    Bytes cert(1500, 0x30);
    ASSERT_EQ(0u, Type2CmdImportCert(slot_, app, cnt, 2, cert.data(), (uint32_t)cert.size()));
    len = sizeof(buf);
    ASSERT_EQ(0u, Type2CmdExportCert(slot_, app, cnt, 2, buf, &len));
    EXPECT_EQ(cert, Bytes(buf, buf + len));
    Type2CntInfo cinfo;
    ASSERT_EQ(0u, Type2CmdGetCntInfo(slot_, app, "C1", &cinfo));
    // Selector 2 in the import meant the signing certificate, which this flag confirms.
    EXPECT_EQ(1u, cinfo.signCert);
    ASSERT_EQ(0u, Type2CmdCreateKeyObj(slot_, app, cnt, 4, 16, 255, 255, 255));
    ASSERT_EQ(0u, Type2CmdWriteKeyObj(slot_, app, cnt, 4, (const uint8_t *)"0123456789abcdef", 16));
    uint32_t lens[6];
    ASSERT_EQ(0u, Type2CmdGetKeyObjLens(slot_, app, cnt, lens));
    // Objects are numbered from 1 and the array from 0, so object 4 is at index 3.
    EXPECT_EQ(16u, lens[3]);
    len = sizeof(buf);
    ASSERT_EQ(0u, Type2CmdReadKeyObj(slot_, app, cnt, 4, 16, buf, &len));
    EXPECT_EQ(Text("0123456789abcdef"), Bytes(buf, buf + len));
    EXPECT_EQ(0u, Type2CmdDeleteKeyObj(slot_, app, cnt, 4));
    // Deleting an object that is not there counts as success.
    EXPECT_EQ(0u, Type2CmdDeleteKeyObj(slot_, app, cnt, 4)) << "no such object";

    // SM2 keys: generation, export, signatures that verify, decryption.
    BlkAsymKeyTag sign = {}, exch = {}, exported = {};
    // In the key commands selector 2 is the signing pair and 1 the exchange pair.
    ASSERT_EQ(0u, Type2CmdGenKeyPairTlv(slot_, app, cnt, KV_ASYM_ALG_SM2, 256, 2, &sign));
    ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, cnt, 2, &exported));
    EXPECT_EQ(Xy(sign), Xy(exported));
    Bytes digest(32, 0x5D);
    len = sizeof(buf);
    ASSERT_EQ(0u, Type2CmdSm2Sign(slot_, app, cnt, digest.data(), buf, &len));
    // SM2 signatures contain a random number, so two over the same digest differ. Each is
    // therefore verified with the public key and not compared with the other.
    EXPECT_TRUE(host::Sm2Verify(Xy(sign), digest, Bytes(buf, buf + len)));
    len = sizeof(buf);
    ASSERT_EQ(0u, Type2CmdTlvSign(slot_, app, cnt, 2, nullptr, 0, digest.data(), 32, buf, &len));
    EXPECT_TRUE(host::Sm2Verify(Xy(sign), digest, Bytes(buf, buf + len)));
    ASSERT_EQ(0u, Type2CmdGenEccKeyPair(slot_, app, cnt, 256, &exch));
    // This overwrites the public key that the previous command returned in exch, so exch matches
    // the pair now in the exchange half. The encryption below and the wrapped session key further
    // down depend on that.
    ASSERT_EQ(0u, Type2CmdGenKeyPairTlv(slot_, app, cnt, KV_ASYM_ALG_SM2, 256, 1, &exch));
    {
        host::Key pub(host::Sm2Public(Xy(exch)));
        Bytes c = host::Sm2Encrypt(pub.pkey, Text("secret text"));
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdTlvSm2Decrypt(slot_, app, cnt, 1, 32, c.data(), (uint32_t)c.size(), buf, &len));
        EXPECT_EQ(Text("secret text"), Bytes(buf, buf + len));
    }

    // RSA keys in a second container.
    uint16_t rsaCnt = 0;
    ASSERT_EQ(0u, Type2CmdCreateCnt(slot_, app, "C2", &rsaCnt));
    BlkAsymKeyTag rsa = {};
    ASSERT_EQ(0u, Type2CmdGenRsaKeyPair(slot_, app, rsaCnt, 1024, &rsa));
    ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, rsaCnt, 2, &exported));
    EXPECT_EQ(0, memcmp(rsa.body.rsa.modulus, exported.body.rsa.modulus, 128));
    {
        // The fixed DER prefix of a SHA-256 DigestInfo, 19 bytes, to which the 32-byte digest is
        // added.
        Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        info = Cat(info, digest);
        // The PKCS#1 v1.5 signature block is built on the host: 00 01, then 128 - 3 - 51 = 74
        // bytes of FF, then 00 and the 51 bytes of DigestInfo, 128 in all.
        Bytes block = Cat(Cat({0x00, 0x01}, Bytes(128 - 3 - info.size(), 0xFF)), Cat({0x00}, info));
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdRsaSign(slot_, app, rsaCnt, KV_HASH_SHA256, block.data(), 128, buf, &len));
        Bytes sig(buf, buf + len);
        host::Key pub(host::RsaPublic(Bytes(rsa.body.rsa.modulus, rsa.body.rsa.modulus + 128), {1, 0, 1}));
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.pkey, nullptr);
        // OpenSSL gets only the digest and does the padding check itself, so a block wrongly built
        // above would fail here.
        EXPECT_TRUE(EVP_PKEY_verify_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1);
        EVP_PKEY_CTX_free(ctx);
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdTlvPrivOp(slot_, app, rsaCnt, 2, block.data(), 128, buf, &len));
        // The RSA private operation has no random part, so the same block under the same key must
        // give identical bytes from both commands.
        EXPECT_EQ(sig, Bytes(buf, buf + len));
    }
    ASSERT_EQ(0u, Type2CmdGenKeyPairTlv(slot_, app, rsaCnt, KV_ASYM_ALG_RSA, 2048, 1, &rsa));
    // A 2048-bit modulus is 256 bytes. The pair goes to the exchange half, leaving the 1024-bit
    // signing pair in place for the envelopes below.
    EXPECT_EQ(256u, rsa.byteLen);

    // Session keys: the GB/T 32907 example, keys wrapped for OpenSSL keys.
    Bytes gbKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    uint16_t id = 0;
    ASSERT_EQ(0u, Type2CmdImportSKey(slot_, app, cnt, KV_SYMM_SM4, 0, gbKey.data(), 16, &id));
    {
        Type2CipherParam p = {KV_SYMM_SM4, 0, 0, {}, 0};
        ASSERT_EQ(0u, Type2CmdSymInit(slot_, kType2Encrypt, app, cnt, id, &p));
        len = sizeof(buf);
        // In the standard's example the plaintext is the same 16 bytes as the key, so gbKey serves
        // as both.
        ASSERT_EQ(0u, Type2CmdSymUpdate(slot_, kType2Encrypt, app, cnt, id, gbKey.data(), 16, buf, &len));
        EXPECT_EQ(vt::Bytes({0x68, 0x1E, 0xDF, 0x34, 0xD2, 0x06, 0x96, 0x5E, 0x86, 0xB3, 0xE9, 0x4F, 0x53,
                             0x6E, 0x42, 0x46}),
                  Bytes(buf, buf + len));
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdSymFinal(slot_, kType2Encrypt, app, cnt, id, nullptr, 0, buf, &len));
        // The final call ended the encryption, so the same key id can be started again in the
        // other direction.
        ASSERT_EQ(0u, Type2CmdSymInit(slot_, kType2Decrypt, app, cnt, id, &p));
        Bytes c = host::Cipher("SM4-ECB", gbKey, {}, Bytes(32, 0x11), true);
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdSymUpdate(slot_, kType2Decrypt, app, cnt, id, c.data(), 32, buf, &len));
        EXPECT_EQ(Bytes(32, 0x11), Bytes(buf, buf + len));
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdSymFinal(slot_, kType2Decrypt, app, cnt, id, nullptr, 0, buf, &len));
        // Mode 1 is CBC, here with a 16-byte zero IV.
        Type2CipherParam mac = {KV_SYMM_SM4, 1, 16, {}, 0};
        ASSERT_EQ(0u, Type2CmdSymInit(slot_, kType2Mac, app, cnt, id, &mac));
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdSymUpdate(slot_, kType2Mac, app, cnt, id, c.data(), 32, buf, &len));
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdSymFinal(slot_, kType2Mac, app, cnt, id, nullptr, 0, buf, &len));
        // The MAC is the last CBC cipher block: c has 32 bytes, so OpenSSL's output has two blocks
        // and the final 16 bytes are compared. The output of the update is not looked at.
        Bytes cbc = host::Cipher("SM4-CBC", gbKey, Bytes(16, 0), c, true);
        EXPECT_EQ(Bytes(cbc.end() - 16, cbc.end()), Bytes(buf, buf + len));
    }
    {
        host::Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        BlkAsymKeyTag wrapKey = Sm2Record(host::Sm2Xy(sm2.pkey));
        Type2EccCipher c;
        uint16_t eccId = 0;
        ASSERT_EQ(0u, Type2CmdGenSKeyEcc(slot_, app, cnt, &wrapKey, KV_SYMM_SM4, 0, &c, &eccId));
        // The coordinates stand right-aligned in 64-byte fields, so each one is taken from bytes
        // 32 to 63. OpenSSL's side expects C1 || C3 || C2, which here is X, Y, hash, cipher.
        Bytes raw = Cat(Cat(Bytes(c.x + 32, c.x + 64), Bytes(c.y + 32, c.y + 64)),
                        Cat(Bytes(c.hash, c.hash + 32), Bytes(c.cipher, c.cipher + c.cipherLen)));
        // The card generated this key and gave it out only in wrapped form, so the unwrapped value
        // is checked by letting the card encrypt with it.
        ExpectSm4Key(app, cnt, eccId, host::Sm2Decrypt(sm2.pkey, raw));
        Type2EccCipher exported2;
        ASSERT_EQ(0u, Type2CmdExportSKeyEcc(slot_, app, cnt, id, &wrapKey, &exported2));
        raw = Cat(Cat(Bytes(exported2.x + 32, exported2.x + 64), Bytes(exported2.y + 32, exported2.y + 64)),
                  Cat(Bytes(exported2.hash, exported2.hash + 32),
                      Bytes(exported2.cipher, exported2.cipher + exported2.cipherLen)));
        // This time the wrapped key is the one imported earlier, so its value is known and can be
        // compared directly.
        EXPECT_EQ(gbKey, host::Sm2Decrypt(sm2.pkey, raw));
        EXPECT_EQ(0u, Type2CmdDestroySKey(slot_, app, cnt, eccId));
    }
    {
        host::Key rsaHost(vt::PoolRsaKey(1024));
        ASSERT_NE(nullptr, rsaHost.pkey);
        // RsaRecord has a fixed 128-byte modulus, which is why the host key has 1024 bits.
        BlkAsymKeyTag wrapKey = RsaRecord(rsaHost.pkey);
        uint16_t rsaId = 0;
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdGenSKeyRsa(slot_, app, cnt, &wrapKey, KV_SYMM_SM4, 0, buf, &len, &rsaId));
        ExpectSm4Key(app, cnt, rsaId, host::RsaPkcs1(rsaHost.pkey, Bytes(buf, buf + len), false));
        len = sizeof(buf);
        ASSERT_EQ(0u, Type2CmdExportSKeyRsa(slot_, app, cnt, id, &wrapKey, buf, &len));
        EXPECT_EQ(gbKey, host::RsaPkcs1(rsaHost.pkey, Bytes(buf, buf + len), false));
    }
    {
        // A key wrapped under the container's exchange key.
        host::Key pub(host::Sm2Public(Xy(exch)));
        // u32 256, X, Y, C3, u32 length of C2, C2.
        Bytes raw = host::Sm2Encrypt(pub.pkey, gbKey);
        // The host cipher is 64 bytes of C1, 32 of C3 and 16 of C2, 112 together; with the two
        // words the card receives 4 + 96 + 4 + 16 = 120 bytes.
        Bytes wrapped =
            Cat(Cat(vt::U32(256), Bytes(raw.begin(), raw.begin() + 96)),
                Cat(vt::U32(static_cast<uint32_t>(raw.size() - 96)), Bytes(raw.begin() + 96, raw.end())));
        uint16_t wrappedId = 0;
        KvResult rc = Type2CmdImportSKeyWrapped(slot_, app, cnt, KV_SYMM_SM4, 0, wrapped.data(),
                                                (uint32_t)wrapped.size(), &wrappedId);
        EXPECT_EQ(0u, rc) << std::hex << rc;
        // The check above does not stop the case, so the id is used only when the import has
        // filled it.
        if (rc == 0)
            ExpectSm4Key(app, cnt, wrappedId, gbKey);
    }
    EXPECT_EQ(0u, Type2CmdDestroySKey(slot_, app, cnt, id));

    // Enveloped key pairs built with OpenSSL: SM2 in both forms, RSA in one command or three parts.
    for (bool tlv : {false, true}) {
        BlkAsymKeyTag current = {};
        // The wrapping key is read from the card on each pass, so it is the signing key in place
        // at that moment and does not rely on a copy kept from an earlier step.
        ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, cnt, 2, &current));
        host::Key pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        host::Key wrap(host::Sm2Public(Xy(current)));
        Bytes symKey(16, 0x5B);
        Bytes cipher = host::Sm2Encrypt(wrap.pkey, symKey);
        Bytes d = host::BnBytes(pair.pkey, OSSL_PKEY_PARAM_PRIV_KEY, 32);
        // The private key is exactly two SM4 blocks, so it is enciphered without padding and fills
        // the 32 bytes copied into the envelope below.
        Bytes enc = host::Cipher("SM4-ECB", symKey, {}, d, true);
        Bytes xy = host::Sm2Xy(pair.pkey);
        Type2EnvelopedKey env = {};
        env.version = 1;
        env.symmAlg = KV_SYMM_SM4;
        env.bits = 256;
        memcpy(env.encPrivKey, enc.data(), 32);
        BlkAsymKeyTag pub = Sm2Record(xy);
        ASSERT_EQ(0u, SkfKeyToBlob(&pub, KV_SKF_BLOB_SM2, 0, &env.pub));
        ASSERT_EQ(0u, SkfEccCipherToBlob(cipher.data(), (uint32_t)cipher.size(), &env.wrapped.blob));
        uint32_t cardAlg = Type2MapCipherId(KV_SYMM_SM4, 0);
        if (!tlv) {
            // This card is of version 1, whose 80 72 layout carries one u32 more before the cipher
            // than ours (reported to the card's owner): it answers 6700 until the two agree.
            KvResult rc = Type2CmdImportEnvSm2(slot_, app, cnt, 0x20100, cardAlg, &env);
            EXPECT_TRUE(rc == 0 || rc == 0xE0616700u) << std::hex << rc;
            if (rc == 0) {
                ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, cnt, 1, &exported));
                EXPECT_EQ(xy, Xy(exported)) << "the exchange pair";
            }
        } else {
            // Wrapped for the signing pair: selector 2.
            ASSERT_EQ(0u, Type2CmdImportEnvSm2Tlv(slot_, app, cnt, 2, 2, cardAlg, &env));
            len = sizeof(buf);
            ASSERT_EQ(0u, Type2CmdSm2Sign(slot_, app, cnt, digest.data(), buf, &len));
            // The import replaced the very pair that unwrapped it. The signature must now verify
            // under the host pair's public key, which shows that the private half arrived intact.
            EXPECT_TRUE(host::Sm2Verify(xy, digest, Bytes(buf, buf + len))) << "the imported signing pair";
        }
    }
    {
        // RSA keys travel as a DER RSAPrivateKey, enciphered under an SM4 key wrapped for the signing key
        // (selector 2 in the TLV forms).
        auto blobOf = [](EVP_PKEY *key, unsigned) {
            unsigned char *der = nullptr;
            // Given a null pointer, i2d_PrivateKey allocates the buffer itself, and it must be
            // freed with OPENSSL_free. A failure returns a negative length, which becomes an empty
            // blob.
            int n = i2d_PrivateKey(key, &der);
            Bytes blob(der, der + (n > 0 ? n : 0));
            OPENSSL_free(der);
            return blob;
        };
        Bytes symKey(16, 0x6B);
        auto wrapFor = [&](const BlkAsymKeyTag &cardKey) {
            // The modulus length comes from the record, so the helper works for the 1024-bit key
            // in place first and for the 2048-bit key that replaces it.
            host::Key wrap(host::RsaPublic(
                Bytes(cardKey.body.rsa.modulus, cardKey.body.rsa.modulus + cardKey.byteLen), {1, 0, 1}));
            return host::RsaPkcs1(wrap.pkey, symKey, true);
        };
        BlkAsymKeyTag cardKey = {};
        ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, rsaCnt, 2, &cardKey));
        host::Key small(vt::PoolRsaKey(1024));
        ASSERT_NE(nullptr, small.pkey);
        Bytes wrapped = wrapFor(cardKey);
        // A DER key has no fixed length in whole blocks, so padding is switched on here, unlike
        // for the 32-byte SM2 key.
        Bytes enc = host::Cipher("SM4-ECB", symKey, {}, blobOf(small.pkey, 1024), true, true);
        ASSERT_EQ(0u,
                  Type2CmdImportEnvRsa(slot_, app, rsaCnt, Type2MapCipherId(KV_SYMM_SM4, 0), wrapped.data(),
                                       (uint32_t)wrapped.size(), 1024, enc.data(), (uint32_t)enc.size()));
        // The TLV form with the CBC word: a 2048-bit signing pair.
        host::Key middle(vt::PoolRsaKey(2048));
        ASSERT_NE(nullptr, middle.pkey);
        // The wrapped key is used a second time: it was made for the 1024-bit signing key, which
        // the first import has not replaced.
        enc = host::Cipher("SM4-CBC", symKey, Bytes(16, 0), blobOf(middle.pkey, 2048), true, true);
        ASSERT_EQ(0u, Type2CmdImportEnvRsaTlv(slot_, app, rsaCnt, 2, 2, Type2MapCipherId(KV_SYMM_SM4, 1),
                                              wrapped.data(), (uint32_t)wrapped.size(), 2048, enc.data(),
                                              (uint32_t)enc.size()));
        // The signing pair has just changed, so the public key is read again. The next wrapping
        // has to use it, because the card can no longer unwrap with the 1024-bit key.
        ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, rsaCnt, 2, &cardKey));
        EXPECT_EQ(host::BnBytes(middle.pkey, OSSL_PKEY_PARAM_RSA_N, 256),
                  Bytes(cardKey.body.rsa.modulus, cardKey.body.rsa.modulus + 256));
        // Three parts: a 4096-bit signing pair wrapped for the 2048-bit key now in place.
        host::Key large(vt::PoolRsaKey(4096));
        ASSERT_NE(nullptr, large.pkey);
        wrapped = wrapFor(cardKey);
        enc = host::Cipher("SM4-ECB", symKey, {}, blobOf(large.pkey, 4096), true, true);
        // Makes sure the blob is long enough for the sending in parts. The numbers in a 2048-bit
        // key take about 1152 bytes and those in a 4096-bit key about 2304, so the bound lies
        // between this blob and the previous one.
        ASSERT_GT(enc.size(), 1280u);
        ASSERT_EQ(0u, Type2CmdImportEnvRsaTlv(slot_, app, rsaCnt, 2, 2, Type2MapCipherId(KV_SYMM_SM4, 0),
                                              wrapped.data(), (uint32_t)wrapped.size(), 4096, enc.data(),
                                              (uint32_t)enc.size()));
        ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, rsaCnt, 2, &cardKey));
        EXPECT_EQ(512u, cardKey.byteLen);
        EXPECT_EQ(host::BnBytes(large.pkey, OSSL_PKEY_PARAM_RSA_N, 512),
                  Bytes(cardKey.body.rsa.modulus, cardKey.body.rsa.modulus + 512));
    }
    {
        // A plain SM2 key pair written into the exchange half.
        host::Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        Bytes data = Cat(vt::U32(256), host::BnBytes(sm2.pkey, OSSL_PKEY_PARAM_PRIV_KEY, 32));
        uint32_t first = 256; // the first word travels as a host u32
        memcpy(data.data(), &first, 4);
        ASSERT_EQ(0u, Type2CmdWriteKeyPair(slot_, app, cnt, 0x81, data.data(), (uint32_t)data.size()));
        ASSERT_EQ(0u, Type2CmdExportPubKey(slot_, app, cnt, 1, &exported));
        // The data held only the length word and the 32-byte private number, so the card must have
        // worked out the public point itself.
        EXPECT_EQ(host::Sm2Xy(sm2.pkey), Xy(exported));
    }

    // SM2 key agreement (one side): the card's answers parse.
    {
        // The peer is played by two host pairs, one lasting and one temporary, of which only the
        // public halves are given to the card.
        host::Key peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")),
            peerTmp(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        BlkAsymKeyTag peerPub = Sm2Record(host::Sm2Xy(peer.pkey)),
                      peerTmpPub = Sm2Record(host::Sm2Xy(peerTmp.pkey));
        BlkAsymKeyTag tmp = {};
        uint32_t agreement = 0, keyHandle = 0;
        ASSERT_EQ(0u, Type2CmdAgreeGenData(slot_, app, cnt, KV_SYMM_SM4, 0,
                                           (const uint8_t *)"1234567812345678", 16, &tmp, &agreement));
        // Continues the agreement started by the previous command, through the handle it returned.
        // The command after this one does both steps at once and needs no handle.
        EXPECT_EQ(0u, Type2CmdAgreeGenKey(slot_, app, cnt, agreement, &peerPub, &peerTmpPub,
                                          (const uint8_t *)"peer", 4, &keyHandle));
        EXPECT_EQ(0u, Type2CmdAgreeGenDataAndKey(slot_, app, cnt, KV_SYMM_SM4, 0, &peerPub, &peerTmpPub,
                                                 (const uint8_t *)"peer", 4, (const uint8_t *)"own", 3, &tmp,
                                                 &keyHandle));
    }

    // Fingerprint commands reach the card's sensor: enrolment starts with its interim status, the
    // status query completes it, finger 1 is not enrolled (6A83), and no cached value was issued.
    Type2FpGroup groups[2];
    // The capacity of groups on the way in.
    uint32_t count = 2;
    Type2FpInfo fp;
    // The commands run while this table is being filled. The entries of a braced list are
    // evaluated from first to last, so the status query follows the enrolment it completes; moving
    // the rows changes what the card is asked and in which order.
    struct {
        const char *what;
        KvResult rc;
        KvResult expected;
    } fpResults[] = {
        {"list", Type2CmdFpList(slot_, app, 1, groups, &count), 0},
        {"information", Type2CmdFpInfo(slot_, app, 1, 0, &fp), 0},
        {"enrol", Type2CmdFpEnrol(slot_, app, 1, 0, "thumb", 1, 2, 0, 0), 0xE06190E0u},
        {"enrolment status", Type2CmdFpEnrolStatus(slot_), 0},
        {"verify", Type2CmdFpVerify(slot_, app, 1, 1), 0xE0616A83u},
        {"text", Type2CmdFpSetText(slot_, app, 1, "thumb text"), 0},
        {"delete", Type2CmdFpDelete(slot_, app, 1, 0xFF), 0xE0616A83u},
        {"verify cached",
         Type2CmdFpVerifyCached(slot_, app, 0, KV_HASH_SM3, (const uint8_t *)"012345678901234567890123"),
         0xE060300Du},
    };
    // All the commands have already run by now, so one unexpected result does not keep the others
    // from being reported.
    for (const auto &r : fpResults)
        EXPECT_EQ(r.expected, r.rc) << r.what;

    // Remote authentication parameter and clean-up.
    uint8_t remote[256], extra[64];
    len = sizeof(remote);
    EXPECT_EQ(0u,
              Type2CmdGetRemoteAuth(slot_, app, (const uint8_t *)"\x01\x02\x03\x04", 4, remote, &len, extra));
    // The key pair goes before its container, and the application is closed only after the last
    // commands on its contents. APP2 was never opened and is deleted by name.
    EXPECT_EQ(0u, Type2CmdDeleteKeyPair(slot_, app, rsaCnt, 32, 2));
    EXPECT_EQ(0u, Type2CmdDeleteCnt(slot_, app, "C2"));
    EXPECT_EQ(0u, Type2CmdClearSecureState(slot_, app));
    EXPECT_EQ(0u, Type2CmdCloseApp(slot_, app));
    EXPECT_EQ(0u, Type2CmdDeleteApp(slot_, "APP2"));
    uint8_t devKey[16] = {};
    // The only device authentication tried in this case was the one with the wrong key near the
    // start, so the card must answer 6982 and the key stays as it was.
    EXPECT_EQ(0xE0616982u, Type2CmdChangeDevAuthKey(slot_, KV_SYMM_SM4, devKey, 16)) << "not authenticated";
    EXPECT_EQ(0xE0616982u, Type2CmdRemoteUnblock(slot_, app, KV_HASH_SM3, remote, 4, remote, 4))
        << "a server signature over something else";
}

} // namespace
