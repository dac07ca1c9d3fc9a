// What the command layer makes of the card's answers: status words with a
// meaning of their own, short, long and inconsistent answers (nothing written
// past or into an output on failure), bad arguments refused before anything
// is sent, the device information cache and random bytes in pieces.
#include "type2_fake_slot.h"

#include <functional>

namespace {

using namespace t2;

constexpr uint16_t kApp = 0x0102, kCnt = 0x0304;
// No scripted answer holds this byte, and none may: a copied 0xCD would look like a byte never
// written, and Untouched() would miss it.
constexpr uint8_t kGuard = 0xCD;

// An output buffer of a given capacity followed by guard bytes.
struct Out {
    // Here capacity names the parameter, not the member, so bytes can be built first although the
    // member capacity is set after it. The 64 extra bytes also give a case of capacity 0 a real
    // pointer to pass. A write that lands more than 64 bytes past the capacity is outside the
    // vector and is not caught by the guard.
    explicit Out(uint32_t capacity) : bytes(capacity + 64, kGuard), capacity(capacity) {}
    uint8_t *data() { return bytes.data(); }
    // Looks only at the bytes from capacity on; what a call leaves below that is for the case
    // itself to judge.
    bool GuardIntact() const
    {
        for (size_t i = capacity; i < bytes.size(); ++i)
            if (bytes[i] != kGuard)
                return false;
        return true;
    }
    // Covers the usable part and the guard alike, so it fails on a single changed byte anywhere.
    // This is how a case shows that a refused answer was not copied in part before the refusal.
    bool Untouched() const
    {
        for (uint8_t b : bytes)
            if (b != kGuard)
                return false;
        return true;
    }
    Bytes bytes;
    uint32_t capacity;
};

// One scripted exchange and what must come of it. The table is filled by position, so a new field
// in the middle would shift the values of every case below.
struct AnswerCase {
    const char *what;
    // Queued in this order before the call. A case needs more than one only when the command goes
    // on to a second exchange, as the create answered with 6E02 does.
    std::vector<fake::Answer> answers;
    // The length it gets starts at the case's capacity, in bytes. Calls that count records instead
    // must set it themselves first, as the fingerprint list calls do.
    std::function<KvResult(uint32_t slot, Out &out, uint32_t *len)> call;
    uint32_t capacity;
    KvResult expected;
    uint32_t expectedLen; // 0xFFFFFFFF: not checked
    // Answers are judged after the exchange, so even a buffer too small for the result counts one
    // send here; arguments refused beforehand have a test of their own.
    size_t sends;
    bool outUntouched; // nothing written at all
};

class AnswerTest : public FakeSlotTest {};

// Calls that several cases below make, each against its own scripted answer.
KvResult EnumApps(uint32_t s, Out &o, uint32_t *len) { return Type2CmdEnumApps(s, (char *)o.data(), len); }
// The record is laid straight over the guarded buffer. Answers of 11 and of 13 bytes are both
// refused, so the length is checked from both sides and not just as a minimum.
KvResult FileInfo(uint32_t s, Out &o, uint32_t *)
{
    return Type2CmdGetFileInfo(s, kApp, "F", (Type2FileInfo *)o.data());
}
// Two refusals rest on this call. A sound 256-bit signature needs 2 * 32 = 64 bytes, so 63 gives
// KV_T2_ERR_SIG_SMALL with 64 as the length to provide. One of 512 bits is refused as a bad answer
// although its 128 bytes would fit the 256 given.
KvResult Sm2Sign(uint32_t s, Out &o, uint32_t *len)
{
    uint8_t d[32] = {};
    return Type2CmdSm2Sign(s, kApp, kCnt, d, o.data(), len);
}
// The answer is n in four big-endian bytes, then two halves of n bytes. With n 0x41 = 65 all 130
// bytes are there and would fit, yet n itself is refused; with n 0x20 = 32 only 63 of the 64 bytes
// follow.
KvResult TlvSign(uint32_t s, Out &o, uint32_t *len)
{
    uint8_t d[32] = {};
    return Type2CmdTlvSign(s, kApp, kCnt, 2, nullptr, 0, d, 32, o.data(), len);
}
// The bit count must agree with the bytes after it and stay within the sizes taken. 0x0800 = 2048
// bits want a modulus of 256 bytes, but 132 follow. 0x0C00 = 3072 bits agree with 388 = 384 + 4
// bytes and are refused all the same.
KvResult ExportPubKey(uint32_t s, Out &o, uint32_t *)
{
    return Type2CmdExportPubKey(s, kApp, kCnt, 2, (BlkAsymKeyTag *)o.data());
}
KvResult ExportSKeyEcc(uint32_t s, Out &o, uint32_t *)
{
    BlkAsymKeyTag k = {};
    k.algorithm = KV_ASYM_ALG_SM2, k.byteLen = 32;
    return Type2CmdExportSKeyEcc(s, kApp, kCnt, 1, &k, (Type2EccCipher *)o.data());
}
// Asks for 3 bytes. An answer of 3 bytes in all cannot even hold the four-byte length in front and
// has an error of its own; a length of 5 with 3 bytes behind it is the general bad answer.
KvResult ReadKeyObj3(uint32_t s, Out &o, uint32_t *len)
{
    return Type2CmdReadKeyObj(s, kApp, kCnt, 1, 3, o.data(), len);
}
// The answer is read as tag, two-byte length and value. In one case 132 = 0x84 bytes do follow the
// C1 tag but its length says 0x40; in the other C0 claims 0x1000 = 4096 bytes where four are left.
// The array extra lies outside the guarded buffer and is not compared.
KvResult RemoteAuth(uint32_t s, Out &o, uint32_t *len)
{
    uint8_t extra[64];
    return Type2CmdGetRemoteAuth(s, kApp, nullptr, 0, o.data(), len, extra);
}
// The length counts records of 186 bytes, so it is set to 3 in place of the 558 bytes of the
// capacity. A group is a length byte, an id and entries of 17 bytes: 0x12 = 1 + 17 is well formed,
// 0x13 = 19 is not, 0x23 = 1 + 2 * 17 is but only 19 bytes follow, and 0xBC = 1 + 11 * 17 holds
// more entries than a record takes.
KvResult FpListOfThree(uint32_t s, Out &o, uint32_t *len)
{
    *len = 3;
    return Type2CmdFpList(s, kApp, 1, (Type2FpGroup *)o.data(), len);
}
// The status words 6A8C and 6300 have errors of their own here, unlike an ordinary status word,
// which comes back as 0xE0610000 plus the word, 6982 as 0xE0616982.
KvResult FpVerifyCached(uint32_t s, Out &, uint32_t *)
{
    uint8_t v[24] = {};
    return Type2CmdFpVerifyCached(s, kApp, 0, KV_HASH_SM3, v);
}

// Bits and half are given apart so that a case can choose either freely. Sm2Sig(256, 32) gives 00
// 00 01 00 and 64 bytes of 0x5A, 68 in all.
Bytes Sm2Sig(uint32_t bits, uint32_t half)
{
    return Cat(Cat(H("00 00"), {uint8_t(bits >> 8), uint8_t(bits)}), Fill(2 * half, 0x5A));
}

TEST_F(AnswerTest, StatusWordsAndMalformedAnswers)
{
    // Marks a length that the call does not set or that says nothing after the failure. Since it
    // doubles as a value, a case cannot expect a length of 0xFFFFFFFF.
    constexpr uint32_t kAny = 0xFFFFFFFF;
    // The values stand in the order of the struct: name, answers, call, capacity, result, length,
    // sends, and whether the buffer must stay as it was. Cases differ in one flaw of the answer,
    // with the capacity kept large enough unless the capacity is what they test.
    std::vector<AnswerCase> cases = {
        {"6E02 on create: the open command's id",
         {{{}, 0x6E02}, {H("00 2A"), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             // 6E02 does not end the create: a second command follows and its two bytes 00 2A are
             // taken as the id, hence two sends and the result 0.
             uint16_t id = 0;
             KvResult rc = Type2CmdCreateCnt(s, kApp, "C", &id);
             memcpy(o.data(), &id, 2);
             return rc;
         },
         2,
         0,
         kAny,
         2,
         false},
        {"6A94 on container list: one NUL",
         {{{}, 0x6A94}},
         [](uint32_t s, Out &o, uint32_t *len) { return Type2CmdEnumCnt(s, kApp, (char *)o.data(), len); },
         16,
         0,
         1,
         1,
         false},
        {"6A88 on application list: one NUL", {{{}, 0x6A88}}, EnumApps, 16, 0, 1, 1, false},
        {"other status word on the application list",
         {{{}, 0x6982}},
         EnumApps,
         16,
         0xE0616982,
         kAny,
         1,
         true},
        {"name list without its final NUL",
         {{H("41 42"), 0x9000}},
         EnumApps,
         16,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"6A93 on key-object deletion",
         {{{}, 0x6A93}},
         [](uint32_t s, Out &, uint32_t *) { return Type2CmdDeleteKeyObj(s, kApp, kCnt, 1); },
         0,
         0,
         kAny,
         1,
         true},
        {"file information of 11 bytes",
         {{Fill(11, 1), 0x9000}},
         FileInfo,
         44,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"file information of 13 bytes",
         {{Fill(13, 1), 0x9000}},
         FileInfo,
         44,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"SM2 signature n 32 into 63 bytes",
         {{Sm2Sig(256, 32), 0x9000}},
         Sm2Sign,
         63,
         KV_T2_ERR_SIG_SMALL,
         64,
         1,
         true},
        {"SM2 signature with bits 512",
         {{Sm2Sig(512, 64), 0x9000}},
         Sm2Sign,
         256,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"TLV signature with n 65",
         {{Cat(H("00 00 00 41"), Fill(130, 1)), 0x9000}},
         TlvSign,
         256,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"TLV signature with halves shorter than n",
         {{Cat(H("00 00 00 20"), Fill(63, 1)), 0x9000}},
         TlvSign,
         256,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"RSA public key, bits not matching the bytes",
         {{Cat(H("00 00 08 00"), Fill(132, 1)), 0x9000}},
         ExportPubKey,
         sizeof(BlkAsymKeyTag),
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"RSA public key of 3072 bits",
         {{Cat(H("00 00 0C 00"), Fill(388, 1)), 0x9000}},
         ExportPubKey,
         sizeof(BlkAsymKeyTag),
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"generated RSA-1024 modulus one byte long",
         {{Fill(129, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             // 1024 bits are 128 bytes of modulus; the 129 scripted ones must be refused rather
             // than cut to size.
             return Type2CmdGenRsaKeyPair(s, kApp, kCnt, 1024, (BlkAsymKeyTag *)o.data());
         },
         sizeof(BlkAsymKeyTag),
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"session key under ECC, cipher length past the end",
         {{Cat(Cat(H("00 00 01 00"), Fill(96, 1)), Cat(H("00 00 00 40"), Fill(10, 2))), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             // The answer gives 256 bits, 96 bytes, then a cipher length of 0x40 = 64 with only 10
             // bytes left. The length has to be held against what remains of the answer, not
             // against the room in the record.
             BlkAsymKeyTag k = {};
             k.algorithm = KV_ASYM_ALG_SM2, k.byteLen = 32;
             uint16_t id;
             return Type2CmdGenSKeyEcc(s, kApp, kCnt, &k, KV_SYMM_SM4, 0, (Type2EccCipher *)o.data(), &id);
         },
         sizeof(Type2EccCipher),
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"80 80 answer below 164 bytes",
         {{Fill(163, 1), 0x9000}},
         ExportSKeyEcc,
         sizeof(Type2EccCipher),
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"80 80 answer with a host-order length",
         {{Cat(Cat(Fill(160, 1), H("10 00 00 00")), Fill(16, 2)), 0x9000}},
         ExportSKeyEcc,
         sizeof(Type2EccCipher),
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"80 80 answer of a 32-byte key kept whole",
         {{Cat(Cat(Fill(160, 1), H("00 00 00 20")), Fill(32, 2)), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             // The cipher length stands in four big-endian bytes after the first 160, which is why
             // 163 bytes are too few for any answer. 00 00 00 20 reads as 32 and fits the 32 bytes
             // behind it. The case before has 10 00 00 00, which reads as 268,435,456 and not as
             // 16, and is refused.
             BlkAsymKeyTag k = {};
             k.algorithm = KV_ASYM_ALG_SM2, k.byteLen = 32;
             KvResult rc = Type2CmdExportSKeyEcc(s, kApp, kCnt, 1, &k, (Type2EccCipher *)o.data());
             const Type2EccCipher *c = (const Type2EccCipher *)o.data();
             EXPECT_EQ(32u, c->cipherLen);
             // The last cipher byte shows that all 32 arrived and not just the first 16.
             EXPECT_EQ(2, c->cipher[31]);
             return rc;
         },
         sizeof(Type2EccCipher),
         0,
         kAny,
         1,
         false},
        {"private-key result length past the end",
         {{Cat(H("00 00 00 09"), Fill(8, 1)), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *len) {
             // The length in front says 9 and 8 bytes follow: one too many is enough to refuse the
             // answer.
             uint8_t d[16] = {};
             return Type2CmdTlvPrivOp(s, kApp, kCnt, 1, d, 16, o.data(), len);
         },
         64,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"certificate length past the end",
         {{Cat(H("00 00 10 00"), Fill(8, 1)), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *len) {
             // 0x1000 = 4096 bytes are claimed and 8 are there, so nothing may be copied and no
             // length is promised to the caller.
             return Type2CmdExportCert(s, kApp, kCnt, 2, o.data(), len);
         },
         64,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"key object of 3 bytes",
         {{Fill(3, 1), 0x9000}},
         ReadKeyObj3,
         64,
         KV_T2_ERR_KEYOBJ_SHORT,
         kAny,
         1,
         true},
        {"key object header not matching",
         {{Cat(H("00 00 00 05"), Fill(3, 1)), 0x9000}},
         ReadKeyObj3,
         64,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"key object into a short buffer",
         {{Cat(H("00 00 00 08"), Fill(8, 1)), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *len) {
             // The answer itself is sound, 8 bytes as asked, so the caller learns the 8 it needs
             // through the length, while none of the first four bytes is handed out.
             return Type2CmdReadKeyObj(s, kApp, kCnt, 1, 8, o.data(), len);
         },
         4,
         KV_ERR_BUFFER_TOO_SMALL,
         8,
         1,
         true},
        {"read file answering more than asked",
         {{Fill(5, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *len) {
             // The bound is the 4 bytes asked for, not the 64 the buffer has: five would fit and
             // are still refused.
             return Type2CmdReadFile(s, kApp, "F", 0, 4, o.data(), len);
         },
         64,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"open answer of 9 bytes",
         {{Fill(9, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) { return Type2CmdOpenApp(s, "A", (Type2OpenRecord *)o.data()); },
         18,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"container information of 12 bytes",
         {{Fill(12, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             return Type2CmdGetCntInfo(s, kApp, "C", (Type2CntInfo *)o.data());
         },
         19,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"import form A answered with 3 bytes",
         {{Fill(3, 1), 0x9000}},
         [](uint32_t s, Out &, uint32_t *) {
             // The loop has just called SetVersion(2). This case drops that device information and
             // puts in that of DevInfo(1), on which the form of the import command depends.
             // SetVersion(2) runs again before the next case, so the change does not carry over.
             DevSlotSetProp(s, KV_T2_PROP_DEVINFO, nullptr, 0);
             Type2DevInfo d = DevInfo(1);
             DevSlotSetProp(s, KV_T2_PROP_DEVINFO, &d, sizeof(d));
             uint16_t id;
             uint8_t key[16] = {};
             return Type2CmdImportSKey(s, kApp, kCnt, KV_SYMM_SM4, 0, key, 16, &id);
         },
         0,
         KV_T2_ERR_IMPORT_ANSWER,
         kAny,
         1,
         true},
        {"remote authentication without C1 00 84",
         {{Cat(H("C0 00 01 AA C1 00 40 00 00 00 00"), Fill(128, 1)), 0x9000}},
         RemoteAuth,
         64,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"remote authentication with a C0 length past the end",
         {{H("C0 10 00 AA BB CC DD"), 0x9000}},
         RemoteAuth,
         64,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"update output larger than the buffer",
         {{Fill(32, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *len) {
             // The 32 bytes answered do not fit into 16. The caller gets an error and the 32 it
             // would need; compare the RSA export below, which reports the same situation as a
             // success.
             uint8_t in[32] = {};
             return Type2CmdSymUpdate(s, kType2Encrypt, kApp, kCnt, 1, in, 32, o.data(), len);
         },
         16,
         KV_T2_ERR_OUT_SMALL,
         32,
         1,
         true},
        {"RSA export into a short buffer: length only",
         {{Fill(128, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *len) {
             // A short buffer is no error for this command: the result is 0, the length says 128
             // and nothing is written. A caller must therefore compare the length with its own
             // buffer before it uses the bytes.
             BlkAsymKeyTag k = {};
             k.algorithm = KV_ASYM_ALG_RSA, k.byteLen = 128, k.body.rsa.pubExpLen = 3;
             return Type2CmdExportSKeyRsa(s, kApp, kCnt, 1, &k, o.data(), len);
         },
         64,
         0,
         128,
         1,
         true},
        {"fingerprint list 6A83: one empty record",
         {{{}, 0x6A83}},
         [](uint32_t s, Out &o, uint32_t *len) {
             *len = 3;
             // 6A83 counts as an empty list, not as a failure. One record of 186 bytes is written,
             // with the group id 1 from the call in front and zeros after it; the count stays at
             // the 3 passed in, and the guard value at byte 186 shows that the second record was
             // left alone.
             KvResult rc = Type2CmdFpList(s, kApp, 1, (Type2FpGroup *)o.data(), len);
             EXPECT_EQ(1, o.bytes[0]) << "the group id is the who byte";
             EXPECT_EQ(Bytes(185, 0), Bytes(o.bytes.begin() + 1, o.bytes.begin() + 186));
             EXPECT_EQ(kGuard, o.bytes[186]);
             return rc;
         },
         3 * 186,
         0,
         3,
         1,
         false},
        {"fingerprint list shorter than 19 bytes",
         {{H("12 01"), 0x9000}},
         FpListOfThree,
         3 * 186,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"fingerprint group length not 1 mod 17",
         {{Cat(H("13 01"), Fill(18, 1)), 0x9000}},
         FpListOfThree,
         3 * 186,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"fingerprint group past the end",
         {{Cat(H("23 01"), Fill(18, 1)), 0x9000}},
         FpListOfThree,
         3 * 186,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"fingerprint group of 11 entries",
         {{Cat(H("BC 01"), Fill(187, 1)), 0x9000}},
         FpListOfThree,
         3 * 186,
         KV_T2_ERR_OUT_SMALL,
         kAny,
         1,
         true},
        {"two fingerprint groups into one record",
         {{Cat(Cat(H("12 01"), Fill(17, 1)), Cat(H("12 02"), Fill(17, 1))), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *len) {
             *len = 1;
             // Both groups are well formed, 1 + 0x12 = 19 bytes each. The count comes back as 2,
             // the number needed, and not even the first group, which would fit, is written.
             return Type2CmdFpList(s, kApp, 1, (Type2FpGroup *)o.data(), len);
         },
         186,
         KV_T2_ERR_OUT_SMALL,
         2,
         1,
         true},
        {"cached fingerprint verification 6A8C",
         {{{}, 0x6A8C}},
         FpVerifyCached,
         0,
         KV_T2_ERR_NO_FP_VALUE,
         kAny,
         1,
         true},
        {"cached fingerprint verification 6300",
         {{{}, 0x6300}},
         FpVerifyCached,
         0,
         KV_T2_ERR_FP_BLOCKED,
         kAny,
         1,
         true},
        {"verify fingerprint long form refused otherwise",
         {{{}, 0x6982}},
         [](uint32_t s, Out &, uint32_t *) { return Type2CmdFpVerify(s, kApp, 1, 1); },
         0,
         0xE0616982,
         kAny,
         1,
         true},
        {"fingerprint information of 4 bytes",
         {{Fill(4, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             return Type2CmdFpInfo(s, kApp, 1, 0, (Type2FpInfo *)o.data());
         },
         12,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"agreement answer one byte short",
         {{Cat(H("00 00 01 00"), Fill(67, 1)), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             // After the bit count 256 there should be 64 bytes of public key and 4 for the
             // handle, 68 together; 67 are there.
             uint32_t h;
             return Type2CmdAgreeGenData(s, kApp, kCnt, KV_SYMM_SM4, 0, nullptr, 0, (BlkAsymKeyTag *)o.data(),
                                         &h);
         },
         sizeof(BlkAsymKeyTag),
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
        {"PIN information of 2 bytes",
         {{Fill(2, 1), 0x9000}},
         [](uint32_t s, Out &o, uint32_t *) {
             return Type2CmdGetPinInfo(s, kApp, 1, (Type2PinInfo *)o.data());
         },
         12,
         KV_T2_ERR_ANSWER,
         kAny,
         1,
         true},
    };
    // Cases share one slot and one fake world, so whatever a case depends on is set again at the
    // top of the loop.
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetVersion(2);
        // Sent() is compared with a count for this case alone, so it has to be emptied before the
        // call.
        Clear();
        // Replaces the queue instead of adding to it: an answer that a failed case left unread
        // would otherwise be given to the next one.
        fake::world().answers.assign(c.answers.begin(), c.answers.end());
        Out out(c.capacity);
        uint32_t len = c.capacity;
        EXPECT_EQ(c.expected, c.call(slot_, out, &len)) << std::hex;
        if (c.expectedLen != kAny) {
            EXPECT_EQ(c.expectedLen, len);
        }
        EXPECT_EQ(c.sends, Sent().size());
        EXPECT_TRUE(out.GuardIntact());
        // Works one way only: false does not demand that something was written, it just leaves the
        // buffer's content to the case.
        if (c.outUntouched) {
            EXPECT_TRUE(out.Untouched());
        }
    }
}

// A file piece read in place: the answer lands in the caller's buffer, and of
// a refused one nothing stays there.
TEST_F(AnswerTest, InPlaceFileReadsKeepNothingOfARefusedAnswer)
{
    // The three cases are a sound answer, one longer than asked, and data that comes with an error
    // status; the last two must look the same to the caller apart from the result.
    struct {
        const char *what;
        fake::Answer answer;
        KvResult expected;
        uint32_t got;
    } cases[] = {
        {"four bytes as asked", {Fill(4, 7), 0x9000}, 0, 4},
        {"five bytes for four asked", {Fill(5, 7), 0x9000}, KV_T2_ERR_ANSWER, 0},
        {"data with an error status", {Fill(3, 7), 0x6A82}, 0xE0616A82u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetVersion(2);
        Clear();
        Script({c.answer});
        // The whole KV_T2_BUFFER_SIZE is needed although 4 bytes are asked for, because the
        // command uses the buffer for the answer itself and clears all of it on a refusal.
        Out out(KV_T2_BUFFER_SIZE);
        // Starts at a value no case expects, so that a refusal has to set it to 0 and cannot just
        // leave it.
        uint32_t got = 99;
        EXPECT_EQ(c.expected, Type2CmdReadFileInPlace(slot_, kApp, "F", 0, 4, out.data(), &got)) << std::hex;
        EXPECT_EQ(c.got, got);
        // After success the first 4 bytes are 7 and the rest still holds the guard value. After a
        // refusal got is 0, so the memset does nothing and every byte must be zero, including
        // those the answer never reached.
        Bytes expected(KV_T2_BUFFER_SIZE, c.got ? kGuard : 0);
        memset(expected.data(), c.got ? 7 : 0, c.got);
        EXPECT_EQ(expected, Bytes(out.bytes.begin(), out.bytes.begin() + KV_T2_BUFFER_SIZE));
        EXPECT_TRUE(out.GuardIntact());
        EXPECT_EQ(1u, Sent().size());
    }
}

TEST_F(AnswerTest, BadArgumentsAreRefusedWithNothingSent)
{
    // These are static so that the lambdas, which capture nothing, can use them. The size is also
    // the largest length passed with big, so no case names more bytes than exist.
    static uint8_t big[5000];
    static char name65[66], label33[34];
    // One byte of each array is left zero as the end of the string: only the length is wrong, not
    // the form.
    memset(name65, 'n', 65), memset(label33, 'l', 33);
    // An ordinary 128-byte modulus length, so that the exponent of 5 bytes is the one thing to
    // refuse.
    static BlkAsymKeyTag rsa5 = [] {
        BlkAsymKeyTag k = {};
        k.algorithm = KV_ASYM_ALG_RSA, k.byteLen = 128, k.body.rsa.pubExpLen = 5;
        return k;
    }();
    // padding2 is refused for the 2 in its last field, unmapped for the mode 3, which has no
    // counterpart on the card with SM4.
    static Type2CipherParam padding2 = {KV_SYMM_SM4, 0, 0, {}, 2};
    static Type2CipherParam unmapped = {KV_SYMM_SM4, 3, 0, {}, 0};
    static uint16_t id;
    // Shared by the cases, and a call may change it, so each case that passes it sets it to 8
    // first.
    static uint32_t len;
    struct Case {
        const char *what;
        std::function<KvResult(uint32_t)> call;
        KvResult expected;
    } cases[] = {
        {"5,000-byte certificate", [](uint32_t s) { return Type2CmdImportCert(s, kApp, kCnt, 2, big, 5000); },
         KV_T2_ERR_PARAM},
        {"300-byte media id", [](uint32_t s) { return Type2CmdSetMediaId(s, big, 300); }, KV_T2_ERR_PARAM},
        {"254-byte media id", [](uint32_t s) { return Type2CmdSetMediaId(s, big, 254); }, KV_T2_ERR_PARAM},
        {"300-byte device-authentication value",
         [](uint32_t s) { return Type2CmdDevAuth(s, KV_SYMM_SM4, big, 300); }, KV_T2_ERR_PARAM},
        {"device authentication with AES",
         [](uint32_t s) { return Type2CmdDevAuth(s, KV_SYMM_AES128, big, 16); }, KV_T2_ERR_PARAM},
        {"8-byte device key with AES",
         [](uint32_t s) { return Type2CmdChangeDevAuthKey(s, KV_SYMM_AES128, big, 8); }, KV_T2_ERR_PARAM},
        {"label of 33 bytes", [](uint32_t s) { return Type2CmdSetLabel(s, label33, 33); }, KV_T2_ERR_PARAM},
        {"label of 0 bytes", [](uint32_t s) { return Type2CmdSetLabel(s, label33, 0); }, KV_T2_ERR_PARAM},
        {"no label", [](uint32_t s) { return Type2CmdSetLabel(s, nullptr, 3); }, KV_T2_ERR_PARAM},
        {"container name of 65 bytes", [](uint32_t s) { return Type2CmdCreateCnt(s, kApp, name65, &id); },
         KV_T2_ERR_PARAM},
        {"container name empty", [](uint32_t s) { return Type2CmdOpenCnt(s, kApp, "", &id); },
         KV_T2_ERR_PARAM},
        {"no container name", [](uint32_t s) { return Type2CmdDeleteCnt(s, kApp, nullptr); },
         KV_T2_ERR_PARAM},
        {"application name of 65 bytes", [](uint32_t s) { return Type2CmdDeleteApp(s, name65); },
         KV_T2_ERR_PARAM},
        {"PIN type 3",
         [](uint32_t s) {
             Type2PinInfo p;
             return Type2CmdGetPinInfo(s, kApp, 3, &p);
         },
         KV_T2_ERR_PARAM},
        {"file offset beyond 24 bits",
         [](uint32_t s) { return Type2CmdWriteFile(s, kApp, "F", 0x1000000, big, 1); }, KV_T2_ERR_PARAM},
        {"file data that does not fit",
         [](uint32_t s) { return Type2CmdWriteFile(s, kApp, "F", 0, big, 4090); }, KV_T2_ERR_PARAM},
        {"remote value of 246 bytes",
         [](uint32_t s) {
             uint8_t e[64];
             len = 8;
             return Type2CmdGetRemoteAuth(s, kApp, big, 246, big, &len, e);
         },
         KV_T2_ERR_PARAM},
        {"RSA-3072 key generation",
         [](uint32_t s) {
             BlkAsymKeyTag k;
             return Type2CmdGenKeyPairTlv(s, kApp, kCnt, KV_ASYM_ALG_RSA, 3072, 2, &k);
         },
         KV_T2_ERR_PARAM},
        {"key type 3",
         [](uint32_t s) {
             BlkAsymKeyTag k;
             return Type2CmdGenKeyPairTlv(s, kApp, kCnt, KV_ASYM_ALG_SM2, 256, 3, &k);
         },
         KV_T2_ERR_PARAM},
        {"key-pair deletion size 24", [](uint32_t s) { return Type2CmdDeleteKeyPair(s, kApp, kCnt, 24, 2); },
         KV_T2_ERR_UNSUPPORTED},
        {"4096-bit envelope with a 1,279-byte key",
         [](uint32_t s) {
             return Type2CmdImportEnvRsaTlv(s, kApp, kCnt, 1, 0, 0x401, big, 8, 4096, big, 1279);
         },
         KV_T2_ERR_ARG},
        {"envelope without an algorithm word",
         [](uint32_t s) { return Type2CmdImportEnvRsa(s, kApp, kCnt, 0, big, 8, 2048, big, 8); },
         KV_T2_ERR_PARAM},
        {"envelope part 1 that does not fit",
         [](uint32_t s) {
             // The key of 1,300 bytes is past the lower bound that refuses 1,279 above with
             // KV_T2_ERR_ARG. What fails here is the 4,090-byte first part, with the other error
             // code.
             return Type2CmdImportEnvRsaTlv(s, kApp, kCnt, 1, 0, 0x401, big, 4090, 4096, big, 1300);
         },
         KV_T2_ERR_PARAM},
        {"exponent of 5 bytes",
         [](uint32_t s) {
             len = 8;
             return Type2CmdGenSKeyRsa(s, kApp, kCnt, &rsa5, KV_SYMM_SM4, 0, big, &len, &id);
         },
         KV_T2_ERR_PARAM},
        {"unmapped algorithm and mode",
         [](uint32_t s) { return Type2CmdImportSKey(s, kApp, kCnt, KV_SYMM_SM4, 3, big, 16, &id); },
         KV_T2_ERR_PARAM},
        {"padding type 2",
         [](uint32_t s) { return Type2CmdSymInit(s, kType2Encrypt, kApp, kCnt, 1, &padding2); },
         KV_T2_ERR_PARAM},
        {"init with unmapped mode",
         [](uint32_t s) { return Type2CmdSymInit(s, kType2Decrypt, kApp, kCnt, 1, &unmapped); },
         KV_T2_ERR_PARAM},
        {"update without data",
         [](uint32_t s) {
             len = 8;
             return Type2CmdSymUpdate(s, kType2Encrypt, kApp, kCnt, 1, nullptr, 0, big, &len);
         },
         KV_T2_ERR_PARAM},
        {"final without a length",
         [](uint32_t s) {
             return Type2CmdSymFinal(s, kType2Encrypt, kApp, kCnt, 1, nullptr, 0, big, nullptr);
         },
         KV_T2_ERR_PARAM},
        {"SM2 decryption of 96 bytes",
         [](uint32_t s) {
             // An SM2 ciphertext with 32-byte coordinates carries a 64-byte point and a 32-byte
             // hash, so 96 bytes leave nothing to decrypt.
             len = 8;
             return Type2CmdTlvSm2Decrypt(s, kApp, kCnt, 1, 32, big, 96, big, &len);
         },
         KV_T2_ERR_PARAM},
        {"fingerprint text of 17 characters",
         [](uint32_t s) { return Type2CmdFpSetText(s, kApp, 1, "12345678901234567"); }, KV_T2_ERR_PARAM},
        {"no random buffer", [](uint32_t s) { return Type2GetRandom(s, 0, nullptr, 8); }, KV_T2_ERR_PARAM},
        {"no device-information buffer", [](uint32_t s) { return Type2CopyDevInfo(s, nullptr); },
         KV_T2_ERR_PARAM},
    };
    // No answers are queued: the refusal has to come from the arguments alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        EXPECT_EQ(c.expected, c.call(slot_)) << std::hex;
        EXPECT_EQ(0u, Sent().size());
    }
    // Without a transmit hook no secure command goes out.
    Type2HookInstall(nullptr);
    // The hook stays away for the rest of the test, so this part has to come after the table.
    Clear();
    EXPECT_EQ(KV_ERR_INVALID_DATA, Type2CmdClearExtData(slot_));
    EXPECT_EQ(0u, Sent().size());
}

TEST_F(AnswerTest, DeviceInformationIsReadOnceAndConverted)
{
    // A record already cached would answer the call, and the scripted one would never be read.
    DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
    // The card's record is big-endian, and the bytes set below differ within each field so that a
    // missed conversion shows: 01 00 00 02 must read 0x01000002, 04 00 must read 1024 and 12 34
    // must read 0x1234.
    Bytes raw(288, 0);
    raw[196] = 2;
    raw[200] = 0x01, raw[203] = 0x02; // 0x01000002
    raw[224] = 0x04, raw[225] = 0x00; // 1024
    raw[230] = 0x07, raw[231] = 0x08;
    raw[232] = 0x12, raw[233] = 0x34;
    Script({{raw, 0x9000}});
    Type2DevInfo *info = nullptr;
    ASSERT_EQ(0u, Type2GetDevInfo(slot_, &info));
    EXPECT_EQ(0x01000002u, info->symmCaps);
    EXPECT_EQ(1024u, info->maxAnswer);
    EXPECT_EQ(7u, info->byte230);
    EXPECT_EQ(8u, info->byte231);
    EXPECT_EQ(0x1234u, info->value232);
    ASSERT_EQ(1u, Sent().size());
    EXPECT_EQ(Hex(H("80 04 00 00 00 00 00")), Hex(Sent()[0]));
    Type2DevInfo copy;
    ASSERT_EQ(0u, Type2CopyDevInfo(slot_, &copy));
    EXPECT_EQ(1u, Sent().size()) << "the cached copy answers";

    // A longer answer than the record leaves it zeroed; the read still succeeds.
    DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
    // 289 is one byte more than the record holds. The fill of 0x5A would show if any part of the
    // answer had been kept.
    Script({{Fill(289, 0x5A), 0x9000}});
    ASSERT_EQ(0u, Type2GetDevInfo(slot_, &info));
    EXPECT_EQ(Bytes(288, 0), Bytes((uint8_t *)info, (uint8_t *)info + 288));

    // A failing read leaves no cached record behind.
    DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
    Script({{{}, 0x6D00}});
    EXPECT_EQ(0xE0616D00u, Type2GetDevInfo(slot_, &info));
    uint8_t *p = nullptr;
    uint32_t size = sizeof(p);
    // The lookup itself must fail; an empty record left in the cache would be served to later
    // callers as if it had been read.
    EXPECT_NE(0u, DevSlotGetProp(slot_, KV_T2_PROP_DEVINFO, &p, &size));
}

// The limit comes from the device information. With 4096, 3000 bytes come in one piece; with 1024
// they come as 2048 and 952; with 0xFFFF, 6000 come as 2048 and 3952, so a last piece may be
// larger than the one before. A count of 0 still sends one command.
TEST_F(AnswerTest, RandomBytesComeInAsFewExchangesAsTheDeviceAllows)
{
    struct Case {
        uint16_t limit;
        uint32_t count;
        std::vector<uint32_t> asks;
    } cases[] = {
        {4096, 3000, {3000}}, {1024, 3000, {2048, 952}}, {1024, 0, {0}}, {0xFFFF, 6000, {2048, 3952}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        SetVersion(2, c.limit);
        Clear();
        // Each answer has exactly the length expected to be asked for, since a piece of any other
        // length ends the request with an error.
        for (uint32_t ask : c.asks)
            fake::world().answers.push_back({Fill(ask, 0x42), 0x9000});
        Out out(c.count);
        ASSERT_EQ(0u, Type2GetRandom(slot_, 0, out.data(), c.count));
        // Has to stop the test on a mismatch, because the loops below index Sent() by the expected
        // pieces.
        ASSERT_EQ(c.asks.size(), Sent().size());
        for (size_t i = 0; i < c.asks.size(); ++i)
            EXPECT_EQ(Hex(H("80 50 00 00 00")), Hex(Bytes(Sent()[i].begin(), Sent()[i].begin() + 5)));
        // Bytes 5 and 6 of the command are the length asked for, high byte first: 3000 goes out as
        // 0B B8.
        for (size_t i = 0; i < c.asks.size(); ++i)
            EXPECT_EQ(c.asks[i], uint32_t(Sent()[i][5] << 8 | Sent()[i][6]));
        EXPECT_EQ(Bytes(c.count, 0x42), Bytes(out.bytes.begin(), out.bytes.begin() + c.count));
        EXPECT_TRUE(out.GuardIntact());
        // The second argument chooses the path: with 0 no exchange may be marked 'S', while the
        // call with 1 at the end must give exactly "S". The two strings only make a failure
        // readable.
        EXPECT_EQ("", Paths().find('S') == std::string::npos ? "" : "secure");
    }
    // A piece of the wrong length fails the request.
    SetVersion(2, 4096);
    Clear();
    // Seven bytes for the eight asked: a short piece is not filled up by a further exchange, as
    // the single path entry shows.
    Script({{Fill(7, 1), 0x9000}});
    uint8_t buf[8];
    EXPECT_EQ(KV_ERR_INVALID_DATA, Type2GetRandom(slot_, 1, buf, 8));
    EXPECT_EQ("S", Paths());
}

} // namespace
