// The provider's hook block over the recording Slot table: the operation
// policy, key-generation codes from container names, signing, and the
// type-2 envelope parser.
#include "p11_fixture.h"

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using p11test::ProviderTest;

// Runs P11HookSign under different token states and checks that a PIN still to be changed ends the
// operation before the container signs. A type-1 token is judged by its token flag, a type-2 token
// by the state from the PIN information. The rows "type 1, flag clear" and "type 2, changed PIN"
// set the other source to the opposite value, to show that it is ignored.
TEST_F(ProviderTest, PinMustBeChangedStopsSigningBeforeTheToken)
{
    struct Case {
        const char *what;
        uint32_t tokenType;
        uint32_t flags;
        uint32_t pinState; // type-2 tokens: the user PIN's state
        uint32_t changeCheck;
        CK_RV expected;
    };
    // The second row differs from the first in the policy's check value alone: with check 0 the
    // same flag no longer stops the signature.
    const Case cases[] = {
        {"type 1, flag set, check on", 1, CKF_USER_PIN_TO_BE_CHANGED, 0, 1, P11_PIN_MUST_CHANGE_CKR},
        {"type 1, flag set, check off", 1, CKF_USER_PIN_TO_BE_CHANGED, 0, 0, CKR_OK},
        {"type 1, flag clear", 1, 0, 1, 1, CKR_OK},
        {"type 2, issued PIN", 2, 0, 1, 1, P11_PIN_MUST_CHANGE_CKR},
        {"type 2, changed PIN", 2, CKF_USER_PIN_TO_BE_CHANGED, 0, 1, CKR_OK},
    };
    for (const Case &c : cases) {
        // The call counts below are per case, so calls recorded by the previous case have to go
        // first.
        recslot::ClearCalls();
        recslot::TokenInfo(1).u4TokenType = c.tokenType;
        recslot::TokenInfo(1).u4Flags = c.flags;
        // This is where a type-2 token gets its PIN state. State 1 refuses the signature and state
        // 0 lets it through.
        recslot::OnSlotGetPinInfo([&](uint32_t, uint32_t, uint32_t *, uint32_t *, uint32_t *state) {
            *state = c.pinState;
            return KvResult(KV_OK);
        });
        // Plays the policy. Mode and check are in-out values: the caller has already put 2 and 1
        // there, so a policy that writes nothing would leave the check switched on.
        recslot::OnPinPolicy([&](uint32_t, uint32_t kind, uint32_t *mode, uint32_t *check) {
            EXPECT_EQ(2u, *mode);
            EXPECT_EQ(1u, *check);
            EXPECT_EQ(4u, kind);
            *mode = 1;
            *check = c.changeCheck;
            return KvResult(KV_OK);
        });
        uint8_t signature[64];
        uint32_t length = sizeof(signature);
        // The hook returns a KvResult, and map_return_code turns it into the CK_RV an application
        // would see, which is what the table lists.
        CK_RV rv =
            map_return_code("C_Sign", P11HookSign(1, 0x101, 0x10101, 2, 0x80000003, 7, signature, &length));
        EXPECT_EQ(c.expected, rv) << c.what;
        // An accepted case signs exactly once. A refused one must not reach the container at all.
        EXPECT_EQ(rv == CKR_OK ? 1u : 0u, recslot::CallsOf(recslot::kSlotCntSignHash).size()) << c.what;
        if (rv == CKR_OK) {
            // The cached PIN is verified on the application handle.
            auto cached = recslot::CallsOf(recslot::kSlotCachePinVerifyEx);
            ASSERT_EQ(1u, cached.size()) << c.what;
            // 0x101 is the second argument given to P11HookSign. Finding 0x10101 here would mean
            // that the PIN was verified on the third argument's handle instead.
            EXPECT_EQ(0x101u, cached[0].args[0]);
        }
    }
    // A length query skips the policy.
    recslot::ClearCalls();
    // A null signature buffer asks for the length alone.
    uint32_t length = 0;
    EXPECT_EQ(KV_OK, P11HookSign(1, 0x101, 0x10101, 2, 0x80000003, 7, nullptr, &length));
    // The hash data type is what selects the policy kind, so the absence of that query shows that
    // the policy step was not entered.
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotHashGetDataType).empty());
}

