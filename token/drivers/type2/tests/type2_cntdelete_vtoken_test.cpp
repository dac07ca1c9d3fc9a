// Container deletion by mask, certificates, and the application steps of the
// driver's open and of token initialisation, end to end against the virtual
// token's type-2 card.
#include "type2_keys_fixture.h"

#include <set>
#include <sys/wait.h>

namespace {

using kt::Bytes;

class CntDeleteTest : public Type2KeysTest {
protected:
    uint32_t Changes()
    {
        Type2DrvContext *ctx = nullptr;
        EXPECT_EQ(0u, Type2CtxGet(slot_, &ctx));
        return ctx && ctx->cache ? ctx->cache->counters[0] : 0;
    }
    // The card's own view of the container (key bits, certificate flags).
    struct CardView {
        uint32_t signKey, exchKey, signCert, exchCert;
    };
    CardView CardInfo(const char *name)
    {
        uint32_t appId = 0;
        EXPECT_EQ(0u, ops_.DrvAppGetId(slot_, 0, &appId));
        Type2CntInfo info = {};
        EXPECT_EQ(0u, Type2CmdGetCntInfo(slot_, uint16_t(appId), name, &info));
        return {info.signKey, info.exchKey, info.signCert, info.exchCert};
    }
    // A container with RSA key pairs and certificates in both halves.
    uint32_t Full(const char *name)
    {
        uint32_t cnt = NewCnt(name);
        EXPECT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 1, KV_ASYM_ALG_RSA, 1024, 0));
        EXPECT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 2, KV_ASYM_ALG_RSA, 1024, 0));
        EXPECT_EQ(0u, ops_.DrvCntWriteCert(slot_, 0, cnt, 1, cert1_.data(), uint32_t(cert1_.size())));
        EXPECT_EQ(0u, ops_.DrvCntWriteCert(slot_, 0, cnt, 2, cert2_.data(), uint32_t(cert2_.size())));
        return cnt;
    }
    Bytes cert1_ = Bytes(300, 0x31), cert2_ = Bytes(700, 0x32);
};

const uint32_t kBoth = KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE;

TEST_F(CntDeleteTest, CertificatesAreKeptAndReadBack)
{
    Start(0x77000000u);
    uint32_t cnt = Full("certs");
    BlkCntInfoTag info = Info(cnt);
    EXPECT_EQ(kBoth | KV_CNT_KEY_CERT, info.blkSignKey.u4Flags);
    EXPECT_EQ(700u, info.blkSignKey.u4CertLen);
    EXPECT_EQ(300u, info.blkExchangeKey.u4CertLen);
    Bytes out(1000);
    uint32_t len = uint32_t(out.size());
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntReadCert(slot_, 0, cnt, 2, out.data(), &len));
    EXPECT_EQ(cert2_, Bytes(out.begin(), out.begin() + len));
    EXPECT_EQ(0u, Total()) << "the cached certificate answers";
    len = 10;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, ops_.DrvCntReadCert(slot_, 0, cnt, 1, out.data(), &len));
    EXPECT_EQ(300u, len);
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntWriteCert(slot_, 0, cnt, 3, out.data(), 10));
    uint32_t empty = NewCnt("nocert");
    len = uint32_t(out.size());
    EXPECT_EQ(0xE0616A88u, ops_.DrvCntReadCert(slot_, 0, empty, 1, out.data(), &len)) << "the card has none";

    // The card takes a certificate in one command and gives it back in one
    // answer: the longest is stored whole, one byte more is no room, with
    // nothing sent.
    uint32_t appId = 0;
    ASSERT_EQ(0u, ops_.DrvAppGetId(slot_, 0, &appId));
    Bytes longest(KV_T2_CERT_MAX, 0x4C), back(KV_T2_CERT_MAX);
    ASSERT_EQ(0u, ops_.DrvCntWriteCert(slot_, 0, empty, 1, longest.data(), KV_T2_CERT_MAX));
    uint16_t cardCnt = 0;
    ASSERT_EQ(0u, Type2CmdOpenCnt(slot_, uint16_t(appId), "nocert", &cardCnt));
    len = KV_T2_CERT_MAX;
    ASSERT_EQ(0u, Type2CmdExportCert(slot_, uint16_t(appId), cardCnt, 1, back.data(), &len));
    EXPECT_EQ(longest, back);
    longest.push_back(0x4C);
    ClearTrace();
    EXPECT_EQ(KV_T2_ERR_TABLE_FULL,
              ops_.DrvCntWriteCert(slot_, 0, empty, 2, longest.data(), KV_T2_CERT_MAX + 1));
    EXPECT_EQ(0u, Total());
}

