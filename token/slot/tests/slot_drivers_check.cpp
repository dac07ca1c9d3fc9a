// The Slot layer on the two real drivers, against cards of the token service
// and the scripted dialog responder: the encrypted public-key read with its
// request record, a cached PIN that the token refuses dropped at its first
// refusal, a PIN dialog closed as cancelled when its token is unplugged, and
// values set on hash objects signed and verified exactly as set, checked
// with OpenSSL. The program carries the product's hook block, so both
// driver tables are the real ones.
#include "key_crypto.h"
#include "kvslot.h"
#include "kvslotdialog.h"
#include "responder_control.h"
#include "slot_pin.h"
#include "type2_host.h"
#include "vtoken_fixture.h"

#include <openssl/param_build.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using keycrypto::Bytes;
using keycrypto::Pkey;

constexpr uint32_t kRsa = 1, kSm2 = 2;

// A token of either type behind the Slot layer: a product code of this test
// (slot table, locks and dialog session are its own), the process place for
// cached PINs, and the responder as the dialog server.
class DriverSlotTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile_));
        ASSERT_NE(nullptr, profile_);
        saved_ = *profile_;
        static uint32_t sequence = 0;
        ++sequence;
        code_ = (uint32_t(getpid()) << 8) ^ (0x7D000000u + sequence);
        profile_->u4ProductCode = code_;
        profile_->blkDevSlotInit.productId = code_;
        profile_->u4PinCacheMode = KV_PIN_PLACE_PROCESS;
        profile_->u4PinDialogOption = 0;
        profile_->blkPinPolicy[2].u4Value = 1; // operation kind 2: a cached PIN may answer
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
    }
    void TearDown() override
    {
        while (SlotLibRefCount())
            SlotLibFinal();
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        if (profile_)
            *profile_ = saved_;
        vt::VtokenTest::TearDown();
    }

    std::vector<std::string> Card(const std::string &args)
    {
        return Ok("card id=" + std::to_string(id_) + " op=" + args);
    }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(id_)); }
    // The commands the card saw that begin with head.
    std::vector<Bytes> SentWithHead(const Bytes &head)
    {
        std::vector<Bytes> out;
        for (const std::string &line : Ok("trace id=" + std::to_string(id_) + " what=commands")) {
            Bytes b;
            if (vt::FromHex(line.substr(0, line.find(' ')), b) && b.size() >= head.size() &&
                std::equal(head.begin(), head.end(), b.begin()))
                out.push_back(b);
        }
        return out;
    }

    // A formatted type-1 card (user PIN 12345678, ten tries) whose larger RSA
    // keys come from the card's pool; the handle of its application.
    uint32_t Type1()
    {
        id_ = Create("kind=hid1 pid=0xD022 card=type1");
        char serial[17];
        snprintf(serial, sizeof(serial), "27%08X%06X", (unsigned)getpid(), code_ & 0xFFFFFFu);
        Card(std::string("set user_pin=12345678 so_pin=Admin1234 pins_reset=1 serial=") + serial);
        Card("rsa-pool on=1");
        profile_->u4Type1Mode = 0;
        userPin_ = "12345678";
        app_ = Start();
        return app_;
    }
    // A type-2 card with one application, user PIN user1234 and six tries,
    // opened by name; the handle of the application.
    uint32_t Type2()
    {
        vt::Type2Bench bench;
        bench.NewApp("DEFAULT", "admin123", "user1234", 6);
        const std::string path = service_->Folder() + "/type2-" + std::to_string(code_) + ".card";
        vt::Bytes state = bench.card.SaveState();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(state.data()), state.size());
        id_ = Create("kind=hid2 card=type2 pid=0xC10F cardfile=" + path);
        profile_->u4FixedAppMode = 1;
        strcpy(profile_->szAppName, "DEFAULT");
        userPin_ = "user1234";
        uint32_t slot = Start();
        EXPECT_EQ(KV_OK, SlotAppOpen(slot, "DEFAULT", &app_));
        return app_;
    }

    uint32_t Start()
    {
        EXPECT_EQ(KV_OK, SlotLibInit());
        uint32_t ids[32], count = 32;
        EXPECT_EQ(KV_OK, SlotList(1, ids, &count));
        EXPECT_EQ(1u, count);
        slot_ = count == 1 ? ids[0] : 0;
        EXPECT_TRUE(control_->WaitReady(1, 120000)) << "the dialog responder did not start";
        return slot_;
    }
    uint32_t Container(const char *name)
    {
        uint32_t cnt = 0;
        EXPECT_EQ(KV_OK, SlotCntCreate(app_, name, &cnt));
        return cnt;
    }
    uint32_t TriesLeft()
    {
        uint32_t max = 0, left = 0, isDefault = 0;
        EXPECT_EQ(KV_OK, SlotGetPinInfo(app_, 1, &max, &left, &isDefault));
        return left;
    }
    // Verify-PIN dialogs the responder was asked for, once n arrived.
    size_t PinDialogs(size_t n)
    {
        auto count = [](const std::vector<dlg::ControlLine> &log) {
            size_t found = 0;
            for (const dlg::ControlLine &line : log)
                found +=
                    line.word == "req" && line.Number("type") >= UI_REQ_KIND_BASE && line.Number("kind") == 1;
            return found;
        };
        control_->WaitFor([&](const std::vector<dlg::ControlLine> &log) { return count(log) >= n; },
                          n ? 60000 : 300);
        return count(control_->Log());
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    std::unique_ptr<dlg::ResponderControl> control_;
    uint32_t code_ = 0, id_ = 0, slot_ = 0, app_ = 0;
    std::string userPin_;
};

