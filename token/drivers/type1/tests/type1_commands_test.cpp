// Command bytes of the type-1 builders against a scripted card: the forms
// each builder sends, its piece loops and resends, and how it maps answers.
#include "type1_fake_card.h"

#include <functional>

namespace {

using namespace t1;

// Runs the FatCmd builders against a scripted card and checks four things: the bytes sent, the
// entry each command went through, the result code and the decoded output. One table-driven test
// covers most builders with a single call per row. The other tests cover what a row cannot show:
// cached device information, piece loops over several calls, output bounds and state after a
// failure. They share the fixture's slot, its answer queue and its log of sent commands, so a test
// must clear that log before it counts again. Answers must be queued in the order the commands
// will ask for them.
class CommandTest : public FakeCardTest {};

// One builder call, the answers the card gives and what must go out.
struct ByteCase {
    const char *what;
    // Runs after the slot has been cleared and its cached device information dropped. A null setup
    // therefore means the builder runs without that cache.
    std::function<void(CommandTest &)> setup; // cache and script
    // Yields nothing but a result code, so a call that also checks decoded output reports a
    // mismatch as KV_ERR_GENERAL, which then differs from the expected value.
    std::function<KvResult(uint32_t slot)> call;
    KvResult expected;
    // Compared as a whole list, so a surplus, missing or reordered command fails the row. An empty
    // list means the builder must refuse its input before anything reaches the card.
    std::vector<std::string> sent; // hex of every command, in order
    // Also compared in full: an empty list demands that no command of the row used entry 1, and
    // {0, 1} that the first two did.
    std::vector<size_t> secure;    // indexes of commands sent through entry 1
};

// The device identifier read into 32 bytes; a success must give A1A2A3A4.
KvResult ReadDeviceId(uint32_t s)
{
    uint8_t b[32];
    uint32_t len = sizeof(b);
    KvResult rc = Type1HookReadDevAttr(s, b, &len);
    // The wrong identifier has to be folded into the result, since the table compares nothing else
    // of what a call returns. The identifier is compared over the length the hook wrote back, not
    // over the 32 bytes offered.
    return rc == 0 && Bytes(b, b + len) != H("A1A2A3A4") ? KV_ERR_GENERAL : rc;
}

TEST_F(CommandTest, BuildersSendTheExpectedBytes)
{
    // Each name gives a number of zero bytes, and the string holds twice as many hex digits: z20
    // is 40 characters.
    const std::string z20(40, '0'), z12(24, '0'), z28(56, '0'), z10(20, '0'), z8(16, '0');
    // These three are static so the capture-free lambdas in the table can use them. They keep
    // their contents from row to row, so every call that relies on outLen must set it again first.
    static BlkT1Sm2StreamTag stream;
    static uint8_t out[8192];
    static uint32_t outLen;
    // Builds a setup step that differs in the attribute alone, with both size maxima at 0x400. The
    // attribute is captured by value because the returned lambda outlives this call.
    auto cache = [](uint16_t attr) { return [attr](CommandTest &t) { t.Cache(0x400, 0x400, attr); }; };
    auto pinStatus = [](uint32_t type) {
        return [type](uint32_t s) {
            // Both counters are supplied but never compared here; these rows look at the request
            // bytes. The decoded counters have their own test.
            uint32_t lo = 9, hi = 9;
            return FatCmdGetPinStatus(s, type, &lo, &hi, nullptr);
        };
    };
    // A whole SM2 ciphertext of n bytes through a fresh stream, and one piece of a kind.
    auto sm2Stream = [](uint32_t n) {
        return [n](uint32_t s) {
            // The stream tag must be zeroed for each row, or a row would continue the state that
            // the previous one left in the shared object.
            memset(&stream, 0, sizeof(stream));
            outLen = sizeof(out);
            Bytes c = Pattern(n);
            return FatSm2DecryptStream(s, 0x9001, &stream, 1, c.data(), n, out, &outLen);
        };
    };
    auto sm2Piece = [](uint32_t kind, uint32_t n) {
        return [kind, n](uint32_t s) {
            outLen = sizeof(out);
            // The output buffer doubles as the input, which is enough here because the rows built
            // on it are refused before a byte is sent, so the content does not matter.
            return FatCmdSm2Decrypt(s, 1, kind, out, n, out, &outLen);
        };
    };
    // Neighbouring string literals join into one command; a comma is what starts the next one. In
    // a command, byte 4 is the data length, or it is zero and the next two bytes hold the length:
    // 8033000016 announces 22 bytes, 80CC0811000003 announces 3.
    std::vector<ByteCase> cases = {
        {"B6 short form and its shorter retry on 6A80",
         [](CommandTest &t) {
             // Attribute 0x0105 selects the short B6 forms, while 0x0200 in the next row selects
             // the long one. The first try carries 2 + 20 = 0x16 bytes and the retry after 6A80
             // carries 2 + 12 = 0x0E.
             t.Cache(0x400, 0x400, 0x0105);
             t.Answer(0x6A80);
             t.Answer(Cat(H("B60C2B4CD022"), H("2024123100000001")));
         },
         [](uint32_t s) { return FatCmdReadUsbInfo(s); },
         0,
         {"8033000016B614" + z20, "803300000EB60C" + z12},
         {}},
        {"B6 long form from attribute 0x200",
         cache(0x0200),
         [](uint32_t s) { return FatCmdReadUsbInfo(s); },
         KV_ERR_T1_REPLY,
         {"803300001EB61C" + z28},
         {}},
        {"attribute read sent three times on 9FFB",
         [](CommandTest &t) {
             t.Answer(0x9FFB);
             t.Answer(0x9FFB);
             // The third answer succeeds, so two 9FFB answers are absorbed without the caller
             // noticing. The same command bytes go out each time.
             t.Answer(H("BD020205"));
         },
         [](uint32_t s) {
             uint16_t v = 0;
             KvResult rc = FatCmdReadAttr(s, 0x0201, &v);
             return rc == 0 && v != 0x0205 ? KV_ERR_GENERAL : rc;
         },
         0,
         {"8033000004BD020201", "8033000004BD020201", "8033000004BD020201"},
         {}},
        {"attribute read gives the third 9FFB",
         [](CommandTest &t) {
             t.Answer(0x9FFB);
             t.Answer(0x9FFB);
             // Three sends are the limit: the third 9FFB is handed to the caller as 0xE0610000
             // with the status word in the low half, and no fourth command follows.
             t.Answer(0x9FFB);
         },
         [](uint32_t s) { return FatCmdReadAttr(s, 0x0201, nullptr); },
         0xE0619FFBu,
         {"8033000004BD020201", "8033000004BD020201", "8033000004BD020201"},
         {}},
        {"attribute answer shorter than 4 bytes",
         [](CommandTest &t) { t.Answer(H("BD02")); },
         [](uint32_t s) { return FatCmdReadAttr(s, 0x0201, nullptr); },
         KV_ERR_T1_REPLY,
         {"8033000004BD020201"},
         {}},
        {"device information: BB with 10 bytes, then B3",
         [](CommandTest &t) {
             t.Cache(0, 0, 0x0204);
             // The cache is present but marked as not loaded, which is what makes the call query
             // the card instead of answering from the record.
             FatDevInfoPeek(t.slot_)->u4Flags = 0;
             // The length byte announces ten bytes and eight follow, so the call ends with a reply
             // error. The B3 answer queued next is never asked for, which is why a single command
             // is expected.
             t.Answer(H("BB0A0100020001020304"));
             t.Answer(H("B308000000010000000201"));
         },
         [](uint32_t s) { return FatCmdGetDevInfo(s, nullptr); },
         KV_ERR_T1_REPLY,
         {"803300000CBB0A" + z10},
         {}},
        {"device information: BB with 11 bytes above attribute 0x204",
         [](CommandTest &t) {
             // Above 0x204 the request asks for eleven bytes (0x0D = 2 + 11) instead of the ten
             // asked for at 0x0204 (0x0C = 2 + 10).
             t.Cache(0, 0, 0x0205);
             FatDevInfoPeek(t.slot_)->u4Flags = 0;
             t.Answer(H("BB0B01000200010203048300"));
             // Eight bytes are announced and seven follow, so the load fails at its second query,
             // after both commands have gone out.
             t.Answer(H("B30800000001000000"));
         },
         [](uint32_t s) { return FatCmdGetDevInfo(s, nullptr); },
         KV_ERR_T1_REPLY,
         {"803300000DBB0B" + std::string(22, '0'), "803300000AB308" + z8},
         {}},
        {"SM2 decryption of 97 bytes: one kind-3 piece with the key reference",
         [](CommandTest &t) {
             t.Cache(0x400, 0x400, 0x205);
             // An SM2 ciphertext carries 96 bytes besides the text (a 64-byte point and a 32-byte
             // hash), so 97 bytes decrypt to one. The command data is 97 + 2 = 99 = 0x63 bytes
             // because the key reference follows the ciphertext. The next row leaves the answer
             // empty: the call then fails and sends a kind-0 piece of 64 zero bytes, also through
             // entry 1.
             t.Answer(Bytes(1, 0x61));
         },
         sm2Stream(97),
         0,
         {"8034030063" + Hex(Pattern(97)) + "9001"},
         {0}},
        {"SM2 decryption answered without plain text: refused, the card's pieces ended",
         cache(0x205),
         sm2Stream(97),
         KV_T1_SW(0x6A80),
         {"8034030063" + Hex(Pattern(97)) + "9001", "8034000040" + std::string(128, '0')},
         {0, 1}},
        {"SM2 decryption of 96 bytes in one call", cache(0x205), sm2Stream(96), KV_ERR_T1_REPLY, {}, {}},
        {"SM2 decryption with kind 4", cache(0x205), sm2Piece(4, 64), KV_ERR_T1_PARAM, {}, {}},
        {"SM2 middle piece not a multiple of 64", cache(0x205), sm2Piece(0, 65), KV_ERR_T1_REPLY, {}, {}},
        {"SM2 whole text of more than three pieces",
         [](CommandTest &t) { t.Cache(0x400, 0x80); },
         sm2Piece(3, 3 * 128 + 1),
         KV_ERR_T1_REPLY,
         {},
         {}},
        {"final hash without data",
         cache(0x205),
         [](uint32_t s) {
             // The length is an in and out value, so it has to be restored to the full buffer size
             // before each call.
             outLen = sizeof(out);
             return FatCmdHashFinal(s, 0x11, nullptr, 0, out, &outLen);
         },
         0,
         {"80CC081100"},
         {}},
        {"final hash in one piece",
         cache(0x205),
         [](uint32_t s) {
             outLen = sizeof(out);
             Bytes d = Pattern(3);
             // Three bytes would fit a one-byte length, yet this builder uses the three-byte form
             // as soon as there is data. Without data it sends a single zero length byte.
             return FatCmdHashFinal(s, 0x11, d.data(), 3, out, &outLen);
         },
         0,
         {"80CC081100000301080F"},
         {}},
        {"hash update in pieces of the maximum command data",
         [](CommandTest &t) { t.Cache(0x400, 2); },
         [](uint32_t s) {
             // With a command maximum of 2, five bytes go out as 2 + 2 + 1. The step byte stays 07
             // in each piece, so the card is not told which update piece is the last.
             Bytes d = Pattern(5);
             return FatCmdHashUpdate(s, 0x11, d.data(), 5);
         },
         0,
         {"80CC071100000201"
          "08",
          "80CC07110000020F16", "80CC07110000011D"},
         {}},
        {"hash init with and without data",
         cache(0x205),
         [](uint32_t s) {
             uint8_t d[2] = {0xAA, 0xBB};
             KvResult rc = FatCmdHashInit(s, 0x02, nullptr, 0);
             // The two bytes are sent with a one-byte length here, unlike the hash update and
             // final steps, which use the three-byte form for their data.
             return rc ? rc : FatCmdHashInit(s, 0x02, d, 2);
         },
         0,
         {"80CC060200", "80CC060202AABB"},
         {}},
        {"cipher update pieces and an empty final",
         [](CommandTest &t) { t.Cache(0x400, 4); },
         [](uint32_t s) {
             outLen = sizeof(out);
             Bytes d = Pattern(6);
             KvResult rc = FatCmdCipherUpdate(s, 0x21, d.data(), 6, out, &outLen);
             // The update has overwritten the length with what it produced, so the final step
             // needs the capacity again.
             outLen = sizeof(out);
             return rc ? rc : FatCmdCipherFinal(s, 0x21, nullptr, 0, out, &outLen);
         },
         0,
         {"80CC022100000401080F16", "80CC02210000021D24", "80CC032100"},
         {}},
        {"cipher init with key bytes goes through the secure channel",
         cache(0x205),
         [](uint32_t s) {
             uint8_t key[16], iv[16];
             memset(key, 0x11, 16);
             memset(iv, 0x22, 16);
             // Key bytes in the command are what moves it to entry 1. The data is the mode byte,
             // the key and the initial vector: 1 + 16 + 16 = 33 = 0x21. In the next row only a key
             // index goes out, with step byte 04 instead of 01, and the command stays on the plain
             // entry.
             return FatCmdCipherInit(s, 0x21, 0, key, 16, 0x01, iv, 16);
         },
         0,
         {"80CC012121"
          "01" +
          std::string(32, '1') + std::string(32, '2')},
         {0}},
        {"cipher init with a card key index stays plain",
         cache(0x205),
         [](uint32_t s) { return FatCmdCipherInit(s, 0x21, 0x07, nullptr, 0, 0x00, nullptr, 0); },
         0,
         {"80CC0421020007"},
         {}},
        {"PIN status short form",
         cache(0x0105),
         pinStatus(1),
         KV_ERR_T1_REPLY,
         {"8033000006B90401000000"},
         {}},
        {"PIN status long form, type 4",
         cache(0x0200),
         pinStatus(4),
         KV_ERR_T1_REPLY,
         {"8033000008B906841A00000000"},
         {}},
        {"PIN status long form for the maker's D015",
         [](CommandTest &t) {
             // Attribute 0x0105 would give the short B904 form, as two rows above shows. This
             // vendor and product pair overrides it and gets the long B906 form.
             BlkFatDevInfoTag *info = t.Cache(0x400, 0x400, 0x0105);
             info->u2Vid = (uint16_t)(KV_MAKER_VENDOR_ID);
             info->u2Pid = 0xD015;
         },
         [](uint32_t s) { return FatCmdGetPinStatus(s, 2, nullptr, nullptr, nullptr); },
         KV_ERR_T1_REPLY,
         {"8033000008B90602" + std::string(10, '0')},
         {}},
        {"key generation with usage word when device byte 4 has bit 7",
         [](CommandTest &t) { t.Cache(0x400, 0x400, 0x205, 0x82); },
         [](uint32_t s) { return FatCmdGenKey(s, 0x1001, 0x1002, 0x21, 0x0304, nullptr); },
         0,
         {"8046002106100110020304"},
         {0}},
        {"key generation without usage word",
         [](CommandTest &t) { t.Cache(0x400, 0x400, 0x205, 0x02); },
         [](uint32_t s) { return FatCmdGenKey(s, 0x1001, 0x1002, 0x21, 0x0304, nullptr); },
         0,
         {"80460021041001"
          "1002"},
         {0}},
        {"temporary key generation",
         cache(0x205),
         [](uint32_t s) { return FatCmdGenKey(s, 0, 0, 0x22, 0, nullptr); },
         0,
         {"8046032200"},
         {0}},
        {"device-key update with 16 and with 24 bytes",
         nullptr,
         [](uint32_t s) {
             uint8_t cmd[64];
             uint32_t len = sizeof(cmd);
             uint8_t d[24] = {};
             // This hook fills the caller's buffer and sends nothing, so the bytes are compared
             // here and the row's list of sent commands stays empty.
             KvResult rc = Type1HookBuildKeyUpdateCmd(s, 4, d, 16, cmd, &len);
             if (rc || Hex(Bytes(cmd, cmd + len)) != "8012000810" + std::string(32, '0'))
                 return KV_ERR_GENERAL;
             // The first build has replaced the capacity with the command length.
             len = sizeof(cmd);
             // With 24 bytes of data the class byte changes from 80 to 84, besides the length
             // going from 0x10 to 0x18.
             rc = Type1HookBuildKeyUpdateCmd(s, 4, d, 24, cmd, &len);
             if (rc || Hex(Bytes(cmd, cmd + len)) != "8412000818" + std::string(48, '0'))
                 return KV_ERR_GENERAL;
             return 0u;
         },
         0,
         {},
         {}},
        {"challenge of 5000 bytes",
         nullptr,
         [](uint32_t s) {
             // The 5000 bytes are fetched as 2 x 2048 = 4096, then 28 x 32 = 896, then 8. Each
             // answer has to match its request in size, because a short one ends the call with a
             // reply error.
             for (int i = 0; i < 2; ++i)
                 fake::world().answers.push_back({Bytes(2048, 0xA0), 0x9000});
             for (int i = 0; i < 28; ++i)
                 fake::world().answers.push_back({Bytes(32, 0xB0), 0x9000});
             fake::world().answers.push_back({Bytes(8, 0xC0), 0x9000});
             static uint8_t buf[5000];
             return Type1HookGetChallenge(s, 0, buf, 5000);
         },
         0,
         [] {
             // The large requests use a three-byte length (000800 is 2048) and the rest a one-byte
             // one. The last 8 bytes are asked for exactly, whereas the 20-byte challenge in the
             // next row asks for 32.
             std::vector<std::string> v = {"00840000000800", "00840000000800"};
             for (int i = 0; i < 28; ++i)
                 v.push_back("0084000020");
             v.push_back("0084000008");
             return v;
         }(),
         {}},
        {"challenge of 20 bytes asks for 32, secure",
         nullptr,
         [](uint32_t s) {
             fake::world().answers.push_back({Pattern(32), 0x9000});
             // One byte more than requested serves as a guard. The card returns 32 bytes, so a
             // builder that copied the whole answer would change buf[20].
             uint8_t buf[21] = {};
             KvResult rc = Type1HookGetChallenge(s, 1, buf, 20);
             // The && binds before the ?:, so the whole test picks between KV_ERR_GENERAL and the
             // call's own result.
             return rc == 0 && (buf[20] != 0 || Bytes(buf, buf + 20) != Bytes(Pattern(20))) ? KV_ERR_GENERAL
                                                                                            : rc;
         },
         0,
         {"0084000020"},
         {0}},
        {"challenge of 0 bytes",
         nullptr,
         [](uint32_t s) {
             uint8_t b[1];
             // Zero length is refused as a bad parameter, not treated as an empty success.
             return Type1HookGetChallenge(s, 0, b, 0);
         },
         KV_ERR_SLOT_PARAM,
         {},
         {}},
        {"challenge answered short",
         [](CommandTest &t) { t.Answer(Bytes(31, 1)); },
         [](uint32_t s) {
             uint8_t b[32];
             return Type1HookGetChallenge(s, 0, b, 32);
         },
         KV_ERR_T1_REPLY,
         {"0084000020"},
         {}},
        {"format step, plain form",
         nullptr,
         [](uint32_t s) {
             // The record is all zero, so every byte in the expected command comes from the
             // builder itself.
             uint8_t record[512] = {};
             uint8_t reply[64];
             uint32_t len = sizeof(reply);
             return Type1HookGetProfileParam(s, reinterpret_cast<BlkInitTokenParamTag *>(record), reply,
                                             &len);
         },
         0,
         {"803300000488023E5D"},
         {0}},
        {"device identifier read",
         [](CommandTest &t) { t.Answer(H("BD04A1A2A3A4")); },
         ReadDeviceId,
         0,
         {"803300000EBD0C" + z12},
         {}},
        {"device identifier length byte past the answer",
         [](CommandTest &t) { t.Answer(H("BD05A1A2A3A4")); },
         ReadDeviceId,
         KV_ERR_T1_REPLY,
         {"803300000EBD0C" + z12},
         {}},
        {"device identifier length byte zero",
         [](CommandTest &t) { t.Answer(H("BD00A1")); },
         ReadDeviceId,
         KV_ERR_T1_REPLY,
         {"803300000EBD0C" + z12},
         {}},
        {"signing with a hash",
         nullptr,
         [](uint32_t s) {
             uint8_t h[3] = {1, 2, 3}, sig[128];
             uint32_t len = sizeof(sig);
             // The data is two tagged fields, C0 with the key reference and C1 with the hash: 4 +
             // 5 = 9 bytes. The algorithm travels in the header as the fourth byte.
             return FatCmdSign(s, 0x9002, 0x06, h, 3, sig, &len);
         },
         0,
         {"80380106"
          "09"
          "C0029002C103010203"},
         {0}},
        {"signing a hash longer than 244 bytes",
         nullptr,
         [](uint32_t s) {
             // One byte above the limit. The refusal must come before sending, so no command is
             // expected.
             uint8_t h[245] = {}, sig[128];
             uint32_t len = sizeof(sig);
             return FatCmdSign(s, 0x9002, 0x06, h, 245, sig, &len);
         },
         KV_ERR_T1_PARAM,
         {},
         {}},
        {"display signing head with code and flag",
         nullptr,
         [](uint32_t s) {
             uint8_t mid[2] = {0xAB, 0xCD}, msg[3] = {1, 2, 3}, sig[128];
             // The C2 length covers the code, the flag and the message together: 4 + 1 + 3 = 8.
             // The whole data is then 4 + 4 + 3 + 8 = 19 = 0x13 bytes.
             BlkT1SignDisplayTag head = {0x9001, 0x06, mid, 2, 0x40, 0x01};
             uint32_t len = sizeof(sig);
             return FatCmdSignDisplay(s, 4, &head, msg, 3, sig, &len);
         },
         0,
         {"8038040600"
          "0013"
          "C0029001C102ABCD"
          "C20008"
          "00000040"
          "01"
          "010203"},
         {0}},
        {"display signing without code",
         nullptr,
         [](uint32_t s) {
             uint8_t msg[1] = {9}, sig[128];
             // A code of 0xFFFFFFFF leaves both the code and the flag out, so C2 holds just the
             // message byte. The empty identifier still gets its C1 tag with length zero, giving 4
             // + 2 + 3 + 1 = 10 bytes.
             BlkT1SignDisplayTag head = {0x9001, 0x07, nullptr, 0, 0xFFFFFFFFu, 0};
             uint32_t len = sizeof(sig);
             return FatCmdSignDisplay(s, 1, &head, msg, 1, sig, &len);
         },
         0,
         {"8038010700000AC0029001C100C2000109"},
         {0}},
        {"display signing later piece",
         nullptr,
         [](uint32_t s) {
             uint8_t msg[2] = {7, 8}, sig[128];
             uint32_t len = sizeof(sig);
             // A null head means a continuation: the message bytes go out bare, without C0, C1 or
             // C2, and the algorithm byte in the header is zero.
             return FatCmdSignDisplay(s, 5, nullptr, msg, 2, sig, &len);
         },
         0,
         {"80380500"
          "0000020708"},
         {0}},
        {"decryption with the key reference in P1 P2",
         nullptr,
         [](uint32_t s) {
             uint8_t c[2] = {1, 2};
             outLen = sizeof(out);
             return FatCmdDecrypt(s, 0x9003, c, 2, out, &outLen);
         },
         0,
         {"808A90030000020102"},
         {0}},
        {"erase with confirmation",
         nullptr,
         [](uint32_t s) {
             uint16_t r[4] = {0x0010, 0x0020, 0x0100, 0x0008};
             // The last argument counts pairs, not words: 2 stands for the four values in r. The
             // data is 2 + 2 + 2 x 4 = 12 = 0x0C bytes, so r must hold twice the count.
             return FatCmdEraseConfirm(s, 1, 2, r, 2);
         },
         0,
         {"803900000C"
          "00010002"
          "00100020"
          "01000008"},
         {0}},
        {"token parameter read, then from the cache",
         cache(0x205),
         [](uint32_t s) {
             // One answer is queued for two reads and one command is expected, so the second value
             // can come from nowhere but the cache.
             fake::world().answers.push_back({H("E10107"), 0x9000});
             uint8_t v1 = 0, v2 = 0;
             KvResult rc = FatCmdGetParam(s, &v1);
             if (rc == 0)
                 rc = FatCmdGetParam(s, &v2);
             return rc == 0 && (v1 != 7 || v2 != 7) ? KV_ERR_GENERAL : rc;
         },
         0,
         {"8033000003E10100"},
         {0}},
        {"token parameter write",
         cache(0x205),
         [](uint32_t s) { return FatCmdSetParam(s, 5); },
         0,
         {"8033000003E00105"},
         {0}},
        {"profile parameter",
         nullptr,
         [](uint32_t s) {
             uint8_t r[16];
             uint32_t len = sizeof(r);
             return FatCmdProfileParam(s, 0x1234, r, &len);
         },
         0,
         {"8033000004880212"
          "34"},
         {0}},
        {"protection-key update with trailer",
         nullptr,
         [](uint32_t s) {
             uint8_t key[2] = {0xAA, 0xBB};
             BlkT1ProtectKeyTrailerTag tr = {
                 0x0102,
                 {'2', '0', '2', '6', '1', '2', '1', '2', '1', '8', '0', '0', '0', '0'},
                 {1, 2, 3, 4}};
             // The D2 length 0x18 counts 2 key bytes, the 2-byte number, two ASCII zeros, 14
             // digits and 4 trailing bytes. The two zeros belong to neither the key nor the
             // trailer; the builder inserts them.
             return FatCmdUpdateProtectKey(s, key, 2, &tr);
         },
         0,
         {"803300001A"
          "D218"
          "AABB"
          "0102"
          "3030"
          "3230323631323132313830303030"
          "01020304"},
         {0}},
        {"language and character-set settings",
         nullptr,
         [](uint32_t s) {
             KvResult rc = FatCmdSetLangId(s, 3);
             return rc ? rc : FatCmdSetCharSet(s, 2);
         },
         0,
         {"803602020103", "803602010102"},
         {}},
        {"key-pair check and cancel",
         nullptr,
         [](uint32_t s) {
             KvResult rc = FatCmdCheckKeyPair(s, 0x9001, 0x9101);
             return rc ? rc : FatCmdCancel(s);
         },
         0,
         {"8037040004"
          "90019101",
          "8038020000"},
         {}},
        {"SM2 key agreement data",
         nullptr,
         [](uint32_t s) {
             uint8_t id[2] = {'A', 'B'};
             return FatCmdSm2AgreeData(s, 0x9001, 0x05, id, 2, nullptr);
         },
         0,
         {"8083000504"
          "9001"
          "4142"},
         {}},
        {"encrypted public-key read, mode with value",
         nullptr,
         [](uint32_t s) {
             BlkT1EncPubKeyRequestTag req = {1, 0x0203, {}};
             uint16_t refs[1] = {0x9001};
             outLen = sizeof(out);
             // The data is 2 bytes of value, 15 zero bytes and one 2-byte key reference: 19 =
             // 0x13. Each further reference would lengthen the command.
             return FatCmdReadEncPubKey(s, 1, refs, &req, out, &outLen);
         },
         0,
         {"8037010013"
          "0203" +
          std::string(30, '0') + "9001"},
         {}},
        {"device signature request",
         nullptr,
         [](uint32_t s) {
             uint8_t d1[2] = {0x11, 0x22}, d2[1] = {0x33};
             // The wire order differs from the field order: 0x0C0D and the three bytes go out
             // before 0x0A0B. The C0 field is 1 + 2 + 3 + 2 = 8 bytes with its leading zero. C1
             // has a two-byte length and C2 a one-byte length, which brings the data to 10 + 5 + 3
             // = 18 = 0x12.
             BlkT1DevSignRequestTag req = {0x0A0B, 0x0C0D, {1, 2, 3}, d1, 2, d2, 1};
             uint8_t c0[16], c1[16], c2[16];
             uint16_t l0 = 16, l1 = 16, l2 = 16;
             return FatCmdGetDevSignature(s, &req, c0, &l0, c1, &l1, c2, &l2);
         },
         0,
         {"80FB000000"
          "0012"
          "C008"
          "00"
          "0C0D"
          "010203"
          "0A0B"
          "C10002"
          "1122"
          "C201"
          "33"},
         {}},
    };
    for (const ByteCase &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        // Setting a null value of length zero removes the device information, so neither an
        // attribute nor a size maximum carries over from the row before.
        DevSlotSetProp(slot_, KV_T1_PROP_DEVINFO, nullptr, 0);
        if (c.setup)
            c.setup(*this);
        EXPECT_EQ(c.expected, c.call(slot_));
        std::vector<std::string> sent;
        for (const Bytes &b : Sent())
            sent.push_back(Hex(b));
        std::vector<std::string> want;
        // Going through bytes and back gives both sides the same spelling, so letter case in the
        // table cannot cause a difference.
        for (const std::string &s : c.sent)
            want.push_back(Hex(H(s)));
        EXPECT_EQ(want, sent);
        EXPECT_EQ(c.secure, SecureIndexes());
    }
}

TEST_F(CommandTest, KeyAgreementCommandsAndTransportStatus)
{
    BlkAsymKeyTag peer = {}, temp = {}, own = {};
    peer.algorithm = temp.algorithm = KV_ASYM_ALG_SM2;
    peer.byteLen = temp.byteLen = 32;
    memset(peer.body.sm2.x, 0x11, 32);
    memset(peer.body.sm2.y, 0x12, 32);
    memset(temp.body.sm2.x, 0x21, 32);
    memset(temp.body.sm2.y, 0x22, 32);
    const Bytes peerXY = Cat(Bytes(32, 0x11), Bytes(32, 0x12)),
                tempXY = Cat(Bytes(32, 0x21), Bytes(32, 0x22));
    const uint8_t id[2] = {'I', 'D'};
    // No output is passed and an empty answer is enough. The data is 4 + 66 + 66 = 136 = 0x88
    // bytes, each public key being X followed by Y without a record header.
    ASSERT_EQ(0u, FatCmdSm2AgreeKey(slot_, id, 2, &peer, &temp));
    ASSERT_EQ(1u, Sent().size());
    EXPECT_EQ(Cat(Cat(H("80870000"
                        "88"
                        "C0024944"
                        "C140"),
                      peerXY),
                  Cat(H("C240"), tempXY)),
              Sent()[0]);

    Clear();
    // A four-byte header precedes X and Y in the card's record. The checks on the first X byte and
    // the last Y byte show that the header is skipped and that the halves are not swapped.
    Bytes ownRecord = Cat(H("00010001"), Cat(Bytes(32, 0x31), Bytes(32, 0x32)));
    Answer(ownRecord);
    const uint8_t peerId[1] = {'P'};
    // This form adds the key reference and the peer's identifier, so the tags shift: the own
    // identifier is C1, the keys are C2 and C3 and the peer's identifier is C4. The length is 4 +
    // 4 + 66 + 66 + 3 = 143 = 0x8F.
    ASSERT_EQ(0u, FatCmdSm2AgreeDataAndKey(slot_, 0x9001, 0x05, id, 2, &peer, &temp, peerId, 1, &own));
    EXPECT_EQ(Cat(Cat(H("80850005"
                        "8F"
                        "C0029001"
                        "C1024944"
                        "C240"),
                      peerXY),
                  Cat(Cat(H("C340"), tempXY), H("C40150"))),
              Sent()[0]);
    EXPECT_EQ(0x31, own.body.sm2.x[0]);
    EXPECT_EQ(0x32, own.body.sm2.y[31]);
    // An answer that is no public record.
    Clear();
    Answer(H("000100"));
    EXPECT_EQ(KV_ERR_T1_REPLY,
              FatCmdSm2AgreeDataAndKey(slot_, 0x9001, 0x05, id, 2, &peer, &temp, peerId, 1, &own));
    // Ids that do not fit a short command are refused before sending.
    Clear();
    // With the two keys, this identifier would need 2 + 200 + 132 = 334 bytes, more than the 255 a
    // one-byte length can express.
    Bytes longId(200, 'x');
    EXPECT_EQ(KV_ERR_T1_PARAM, FatCmdSm2AgreeKey(slot_, longId.data(), 200, &peer, &temp));
    EXPECT_TRUE(Sent().empty());

    // The transport's status request, with the caller-buffer convention.
    uint8_t status[8];
    uint32_t len = 0;
    // A null buffer turns the call into a size query: it succeeds and writes the length needed. A
    // buffer that is present but too small gives an error instead.
    EXPECT_EQ(0u, FatCmdDevStatus(slot_, nullptr, &len));
    EXPECT_EQ(3u, len);
    len = 2;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, FatCmdDevStatus(slot_, status, &len));
    len = sizeof(status);
    ASSERT_EQ(0u, FatCmdDevStatus(slot_, status, &len));
    EXPECT_EQ(H("010203"), Bytes(status, status + len));
}

