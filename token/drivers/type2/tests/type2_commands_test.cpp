// Every command of the type-2 card as the token receives it: the exact bytes,
// the path (plain or secure) and the result, from a made-up transport that
// records commands and plays scripted answers.
#include "type2_fake_slot.h"

#include <functional>

namespace {

using namespace t2;

// Both ids have two different bytes, so a swapped byte order or an exchanged application and
// container id shows in the dump. In the expected commands they appear high byte first, as 01 02
// and 03 04.
constexpr uint16_t kApp = 0x0102, kCnt = 0x0304;

// One row of a table: what to call, what the card answers, and what must have been sent. The rows
// are aggregate-initialized in member order, so moving a member changes the meaning of the tables.
struct Case {
    const char *what;
    // The slot is passed in when the row runs, because slot_ belongs to the fixture. The rows'
    // lambdas capture nothing, which is why the buffers and keys they use are static locals of the
    // tests.
    std::function<KvResult(uint32_t slot)> call;
    // Answers in the order the commands are sent, each a payload and a status word. Rows whose
    // command returns no data leave the list empty and still expect result 0, relying on the
    // transport's own default answer.
    std::vector<fake::Answer> answers;
    std::vector<Bytes> sent;
    // One letter per command sent, P for the plain path and S for the secure one. A call that
    // sends three secure commands has "SSS", so the string is as long as sent.
    const char *paths;
    // The rows in both command tests leave this out and so expect 0, even where the first scripted
    // status is an error that the command recovers from.
    KvResult expected = 0;
};

// Fills each coordinate with one repeated byte, so the expected dumps can be written with Fill(32,
// x) and Fill(32, y). The length here is in bytes: 32 turns into the bit count 00 00 01 00 in most
// commands that carry the key.
BlkAsymKeyTag Sm2Key(uint8_t x, uint8_t y)
{
    BlkAsymKeyTag k = {};
    k.algorithm = KV_ASYM_ALG_SM2;
    k.byteLen = 32;
    memset(k.body.sm2.x, x, 32);
    memset(k.body.sm2.y, y, 32);
    return k;
}

// The modulus is a run of 0xAB and the exponent is copied as given, with its own length. Both
// sizes are copied without a check, so they must fit the arrays in the tag. With 128 bytes and
// exponent 01 00 01, the commands carry 1024 bits (04 00), the modulus, and the exponent
// left-padded to 00 01 00 01.
BlkAsymKeyTag RsaKey(uint32_t bytes, Bytes e)
{
    BlkAsymKeyTag k = {};
    k.algorithm = KV_ASYM_ALG_RSA;
    k.byteLen = bytes;
    k.body.rsa.pubExpLen = (uint32_t)e.size();
    memcpy(k.body.rsa.pubExp, e.data(), e.size());
    memset(k.body.rsa.modulus, 0xAB, bytes);
    return k;
}

class CommandBytesTest : public FakeSlotTest {
protected:
    // Runs the rows in table order on one slot. Sent() and Paths() are compared as a whole, so the
    // record has to be emptied before each call, and the row's answers have to be loaded before
    // the command asks for them. The version applies to the whole table; rows for another version
    // need their own table and a second Run.
    void Run(const std::vector<Case> &cases, uint8_t version)
    {
        for (const Case &c : cases) {
            // Names the row in each failure below, since the rows of a table share the same
            // assertion lines.
            SCOPED_TRACE(c.what);
            SetVersion(version);
            Clear();
            fake::world().answers.assign(c.answers.begin(), c.answers.end());
            EXPECT_EQ(c.expected, c.call(slot_)) << std::hex;
            // This has to be an ASSERT because the loop below indexes Sent() by the expected
            // count. A mismatch leaves Run at once and skips the remaining rows of this table, but
            // the test goes on to its next Run. The EXPECT checks let later rows continue.
            ASSERT_EQ(c.sent.size(), Sent().size());
            for (size_t i = 0; i < c.sent.size(); ++i)
                EXPECT_EQ(Hex(c.sent[i]), Hex(Sent()[i])) << "command " << i;
            EXPECT_EQ(std::string(c.paths), Paths());
        }
    }
};

const Bytes kIds = H("01 02 03 04");

// The expected dumps use two length forms after the four header bytes. In 80 02 00 00 00 00 03 a
// zero byte announces a two-byte length, here 3; in 80 33 00 00 05 the length is the single byte
// 5. A new row must use the form its command really sends, since the bytes are compared one for
// one.
TEST_F(CommandBytesTest, DeviceApplicationFileAndContainerCommands)
{
    // Built once by a lambda, since it has to be static for the capture-free rows. Each field that
    // is set has its own value, so it can be found again in descBytes; the fields left alone stay
    // zero.
    static Type2AppDesc desc = [] {
        Type2AppDesc d = {};
        strcpy(d.name, "APP");
        d.soRetries = 0x0A;
        d.userRetries = 6;
        d.createRights = 0x11;
        d.byteA = 0xAA, d.byteB = 0xBB, d.valueC = 0x1234;
        return d;
    }();
    // Starts as zeros, and the device-key rows send those zeros as the key. They must therefore
    // stay ahead of the rows that receive data into buf, the first being the remote-authentication
    // row.
    static uint8_t buf[4096];
    static uint32_t len;
    static uint16_t id;
    static Type2PinInfo pin;
    static Type2OpenRecord open;
    static Type2CntInfo info;
    static Type2FileInfo file;
    static uint32_t lens[6];
    static uint8_t extra[64];
    // The 80 bytes (0x50) expected for desc: the name padded with zeros to 32, 16 zeros, the SO
    // retries as four bytes, 16 zeros, the user retries and create rights as four bytes each, then
    // AA BB and 12 34. The TLV form appends its two extra arguments as four-byte words, which
    // makes 88 (0x58), and its two-byte tag header brings the command length to 90 (0x5A).
    Bytes descBytes = Cat(Cat(Cat(H("41 50 50"), Fill(29, 0)), Fill(16, 0)),
                          Cat(Cat(H("00 00 00 0A"), Fill(16, 0)), H("00 00 00 06 00 00 00 11 AA BB 12 34")));
    // The device-key rows show that the key length changes the header even for one algorithm: 16
    // bytes give 80 12 00 FF, 8 bytes give 84 12 00 02 and 24 bytes give 84 12 00 00. In the PIN
    // rows, type 1 puts 01 in the fourth byte and type 2 puts 00.
    std::vector<Case> cases = {
        {"set label",
         [](uint32_t s) { return Type2CmdSetLabel(s, "LBL", 3); },
         {},
         {H("80 02 00 00 00 00 03 4C 42 4C")},
         "P"},
        {"device authentication SM4 on version 2",
         [](uint32_t s) { return Type2CmdDevAuth(s, KV_SYMM_SM4, (const uint8_t *)"\x11\x22", 2); },
         {},
         {H("80 10 00 00 00 00 02 11 22")},
         "S"},
        {"16-byte device key",
         [](uint32_t s) { return Type2CmdChangeDevAuthKey(s, KV_SYMM_SM4, buf, 16); },
         {},
         {Cat(H("80 12 00 FF 00 00 10"), Fill(16, 0))},
         "S"},
        {"8-byte device key with SM4",
         [](uint32_t s) { return Type2CmdChangeDevAuthKey(s, KV_SYMM_SM4, buf, 8); },
         {},
         {Cat(H("84 12 00 02 00 00 08"), Fill(8, 0))},
         "S"},
        {"24-byte device key with SM4 on version 2",
         [](uint32_t s) { return Type2CmdChangeDevAuthKey(s, KV_SYMM_SM4, buf, 24); },
         {},
         {Cat(H("84 12 00 00 00 00 18"), Fill(24, 0))},
         "S"},
        {"user PIN information",
         [](uint32_t s) { return Type2CmdGetPinInfo(s, kApp, 1, &pin); },
         {{H("0A 05 01"), 0x9000}},
         {H("80 14 00 01 00 00 02 01 02")},
         "P"},
        {"SO PIN information",
         [](uint32_t s) { return Type2CmdGetPinInfo(s, kApp, 2, &pin); },
         {{H("0A 05 01"), 0x9000}},
         {H("80 14 00 00 00 00 02 01 02")},
         "P"},
        {"device-key information",
         [](uint32_t s) { return Type2CmdGetDevKeyInfo(s, 0, &pin); },
         {{H("E3 03 0A 09 00"), 0x9000}},
         {H("80 33 00 00 00 00 06 E3 04 00 00 00 00")},
         "P"},
        {"clear security state",
         [](uint32_t s) { return Type2CmdClearSecureState(s, kApp); },
         {},
         {H("80 1C 00 00 00 00 02 01 02")},
         "P"},
        {"set media id",
         [](uint32_t s) { return Type2CmdSetMediaId(s, (const uint8_t *)"ID7", 3); },
         {},
         {H("80 33 00 00 05 D0 03 49 44 37")},
         "S"},
        {"write extension data",
         [](uint32_t s) { return Type2CmdWriteExtData(s, (const uint8_t *)"\x01\x02", 2); },
         {},
         {H("80 33 00 00 00 00 04 E0 02 01 02")},
         "S"},
        {"clear extension data",
         [](uint32_t s) { return Type2CmdClearExtData(s); },
         {},
         {H("80 33 00 00 00 00 02 E0 00")},
         "S"},
        {"remote-authentication value",
         [](uint32_t s) {
             // len goes in as the room in buf and may come back as the size received, so rows that
             // read data set it again instead of relying on what an earlier row left. The scripted
             // answer holds two tagged fields: C0 with two bytes, and C1 with 0x84 = 132 bytes,
             // made of a four-byte word and two blocks of 64.
             len = sizeof(buf);
             return Type2CmdGetRemoteAuth(s, kApp, (const uint8_t *)"\x55", 1, buf, &len, extra);
         },
         {{Cat(Cat(H("C0 00 02 AA BB C1 00 84 00 00 00 01"), Fill(64, 0x77)), Fill(64, 0)), 0x9000}},
         {H("80 3B 02 00 0B C0 00 04 01 02 00 00 C1 00 01 55")},
         "S"},
        {"remote unblock with SM3",
         [](uint32_t s) {
             // The fourth header byte, 01, is the code Type2HashCode gives for SM3. The length
             // 0x10 adds up three tagged fields: 7 bytes for C0 with the application id and two
             // zeros, 4 for C1 and 5 for C2.
             return Type2CmdRemoteUnblock(s, kApp, KV_HASH_SM3, (const uint8_t *)"\x01", 1,
                                          (const uint8_t *)"\x02\x03", 2);
         },
         {},
         {H("80 3B 03 01 00 00 10 C0 00 04 01 02 00 00 C1 00 01 01 C2 00 02 02 03")},
         "S"},
        {"create application",
         [](uint32_t s) { return Type2CmdCreateApp(s, &desc); },
         {},
         {Cat(H("80 20 00 00 00 00 50"), descBytes)},
         "S"},
        {"create application, TLV form",
         [](uint32_t s) { return Type2CmdCreateAppEx(s, &desc, 0, 0x010103); },
         {},
         {Cat(Cat(H("80 33 00 00 5A E4 58"), descBytes), H("00 00 00 00 00 01 01 03"))},
         "S"},
        {"enumerate applications",
         [](uint32_t s) {
             // The answer is a list of names, each ended by a zero, with one more zero closing the
             // list: 41 00 42 00 00 is "A", "B" and the end.
             len = sizeof(buf);
             return Type2CmdEnumApps(s, (char *)buf, &len);
         },
         {{H("41 00 42 00 00"), 0x9000}},
         {H("80 22 00 00 00 00 00")},
         "P"},
        {"delete application",
         [](uint32_t s) { return Type2CmdDeleteApp(s, "AB"); },
         {},
         {H("80 24 00 00 00 00 02 41 42")},
         "P"},
        {"open application",
         [](uint32_t s) { return Type2CmdOpenApp(s, "AB", &open); },
         {{H("00 00 00 01 02 03 00 04 00 07"), 0x9000}},
         {H("80 26 00 00 00 00 02 41 42")},
         "P"},
        {"close application",
         [](uint32_t s) { return Type2CmdCloseApp(s, kApp); },
         {},
         {H("80 28 00 00 00 00 02 01 02")},
         "P"},
        {"create file, 32-byte name field",
         [](uint32_t s) { return Type2CmdCreateFile(s, kApp, 0, "F", 0x100, 0xFF, 0x11); },
         {},
         {Cat(Cat(H("80 30 01 02 00 00 2C 46"), Fill(31, 0)), H("00 00 01 00 00 00 00 FF 00 00 00 11"))},
         "P"},
        {"create file, 64-byte name field",
         [](uint32_t s) { return Type2CmdCreateFile(s, kApp, 1, "F", 0x100, 0xFF, 0x11); },
         {},
         {Cat(Cat(H("80 30 01 02 00 00 4C 46"), Fill(63, 0)), H("00 00 01 00 00 00 00 FF 00 00 00 11"))},
         "P"},
        {"delete file",
         [](uint32_t s) { return Type2CmdDeleteFile(s, kApp, "F"); },
         {},
         {H("80 32 01 02 00 00 01 46")},
         "P"},
        {"enumerate files",
         [](uint32_t s) {
             // File commands such as this one carry the application id in the third and fourth
             // header bytes, so the body is empty here. The create rows above do the same, and
             // their length is the name field plus three four-byte words: 32 + 12 = 0x2C or 64 +
             // 12 = 0x4C.
             len = sizeof(buf);
             return Type2CmdEnumFiles(s, kApp, (char *)buf, &len);
         },
         {{H("46 00 00"), 0x9000}},
         {H("80 34 01 02 00 00 00")},
         "P"},
        {"file information",
         [](uint32_t s) { return Type2CmdGetFileInfo(s, kApp, "F", &file); },
         {{H("00 00 01 00 00 00 00 FF 00 00 00 11"), 0x9000}},
         {H("80 36 01 02 00 00 01 46")},
         "P"},
        {"read file at 0x12345",
         [](uint32_t s) {
             // The offset is split: its upper half goes into the header and its lower half into
             // the body, so 0x12345 becomes 00 01 and 23 45. The write rows check both sides of
             // the 16-bit limit, with 0x1234 leaving the header at 00 00. Reading sends the count
             // before the name, while writing sends the name first and then the data length, so
             // the two bodies can't share one layout.
             len = sizeof(buf);
             return Type2CmdReadFile(s, kApp, "F", 0x12345, 4, buf, &len);
         },
         {{H("01 02 03 04"), 0x9000}},
         {H("80 38 00 01 00 00 09 01 02 23 45 00 04 00 01 46")},
         "P"},
        {"write file at 0x12345",
         [](uint32_t s) { return Type2CmdWriteFile(s, kApp, "F", 0x12345, (const uint8_t *)"\x09", 1); },
         {},
         {H("80 3A 00 01 00 00 0A 01 02 23 45 00 01 46 00 01 09")},
         "P"},
        {"write file at 0x1234",
         [](uint32_t s) { return Type2CmdWriteFile(s, kApp, "F", 0x1234, (const uint8_t *)"\x09", 1); },
         {},
         {H("80 3A 00 00 00 00 0A 01 02 12 34 00 01 46 00 01 09")},
         "P"},
        {"create container",
         [](uint32_t s) { return Type2CmdCreateCnt(s, kApp, "C", &id); },
         {{H("00 05"), 0x9000}},
         {H("80 40 00 00 00 00 03 01 02 43")},
         "P"},
        {"open container",
         [](uint32_t s) { return Type2CmdOpenCnt(s, kApp, "C", &id); },
         {{H("00 05"), 0x9000}},
         {H("80 42 00 00 00 00 03 01 02 43")},
         "P"},
        {"enumerate containers",
         [](uint32_t s) {
             // Unlike the file list, the container list sends the application id in the body and
             // leaves the header bytes at zero.
             len = sizeof(buf);
             return Type2CmdEnumCnt(s, kApp, (char *)buf, &len);
         },
         {{H("43 00 00"), 0x9000}},
         {H("80 46 00 00 00 00 02 01 02")},
         "P"},
        {"delete container",
         [](uint32_t s) { return Type2CmdDeleteCnt(s, kApp, "C"); },
         {},
         {H("80 48 00 00 00 00 03 01 02 43")},
         "P"},
        {"container information",
         [](uint32_t s) { return Type2CmdGetCntInfo(s, kApp, "C", &info); },
         {{Fill(19, 0), 0x9000}},
         {H("80 4A 00 00 00 00 03 01 02 43")},
         "P"},
        {"import signing certificate",
         [](uint32_t s) { return Type2CmdImportCert(s, kApp, kCnt, 2, (const uint8_t *)"\x30\x00", 2); },
         {},
         {H("80 4C 00 00 00 00 0B 01 02 03 04 01 00 00 00 02 30 00")},
         "P"},
        {"import exchange certificate",
         [](uint32_t s) { return Type2CmdImportCert(s, kApp, kCnt, 1, (const uint8_t *)"\x30\x00", 2); },
         {},
         {H("80 4C 00 00 00 00 0B 01 02 03 04 00 00 00 00 02 30 00")},
         "P"},
        {"export signing certificate",
         [](uint32_t s) {
             // Certificate type 2 is sent as 01 and type 1 as 00. Import puts that byte in the
             // body after the ids, while export puts it in the third header byte. The answer
             // starts with a four-byte length, here 2, followed by the certificate.
             len = sizeof(buf);
             return Type2CmdExportCert(s, kApp, kCnt, 2, buf, &len);
         },
         {{H("00 00 00 02 30 00"), 0x9000}},
         {H("80 4E 01 00 00 00 04 01 02 03 04")},
         "P"},
        {"key-object lengths",
         [](uint32_t s) { return Type2CmdGetKeyObjLens(s, kApp, kCnt, lens); },
         {{Fill(28, 0), 0x9000}},
         {H("80 33 00 00 06 E6 04 01 02 03 04")},
         "P"},
        {"create key object",
         [](uint32_t s) { return Type2CmdCreateKeyObj(s, kApp, kCnt, 4, 0x200, 255, 255, 255); },
         {},
         {H("80 33 00 00 17 E5 15 01 02 03 04 04 00 00 02 00 00 00 00 FF 00 00 00 FF 00 00 00 FF")},
         "P"},
        {"read key object",
         [](uint32_t s) {
             // The read request has a one-byte tag length: E7 09 covers the ids, the object number
             // and a four-byte count, and with the tag header the command length is 0x0B. The
             // write row uses a two-byte tag length instead, E8 00 0A, and the longer command
             // length form. The answer has its own four-byte length in front of the data.
             len = sizeof(buf);
             return Type2CmdReadKeyObj(s, kApp, kCnt, 4, 2, buf, &len);
         },
         {{H("00 00 00 02 AA BB"), 0x9000}},
         {H("80 33 00 00 0B E7 09 01 02 03 04 04 00 00 00 02")},
         "P"},
        {"write key object",
         [](uint32_t s) { return Type2CmdWriteKeyObj(s, kApp, kCnt, 4, (const uint8_t *)"\xAA", 1); },
         {},
         {H("80 33 00 00 00 00 0D E8 00 0A 01 02 03 04 04 00 00 00 01 AA")},
         "P"},
        {"delete key object",
         [](uint32_t s) { return Type2CmdDeleteKeyObj(s, kApp, kCnt, 4); },
         {},
         {H("80 33 00 00 08 E9 06 01 02 03 04 04 00")},
         "P"},
        {"get random",
         [](uint32_t s) { return Type2GetRandom(s, 1, buf, 8); },
         {{Fill(8, 1), 0x9000}},
         {H("80 50 00 00 00 00 08")},
         "S"},
    };
    Run(cases, 2);
    // These rows need their own table because the algorithm code depends on the version. SM4 is
    // sent as 00 on version 2 but as 02 on version 1, where 00 stands for SM1.
    std::vector<Case> old = {
        {"device authentication SM4 on version 1",
         [](uint32_t s) { return Type2CmdDevAuth(s, KV_SYMM_SM4, (const uint8_t *)"\x11\x22", 2); },
         {},
         {H("80 10 00 02 00 00 02 11 22")},
         "S"},
        {"device authentication SM1 on version 1",
         [](uint32_t s) { return Type2CmdDevAuth(s, KV_SYMM_SM1, (const uint8_t *)"\x11", 1); },
         {},
         {H("80 10 00 00 00 00 01 11")},
         "S"},
    };
    Run(old, 1);
}

// Covers the commands whose bodies hold whole keys, ciphertexts or session-key ids. The expected
// bodies are put together from the blocks defined before the table, so a length in a header must
// be worked out again whenever one of those blocks changes size.
TEST_F(CommandBytesTest, KeySignatureSessionKeyAgreementAndFingerprintCommands)
{
    // big is only ever sent, so it stays zero and the expected data can be written as Fill(n, 0).
    // Its 1300 bytes are what the 4096-bit envelope row needs to make the key spill into a third
    // command.
    static uint8_t buf[4096], big[1300];
    static uint32_t len;
    static uint16_t id;
    static uint32_t handle;
    static BlkAsymKeyTag key, sm2 = Sm2Key(0x11, 0x22), rsa = RsaKey(128, {0x01, 0x00, 0x01});
    static Type2EccCipher cipher;
    // The public key and the wrapped key go through the SKF blob converters, so the rows also
    // depend on those conversions. The checks inside are EXPECT because ASSERT can't be used in a
    // lambda that returns a value. Each part has its own fill byte, which shows where it lands in
    // the three enveloped SM2 layouts.
    static Type2EnvelopedKey env = [] {
        Type2EnvelopedKey e = {};
        e.bits = 256;
        memset(e.encPrivKey, 0xE1, 32);
        BlkAsymKeyTag pub = Sm2Key(0xA1, 0xA2);
        Bytes wrapped = Cat(Cat(Cat(Fill(32, 0xC1), Fill(32, 0xC2)), Fill(32, 0xC3)), H("D1 D2"));
        EXPECT_EQ(0u, SkfKeyToBlob(&pub, KV_SKF_BLOB_SM2, 0, &e.pub));
        EXPECT_EQ(0u, SkfEccCipherToBlob(wrapped.data(), uint32_t(wrapped.size()), &e.wrapped.blob));
        return e;
    }();
    // Expected in the encrypt-init row after the ids and the key id 00 09: the cipher id 00 00 04
    // 02 (SM4 with mode 1), the IV length 00 02, the IV 11 22, the padding word 1 and a zero word.
    // That gives 4 + 2 + 4 + 2 + 2 + 4 + 4 = 22 bytes, or 0x16.
    static Type2CipherParam param = [] {
        Type2CipherParam p = {};
        p.symmAlg = KV_SYMM_SM4;
        p.mode = 1;
        p.ivLen = 2;
        p.iv[0] = 0x11, p.iv[1] = 0x22;
        p.padding = 1;
        return p;
    }();
    static Type2FpGroup groups[4];
    static Type2FpInfo fp;
    static uint8_t digest[32], value24[24];
    // 68 bytes: the size in bits as a four-byte word, then x and y. rsaPub below has no size word
    // in front, so the rows that need one add 00 00 04 00 themselves.
    Bytes sm2Pub = Cat(Cat(H("00 00 01 00"), Fill(32, 0x11)), Fill(32, 0x22));
    Bytes rsaPub = Cat(Fill(128, 0xAB), H("00 01 00 01"));
    Bytes sm2Sig = Cat(Cat(H("00 00 01 00"), Fill(32, 0x0A)), Fill(32, 0x0B));
    // The same wrapped key as in env, but with a four-byte length between the third 32-byte block
    // and the two ciphertext bytes. That makes 102 bytes instead of 98.
    Bytes envCipher = Cat(Cat(Cat(Fill(32, 0xC1), Fill(32, 0xC2)), Fill(32, 0xC3)), H("00 00 00 02 D1 D2"));
    Bytes envPub = Cat(Cat(H("00 00 01 00"), Fill(32, 0xA1)), Fill(32, 0xA2));
    Bytes envPriv = Cat(H("00 00 00 20"), Fill(32, 0xE1));
    // The answer to the ECC session-key row: bit count, 64 bytes, 32 bytes, the ciphertext length
    // 0x10 with its 16 bytes, and last the session key id 00 07. The RSA row has the id at the
    // front of its answer instead.
    Bytes ecc78 = Cat(Cat(Cat(Cat(H("00 00 01 00"), Fill(64, 0x31)), Fill(32, 0x33)), H("00 00 00 10")),
                      Cat(Fill(16, 0x34), H("00 07")));
    // The same usage argument is encoded differently by different commands. For exporting a public
    // key, 2 gives 00 and 1 gives 01 in the third header byte, the reverse of the certificate
    // export. For deleting a key pair, 2 gives 01 and 1 gives 00 at the end of the body, and the
    // size argument selects the tag: 16 gives EC and 32 gives EB.
    std::vector<Case> cases = {
        {"generate key pair TLV, SM2 signing",
         [](uint32_t s) { return Type2CmdGenKeyPairTlv(s, kApp, kCnt, KV_ASYM_ALG_SM2, 256, 2, &key); },
         {{Fill(64, 0x11), 0x9000}},
         {H("80 33 00 00 0A EA 08 01 02 03 04 00 00 81 01")},
         "P"},
        {"generate key pair TLV, RSA-2048 exchange",
         [](uint32_t s) { return Type2CmdGenKeyPairTlv(s, kApp, kCnt, KV_ASYM_ALG_RSA, 2048, 1, &key); },
         {{Fill(256, 0x11), 0x9000}},
         {H("80 33 00 00 0A EA 08 01 02 03 04 00 00 02 02")},
         "P"},
        {"generate RSA key pair",
         [](uint32_t s) { return Type2CmdGenRsaKeyPair(s, kApp, kCnt, 1024, &key); },
         {{Fill(128, 0x11), 0x9000}},
         {H("80 54 00 00 00 00 06 01 02 03 04 04 00")},
         "P"},
        {"generate ECC key pair",
         [](uint32_t s) { return Type2CmdGenEccKeyPair(s, kApp, kCnt, 256, &key); },
         {{Fill(64, 0x11), 0x9000}},
         {H("80 70 00 00 00 00 08 01 02 03 04 00 00 01 00")},
         "P"},
        {"delete key pair, size 16",
         [](uint32_t s) { return Type2CmdDeleteKeyPair(s, kApp, kCnt, 16, 2); },
         {},
         {H("80 33 00 00 0A EC 08 01 02 03 04 00 00 00 01")},
         "P"},
        {"delete key pair, size 32",
         [](uint32_t s) { return Type2CmdDeleteKeyPair(s, kApp, kCnt, 32, 1); },
         {},
         {H("80 33 00 00 0A EB 08 01 02 03 04 00 00 00 00")},
         "P"},
        {"export SM2 public key",
         [](uint32_t s) { return Type2CmdExportPubKey(s, kApp, kCnt, 2, &key); },
         {{sm2Pub, 0x9000}},
         {H("80 88 00 00 00 00 04 01 02 03 04")},
         "S"},
        {"export RSA public key, exchange",
         [](uint32_t s) { return Type2CmdExportPubKey(s, kApp, kCnt, 1, &key); },
         {{Cat(H("00 00 04 00"), rsaPub), 0x9000}},
         {H("80 88 01 00 00 00 04 01 02 03 04")},
         "S"},
        {"write key pair",
         [](uint32_t s) {
             uint8_t data[6];
             // The first four data bytes are written as a word in the host's byte order, yet the
             // command must carry 01 02 03 04. This pins down that the leading word is converted
             // to high byte first while AA BB pass through unchanged.
             uint32_t word = 0x01020304;
             memcpy(data, &word, 4);
             data[4] = 0xAA, data[5] = 0xBB;
             return Type2CmdWriteKeyPair(s, kApp, kCnt, 7, data, 6);
         },
         {},
         {H("80 33 00 00 00 00 15 EF 00 12 01 02 03 04 00 00 00 07 00 00 00 06 01 02 03 04 AA BB")},
         "S"},
        {"import enveloped RSA",
         [](uint32_t s) {
             // The body is the ids, the cipher id, the wrapped key with its length, the bit count,
             // and the encrypted key with its length: 4 + 4 + 4 + 2 + 4 + 4 + 1 = 23, or 0x17.
             return Type2CmdImportEnvRsa(s, kApp, kCnt, 0x402, (const uint8_t *)"\x01\x02", 2, 1024,
                                         (const uint8_t *)"\x03", 1);
         },
         {},
         {H("80 56 00 00 00 00 17 01 02 03 04 00 00 04 02 00 00 00 02 01 02 00 00 04 00 00 00 00 01 03")},
         "S"},
        {"import enveloped RSA, TLV form",
         [](uint32_t s) {
             // The TLV form wraps nearly the same fields in an inner length: 00 00 00 13 counts
             // the 19 bytes from the cipher id to the end. With the ids, one more word and that
             // length word in front, the tag holds 31 bytes (0x1F) and the command 34 (0x22).
             return Type2CmdImportEnvRsaTlv(s, kApp, kCnt, 2, 2, 0x401, (const uint8_t *)"\x01\x02", 2, 2048,
                                            (const uint8_t *)"\x03", 1);
         },
         {},
         {H("80 33 00 00 00 00 22 EF 00 1F 01 02 03 04 00 00 07 02 00 00 00 13 00 00 04 01 00 00 00 02 01 02 "
            "00 00 08 00 00 00 00 01 03")},
         "S"},
        {"4096-bit envelope with a 1300-byte key",
         [](uint32_t s) {
             // This envelope goes out as three commands, numbered 01, 02 and 03 in the byte after
             // 01 02 03 04 00; the envelopes sent whole have 00 there. The first carries the
             // cipher id and wrapped key, the second the bit count, the word 0x500 and 1280 key
             // bytes, and the third the last 20 bytes. The second tag comes to 4 + 4 + 4 + 8 +
             // 1280 = 1300, or 05 14.
             return Type2CmdImportEnvRsaTlv(s, kApp, kCnt, 1, 0, 0x401, (const uint8_t *)"\x01\x02", 2, 4096,
                                            big, 1300);
         },
         {},
         {H("80 33 00 00 00 00 19 EF 00 16 01 02 03 04 00 01 01 02 00 00 00 0A 00 00 04 01 00 00 00 02 01 "
            "02"),
          Cat(H("80 33 00 00 00 05 17 EF 05 14 01 02 03 04 00 02 01 02 00 00 05 08 00 00 10 00 00 00 05 00"),
              Fill(1280, 0)),
          Cat(H("80 33 00 00 00 00 23 EF 00 20 01 02 03 04 00 03 01 02 00 00 00 14"), Fill(20, 0))},
         "SSS"},
        {"import enveloped SM2, TLV form",
         [](uint32_t s) { return Type2CmdImportEnvSm2Tlv(s, kApp, kCnt, 2, 0, 0x401, &env); },
         {},
         {Cat(Cat(Cat(Cat(H("80 33 00 00 00 00 E5 EF 00 E2 01 02 03 04 00 00 03 82 00 00 00 D6 00 00 04 01 "
                            "00 00 01 00"),
                          envCipher),
                      envPub),
                  envPriv),
              {})},
         "S"},
        {"import enveloped SM2, version 2 layout",
         [](uint32_t s) { return Type2CmdImportEnvSm2(s, kApp, kCnt, 0x20100, 0x401, &env); },
         {},
         {Cat(Cat(Cat(H("80 72 00 00 00 00 DE 01 02 03 04 00 02 01 00 00 00 04 01 00 00 01 00"), envCipher),
                  envPub),
              envPriv)},
         "S"},
        {"RSA signature with SHA-256",
         [](uint32_t s) {
             // The fourth header byte 03 is the hash code for SHA-256, so the algorithm isn't
             // repeated in the body. The body is just the ids and the input: 4 + 2 = 6.
             len = sizeof(buf);
             return Type2CmdRsaSign(s, kApp, kCnt, KV_HASH_SHA256, (const uint8_t *)"\x01\x02", 2, buf, &len);
         },
         {{Fill(128, 0x5A), 0x9000}},
         {H("80 58 02 03 00 00 06 01 02 03 04 01 02")},
         "S"},
        {"SM2 signature",
         [](uint32_t s) {
             // The body is the ids and the 32-byte digest, 36 bytes or 0x24. The scripted
             // signature starts with a bit count of 256, followed by its two 32-byte halves.
             len = sizeof(buf);
             return Type2CmdSm2Sign(s, kApp, kCnt, digest, buf, &len);
         },
         {{sm2Sig, 0x9000}},
         {Cat(H("80 74 02 00 00 00 24 01 02 03 04"), Fill(32, 0))},
         "S"},
        {"TLV signature",
         [](uint32_t s) {
             // The null message with length 0 still takes up a zero length word in front of the
             // digest's length and bytes. In the answer, the word 0x20 is followed by 64 bytes, so
             // it doesn't count all that follows, unlike the length word in the private-key
             // answers below.
             len = sizeof(buf);
             return Type2CmdTlvSign(s, kApp, kCnt, 2, nullptr, 0, digest, 32, buf, &len);
         },
         {{Cat(H("00 00 00 20"), Fill(64, 0x0C)), 0x9000}},
         {Cat(H("80 33 00 00 31 ED 00 2E 01 02 03 04 00 01 00 00 00 00 00 00 00 20"), Fill(32, 0))},
         "S"},
        {"TLV private-key operation, short",
         [](uint32_t s) {
             // With 128 input bytes the tag holds 4 + 2 + 4 + 128 = 138 (0x8A), and its three-byte
             // header makes 141 (0x8D), which still fits a one-byte command length.
             len = sizeof(buf);
             return Type2CmdTlvPrivOp(s, kApp, kCnt, 1, big, 128, buf, &len);
         },
         {{Cat(H("00 00 00 02"), H("AA BB")), 0x9000}},
         {Cat(H("80 33 00 00 8D ED 00 8A 01 02 03 04 00 00 00 00 00 80"), Fill(128, 0))},
         "S"},
        {"TLV private-key operation, extended",
         [](uint32_t s) {
             // With 256 input bytes the total is 269, too much for one byte, so the command
             // changes to the form 00 01 0D. Together with the row above, this covers both sides
             // of the switch.
             len = sizeof(buf);
             return Type2CmdTlvPrivOp(s, kApp, kCnt, 2, big, 256, buf, &len);
         },
         {{Cat(H("00 00 00 02"), H("AA BB")), 0x9000}},
         {Cat(H("80 33 00 00 00 01 0D ED 01 0A 01 02 03 04 00 01 00 00 01 00"), Fill(256, 0))},
         "S"},
        {"TLV SM2 decryption",
         [](uint32_t s) {
             // The 100 input bytes are split into the first 96 and the remaining 4, with the
             // length word 00 00 00 04 put between them. The size argument 32 is in bytes and is
             // sent as 256 bits, 00 00 01 00.
             len = sizeof(buf);
             return Type2CmdTlvSm2Decrypt(s, kApp, kCnt, 1, 32, big, 100, buf, &len);
         },
         {{H("00 00 00 01 41"), 0x9000}},
         {Cat(Cat(H("80 33 00 00 75 ED 00 72 01 02 03 04 00 00 00 00 01 00"), Fill(96, 0)),
              Cat(H("00 00 00 04"), Fill(4, 0)))},
         "S"},
        {"session key under an ECC key",
         [](uint32_t s) { return Type2CmdGenSKeyEcc(s, kApp, kCnt, &sm2, KV_SYMM_SM4, 0, &cipher, &id); },
         {{ecc78, 0x9000}},
         {Cat(Cat(H("80 78 00 00 00 00 4C 01 02 03 04"), sm2Pub), H("00 00 04 01"))},
         "S"},
        {"session key under an RSA key",
         [](uint32_t s) {
             // The cipher id for AES-128 has its top bit set, so mode 1 gives 80 00 08 02, while
             // SM4 in the neighbouring rows has no such bit. The length 0x90 is 4 for the ids, 4
             // for the cipher id, 4 for the bit count and 132 for the key.
             len = sizeof(buf);
             return Type2CmdGenSKeyRsa(s, kApp, kCnt, &rsa, KV_SYMM_AES128, 1, buf, &len, &id);
         },
         {{Cat(H("00 03"), Fill(128, 0x44)), 0x9000}},
         {Cat(H("80 5A 00 00 00 00 90 01 02 03 04 80 00 08 02 00 00 04 00"), rsaPub)},
         "S"},
        {"import session key, TLV form on version 2",
         [](uint32_t s) { return Type2CmdImportSKey(s, kApp, kCnt, KV_SYMM_SM4, 0, big, 16, &id); },
         {{H("00 09"), 0x9000}},
         {Cat(H("80 33 00 00 1D F7 00 1A 01 02 03 04 00 00 04 01 00 10"), Fill(16, 0))},
         "S"},
        {"import wrapped session key",
         [](uint32_t s) {
             // The wrapped key's length is a four-byte word here, but the plain import in the row
             // above uses two bytes, 00 10, for its key.
             return Type2CmdImportSKeyWrapped(s, kApp, kCnt, KV_SYMM_SM4, 1, (const uint8_t *)"\x77", 1, &id);
         },
         {{H("00 09"), 0x9000}},
         {H("80 A0 00 00 00 00 0D 01 02 03 04 00 00 04 02 00 00 00 01 77")},
         "S"},
        {"export session key under an ECC key",
         [](uint32_t s) { return Type2CmdExportSKeyEcc(s, kApp, kCnt, 9, &sm2, &cipher); },
         {{Cat(Fill(160, 0x21), Cat(H("00 00 00 10"), Fill(16, 0x22))), 0x9000}},
         {Cat(Cat(Cat(H("80 80 00 00 00 00 4A 01 02 03 04 00 09 00 00 00 20"), Fill(32, 0x11)),
                  Fill(32, 0x22)),
              {})},
         "P"},
        {"export session key under a 1024-bit RSA key",
         [](uint32_t s) {
             // The RSA export sends the key size in bits, 00 00 04 00. The ECC export above sends
             // it in bytes, 00 00 00 20, and then the coordinates without the usual bit count,
             // which is why that row doesn't use sm2Pub.
             len = sizeof(buf);
             return Type2CmdExportSKeyRsa(s, kApp, kCnt, 9, &rsa, buf, &len);
         },
         {{Fill(128, 0x66), 0x9000}},
         {Cat(H("80 5C 00 00 00 00 8E 01 02 03 04 00 09 00 00 04 00"), rsaPub)},
         "P"},
        {"encrypt init",
         [](uint32_t s) { return Type2CmdSymInit(s, kType2Encrypt, kApp, kCnt, 9, &param); },
         {},
         {H("80 A4 00 00 00 00 16 01 02 03 04 00 09 00 00 04 02 00 02 11 22 00 00 00 01 00 00 00 00")},
         "P"},
        {"decrypt update",
         [](uint32_t s) {
             // The data follows the key id without a length of its own; the card has to derive it
             // from the command length, 0x16 = 6 + 16.
             len = sizeof(buf);
             return Type2CmdSymUpdate(s, kType2Decrypt, kApp, kCnt, 9, big, 16, buf, &len);
         },
         {{Fill(16, 0x01), 0x9000}},
         {Cat(H("80 B0 00 00 00 00 16 01 02 03 04 00 09"), Fill(16, 0))},
         "P"},
        {"MAC final without data",
         [](uint32_t s) {
             // A final call with a null pointer and length 0 must still send the command, with
             // only the ids and the key id as its six bytes.
             len = sizeof(buf);
             return Type2CmdSymFinal(s, kType2Mac, kApp, kCnt, 9, nullptr, 0, buf, &len);
         },
         {{Fill(16, 0x01), 0x9000}},
         {H("80 C2 00 00 00 00 06 01 02 03 04 00 09")},
         "P"},
        {"destroy session key",
         [](uint32_t s) { return Type2CmdDestroySKey(s, kApp, kCnt, 9); },
         {},
         {H("80 C4 00 00 00 00 06 01 02 03 04 00 09")},
         "P"},
        {"agreement data",
         [](uint32_t s) {
             // The answer is a public key followed by a four-byte agreement handle, and both are
             // returned through separate arguments. In the request, the id "ID" has a four-byte
             // length in front.
             return Type2CmdAgreeGenData(s, kApp, kCnt, KV_SYMM_SM4, 0, (const uint8_t *)"ID", 2, &key,
                                         &handle);
         },
         {{Cat(sm2Pub, H("00 00 00 05")), 0x9000}},
         {H("80 82 00 00 00 00 0E 01 02 03 04 00 00 04 01 00 00 00 02 49 44")},
         "P"},
        {"agreement data and key",
         [](uint32_t s) {
             // Two 68-byte public keys and two ids with lengths make 4 + 4 + 68 + 68 + 5 + 5 =
             // 154, or 0x9A. The ids go out in argument order, "P" before "O".
             return Type2CmdAgreeGenDataAndKey(s, kApp, kCnt, KV_SYMM_SM4, 0, &sm2, &sm2,
                                               (const uint8_t *)"P", 1, (const uint8_t *)"O", 1, &key,
                                               &handle);
         },
         {{Cat(sm2Pub, H("00 00 00 06")), 0x9000}},
         {Cat(Cat(Cat(H("80 84 00 00 00 00 9A 01 02 03 04 00 00 04 01"), sm2Pub), sm2Pub),
              H("00 00 00 01 50 00 00 00 01 4F"))},
         "P"},
        {"key from agreement",
         [](uint32_t s) {
             // The agreement handle 5 is sent as a four-byte word straight after the ids. What
             // comes back is another four-byte value, 7, not the two-byte id that the import rows
             // receive.
             return Type2CmdAgreeGenKey(s, kApp, kCnt, 5, &sm2, &sm2, (const uint8_t *)"R", 1, &handle);
         },
         {{H("00 00 00 07"), 0x9000}},
         {Cat(Cat(Cat(H("80 86 00 00 00 00 95 01 02 03 04 00 00 00 05"), sm2Pub), sm2Pub),
              H("00 00 00 01 52"))},
         "P"},
        {"list fingerprints",
         [](uint32_t s) {
             // n goes in as the number of entries groups can hold. The answer's first byte, 0x12,
             // counts the 18 bytes after it. Among the rows below, verify sends a long form first
             // and, after status 6A86, repeats with a shorter body, still returning 0. Deleting
             // index 0xFF changes the header to 00 and leaves the index out of the body. The
             // enrolment name is padded to 16 bytes, the display text to 17.
             uint32_t n = 4;
             return Type2CmdFpList(s, kApp, 1, groups, &n);
         },
         {{Cat(H("12 01 03"), Fill(16, 0x41)), 0x9000}},
         {H("80 57 00 81 03 01 02 01")},
         "S"},
        {"fingerprint information, extended",
         [](uint32_t s) { return Type2CmdFpInfo(s, kApp, 1, 1, &fp); },
         {{H("00 05 00 03 01"), 0x9000}},
         {H("80 57 01 00 04 01 02 01 03")},
         "S"},
        {"enrol fingerprint",
         [](uint32_t s) { return Type2CmdFpEnrol(s, kApp, 1, 3, "thumb", 0x0102, 0x0304, 0, 0); },
         {},
         {Cat(Cat(H("80 57 02 01 18 01 02 01 03 74 68 75 6D 62"), Fill(11, 0)), H("01 02 03 04"))},
         "S"},
        {"enrol fingerprint with extension",
         [](uint32_t s) { return Type2CmdFpEnrol(s, kApp, 0, 3, "", 1, 2, 1, 3); },
         {},
         {Cat(Cat(H("80 57 02 00 1A 01 02 00 03"), Fill(16, 0)), H("00 01 00 02 00 03"))},
         "S"},
        {"verify fingerprint, long form answered 6A86",
         [](uint32_t s) { return Type2CmdFpVerify(s, kApp, 1, 1); },
         {{{}, 0x6A86}, {{}, 0x9000}},
         {H("80 57 03 02 05 01 02 01 00 00"), H("80 57 03 01 03 01 02 01")},
         "SS"},
        {"delete one fingerprint",
         [](uint32_t s) { return Type2CmdFpDelete(s, kApp, 1, 2); },
         {},
         {H("80 57 04 01 04 01 02 01 02")},
         "S"},
        {"delete all fingerprints",
         [](uint32_t s) { return Type2CmdFpDelete(s, kApp, 1, 0xFF); },
         {},
         {H("80 57 04 00 03 01 02 01")},
         "S"},
        {"enrolment status",
         [](uint32_t s) { return Type2CmdFpEnrolStatus(s); },
         {},
         {H("80 57 05 00 00")},
         "P"},
        {"set fingerprint text",
         [](uint32_t s) { return Type2CmdFpSetText(s, kApp, 1, "hello"); },
         {},
         {Cat(H("80 57 0B 01 14 01 02 01 68 65 6C 6C 6F"), Fill(12, 0))},
         "P"},
        {"verify with a cached value",
         [](uint32_t s) { return Type2CmdFpVerifyCached(s, kApp, 2, KV_HASH_SM3, value24); },
         {},
         {Cat(H("80 57 0D 00 1C 01 02 02 01"), Fill(24, 0))},
         "S"},
    };
    Run(cases, 2);
    // On version 1 the session-key import sends the same 26-byte body as on version 2, but under
    // 80 A2 and without the F7 tag. The enveloped SM2 import keeps its total of 0xDE bytes but
    // orders the parts differently: private key, public key, then ciphertext. It also sends the
    // argument 0x20100 as 00 00 00 01 instead of 00 02 01 00.
    std::vector<Case> old = {
        {"import session key, 80 A2 on version 1",
         [](uint32_t s) { return Type2CmdImportSKey(s, kApp, kCnt, KV_SYMM_SM4, 0, big, 16, &id); },
         {{H("00 09"), 0x9000}},
         {Cat(H("80 A2 00 00 00 00 1A 01 02 03 04 00 00 04 01 00 10"), Fill(16, 0))},
         "S"},
        {"import enveloped SM2, version 1 layout",
         [](uint32_t s) { return Type2CmdImportEnvSm2(s, kApp, kCnt, 0x20100, 0x401, &env); },
         {},
         {Cat(Cat(Cat(Cat(H("80 72 00 00 00 00 DE 01 02 03 04 00 00 00 01 00 00 04 01 00 00 01 00"), envPriv),
                      Cat(Fill(32, 0xA1), Fill(32, 0xA2))),
                  H("00 00 01 00")),
              envCipher)},
         "S"},
    };
    Run(old, 1);
}

// Checks the small mapping functions directly, without sending a command. Their results are the
// cipher ids, hash codes and authentication codes that appear inside the dumps of the tests above.
TEST_F(CommandBytesTest, MapCipherIdOverEveryAlgorithmAndMode)
{
    const uint32_t algs[] = {KV_SYMM_DES,
                             KV_SYMM_3DES_2KEY,
                             KV_SYMM_3DES_3KEY,
                             KV_SYMM_AES128,
                             KV_SYMM_AES192,
                             KV_SYMM_AES256,
                             KV_SYMM_SSF33,
                             KV_SYMM_SM1,
                             KV_SYMM_SM4,
                             KV_SYMM_RC4,
                             0,
                             0x40,
                             0x800};
    // Matched to algs by position, so an algorithm added there needs its base at the same index
    // here. A zero marks an algorithm with no cipher id; RC4 and the three made-up values have
    // one.
    const uint32_t bases[] = {0x80000100, 0x80000200, 0x80000400, 0x80000800, 0x80001000,
                              0x80002000, 0x00000200, 0x00000100, 0x00000400, 0,
                              0,          0,          0};
    const uint32_t modes[] = {0, 1, 2, 3, 4, 5, 8, 16, 0xFFFFFFFF};
    // Matched to modes by position, with zero for a mode that has no code. The codes are single
    // bits and not the mode numbers: mode 2 gives 0x04, mode 4 gives 0x10 and mode 8 gives 0x08.
    const uint32_t codes[] = {0x01, 0x02, 0x04, 0, 0x10, 0, 0x08, 0, 0};
    for (size_t a = 0; a < sizeof(algs) / sizeof(algs[0]); ++a)
        for (size_t m = 0; m < sizeof(modes) / sizeof(modes[0]); ++m) {
            // Either part missing must give 0, not half an id: SM4 with mode 1 is 0x400 | 0x02 =
            // 0x402, but SM4 with mode 3 is 0, and so is RC4 with any mode.
            uint32_t expected = bases[a] && codes[m] ? bases[a] | codes[m] : 0;
            EXPECT_EQ(expected, Type2MapCipherId(algs[a], modes[m]))
                << std::hex << algs[a] << " " << modes[m];
        }
    // A literal value, independent of the tables above: 0x100 | 0x01.
    EXPECT_EQ(0x101u, Type2MapCipherId(KV_SYMM_SM1, 0));
    const uint32_t hashes[] = {
        KV_HASH_SM3, KV_HASH_SHA1, KV_HASH_SHA256, KV_HASH_SHA384, KV_HASH_SHA512, KV_HASH_MD5, 0};
    // A hash without a code gives 0xFF, as MD5 and 0 do here. Zero isn't used for that.
    const uint8_t hashCodes[] = {1, 2, 3, 4, 5, 0xFF, 0xFF};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(hashCodes[i], Type2HashCode(hashes[i]));
    struct {
        uint32_t alg;
        uint8_t version;
        KvResult rc;
        uint8_t code;
    } auth[] = {{KV_SYMM_SM1, 1, 0, 0},
                {KV_SYMM_SSF33, 1, 0, 1},
                {KV_SYMM_SM4, 1, 0, 2},
                {KV_SYMM_SM1, 2, 0, 2},
                {KV_SYMM_SSF33, 2, 0, 1},
                {KV_SYMM_SM4, 2, 0, 0},
                {KV_SYMM_AES128, 1, KV_T2_ERR_PARAM, 0xEE}};
    for (const auto &c : auth) {
        // Preset to a value that is no valid code, so the AES-128 row can show that a refused
        // algorithm leaves the output untouched.
        uint8_t code = 0xEE;
        EXPECT_EQ(c.rc, Type2DevAuthCode(c.alg, c.version, &code));
        EXPECT_EQ(c.code, code);
    }
}

} // namespace