TEST_F(CntDeleteTest, MasksLeaveTheCardAsTraceAndInformationShow)
{
    Start(0x77100000u);
    uint32_t cnt = Full("masks");

    // Each change reads the device information and the application's file
    // list first, unless its hold read them already (these calls hold no
    // claim of the token): an initialisation or a journal another program
    // left since is finished before anything goes.
    // 0x12: the signing certificate.
    uint32_t before = Changes();
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x12));
    EXPECT_EQ(1u, Sent("33", "EC"));
    EXPECT_EQ(1u, Sent("34"));
    EXPECT_EQ(3u, Total());
    EXPECT_EQ(0u, CardInfo("masks").signCert);
    EXPECT_EQ(1u, CardInfo("masks").exchCert);
    EXPECT_EQ(kBoth, Info(cnt).blkSignKey.u4Flags);
    EXPECT_EQ(0u, Info(cnt).blkSignKey.u4CertLen);
    EXPECT_EQ(before + 1, Changes());
    Bytes out(1000);
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(0xE0616A88u, ops_.DrvCntReadCert(slot_, 0, cnt, 2, out.data(), &len))
        << "no cached copy is left";

    // 0x21: the exchange key pair; its certificate stays.
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x21));
    EXPECT_EQ(1u, Sent("33", "EB"));
    EXPECT_EQ(3u, Total());
    EXPECT_EQ(0u, CardInfo("masks").exchKey);
    EXPECT_EQ(1024u, CardInfo("masks").signKey);
    EXPECT_EQ(KV_CNT_KEY_CERT, Info(cnt).blkExchangeKey.u4Flags);
    EXPECT_EQ(0u, Info(cnt).blkExchangeKey.u4Bits);

    // 0x21 again and 0x10 on the signing half: nothing there, nothing sent
    // but the reads, still published.
    before = Changes();
    ClearTrace();
    EXPECT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x21));
    EXPECT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x12));
    EXPECT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x30)) << "no key bit: only the final steps";
    EXPECT_EQ(6u, Total());
    EXPECT_EQ(3u, Sent("34"));
    EXPECT_EQ(before + 3, Changes());

    // 0x2002: the signing private key. The card drops a private key only
    // with its pair, and a process that reads the container again would find
    // a pair the card still holds: the pair goes from the card, the public
    // key with it. 0x1002 then finds nothing to delete.
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x2002));
    EXPECT_EQ(1u, Sent("33", "E9"));
    EXPECT_EQ(1u, Sent("33", "EB"));
    EXPECT_EQ(0u, CardInfo("masks").signKey);
    EXPECT_EQ(0u, Info(cnt).blkSignKey.u4Flags);
    EXPECT_EQ(0u, Info(cnt).blkSignKey.u4Bits);
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x1002));
    EXPECT_EQ(2u, Total()) << "the reads alone";

    // 0x33: the container goes from the card and from every cache.
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x33));
    EXPECT_EQ(1u, Sent("48"));
    char names[256];
    len = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvCntListName(slot_, 0, names, &len));
    EXPECT_EQ(std::string(), std::string(names)) << "the card lists no container";
    BlkCntInfoTag info;
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvCntGetInfo(slot_, 0, cnt, &info));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvCntDelete(slot_, 0, cnt, 0x33));
}

TEST_F(CntDeleteTest, PublicOnlyHalfKeepsItsKeyUnderThePairMask)
{
    Start(0x77200000u);
    uint32_t cnt = NewCnt("public");
    kt::RsaKey rsa = kt::RsaNew(1024);
    BlkAsymKeyTag pub = kt::RsaRecord(rsa, false);
    ASSERT_EQ(0u, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &pub, 0));
    uint32_t before = Changes();
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x31));
    EXPECT_EQ(2u, Total()) << "no private key, no certificate: nothing to send but the reads";
    EXPECT_EQ(KV_CNT_KEY_PUBLIC, Info(cnt).blkExchangeKey.u4Flags);
    EXPECT_EQ(before + 1, Changes());

    // Its public-key mask takes the lone key from the card as well.
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x1001));
    EXPECT_EQ(1u, Sent("33", "EB"));
    EXPECT_EQ(0u, CardInfo("public").exchKey);
    EXPECT_EQ(0u, Info(cnt).blkExchangeKey.u4Flags);
}