TEST_F(CommandTest, EmptyHookEntryOneSendsNothing)
{
    // Entry 1 is the secure path. With its hook empty the builders have to fail rather than fall
    // back to the plain entry, which the final check on the sent list confirms.
    hooks_.Type1HookTransmit = nullptr;
    Cache();
    uint8_t h[32] = {}, sig[256];
    uint32_t len = sizeof(sig);
    EXPECT_EQ(KV_ERR_INVALID_DATA, FatCmdSign(slot_, 0x9001, 6, h, 32, sig, &len));
    EXPECT_EQ(KV_ERR_INVALID_DATA, FatCmdSetParam(slot_, 1));
    uint32_t state = 9;
    EXPECT_EQ(KV_ERR_INVALID_DATA, FatCmdWaitConfirm(slot_, &state, nullptr, nullptr));
    // The state is cleared even though the call fails, so a caller does not act on an old value.
    EXPECT_EQ(0u, state);
    EXPECT_EQ(KV_ERR_INVALID_DATA, FatAuthSend(slot_, 1, h, 16));
    // The identifier has its own hook, which is emptied separately because the transmit hook does
    // not serve it.
    hooks_.Type1HookReadDevAttr = nullptr;
    len = sizeof(sig);
    EXPECT_EQ(KV_ERR_INVALID_DATA, FatCmdReadDevIdent(slot_, sig, &len));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CommandTest, DeviceInformationLoadsOnceAndKeepsEveryField)
{
    Answer(H("BD020205"));
    uint16_t attr = 0;
    ASSERT_EQ(0u, FatCmdReadAttr(slot_, 0x0201, &attr));
    EXPECT_EQ(0x0205, attr);
    // BB: max reply 0x0800, max command 0x0400, byte 0, bytes 1-4, options
    // (bits 7, 6, 1 and 0), kind 4.
    Answer(H("BB0B"
             "0800"
             "0400"
             "11"
             "21222324"
             "C3"
             "04"));
    Answer(H("B308"
             "01020304"
             "05060708"));
    BlkFatDevInfoTag *info = nullptr;
    ASSERT_EQ(0u, FatCmdGetDevInfo(slot_, &info));
    // The second load has no answers queued and must leave the count at three: the attribute, BB
    // and B3.
    ASSERT_EQ(0u, FatCmdGetDevInfo(slot_, &info));
    EXPECT_EQ(3u, Sent().size());
    EXPECT_EQ(0x0800, info->u2MaxReply);
    EXPECT_EQ(0x0400, info->u2MaxCommand);
    EXPECT_EQ(0x11, info->u1DevByte0);
    // The card sent 24 as the last device byte and the record holds A4. Loading the options
    // switches on bit 7, the bit that key generation consults before it adds the usage word.
    EXPECT_EQ(H("212223A4"), Bytes(info->au1DevBytes, info->au1DevBytes + 4));
    EXPECT_EQ(1u, info->u4OptionBit0);
    EXPECT_EQ(1u, info->u4OptionBit6);
    EXPECT_EQ(4u, info->u4DevKind);
    EXPECT_EQ(0x01020304u, info->u4DevWord1);
    EXPECT_EQ(0x05060708u, info->u4DevWord2);
    EXPECT_EQ(1u, info->u4InfoValid);
    DeviceSlotLocal *local = nullptr;
    DeviceSlotRecord *record = nullptr;
    ASSERT_EQ(0u, DevSlotGetRecords(slot_, &local, &record));
    // Loading also changes the slot itself: the chaining flag is set in the slot record, not in
    // the cached device information.
    EXPECT_TRUE(record->flags & KV_SLOT_CHAINING);

    // Attribute reads answer from the cache now.
    attr = 0;
    EXPECT_EQ(0u, FatCmdReadAttr(slot_, 0x0201, &attr));
    EXPECT_EQ(0x0205, attr);
    EXPECT_EQ(3u, Sent().size());

    // Serial and USB ids: read once.
    Answer(Cat(H("B61C2B4CD022"), H("2024123100000001")));
    uint8_t serial[8];
    uint32_t serialLen = sizeof(serial);
    ASSERT_EQ(0u, FatCmdGetSerialNo(slot_, serial, &serialLen));
    EXPECT_EQ(H("2024123100000001"), Bytes(serial, serial + serialLen));
    uint16_t vid = 0, pid = 0;
    // One B6 answer carries both the USB ids and the serial number. Reading the serial has stored
    // the ids as well, so this call adds no command.
    ASSERT_EQ(0u, FatCmdGetUsbIds(slot_, &vid, &pid));
    EXPECT_EQ(0x2B4C, vid);
    EXPECT_EQ(0xD022, pid);
    EXPECT_EQ(4u, Sent().size());

    // Device words: the 28 bytes from the valid word to option bit 6.
    uint8_t words[KV_T1_DEV_WORDS_LEN];
    ASSERT_EQ(0u, FatCmdGetDevWords(slot_, words));
    uint32_t first;
    // Copied out because a byte array need not be aligned for a 32-bit read.
    memcpy(&first, words, 4);
    EXPECT_EQ(1u, first);

    // The identifier: through entry 2 once, then from the cache.
    Answer(H("BD03C1C2C3"));
    uint8_t ident[32];
    uint32_t identLen = sizeof(ident);
    ASSERT_EQ(0u, FatCmdReadDevIdent(slot_, ident, &identLen));
    // The first read has shortened the length to three, so the capacity is restored before the
    // cached read.
    identLen = sizeof(ident);
    ASSERT_EQ(0u, FatCmdReadDevIdent(slot_, ident, &identLen));
    EXPECT_EQ(H("C1C2C3"), Bytes(ident, ident + identLen));
    EXPECT_EQ(5u, Sent().size());

    // Invalidation after an initialisation: attribute 0x205 is not above 516.
    info->u2Attr0201 = 516;
    EXPECT_EQ(0u, FatCmdInvalidateDevInfo(slot_));
    EXPECT_TRUE(info->u4Flags & KV_T1_DEVINFO_LOADED);
    info->u2Attr0201 = 517;
    EXPECT_EQ(0u, FatCmdInvalidateDevInfo(slot_));
    EXPECT_FALSE(info->u4Flags & KV_T1_DEVINFO_LOADED);
}