// The hash object's data type picks the kind number passed to the policy: type 1 gives kind 3 and
// type 2 gives kind 4. The handler records the kinds in call order, so the test sees both the
// mapping and how often the policy is asked.
TEST_F(ProviderTest, SignatureKindFollowsTheHashDataType)
{
    std::vector<uint32_t> kinds;
    // Answering with check 0 switches the PIN check off, so that nothing but the kind matters
    // here.
    recslot::OnPinPolicy([&](uint32_t, uint32_t kind, uint32_t *, uint32_t *check) {
        kinds.push_back(kind);
        *check = 0;
        return KvResult(KV_OK);
    });
    for (uint32_t type : {1u, 2u}) {
        recslot::OnSlotHashGetDataType([type](uint32_t, uint32_t *out) {
            *out = type;
            return KvResult(KV_OK);
        });
        EXPECT_EQ(KV_OK, P11HookCheckSignOp(1, 1, 0x10001, 2, 0x80000003, 9));
    }
    // Two sign checks leave four entries, because P11HookCheckSignOp asks the policy twice with
    // the same kind.
    EXPECT_EQ((std::vector<uint32_t>{3, 3, 4, 4}), kinds);
    EXPECT_EQ(KV_OK, P11HookCheckOpKind2(1, 1, 0x10001, 1));
    EXPECT_EQ(KV_OK, P11HookCheckOpKind8(1, 1, 0x10001, 1));
    // Kind 8 comes from the last call. What the call before it recorded is not compared.
    EXPECT_EQ(8u, kinds.back());
}

// The code for a new key comes from the name's prefix when the driver record's switch is on, and
// otherwise from the key use: 2 gives 6 and 1 gives 7. "@1", "@2" and "@3" give 5, 6 and 7.
TEST_F(ProviderTest, KeyGenerationCodesFromContainerNames)
{
    recslot::OnPinPolicy([](uint32_t, uint32_t, uint32_t *, uint32_t *check) {
        *check = 0;
        return KvResult(KV_OK);
    });
    struct Case {
        uint32_t nameSwitch;
        const char *name;
        uint32_t keyUse;
        uint32_t code;
    };
    // "@2keys" with use 1 gives 6 where the use alone would give 7, so the prefix wins. "@4keys"
    // and "plain" give the same code as the key use. With the switch at 0, "@1keys" with use 2
    // falls back to 6.
    const Case cases[] = {
        {1, "@1keys", 2, 5}, {1, "@2keys", 1, 6}, {1, "@3keys", 2, 7}, {1, "@4keys", 2, 6},
        {1, "plain", 1, 7},  {0, "@1keys", 2, 6}, {0, "@3keys", 1, 7},
    };
    for (const Case &c : cases) {
        // Stands for the driver record, read with parameter id 0. The four-byte switch starts at
        // byte 5, which is not aligned, hence memcpy. The caller has to offer at least 512 bytes.
        recslot::OnSlotGetParamEx([&](uint32_t, uint32_t id, void *buffer, uint32_t *len, uint32_t) {
            EXPECT_EQ(0u, id);
            EXPECT_GE(*len, 512u);
            memcpy(static_cast<uint8_t *>(buffer) + 5, &c.nameSwitch, 4);
            return KvResult(KV_OK);
        });
        recslot::OnSlotCntGetInfo([&](uint32_t, void *info) {
            strcpy(static_cast<BlkCntInfoTag *>(info)->szName, c.name);
            return KvResult(KV_OK);
        });
        uint32_t code = 0;
        ASSERT_EQ(KV_OK, P11HookCheckOpKind1(1, 1, 0x10001, 2, c.keyUse, &code)) << c.name;
        EXPECT_EQ(c.code, code) << c.name << " switch " << c.nameSwitch;
    }
    // A failed driver record reads as all zero; a failed container read fails.
    recslot::OnSlotGetParamEx(nullptr);
    // With the handler removed, this fixed result makes the read fail. The switch then counts as
    // 0, and key use 1 gives 7.
    recslot::SetResult(recslot::kSlotGetParamEx, 0xE0603001);
    uint32_t code = 0;
    EXPECT_EQ(KV_OK, P11HookCheckOpKind1(1, 1, 0x10001, 2, 1, &code));
    EXPECT_EQ(7u, code);
}

