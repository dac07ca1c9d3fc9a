// The remote PIN unblock through the control library against a virtual
// type-2 token of the older generation: the operation text, the server's
// texts, the encrypted unblock text, the signature and the unblock, then the
// token's PIN state; and a tampered signature refused by the token.
#include "ctrl_vtoken_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

namespace {

using ctrltest::kType2App;
using dlg::Answer;

constexpr uint32_t kPinOffset = 320;

constexpr uint32_t kUser = 1;

std::string Base64(const std::string &data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                        reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<uint8_t> Unbase64(const std::string &text)
{
    std::vector<uint8_t> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The private half of the unblock server's test key.
std::vector<uint8_t> ServerPrivateKey()
{
    std::vector<uint8_t> d(32);
    FILE *f = std::fopen(CTRL_TEST_KEYS_DIR "/unblock_server_sm2.pem", "r");
    if (!f)
        return {};
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    BIGNUM *bn = nullptr;
    if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) > 0)
        BN_bn2binpad(bn, d.data(), 32);
    BN_free(bn);
    EVP_PKEY_free(key);
    return d;
}

class CtrlRemoteUnblock : public ctrltest::CtrlTokenTest {
protected:
    // An older type-2 token whose user PIN is blocked.
    std::string AddBlockedToken(uint32_t *id)
    {
        std::string serial = Serial("VT2");
        *id = AddType2(serial);
        Card(*id, std::string("pin app=") + kType2App + " who=user max=5 left=0");
        return serial;
    }

    // The server's signature for the token, through the C functions.
    std::vector<uint8_t> SignedUnblock(const std::string &serial)
    {
        char server[24];
        EXPECT_EQ(KV_OK, KvCtrlGenSrvUnblockInfo(server));
        char enc[1024];
        uint32_t encLen = sizeof(enc);
        EXPECT_EQ(KV_OK, KvCtrlGetEncUnblockInfo(serial.c_str(), server, 24, enc, &encLen));
        EXPECT_EQ(encLen, strlen(enc)) << "terminated after the text";
        std::vector<uint8_t> d = ServerPrivateKey();
        char sig[128];
        uint32_t sigLen = sizeof(sig);
        EXPECT_EQ(KV_OK, KvCtrlAuthInfoSignature(enc, encLen, d.data(), 32, sig, &sigLen));
        return Unbase64(std::string(sig, sigLen));
    }

    static size_t IndexOf(const std::vector<std::string> &trace, const std::string &head)
    {
        for (size_t i = 0; i < trace.size(); ++i)
            if (trace[i].compare(0, head.size(), head) == 0)
                return i;
        return trace.size();
    }
};

TEST_F(CtrlRemoteUnblock, OperationTextOfAnOlderTokenHasThreePieces)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id);
    char text[256];
    uint32_t len = sizeof(text);
    ASSERT_EQ(KV_OK, KvCtrlGetOperationAndSn(text, &len));
    EXPECT_EQ("AA==||" + Base64(serial) + "||AA==", std::string(text));
    EXPECT_EQ(strlen(text), len);
    len = 10;
    EXPECT_EQ(0xE0600016u, KvCtrlGetOperationAndSn(text, &len)) << "the text does not fit";
}

TEST_F(CtrlRemoteUnblock, OlderTokenUnblocksWithTheServersSignature)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id);
    ClearCommands(id);
    std::vector<uint8_t> signature = SignedUnblock(serial);
    ASSERT_EQ(64u, signature.size());
    // The new PIN from the user, through the new-PIN dialog, without a terminator.
    Script(Answer(2, UI_STATUS_DONE).Pin(kPinOffset, "Fresh123"));
    char pin[32];
    memset(pin, '#', sizeof(pin));
    uint32_t pinLen = sizeof(pin);
    ASSERT_EQ(KV_OK, KvCtrlGetNewPin(serial.c_str(), 0, pin, &pinLen));
    ASSERT_EQ("Fresh123", std::string(pin, pinLen));
    EXPECT_EQ('#', pin[pinLen]);
    EXPECT_EQ(1u, Dialogs(2, 1).size()) << "one new-PIN request";
    ASSERT_EQ(KV_OK, KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, pin, pinLen));
    std::vector<std::string> trace = Commands(id);
    size_t value = IndexOf(trace, "803B02"), unblock = IndexOf(trace, "803B03");
    EXPECT_LT(value, unblock) << "the server value, then the unblock";
    EXPECT_LT(unblock, trace.size());
    uint32_t max = 0, left = 0, def = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(serial.c_str(), kUser, &max, &left, &def));
    EXPECT_EQ(max, left) << "tries reset to the maximum";
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), kUser, "Fresh123"));
}

TEST_F(CtrlRemoteUnblock, TamperedSignatureIsRefusedAndThePinKept)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id);
    std::vector<uint8_t> signature = SignedUnblock(serial);
    ASSERT_EQ(64u, signature.size());
    signature[10] ^= 0x01;
    KvResult rv = KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, "Fresh123", 8);
    EXPECT_EQ(KV_ERR_CARD_SW_BASE, rv & 0xFFFF0000u) << std::hex << rv << ": the card's status unchanged";
    uint32_t max = 0, left = 0, def = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(serial.c_str(), kUser, &max, &left, &def));
    EXPECT_EQ(0u, left) << "still blocked";
}

} // namespace