TEST_F(CommandTest, DeviceKindFollowsTheBbLength)
{
    // Ten bytes give kind 5, with no kind byte on the wire. From eleven bytes on, the eleventh is
    // the kind, and the third case shows that a byte after it is ignored.
    struct Case {
        const char *bb;
        uint32_t kind;
    } cases[] = {
        {"BB0A"
         "0100"
         "0100"
         "00"
         "00000000"
         "00",
         5},
        {"BB0B"
         "0100"
         "0100"
         "00"
         "00000000"
         "00"
         "04",
         4},
        {"BB0B"
         "0100"
         "0100"
         "00"
         "00000000"
         "00"
         "07"
         "FF",
         7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bb);
        BlkFatDevInfoTag *info = Cache();
        // Clearing the flags makes the next call query the card; with the record marked as loaded,
        // the queued answers would stay unused.
        info->u4Flags = 0;
        Clear();
        Answer(H(c.bb));
        Answer(H("B308"
                 "00000000"
                 "00000000"));
        ASSERT_EQ(0u, FatCmdGetDevInfo(slot_, &info));
        EXPECT_EQ(c.kind, info->u4DevKind);
    }
    // A failing query leaves the loaded flag clear, so the next use asks again.
    BlkFatDevInfoTag *info = Cache();
    info->u4Flags = 0;
    Clear();
    Answer(0x6A82);
    EXPECT_EQ(0xE0616A82u, FatCmdGetDevInfo(slot_, nullptr));
    EXPECT_FALSE(info->u4Flags & KV_T1_DEVINFO_LOADED);
    // Without the cache there is nothing to load.
    DevSlotSetProp(slot_, KV_T1_PROP_DEVINFO, nullptr, 0);
    // The property has been removed, so the info pointer obtained above must not be used from here
    // on.
    EXPECT_NE(0u, FatCmdGetDevInfo(slot_, nullptr));
}