// Without its public-key object the half still signs with its private key;
// a failing card command changes nothing on the host.
TEST_F(CntDeleteTest, PublicObjectMaskAndCardFailures)
{
    Start(0x77800000u);
    uint32_t cnt = NewCnt("objects");
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 1, KV_ASYM_ALG_RSA, 1024, 0));
    BlkAsymKeyTag pub = PubKey(cnt, 1);
    ClearTrace();
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x1001));
    EXPECT_EQ(1u, Sent("33", "E9"));
    EXPECT_EQ(KV_CNT_KEY_PRIVATE, Info(cnt).blkExchangeKey.u4Flags);
    EXPECT_EQ(1024u, Info(cnt).blkExchangeKey.u4Bits);
    BlkAsymKeyTag key;
    EXPECT_EQ(KV_T2_ERR_NO_KEY, ops_.DrvCntReadPubKey(slot_, 0, cnt, 1, &key));
    Bytes digest = kt::Digest(KV_HASH_SHA1, vt::Text("still signs"));
    EXPECT_EQ(vt::Cat(kt::DigestInfo(KV_HASH_SHA1), digest),
              kt::RsaRecover(pub, Sign(cnt, 1, KV_HASH_SHA1, digest)));

    // Logged out, the card refuses: the record stays as it was.
    BlkCntInfoTag before = Info(cnt);
    ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
    EXPECT_EQ(0xE0616982u, ops_.DrvCntGenKey(slot_, 0, cnt, 2, KV_ASYM_ALG_RSA, 1024, 0));
    EXPECT_EQ(0xE0616982u, ops_.DrvCntWriteCert(slot_, 0, cnt, 2, cert2_.data(), uint32_t(cert2_.size())));
    EXPECT_EQ(0xE0616982u, ops_.DrvCntDelete(slot_, 0, cnt, 0x33));
    BlkCntInfoTag after = Info(cnt);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));
}

TEST_F(CntDeleteTest, DeletingAnSm2PairDropsItsEncryptionContext)
{
    Start(0x77300000u);
    uint32_t cnt = NewCnt("sm2ctx");
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 1, KV_ASYM_ALG_SM2, 256, 0));
    Bytes part(64, 1), out(200);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(0u, ops_.DrvCntEnc(slot_, 0, cnt, 1, 0, 0, part.data(), 64, out.data(), &len));
    EXPECT_EQ(128u, len) << "C1 and the first C2 bytes";
    ASSERT_EQ(0u, ops_.DrvCntDelete(slot_, 0, cnt, 0x21));
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 1, KV_ASYM_ALG_SM2, 256, 0));
    len = uint32_t(out.size());
    ASSERT_EQ(0u, ops_.DrvCntEnc(slot_, 0, cnt, 1, 1, 0, part.data(), 10, out.data(), &len));
    EXPECT_EQ(106u, len) << "a fresh context: a whole ciphertext";
}