TEST_F(ProviderTest, MissingPinPolicyStopsTheOperation)
{
    // The test Slot hook block has the entry; a policy failure is returned.
    recslot::OnPinPolicy([](uint32_t, uint32_t, uint32_t *, uint32_t *) { return KvResult(0xE0603004); });
    // The policy's own error code has to come back unchanged, both from the direct check here and
    // through the key-generation hook below.
    EXPECT_EQ(0xE0603004u, p11_check_operation(1, 1, 2));
    uint32_t code = 0;
    EXPECT_EQ(0xE0603004u, P11HookCheckOpKind1(1, 1, 0x10001, 2, 1, &code));
}

// A type-2 envelope: version, algorithms, L1, session key, L2, key block.
std::vector<uint8_t> Envelope(uint16_t version, uint32_t sessionAlg, uint32_t symmAlg, uint32_t l1,
                              uint32_t l2, int64_t sizeDelta = 0)
{
    // The fixed part takes 2 + 3 * 4 = 14 bytes before the session key and 4 more for L2, so a
    // whole envelope has 18 + L1 + L2 bytes. With L1 128 and L2 32 that is 178.
    std::vector<uint8_t> e;
    auto u32 = [&](uint32_t v) {
        // Least significant byte first, whatever the host's byte order.
        for (int i = 0; i < 4; ++i)
            e.push_back(uint8_t(v >> (8 * i)));
    };
    e.push_back(uint8_t(version));
    e.push_back(uint8_t(version >> 8));
    u32(sessionAlg);
    u32(symmAlg);
    u32(l1);
    // A length of 4096 or more goes into its field but gets no bytes behind it. The overflow cases
    // can thus claim almost 4 GB with a tiny buffer.
    e.insert(e.end(), l1 < 4096 ? l1 : 0, 0xA5);
    u32(l2);
    e.insert(e.end(), l2 < 4096 ? l2 : 0, 0x5A);
    // Cuts or pads the end without touching the length fields, so the lengths no longer add up to
    // the size. With L2 0 and a delta of -2 the cut falls inside the L2 field itself.
    if (sizeDelta < 0)
        e.resize(e.size() - size_t(-sizeDelta));
    else
        e.insert(e.end(), size_t(sizeDelta), 0);
    return e;
}