// The same steps on a type-1 and on a type-2 token.
class BothTypesTest : public DriverSlotTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    uint32_t Token() { return GetParam() == 1 ? Type1() : Type2(); }
};

INSTANTIATE_TEST_SUITE_P(TokenTypes, BothTypesTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return "Type" + std::to_string(info.param);
                         });

// The public half of a key record as an OpenSSL key.
EVP_PKEY *PublicKey(const BlkAsymKeyTag &key)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    Bytes point;
    const char *type = "RSA";
    if (key.algorithm == kRsa) {
        n = BN_bin2bn(key.body.rsa.modulus, int(key.byteLen), nullptr);
        e = BN_bin2bn(key.body.rsa.pubExp, int(key.body.rsa.pubExpLen), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        type = "SM2";
        point.push_back(0x04);
        point.insert(point.end(), key.body.sm2.x, key.body.sm2.x + 32);
        point.insert(point.end(), key.body.sm2.y, key.body.sm2.y + 32);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *out = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        out = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return out;
}

// OpenSSL's public operation on a signature: the block without padding, or
// with PKCS#1 type-1 padding removed.
Bytes Open(EVP_PKEY *key, const Bytes &sig, int padding)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(size_t(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

// OpenSSL's PKCS#1 v1.5 signature of a value as it stands.
Bytes Pkcs1Sign(EVP_PKEY *key, const Bytes &value)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(size_t(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_sign(ctx, out.data(), &len, value.data(), value.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

Bytes Hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A hash object of a caller-held value ({u32 length, value}).
uint32_t HeldValue(uint32_t slot, const Bytes &value)
{
    uint32_t h = 0;
    EXPECT_EQ(KV_OK, SlotHashInit(slot, KV_HASH_HELD_STATE, &h));
    Bytes record(4);
    const uint32_t len = uint32_t(value.size());
    memcpy(record.data(), &len, 4);
    record.insert(record.end(), value.begin(), value.end());
    EXPECT_EQ(KV_OK, SlotHashSetValue(h, record.data()));
    return h;
}

// The encrypted public-key read of a type-1 token takes its request record
// by address: each mode of the record gives its P1 and head on the card and
// the card's own answer comes back; a NULL record is refused unsent.
TEST_F(DriverSlotTest, EncryptedPublicKeysFollowTheRequestRecord)
{
    const uint32_t app = Type1();
    ASSERT_NE(0u, app);
    ASSERT_EQ(KV_OK, SlotVerifyPin(app, 1, userPin_.data(), uint32_t(userPin_.size())));
    const uint32_t cnt = Container("c");
    ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 2, kSm2, 256, 0, nullptr));
    BlkAsymKeyTag pub = {};
    ASSERT_EQ(KV_OK, SlotCntReadPubKey2(cnt, 2, &pub));
    const Bytes xy = [&] {
        Bytes b(pub.body.sm2.x, pub.body.sm2.x + 32);
        b.insert(b.end(), pub.body.sm2.y, pub.body.sm2.y + 32);
        return b;
    }();

    struct Record {
        uint32_t mode, value;
        uint8_t data[15];
    };
    const struct {
        const char *name;
        Record record;
        uint8_t p1;
        std::string head; // what the command data carries before the key references
    } cases[] = {
        {"mode 0", {0, 0x1234, {1, 2, 3}}, 0x00, ""},
        {"mode 1 with a value", {1, 0x1234, {0xA0, 0xA1, 0xA2}}, 0x01, "1234A0A1A2000000000000000000000000"},
        {"mode 1 without a value", {1, 0, {0xA0}}, 0x02, ""},
    };
    uint32_t keys[3] = {1, SlotHandleCnt(cnt), 2};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearTrace();
        uint8_t out[4096];
        uint32_t len = sizeof(out);
        ASSERT_EQ(KV_OK, SlotCntReadEncryptedPubKey(cnt, keys, &c.record, out, &len));
        std::vector<Bytes> sent = SentWithHead({0x80, 0x37});
        ASSERT_EQ(1u, sent.size());
        const Bytes &command = sent[0];
        ASSERT_GE(command.size(), 5u);
        EXPECT_EQ(c.p1, command[2]);
        const Bytes head = Hex(c.head);
        ASSERT_EQ(5 + head.size() + 2, command.size());
        EXPECT_EQ(head, Bytes(command.begin() + 5, command.end() - 2));
        // The card's answer to the same command, asked directly.
        uint8_t answer[4096];
        uint32_t answerLen = sizeof(answer);
        ASSERT_EQ(KV_OK, SlotSendApdu(slot_, command.data(), uint32_t(command.size()), answer, &answerLen));
        if (answerLen == len + 2) // the status word, when the answer keeps it
            answerLen -= 2;
        EXPECT_EQ(Bytes(answer, answer + answerLen), Bytes(out, out + len));
        EXPECT_NE(std::search(out, out + len, xy.begin(), xy.end()), out + len) << "the key's public record";
    }
    ClearTrace();
    uint8_t out[64];
    uint32_t len = sizeof(out);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntReadEncryptedPubKey(cnt, keys, nullptr, out, &len));
    EXPECT_TRUE(SentWithHead({0x80, 0x37}).empty());
}

// A cached user PIN that the token refuses is gone after that one refusal:
// the first verification answers the token's wrong-PIN code with one try
// used and no dialog, the next asks the user and verifies what the user
// typed; ten in a row never spend more than one try without the user. The
// cache is also dropped when the label change's PIN is wrong (type 1).
TEST_P(BothTypesTest, AWrongCachedPinIsDroppedAfterOneRefusal)
{
    const uint32_t type = GetParam();
    const uint32_t app = Token();
    ASSERT_NE(0u, app);
    const BlkUiVerifyModeTag mode = {0, 2};
    const uint32_t full = TriesLeft();
    ASSERT_GT(full, 2u);

    // A PIN changed outside this library leaves the same wrong entry.
    ASSERT_EQ(KV_OK, SlotCachePinSet(app, "87654321", 8));
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | (full - 1), SlotUiVerifyPin(app, 1, &mode));
    EXPECT_EQ(full - 1, TriesLeft());
    EXPECT_EQ(0u, PinDialogs(0));
    ASSERT_TRUE(control_->Script(dlg::Answer(1, UI_STATUS_DONE).Pin(320, userPin_)));
    EXPECT_EQ(KV_OK, SlotUiVerifyPin(app, 1, &mode));
    EXPECT_EQ(1u, PinDialogs(1));
    EXPECT_EQ(full, TriesLeft());
    // The PIN the user typed is cached now and answers without a dialog.
    EXPECT_EQ(KV_OK, SlotUiVerifyPin(app, 1, &mode));
    EXPECT_EQ(1u, PinDialogs(1));

    // Ten calls with a wrong entry and a user who cancels: one try.
    ASSERT_EQ(KV_OK, SlotCachePinSet(app, "87654321", 8));
    ASSERT_TRUE(control_->Script(dlg::Answer(1, UI_STATUS_CANCELLED).Times(9)));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(i == 0 ? KV_SLOT_PIN_LOCKED | (full - 1) : 0xE0603007u, SlotUiVerifyPin(app, 1, &mode))
            << i;
    EXPECT_EQ(full - 1, TriesLeft());
    EXPECT_EQ(10u, PinDialogs(10));

    if (type == 1) {
        // The label change verifies the user PIN it asks for: a wrong one
        // drops the cached PIN as well.
        ASSERT_TRUE(control_->Script(dlg::Answer(1, UI_STATUS_DONE).Pin(320, userPin_)));
        ASSERT_EQ(KV_OK, SlotUiVerifyPin(app, 1, &mode));
        ASSERT_EQ(KV_OK, SlotCachePinVerify(app));
        ASSERT_TRUE(
            control_->Script(dlg::Answer(8, UI_STATUS_DONE).Label(328, "Other").Pin(397, "00000000")));
        EXPECT_EQ(KV_SLOT_PIN_LOCKED | (full - 1), SlotUiChangeLabel(slot_));
        EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerify(app));
    }
}