// A process that opens the token afterwards finds the container, its key
// and its certificate.
TEST_F(CntDeleteTest, AnotherProcessSeesTheNewContainerAndCertificate)
{
    Start(0x77700000u);
    uint32_t cnt = Full("shared");
    BlkAsymKeyTag pub = PubKey(cnt, 2);
    pid_t pid = fork();
    if (pid == 0) {
        uint8_t identity[16], dev[112];
        uint32_t app = 99, found = 0;
        Bytes out(1000);
        uint32_t len = uint32_t(out.size());
        BlkAsymKeyTag key;
        int code = 0;
        if (ops_.DrvOpen(slot_, identity, dev) != 0 || ops_.DrvAppOpen(slot_, "DEFAULT", &app) != 0)
            code = 10;
        else if (ops_.DrvCntFind(slot_, app, "shared", &found) != 0)
            code = 11;
        else if (ops_.DrvCntReadCert(slot_, app, found, 2, out.data(), &len) != 0 ||
                 Bytes(out.begin(), out.begin() + len) != cert2_)
            code = 12;
        else if (ops_.DrvCntReadPubKey(slot_, app, found, 2, &key) != 0 || key.byteLen != pub.byteLen ||
                 memcmp(key.body.rsa.modulus, pub.body.rsa.modulus, pub.byteLen) != 0)
            code = 13;
        _exit(code);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

std::set<std::string> Names(const char *list, uint32_t len)
{
    std::set<std::string> out;
    for (uint32_t at = 0; at < len && list[at]; at += uint32_t(strlen(list + at)) + 1)
        out.insert(list + at);
    return out;
}

class DefaultAppTest : public Type2KeysTest {
protected:
    std::set<std::string> Apps()
    {
        char list[512];
        uint32_t len = sizeof(list);
        EXPECT_EQ(0u, ops_.DrvAppEnum(slot_, list, &len));
        return Names(list, len);
    }
    std::string RawLabel()
    {
        DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
        Type2DevInfo info = {};
        EXPECT_EQ(0u, Type2CopyDevInfo(slot_, &info));
        return std::string(info.label, sizeof(info.label));
    }
    static std::string Padded(const std::string &label)
    {
        return (label + std::string(32, '\0')).substr(0, 32);
    }
    // A token whose default application holds a container, under the label.
    static void OldToken(vt::Type2Bench &bench, const std::string &label)
    {
        uint16_t id = bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        EXPECT_EQ(0x9000, bench.Verify(id, 1, "user1234"));
        bench.NewContainer(id, "old");
        bench.card.label = label;
    }
    // The default application's containers, and whether its default PINs log in.
    std::string Containers()
    {
        char names[64];
        uint32_t len = sizeof(names);
        EXPECT_EQ(0u, ops_.DrvCntListName(slot_, 0, names, &len));
        return std::string(names);
    }
    void ExpectDefaultPins()
    {
        Type2DefaultApp d;
        ASSERT_EQ(0u, kv::type2::DefaultApp(slot_, &d));
        EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, d.userPin, d.userPinLen)) << "the default PINs";
        KvMemSafeClear(&d, sizeof(d));
    }
    std::string Label()
    {
        DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
        Type2DevInfo info = {};
        EXPECT_EQ(0u, Type2CopyDevInfo(slot_, &info));
        return std::string(info.label, strnlen(info.label, sizeof(info.label)));
    }
};

TEST_F(DefaultAppTest, OpenCreatesTheMissingDefaultApplication)
{
    vt::Type2Bench bench;
    bench.NewApp("OTHER", "admin123", "user1234", 3);
    StartCard(bench, 0x77400000u);
    EXPECT_EQ((std::set<std::string>{"DEFAULT", "OTHER"}), Apps());
    uint32_t app = 99;
    EXPECT_EQ(0u, ops_.DrvAppOpen(slot_, "DEFAULT", &app));
    EXPECT_EQ(0u, app);
}

TEST_F(DefaultAppTest, OpenSucceedsWhenTheCreationFails)
{
    vt::Type2Bench bench;
    for (int i = 0; i < 8; ++i)
        bench.NewApp("APP" + std::to_string(i), "admin123", "user1234", 3);
    StartCard(bench, 0x77500000u);
    std::set<std::string> apps = Apps();
    EXPECT_EQ(8u, apps.size());
    EXPECT_EQ(0u, apps.count("DEFAULT")) << "the card is full";
}