// Feeds well-formed and damaged envelopes to p11_parse_envelope and checks the code and, on
// success, where the returned pointers lead. The 18 bytes of 1 also carry a wrong version, yet the
// length error is expected, so length is judged before version.
TEST(P11Envelope, LayoutChecks)
{
    const uint32_t sm2 = P11VendorDefaults().CKM_SM2_ENCRYPT;
    const uint32_t symm = P11VendorDefaults().CKA_VENDOR_ENVELOPE_ALG;
    struct Case {
        const char *what;
        std::vector<uint8_t> envelope;
        CK_RV rv;
        uint32_t sizeCode;
        uint32_t keyBlockLen;
    };
    // RSA session keys of 128, 256 and 512 bytes give size codes 0, 1 and 2, and SM2 gives 0x80.
    // An SM2 block ends in a 64-byte public point that is not counted: 96 leaves 32, 64 leaves 0,
    // and 63 is too short. In 32 bits, 14 + 0xFFFFFFF8 wraps to 6 and 128 + 0xFFFFFF80 to 0, so
    // plain sums would place these lengths inside the buffer.
    const Case cases[] = {
        {"18 bytes", std::vector<uint8_t>(18, 1), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"empty", {}, CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"version 2", Envelope(2, 1, symm, 128, 32), CKR_WRAPPED_KEY_INVALID, 0, 0},
        {"RSA 1024", Envelope(1, 1, symm, 128, 32), CKR_OK, 0, 32},
        {"RSA 2048", Envelope(1, 1, symm, 256, 1200), CKR_OK, 1, 1200},
        {"RSA 4096", Envelope(1, 1, symm, 512, 2400), CKR_OK, 2, 2400},
        {"RSA odd session key", Envelope(1, 1, symm, 100, 32), CKR_WRAPPED_KEY_INVALID, 0, 0},
        {"other session-key algorithm", Envelope(1, 7, symm, 128, 32), CKR_WRAPPED_KEY_INVALID, 0, 0},
        {"wrong symmetric algorithm", Envelope(1, 1, symm + 1, 128, 32), CKR_WRAPPED_KEY_INVALID, 0, 0},
        {"SM2", Envelope(1, sm2, symm, 113, 96), CKR_OK, 0x80, 32},
        {"SM2 point only", Envelope(1, sm2, symm, 113, 64), CKR_OK, 0x80, 0},
        {"SM2 short block", Envelope(1, sm2, symm, 113, 63), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"one byte too many", Envelope(1, 1, symm, 128, 32, 1), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"one byte short", Envelope(1, 1, symm, 128, 32, -1), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"L2 cut off", Envelope(1, 1, symm, 128, 0, -2), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"L1 past the end", Envelope(1, 1, symm, 0xFFFFFFF0u, 0), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"L1 wraps 14 + L1", Envelope(1, 1, symm, 0xFFFFFFF8u, 16), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
        {"L2 wraps the sum", Envelope(1, 1, symm, 128, 0xFFFFFF80u), CKR_WRAPPED_KEY_LEN_RANGE, 0, 0},
    };
    for (const Case &c : cases) {
        // A copy of exactly the envelope's size, so AddressSanitizer sees any read past it.
        std::vector<uint8_t> exact(c.envelope);
        P11Envelope parts;
        // The empty case is passed as a null pointer with size 0, because data() of an empty
        // vector need not be null.
        EXPECT_EQ(c.rv, p11_parse_envelope(exact.empty() ? nullptr : exact.data(), exact.size(), &parts))
            << c.what;
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(c.sizeCode, parts.sizeCode) << c.what;
        EXPECT_EQ(c.keyBlockLen, parts.keyBlockLen) << c.what;
        // The results point into the caller's buffer and are no copies, so the envelope has to
        // outlive parts.
        EXPECT_EQ(exact.data() + 14, parts.sessionKey) << c.what;
        if (parts.sessionKeyAlg == sm2)
            EXPECT_EQ(exact.data() + exact.size() - 64, parts.publicPoint) << c.what;
        else
            EXPECT_EQ(nullptr, parts.publicPoint) << c.what;
    }
}

// Follows an envelope through P11HookImportRsaKey into the request given to the container. An SM2
// envelope also hands over its public point as a separate key, while an RSA envelope passes null
// there.
TEST_F(ProviderTest, Type2ImportHandsTheEnvelopeToTheContainer)
{
    recslot::TokenInfo(1).u4TokenType = 2;
    BlkEnvelopedKeyTag request{};
    BlkAsymKeyTag publicKey{};
    bool withKey = false;
    recslot::OnSlotCntEnvImportAsymKey2(
        [&](uint32_t, uint32_t, uint32_t, const BlkEnvelopedKeyTag *envelope, BlkAsymKeyTag *key) {
            // Both structures are copied, so that the checks after the call do not depend on the
            // hook's own storage.
            request = *envelope;
            withKey = key != nullptr;
            if (key)
                publicKey = *key;
            return KvResult(KV_OK);
        });
    const uint32_t sm2 = P11VendorDefaults().CKM_SM2_ENCRYPT;
    std::vector<uint8_t> e = Envelope(1, sm2, P11VendorDefaults().CKA_VENDOR_ENVELOPE_ALG, 113, 96);
    // The point is the last 64 bytes, x and then y with 32 bytes each. Marking its first and last
    // byte shows that both halves land at the right place.
    e[e.size() - 64] = 0x11;
    e[e.size() - 1] = 0x22;
    ASSERT_EQ(KV_OK, P11HookImportRsaKey(1, 0x101, 0x10101, 2, 1, 2, e.data(), uint32_t(e.size())));
    EXPECT_EQ(8u, request.u4Selector);
    EXPECT_EQ(0x80u, request.u4Kind);
    EXPECT_EQ(113u, request.u4SessionKeyLen);
    // The 96-byte key block without the 64-byte point.
    EXPECT_EQ(32u, request.u4PriKeyLen);
    ASSERT_TRUE(withKey);
    EXPECT_EQ(0x11, publicKey.body.sm2.x[0]);
    EXPECT_EQ(0x22, publicKey.body.sm2.y[31]);
    e = Envelope(1, 1, P11VendorDefaults().CKA_VENDOR_ENVELOPE_ALG, 256, 40);
    ASSERT_EQ(KV_OK, P11HookImportRsaKey(1, 0x101, 0x10101, 1, 1, 2, e.data(), uint32_t(e.size())));
    // A 256-byte session key has size code 1, as in the layout table above.
    EXPECT_EQ(1u, request.u4Kind);
    EXPECT_FALSE(withKey);
    recslot::ClearCalls();
    // The same buffer cut to 18 bytes must be refused by the parser, before the container is
    // called.
    EXPECT_EQ(KvResult(CKR_WRAPPED_KEY_LEN_RANGE),
              P11HookImportRsaKey(1, 0x101, 0x10101, 1, 1, 2, e.data(), 18));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotCntEnvImportAsymKey2).empty());
}