// A PIN dialog whose user has not answered yet closes as cancelled when its
// token is unplugged: the call ends with the cancel code and the library
// ends the dialog in the server. The product's dialog words, as shipped.
TEST_P(BothTypesTest, UnpluggingTheTokenClosesItsPinDialogAsCancelled)
{
    profile_->u4DialogMode = saved_.u4DialogMode;
    profile_->u4PinDialogOption = saved_.u4PinDialogOption;
    const uint32_t app = Token();
    ASSERT_NE(0u, app);
    // The user would type the right PIN, but only after the test has ended.
    ASSERT_TRUE(control_->Script(dlg::Answer(1, UI_STATUS_DONE).Pin(320, userPin_).Running(1000000)));
    const BlkUiVerifyModeTag showDialog = {1, 1};
    auto verify = std::async(std::launch::async, [&] { return SlotUiVerifyPin(app, 1, &showDialog); });
    ASSERT_EQ(1u, PinDialogs(1));
    Ok("unplug id=" + std::to_string(id_));
    ASSERT_EQ(std::future_status::ready, verify.wait_for(std::chrono::seconds(60)))
        << "the call still waits for the dialog of a token that is gone";
    EXPECT_EQ(KV_ERR_UI_CANCELLED, verify.get());
    auto ended = [](const std::vector<dlg::ControlLine> &log) {
        return std::any_of(log.begin(), log.end(), [](const dlg::ControlLine &line) {
            return line.word == "req" && line.Number("type") == UI_REQ_TERMINATE;
        });
    };
    EXPECT_TRUE(control_->WaitFor(ended, 60000)) << "the dialog was left open in the server";
}