TEST_F(DefaultAppTest, InitTokenRecreatesTheApplicationAndSetsTheLabel)
{
    vt::Type2Bench bench;
    uint16_t id = bench.NewApp("DEFAULT", "admin123", "user1234", 3);
    EXPECT_EQ(0x9000, bench.Verify(id, 1, "user1234"));
    bench.NewContainer(id, "old");
    StartCard(bench, 0x77600000u);

    // Without a record: the default application with the default PINs, the profile's label.
    ASSERT_EQ(0u, Type2HookInitToken(slot_, nullptr));
    EXPECT_EQ((std::set<std::string>{"DEFAULT"}), Apps());
    std::string word(profile_->szDeviceWord, strnlen(profile_->szDeviceWord, sizeof(profile_->szDeviceWord)));
    EXPECT_EQ(word, Label());
    Type2DefaultApp d;
    ASSERT_EQ(0u, kv::type2::DefaultApp(slot_, &d));
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, d.userPin, d.userPinLen));
    char names[64];
    uint32_t len = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvCntListName(slot_, 0, names, &len));
    EXPECT_EQ(std::string(), std::string(names)) << "the old container went with the application";

    // A mode-3 record names the label, the application and its PINs.
    struct {
        uint32_t kind, reserved;
        const char *label, *appName;
        const uint8_t *soPin;
        uint32_t soLen, soRetries;
        const uint8_t *userPin;
        uint32_t userLen, userRetries;
    } __attribute__((packed)) record = {3,
                                        0,
                                        "NEWLABEL",
                                        "FRESH",
                                        reinterpret_cast<const uint8_t *>("so-pin-1"),
                                        8,
                                        4,
                                        reinterpret_cast<const uint8_t *>("fresh-user"),
                                        10,
                                        4};
    alignas(8) uint8_t param[sizeof(record)];
    memcpy(param, &record, sizeof(record));
    ASSERT_EQ(0u, Type2HookInitToken(slot_, reinterpret_cast<BlkInitTokenParamTag *>(param)));
    EXPECT_EQ((std::set<std::string>{"DEFAULT", "FRESH"}), Apps()) << "a missing FRESH is no error (6A8B)";
    EXPECT_EQ("NEWLABEL", Label());
    uint32_t app = 0;
    ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "FRESH", &app));
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, app, 1, reinterpret_cast<const uint8_t *>("fresh-user"), 10));

    // A mode-0 record names the label, in the mark (up to 25 bytes) or not.
    for (const std::string label : {std::string("Short label"), std::string(30, 'W')}) {
        BlkInitTokenParamTag zero = {};
        memcpy(zero.blkInPlace.au1Label, label.data(), label.size());
        zero.blkInPlace.u4LabelLen = uint32_t(label.size());
        ASSERT_EQ(0u, Type2HookInitToken(slot_, &zero)) << label;
        EXPECT_EQ(Padded(label), RawLabel()) << "the plain label, no mark left";
    }
    KvMemSafeClear(&d, sizeof(d));
}

// The label an initialisation writes first: the new label, a zero, "KI"
// and the first four bytes of the label's SM3 digest.
std::string Marked(const std::string &label, const std::string &tail = "")
{
    uint8_t digest[32] = {};
    KvHashData(KV_HASH_SM3, reinterpret_cast<const uint8_t *>(label.data()), uint32_t(label.size()), digest);
    return label + std::string(1, '\0') + "KI" + std::string(reinterpret_cast<char *>(digest), 4) + tail;
}

struct CardLabel {
    const char *what;
    std::string label;
    bool ends;
};

class PendingInitTest : public DefaultAppTest, public ::testing::WithParamInterface<CardLabel> {};

// The next open ends an initialisation whose marked label is on the card,
// and takes nothing else for one: a label a tool left with bytes after a
// zero, or one of the interfaces' full length, leaves the token as it is.
TEST_P(PendingInitTest, AnOpenEndsOnlyTheInitialisationAMarkedLabelNames)
{
    const CardLabel &c = GetParam();
    vt::Type2Bench bench;
    OldToken(bench, c.label);
    StartCard(bench, 0x77A00000u);
    EXPECT_EQ(c.ends ? std::string() : std::string("old"), Containers());
    const std::string shown = c.label.substr(0, strnlen(c.label.data(), 32));
    EXPECT_EQ(shown, Label());
    EXPECT_EQ(Padded(c.ends ? shown : c.label), RawLabel()) << "an ended one has lost its mark";
    if (c.ends)
        ExpectDefaultPins();
}

// The end an open makes is itself cut off at each of its card commands (the
// deletion, the device information, the creation, the open, the plain
// label): the open fails, and the next open ends the initialisation.
TEST_F(DefaultAppTest, AnEndCutOffIsEndedByTheNextOpen)
{
    Ok("switch immediate_timeouts=1");
    for (const char *cut : {"8024", "8004", "8002 skip=0", "8033", "8026", "8002 skip=1"}) {
        SCOPED_TRACE(cut);
        vt::Type2Bench bench;
        OldToken(bench, Marked("Fresh token"));
        AttachCard(bench, 0x77B00000u);
        Ok("fault id=" + std::to_string(device_) + " name=lost_answer prefix=" + cut);
        uint8_t identity[16], dev[112];
        EXPECT_NE(0u, ops_.DrvOpen(slot_, identity, dev));
        Ok("clear-faults id=" + std::to_string(device_));
        ops_.DrvClose(slot_, 0);
        DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
        ASSERT_EQ(0u, ops_.DrvOpen(slot_, identity, dev));
        EXPECT_EQ(std::string(), Containers());
        EXPECT_EQ(Padded("Fresh token"), RawLabel());
        ExpectDefaultPins();
        StopCard();
        Ok("remove id=" + std::to_string(device_));
    }
}