TEST_F(CommandTest, PinStatusCountersAndBlockedPin)
{
    Cache(0x400, 0x400, 0x0200);
    uint16_t ok = 0x9000;
    struct {
        const char *what;
        Bytes data;
        uint16_t sw;
        KvResult rc;
        uint32_t low, high, state;
    } cases[] = {
        {"counters and state", H("B906000000A6 07"), ok, 0, 6, 10, 3},
        {"blocked PIN leaves the counters", {}, 0x6983, 0, 77, 88, 99},
        {"other status word", {}, 0x6A88, 0xE0616A88u, 77, 88, 99},
        {"answer too short for the state", H("B90600000096"), ok, KV_ERR_T1_REPLY, 77, 88, 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        fake::world().answers.push_back({c.data, c.sw});
        uint32_t low = 77, high = 88, state = 99;
        EXPECT_EQ(c.rc, FatCmdGetPinStatus(slot_, 1, &low, &high, &state));
        EXPECT_EQ(c.low, low);
        EXPECT_EQ(c.high, high);
        EXPECT_EQ(c.state, state);
    }
}

TEST_F(CommandTest, ReadAndUpdateBinaryStayInsideTheFile)
{
    // Replies are limited to 256 bytes and command data to 128, so the same length can take one
    // read but two updates.
    Cache(0x100, 0x80);
    struct Case {
        const char *what;
        uint32_t offset, len;
        KvResult rc;
    } cases[] = {
        {"offset above 0xFFFF", 0x10000, 1, KV_ERR_T1_PARAM},
        {"length above 0xFFFF", 0, 0x10000, KV_ERR_T1_PARAM},
        {"piece past 64 KiB", 0xFF00, 0x101, KV_ERR_T1_PARAM},
        {"up to the last byte", 0xFF00, 0x100, 0},
        {"nothing", 0x10, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        fake::world().answers.push_back({Bytes(c.len < 0x100 ? c.len : 0x100, 0x5A), 0x9000});
        // The extra byte gives the buffer a real address even for a length of zero.
        std::vector<uint8_t> buf(c.len + 1, 0);
        EXPECT_EQ(c.rc, FatCmdReadBinary(slot_, c.offset, c.len, buf.data()));
        EXPECT_EQ(c.rc, FatCmdUpdateBinary(slot_, buf.data(), c.offset, c.len));
        if (c.rc != 0) {
            EXPECT_TRUE(Sent().empty());
        }
    }

    // Pieces of the cached maxima at advancing offsets.
    Clear();
    Answer(Bytes(0x100, 1));
    Answer(Bytes(0x2C, 2));
    // The spare byte at 0x12C holds 0xEE and must still do so afterwards, which shows that the
    // second piece stops at the requested end.
    std::vector<uint8_t> buf(0x12C + 1, 0xEE);
    ASSERT_EQ(0u, FatCmdReadBinary(slot_, 0x10, 0x12C, buf.data()));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(H("80B000100001 00"), Sent()[0]);
    // The second offset is 0x10 + 0x100 = 0x110, split over the third and fourth bytes as 01 10.
    // The remaining length is 0x12C - 0x100 = 0x2C.
    EXPECT_EQ(H("80B0011000002C"), Sent()[1]);
    EXPECT_EQ(2, buf[0x12B]);
    EXPECT_EQ(0xEE, buf[0x12C]);

    Clear();
    Bytes data = Pattern(0x90);
    ASSERT_EQ(0u, FatCmdUpdateBinary(slot_, data.data(), 0x20, 0x90));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(Cat(H("80D60020000080"), Bytes(data.begin(), data.begin() + 0x80)), Sent()[0]);
    // The second piece starts at 0x20 + 0x80 = 0xA0 and carries the 0x10 bytes left over.
    EXPECT_EQ(Cat(H("80D600A0000010"), Bytes(data.begin() + 0x80, data.end())), Sent()[1]);

    // Short or long pieces from the card, and a failing piece, end the read.
    struct Bad {
        const char *what;
        Bytes answer;
        uint16_t sw;
        KvResult rc;
    } bad[] = {
        {"short piece", Bytes(0xFF, 0), 0x9000, KV_ERR_T1_REPLY},
        {"longer answer than asked", Bytes(0x101, 0), 0x9000, KV_ERR_BUFFER_TOO_SMALL},
        {"failing piece", {}, 0x6B00, 0xE0616B00u},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        Clear();
        fake::world().answers.push_back({b.answer, b.sw});
        // There is room for 0x200 bytes, so the 0x101-byte answer is refused for exceeding its own
        // piece, not the whole buffer.
        std::vector<uint8_t> out(0x200, 0);
        EXPECT_EQ(b.rc, FatCmdReadBinary(slot_, 0, 0x200, out.data()));
        EXPECT_EQ(1u, Sent().size());
    }

    // A card that announces a zero maximum cannot make the loops spin.
    Cache(0, 0);
    Clear();
    EXPECT_EQ(KV_ERR_T1_REPLY, FatCmdReadBinary(slot_, 0, 4, buf.data()));
    EXPECT_EQ(KV_ERR_T1_REPLY, FatCmdUpdateBinary(slot_, buf.data(), 0, 4));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CommandTest, Sm2StreamingPlans)
{
    // Maximum command data 0x420: pieces of 1024 bytes, first-call middle
    // pieces of 832.
    struct Call {
        uint32_t len;
        uint32_t final;
    };
    // Unless a call is the last, it keeps back 32 bytes. Of the 288 bytes, 96 go out with the key
    // reference (98) and 160 follow. The next call joins the 32 kept bytes with 32 new ones into a
    // piece of 64 and sends the remaining 680 as kind 2: 96 + 160 + 64 + 680 = 1000.
    struct Case {
        const char *what;
        std::vector<Call> calls;
        std::vector<std::pair<uint8_t, uint32_t>> pieces; // P1 and data length (with key reference)
    } cases[] = {
        {"97 bytes at once", {{97, 1}}, {{3, 99}}},
        {"160 bytes at once", {{160, 1}}, {{3, 162}}},
        {"1000 bytes at once", {{1000, 1}}, {{3, 1002}}},
        {"1000 bytes in two calls", {{288, 0}, {712, 1}}, {{1, 98}, {0, 160}, {0, 64}, {2, 680}}},
        {"5000 bytes in five calls",
         {{1152, 0}, {1024, 0}, {1024, 0}, {1024, 0}, {776, 1}},
         {{1, 98},
          {0, 832},
          {0, 192},
          {0, 64},
          {0, 960},
          {0, 64},
          {0, 960},
          {0, 64},
          {0, 960},
          {0, 64},
          {2, 744}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cache(0x400, 0x420);
        Clear();
        uint32_t total = 0;
        for (const Call &call : c.calls)
            total += call.len;
        Bytes cipher = Pattern(total, 3);
        BlkT1Sm2StreamTag state = {};
        uint32_t at = 0;
        // A whole text is answered with its plain text, after the pieces before the last.
        if (c.calls.size() == 1) {
            for (size_t i = 1; i < c.pieces.size(); ++i)
                Answer(Bytes());
            // A whole text must be answered with exactly its plain text, the total less the 96
            // bytes that are not text. The plans with several calls queue nothing, so empty
            // answers are accepted there.
            Answer(Bytes(total - 96, 0x61));
        }
        for (const Call &call : c.calls) {
            std::vector<uint8_t> out(call.len, 0);
            uint32_t outLen = (uint32_t)out.size();
            ASSERT_EQ(0u, FatSm2DecryptStream(slot_, 0x9001, &state, call.final, cipher.data() + at, call.len,
                                              out.data(), &outLen));
            at += call.len;
        }
        // The last call resets the stream state, so the same tag can start another text.
        EXPECT_EQ(0u, state.u4Started);
        ASSERT_EQ(c.pieces.size(), Sent().size());
        Bytes joined;
        for (size_t i = 0; i < Sent().size(); ++i) {
            const Bytes &s = Sent()[i];
            EXPECT_TRUE(WasSecure(i));
            EXPECT_EQ(0x34, s[1]);
            EXPECT_EQ(c.pieces[i].first, s[2]) << i;
            // A nonzero byte 4 is the length itself: 99 appears as 63 and the data starts at 5.
            // Otherwise bytes 5 and 6 hold it: 1002 appears as 00 03 EA and the data starts at 7.
            uint32_t len = s[4] ? s[4] : (uint32_t)(s[5] << 8 | s[6]);
            size_t head = s[4] ? 5 : 7;
            EXPECT_EQ(c.pieces[i].second, len) << i;
            EXPECT_EQ(s.size(), head + len);
            // Kinds 1 and 3 open a text and end with the two-byte key reference. It has to be cut
            // off before the pieces are joined, or the result would not equal the ciphertext.
            bool withRef = s[2] == 1 || s[2] == 3;
            joined.insert(joined.end(), s.begin() + head, s.end() - (withRef ? 2 : 0));
            if (withRef) {
                EXPECT_EQ(H("9001"), Bytes(s.end() - 2, s.end()));
            }
        }
        // The 32 bytes kept back by one call lead the next call's first piece.
        EXPECT_EQ(cipher, joined);
    }
}

TEST_F(CommandTest, Sm2DecryptionOutputIsBounded)
{
    Cache(0x400, 0x400);
    BlkT1Sm2StreamTag state = {};
    Bytes cipher = Pattern(100);
    uint32_t need = 0;
    // The size query neither sends anything nor starts the stream: 100 - 96 = 4 bytes are needed.
    EXPECT_EQ(0u, FatSm2DecryptStream(slot_, 1, &state, 1, cipher.data(), 100, nullptr, &need));
    EXPECT_EQ(4u, need);
    uint8_t out[8];
    uint32_t outLen = 3;
    // The refusal also reports the size needed, so a caller can retry with a larger buffer.
    EXPECT_EQ(KV_ERR_T1_SMALL, FatSm2DecryptStream(slot_, 1, &state, 1, cipher.data(), 100, out, &outLen));
    EXPECT_EQ(4u, outLen);
    EXPECT_TRUE(Sent().empty());
    // A card that answers more than the room left is an error, not an overrun.
    Answer(Bytes(6, 0x77));
    memset(out, 0, sizeof(out));
    outLen = 4;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL,
              FatSm2DecryptStream(slot_, 1, &state, 1, cipher.data(), 100, out, &outLen));
    // The buffer has eight bytes but four were offered, so byte 4 shows whether the card's
    // six-byte answer ran over the offered length.
    EXPECT_EQ(0, out[4]);
    Answer(Bytes(1, 0x77));
    outLen = 8;
    EXPECT_EQ(0u, FatCmdSm2Decrypt(slot_, 1, kSm2DecWhole, cipher.data(), 97, out, &outLen));
    EXPECT_EQ(1u, outLen);
    outLen = 8;
    // An input of zero length is a success with no output, even for the whole-text kind.
    EXPECT_EQ(0u, FatCmdSm2Decrypt(slot_, 1, kSm2DecWhole, cipher.data(), 0, out, &outLen));
    EXPECT_EQ(0u, outLen);
}

TEST_F(CommandTest, RsaSplitImportSendsThreeCommands)
{
    Cache();
    Bytes session = Pattern(16), priv = Pattern(1300, 9);
    // A private key of 1300 bytes is split after 1280, leaving 20 for the third command. The third
    // header byte numbers the commands 1 to 3.
    BlkT1ImportRecordTag record = {3, 2, session.data(), 16, priv.data(), 1300};
    ASSERT_EQ(0u, FatCmdImportKey(slot_, 0x8001, 0x1001, 0x1002, &record, nullptr));
    ASSERT_EQ(3u, Sent().size());
    // The first command has the fixed fields and the session key but none of the private key: 4 +
    // 2 + 6 + 3 + 16 = 31 = 0x1F bytes.
    EXPECT_EQ(Cat(H("80FA010200001F"
                    "03000000"
                    "0302"
                    "8001"
                    "1001"
                    "1002"
                    "C00010"),
                  session),
              Sent()[0]);
    // The length 0x0503 is 1280 plus the three bytes of the C1 tag and its length.
    EXPECT_EQ(Cat(H("80FA0202000503"
                    "C10500"),
                  Bytes(priv.begin(), priv.begin() + 1280)),
              Sent()[1]);
    EXPECT_EQ(Cat(H("80FA0302000017"
                    "C10014"),
                  Bytes(priv.begin() + 1280, priv.end())),
              Sent()[2]);
    EXPECT_EQ(std::vector<size_t>({0, 1, 2}), SecureIndexes());

    Clear();
    // This size is below the first 1280-byte block, so the split cannot be formed and the import
    // is refused before the session key goes out.
    record.u4PrivateKeyLen = 1279;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, FatCmdImportKey(slot_, 0x8001, 0x1001, 0x1002, &record, nullptr));
    EXPECT_TRUE(Sent().empty());

    // The second command failing ends the import.
    record.u4PrivateKeyLen = 1300;
    // The first command succeeds and the second fails. The third must not follow, and the card's
    // status word reaches the caller.
    Answer(Bytes{});
    Answer(0x6A80);
    EXPECT_EQ(0xE0616A80u, FatCmdImportKey(slot_, 0x8001, 0x1001, 0x1002, &record, nullptr));
    EXPECT_EQ(2u, Sent().size());

    // One command: SM2 key type 128 without a wrap algorithm, with the public key.
    Clear();
    BlkAsymKeyTag pub = {};
    pub.algorithm = KV_ASYM_ALG_SM2;
    pub.byteLen = 32;
    memset(pub.body.sm2.x, 0x11, 32);
    memset(pub.body.sm2.y, 0x22, 32);
    // With no session key the C0 field is left out altogether, and the third header byte is 0
    // because one command carries everything.
    BlkT1ImportRecordTag one = {0, 128, nullptr, 0, priv.data(), 4};
    ASSERT_EQ(0u, FatCmdImportKey(slot_, 0x8001, 0x1001, 0x1002, &one, &pub));
    ASSERT_EQ(1u, Sent().size());
    // The public key is appended as C2 with X and Y: 4 + 2 + 6 + 7 + 67 = 86 = 0x56 bytes.
    EXPECT_EQ(Cat(Cat(H("80FA0002000056"
                        "01000000"
                        "0080"
                        "8001"
                        "1001"
                        "1002"
                        "C10004"),
                      Bytes(priv.begin(), priv.begin() + 4)),
                  Cat(H("C20040"), Cat(Bytes(32, 0x11), Bytes(32, 0x22)))),
              Sent()[0]);
}

} // namespace