TEST(P11HookBlock, ShippedEntries)
{
    EXPECT_EQ(200u, g_blkP11Hook.u8Size);
    // Entries 6, 11, 13 to 19, 23 and 24 have to stay empty. Filling or removing a hook means
    // changing this list too.
    const uint32_t filled[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 20, 21, 22};
    for (uint32_t n = 1; n <= 24; ++n) {
        bool expected = std::find(std::begin(filled), std::end(filled), n) != std::end(filled);
        EXPECT_EQ(expected, KvHookEntry(&g_blkP11Hook, n) != nullptr) << n;
    }
    // Numbers start at 1 and end at 24, so 25 must give null and not read past the block.
    EXPECT_EQ(nullptr, KvHookEntry(&g_blkP11Hook, 25));
}

// Entry 1: the container name followed by "#1" for the signature pair (key
// spec 2) and "#2" for the exchange pair (key spec 1).
TEST(P11HookBlock, ConvertNameMakesTheContainerId)
{
    // In the last case the room is 3 while "C1#1" needs 4 characters.
    struct Case {
        const char *name;
        uint32_t keySpec;
        uint32_t room;
        KvResult status;
        const char *id;
    } cases[] = {
        {"C1", 2, 128, KV_OK, "C1#1"},
        {"C1", 1, 128, KV_OK, "C1#2"},
        {"", 2, 128, KV_OK, "#1"},
        {"C1", 0, 128, KvResult(CKR_OBJECT_HANDLE_INVALID), nullptr},
        {"C1", 3, 128, KvResult(CKR_OBJECT_HANDLE_INVALID), nullptr},
        {"C1", 2, 3, KvResult(CKR_BUFFER_TOO_SMALL), nullptr},
    };
    for (const Case &c : cases) {
        uint8_t out[128] = {};
        // Carries the room in and the length of the id out.
        uint32_t length = c.room;
        EXPECT_EQ(c.status, P11HookConvertName(c.name, c.keySpec, out, &length)) << c.name << c.keySpec;
        // Comparing exactly length bytes shows that the reported length leaves out any terminator.
        if (c.id)
            EXPECT_EQ(std::string(c.id), std::string(reinterpret_cast<char *>(out), length));
    }
}

} // namespace