// The end an open makes, its label write refused once by the card: until
// the new application is made (the mark that says the old one went refused)
// the open fails; once it is made (the plain label refused) the open goes on,
// and what a program stores in the new application stays when the next
// open ends the initialisation.
TEST_F(DefaultAppTest, AnEndRefusedNeverDeletesAnApplicationInUse)
{
    struct Row {
        const char *what;
        const char *refused;
        bool opens;
    };
    const Row rows[] = {
        {"the mark that the old application went", "skip=0", false},
        {"the plain label", "skip=1", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vt::Type2Bench bench;
        OldToken(bench, Marked("Fresh token"));
        AttachCard(bench, 0x77C00000u);
        Ok("fault id=" + std::to_string(device_) + " name=sw value=0x6581 prefix=8002 " + row.refused);
        uint8_t identity[16], dev[112];
        const KvResult opened = ops_.DrvOpen(slot_, identity, dev);
        Ok("clear-faults id=" + std::to_string(device_));
        EXPECT_EQ(row.opens, opened == 0) << std::hex << opened;
        uint32_t file = 0;
        if (opened == 0) {
            ExpectDefaultPins();
            EXPECT_EQ(0u, ops_.DrvFileCreateViaNameEx(slot_, 0, "kept", 4, 0xFF, 0xFF, &file));
        }
        ops_.DrvClose(slot_, 0);
        DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
        ASSERT_EQ(0u, ops_.DrvOpen(slot_, identity, dev)) << "the next open";
        EXPECT_EQ(std::string(), Containers());
        EXPECT_EQ(Padded("Fresh token"), RawLabel());
        EXPECT_EQ(opened == 0 ? 0u : 0xE0616A82u, ops_.DrvFileFindEx(slot_, 0, "kept", &file))
            << "what was stored in the new application";
        ExpectDefaultPins();
        StopCard();
        Ok("remove id=" + std::to_string(device_));
    }
}

// Another program marks an initialisation and is cut off before the old
// application goes, while this process has the token open: this process's
// next create ends the initialisation and goes into the new application
// (which wants the user's login to create files), never into the old one
// the end deletes. Logged in there, it creates, and what it made stays when
// the token is opened again.
TEST_F(DefaultAppTest, ACreateAfterAnotherProgramsMarkGoesIntoTheNewApplication)
{
    vt::Type2Bench bench;
    OldToken(bench, "Old token");
    StartCard(bench, 0x77D00000u);
    ASSERT_EQ(std::string("old"), Containers());
    const std::string marked = Marked("Fresh token");
    ASSERT_EQ(0u, ops_.DrvChangeLabel(slot_, marked.data(), uint32_t(marked.size())));
    uint32_t file = 0;
    EXPECT_EQ(0xE0616982u, ops_.DrvFileCreateViaNameEx(slot_, 0, "kept", 4, 0xFF, 0xFF, &file));
    EXPECT_EQ(Padded("Fresh token"), RawLabel()) << "the initialisation ended";
    ExpectDefaultPins();
    EXPECT_EQ(0u, ops_.DrvFileCreateViaNameEx(slot_, 0, "kept", 4, 0xFF, 0xFF, &file));
    ops_.DrvClose(slot_, 0);
    DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
    uint8_t identity[16], dev[112];
    ASSERT_EQ(0u, ops_.DrvOpen(slot_, identity, dev)) << "the next open";
    EXPECT_EQ(std::string(), Containers());
    EXPECT_EQ(0u, ops_.DrvFileFindEx(slot_, 0, "kept", &file)) << "what the create made";
}

const std::string kZeroDigest(4, '\0');

INSTANTIATE_TEST_SUITE_P(
    Labels, PendingInitTest,
    ::testing::Values(
        CardLabel{"marked", Marked("Fresh token"), true},
        CardLabel{"marked_longest", Marked(std::string(25, 'L')), true},
        CardLabel{"digest_of_another_label", Marked("Fresh tokem").replace(0, 11, "Fresh token"), false},
        CardLabel{"digest_zero", "Fresh token" + std::string(1, '\0') + "KI" + kZeroDigest, false},
        CardLabel{"a_byte_after_the_mark", Marked("Fresh token", "x"), false},
        CardLabel{"another_tools_bytes_after_a_zero", "Fresh token" + std::string(1, '\0') + "garbage",
                  false},
        CardLabel{"full_length", std::string(32, 'L'), false}),
    [](const ::testing::TestParamInfo<CardLabel> &info) { return std::string(info.param.what); });

} // namespace