// Values set on a hash object are what the token signs and what a
// verification compares: caller-held values (a DigestInfo, a block that is
// none) on RSA keys, and an SM2 digest set after the object's data type was
// asked. Type-1 cards pad a held value (PKCS#1 type 1); type-2 cards take it
// right-aligned in a block of the key's length as it stands.
TEST_P(BothTypesTest, ValuesSetAreSignedAndVerifiedAsSet)
{
    const uint32_t type = GetParam();
    const uint32_t app = Token();
    ASSERT_NE(0u, app);
    ASSERT_EQ(KV_OK, SlotVerifyPin(app, 1, userPin_.data(), uint32_t(userPin_.size())));
    const uint32_t rsaCnt = Container("rsa"), sm2Cnt = Container("sm2");
    ASSERT_EQ(KV_OK, SlotCntGenKey(rsaCnt, 2, kRsa, 1024, 0, nullptr));
    ASSERT_EQ(KV_OK, SlotCntGenKey(sm2Cnt, 2, kSm2, 256, 0, nullptr));
    BlkAsymKeyTag rsaPub = {}, sm2Pub = {};
    ASSERT_EQ(KV_OK, SlotCntReadPubKey2(rsaCnt, 2, &rsaPub));
    ASSERT_EQ(KV_OK, SlotCntReadPubKey2(sm2Cnt, 2, &sm2Pub));
    Pkey rsa(PublicKey(rsaPub)), sm2(PublicKey(sm2Pub));
    ASSERT_NE(nullptr, rsa.p);
    ASSERT_NE(nullptr, sm2.p);
    ASSERT_EQ(128u, rsaPub.byteLen);

    Bytes digestInfo = Hex("3031300d060960864801650304020105000420");
    const Bytes abc = keycrypto::Digest("SHA256", Bytes{'a', 'b', 'c'});
    digestInfo.insert(digestInfo.end(), abc.begin(), abc.end());
    Bytes raw(36);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint8_t(0xC0 + i);
    for (const Bytes &value : {digestInfo, raw}) {
        SCOPED_TRACE(value.size());
        uint8_t sig[256];
        uint32_t sigLen = sizeof(sig);
        ASSERT_EQ(KV_OK, SlotCntSignHash(rsaCnt, 2, HeldValue(slot_, value), sig, &sigLen));
        ASSERT_EQ(128u, sigLen);
        const Bytes signature(sig, sig + sigLen);
        if (type == 1) {
            EXPECT_EQ(value, Open(rsa.p, signature, RSA_PKCS1_PADDING));
        } else {
            Bytes block(128 - value.size(), 0);
            block.insert(block.end(), value.begin(), value.end());
            EXPECT_EQ(block, Open(rsa.p, signature, RSA_NO_PADDING));
        }
    }

    // Verification with a key of OpenSSL's: its PKCS#1 signature of the
    // value passes, a zero signature and a changed byte do not.
    Pkey mine(keycrypto::NewRsa(1024));
    const BlkAsymKeyTag minePub = keycrypto::RsaRecord(mine.p);
    for (const Bytes &value : {digestInfo, raw}) {
        SCOPED_TRACE(value.size());
        Bytes good = Pkcs1Sign(mine.p, value), changed = good;
        ASSERT_EQ(128u, good.size());
        changed[77] ^= 0x01;
        const Bytes zero(128, 0);
        EXPECT_EQ(KV_OK, SlotVerifySignHash2(slot_, &minePub, HeldValue(slot_, value), good.data(), 128));
        for (const Bytes *bad : std::vector<const Bytes *>{&zero, &changed})
            EXPECT_NE(KV_OK, SlotVerifySignHash2(slot_, &minePub, HeldValue(slot_, value), bad->data(), 128));
    }

    // SM2: the data type asked of a hashed message, then a digest set:
    // the signature is one of that digest, which OpenSSL verifies.
    const Bytes d = keycrypto::Digest("SM3", Bytes(64, 0x3E));
    uint32_t h = 0, dataType = 0;
    ASSERT_EQ(KV_OK, SlotHashInit(slot_, KV_HASH_SM3, &h));
    const std::string message(300, 'A');
    ASSERT_EQ(KV_OK, SlotHashData(h, message.data(), uint32_t(message.size()), 1));
    ASSERT_EQ(KV_OK, SlotHashGetDataType(h, &dataType));
    ASSERT_EQ(KV_OK, SlotHashSetValue(h, d.data()));
    uint8_t rs[64];
    uint32_t rsLen = sizeof(rs);
    ASSERT_EQ(KV_OK, SlotCntSignHash(sm2Cnt, 2, h, rs, &rsLen));
    ASSERT_EQ(64u, rsLen);
    EXPECT_TRUE(keycrypto::Sm2VerifyDigest(sm2.p, d.data(), d.size(), rs));
    EXPECT_EQ(KV_OK, SlotVerifySignHash2(slot_, &sm2Pub, h, rs, 64));
}

} // namespace
