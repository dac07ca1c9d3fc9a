// The method service's conversions, result texts, native-messaging frames and
// blocks, the wiping of request and answer texts, and the confinement of the
// files a page may read. No token and no control API: the service's own code
// is linked in, with operations that do nothing.
#include "ctrl_internal.h"
#include "ctrl_service.h"
#include "freed_text_watch.h"
#include "kv_build_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The control API behind the service here: operations that take their
// arguments and write nothing.
#pragma GCC diagnostic ignored "-Wunused-parameter"
namespace stub {
#define STUB_Done(name, params) \
    KvResult name params { return KV_OK; }
#define STUB_Todo(name, params)
#define STUB(n, name, params, state) STUB_##state(name, params)
KV_CTRL_FUNCTIONS(STUB)
#undef STUB
} // namespace stub

extern "C" KvResult KvCtrlGetFuncList(BlkCtrlFunTag *list)
{
    if (list == nullptr)
        return KV_ERR_PARAM;
#define STUB_PLACE_Done(name) list->name = stub::name;
#define STUB_PLACE_Todo(name)
#define STUB_PLACE(n, name, params, state) STUB_PLACE_##state(name)
    KV_CTRL_FUNCTIONS(STUB_PLACE)
#undef STUB_PLACE
    list->u4Size = KV_CTRL_FUN_TABLE_SIZE;
    return KV_OK;
}

// Every block the base library frees passes here first (the test links with
// --wrap=KvMemFree): the service's own buffers, as apart from the JSON
// library's, are the blocks counted here.
size_t g_baseBlocksHolding = 0;
// With --wrap the linker sends calls of KvMemFree to the __wrap_ function and binds the __real_
// name to the library's own, so both names must keep exactly this form.
extern "C" void __real_KvMemFree(void **block);
extern "C" void __wrap_KvMemFree(void **block)
{
    // The block has to be searched before the real free, while its bytes may still be read. The
    // whole usable size is searched, not only the text up to its first zero, so leftovers behind a
    // shorter text count as well.
    if (block != nullptr && *block != nullptr &&
        kvtest::FreedTextWatch::Holds(*block, malloc_usable_size(*block)))
        ++g_baseBlocksHolding;
    __real_KvMemFree(block);
}

namespace {

// Takes over a text the service allocated: it copies the text and frees the original, so the
// pointer must not be used afterwards. A null pointer gives "<null>", which keeps a missing text
// apart from an empty one.
std::string TakeText(char *text)
{
    std::string out = text ? text : "<null>";
    void *p = text;
    KvMemFree(&p);
    return out;
}

TEST(CtrlConvertTest, DecimalAndHexadecimalTexts)
{
    // 0xFFFFFFFF is the answer for a text that is no number. No accepted text can be mistaken for
    // it, as at most nine digits are taken: 1234567890 would fit 32 bits, yet it is refused for
    // its tenth digit.
    const struct {
        const char *text;
        uint32_t len;
        uint32_t value;
    } decimal[] = {
        {"1", 1, 1},
        {"0", 1, 0},
        {"123456789", 9, 123456789},
        {"1a", 2, 0xFFFFFFFFu},
        {"1234567890", 10, 0xFFFFFFFFu}, // ten digits
        {"", 0, 0xFFFFFFFFu},
        {"-1", 2, 0xFFFFFFFFu},
        {" 1", 2, 0xFFFFFFFFu},
        {"12", 1, 1},  // only the first min(length, text length) characters
        {"7", 100, 7}, // a length beyond the text reads no further
    };
    for (const auto &c : decimal)
        EXPECT_EQ(c.value, StringToU4(c.text, c.len)) << "\"" << c.text << "\"";
    EXPECT_EQ(0xFFFFFFFFu, StringToU4(nullptr, 1));

    // The first two characters are skipped without a look and the rest is read as hexadecimal.
    // Nine digits are still taken: the leading one stands for 16 to the power of 8, which is 2 to
    // the power of 32 and so 0 in 32 bits. Ten digits are refused.
    const struct {
        const char *text;
        uint32_t value;
    } prefixed[] = {
        {"0x8000000A", 0x8000000Au},
        {"0x80000007", 0x80000007u},
        {"0xff", 0xFFu},
        {"0X1b", 0x1Bu}, // the prefix is not checked
        {"0x", 0xFFFFFFFFu},
        {"0", 0xFFFFFFFFu}, // shorter than the prefix: nothing read past the text
        {"", 0xFFFFFFFFu},
        {"0x123456789", 0x23456789u}, // nine digits: the leading one adds nothing
        {"0x1234567890", 0xFFFFFFFFu},
        {"0xG", 0xFFFFFFFFu},
    };
    for (const auto &c : prefixed)
        EXPECT_EQ(c.value, CtrlPrefixedHexToU4(c.text)) << "\"" << c.text << "\"";
    // The one-character text sits at the end of a heap block: a read of its
    // second "prefix" character past the terminator would show under ASan.
    std::vector<char> *one = new std::vector<char>{'0', '\0'};
    EXPECT_EQ(0xFFFFFFFFu, CtrlPrefixedHexToU4(one->data()));
    delete one;
    EXPECT_EQ(0xABCDEFu, StringToU4Hex("abcdef", 6));
    // Power takes the base first and then the exponent, and its result wraps at 32 bits: 16 to the
    // power of 10 is 2 to the power of 40, which leaves 0, while 10 to the power of 9 still fits.
    EXPECT_EQ(0u, Power(16, 10));
    EXPECT_EQ(1000000000u, Power(10, 9));
    EXPECT_EQ(1u, Power(16, 0));
    // The double certificate types are 3 to 5; 2 and 6 are the neighbours on either side, which
    // would show a bound that is off by one.
    EXPECT_TRUE(IsDoubleCert(3) && IsDoubleCert(4) && IsDoubleCert(5));
    EXPECT_FALSE(IsDoubleCert(0) || IsDoubleCert(2) || IsDoubleCert(6));
}

TEST(CtrlConvertTest, Base64TextsAndBytes)
{
    const struct {
        const char *text;
        KvResult status;
        std::string bytes;
    } cases[] = {
        {"YWJj", KV_OK, "abc"},
        {"YWI=", KV_OK, "ab"},
        {"YQ==", KV_OK, "a"},
        {"", KV_OK, ""},                     // empty: zero bytes
        {"YWJ", KV_ERR_INVALID_DATA, ""},    // length not a multiple of 4
        {"YW J", KV_ERR_INVALID_DATA, ""},   // not of the alphabet
        {"Y=Jj", KV_ERR_INVALID_DATA, ""},   // padding inside
        {"YWJj\n", KV_ERR_INVALID_DATA, ""}, // line break
        {"AAA", KV_ERR_INVALID_DATA, ""},
    };
    for (const auto &c : cases) {
        // Both outputs start with values that are plainly wrong, so the test sees whether the call
        // sets them. A refused text must leave a null pointer, otherwise the address 1 would go to
        // KvMemFree below.
        uint8_t *data = reinterpret_cast<uint8_t *>(1);
        uint32_t len = 99;
        EXPECT_EQ(c.status, CtrlBase64Str2Binary(c.text, &data, &len)) << c.text;
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char *>(data), data ? len : 0)) << c.text;
        if (c.status != KV_OK) {
            EXPECT_EQ(nullptr, data);
        }
        void *p = data;
        KvMemFree(&p);
    }
    uint8_t *data = reinterpret_cast<uint8_t *>(1);
    uint32_t len = 5;
    EXPECT_EQ(KV_OK, CtrlBase64Str2Binary(nullptr, &data, &len)); // an absent member
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, len);
    // The check knows the standard alphabet only: the "-" and "_" of the URL form are refused, and
    // so is a null text.
    EXPECT_EQ(1u, CtrlIsBase64("AB+/"));
    EXPECT_EQ(0u, CtrlIsBase64("AB-_"));
    EXPECT_EQ(0u, CtrlIsBase64(nullptr));

    char *text = nullptr;
    EXPECT_EQ(KV_OK, CtrlBinary2Base64Str(reinterpret_cast<const uint8_t *>("abcd"), 4, &text));
    // The first three bytes give "YWJj", and the one left over gives two characters and two
    // padding signs, "ZA==".
    EXPECT_EQ("YWJjZA==", TakeText(text));
    EXPECT_EQ(KV_OK, CtrlBinary2Base64Str(reinterpret_cast<const uint8_t *>(""), 0, &text));
    EXPECT_EQ("", TakeText(text));
    // A missing input or a missing place for the result is answered with 0xFFFFFFFF here, not with
    // KV_ERR_PARAM as in the functions around it.
    EXPECT_EQ(0xFFFFFFFFu, CtrlBinary2Base64Str(nullptr, 4, &text));
    EXPECT_EQ(0xFFFFFFFFu, CtrlBinary2Base64Str(reinterpret_cast<const uint8_t *>("a"), 1, nullptr));
}

// A list of zero-terminated texts ended by an empty one.
std::vector<char> MakeList(const std::vector<std::string> &texts, size_t room = 0)
{
    // The terminator of each text is copied along, and one more zero ends the list: {"a", "bc"}
    // becomes the six bytes a 0 b c 0 0, and no texts at all become a single zero. With room
    // given, zeros fill the buffer up to that size, for the test that joins in place.
    std::vector<char> list;
    for (const std::string &text : texts)
        list.insert(list.end(), text.c_str(), text.c_str() + text.size() + 1);
    list.push_back('\0');
    if (list.size() < room)
        list.resize(room, '\0');
    return list;
}

TEST(CtrlConvertTest, ListsJoinWithSeparators)
{
    // 0, 1 and 300 texts (more than any fixed table of texts would take).
    std::vector<std::string> many;
    std::string joined;
    for (int i = 0; i < 300; ++i) {
        many.push_back("t" + std::to_string(i));
        joined += (i ? "||" : "") + many.back();
    }
    // The size counts the terminator, so "a||bc" needs 6. The empty list is the exception with
    // size 0, although its output is still expected to read as an empty text.
    const struct {
        std::vector<std::string> texts;
        std::string joined;
        uint32_t size;
    } cases[] = {{{}, "", 0},
                 {{"only"}, "only", 5},
                 {{"a", "bc"}, "a||bc", 6},
                 {many, joined, uint32_t(joined.size() + 1)}};
    for (const auto &c : cases) {
        std::vector<char> list = MakeList(c.texts);
        uint32_t size = 0;
        // Without an output buffer the call only tells the size. The second call then gets a
        // buffer of exactly that need, filled with x so that a missing terminator would show.
        ASSERT_EQ(KV_OK, CtrlFormatStringList(list.data(), uint32_t(list.size()), nullptr, &size));
        EXPECT_EQ(c.size, size);
        std::vector<char> out(c.joined.size() + 1, 'x');
        size = uint32_t(out.size());
        ASSERT_EQ(KV_OK, CtrlFormatStringList(list.data(), uint32_t(list.size()), out.data(), &size));
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.joined, std::string(out.data()));
        // Joined in the list's own buffer, when it has the room.
        std::vector<char> inPlace = MakeList(c.texts, c.joined.size() + 1);
        // A separator takes two bytes where the list has one zero, so the joined text outgrows the
        // list: 300 texts need 298 bytes more than they took. Copying from front to back within
        // one buffer would overwrite the start of the next text before it is read. Here size is
        // passed both as the length of the list and as the room for the result.
        size = uint32_t(inPlace.size());
        ASSERT_EQ(KV_OK, CtrlFormatStringList(inPlace.data(), size, inPlace.data(), &size));
        EXPECT_EQ(c.joined, std::string(inPlace.data()));
    }
    // One byte short: the needed size and nothing written.
    std::vector<char> list = MakeList({"a", "bc"});
    // Five bytes hold the characters of "a||bc" but not the terminator, so the call must refuse
    // rather than cut the text or leave it open.
    char out[5];
    memset(out, 'x', sizeof(out));
    uint32_t size = sizeof(out);
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, CtrlFormatStringList(list.data(), uint32_t(list.size()), out, &size));
    EXPECT_EQ(6u, size);
    EXPECT_EQ(0, memcmp(out, "xxxxx", 5));
    // A list without its end is read only up to its length.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    char joinedOut[8];
    size = sizeof(joinedOut);
    EXPECT_EQ(KV_OK, CtrlFormatStringList(unterminated, 4, joinedOut, &size));
    EXPECT_STREQ("abcd", joinedOut);
}

TEST(CtrlConvertTest, ResultTexts)
{
    // The text starts with the status as eight upper-case hexadecimal digits. Only KV_OK is
    // followed by "---" and the payload, and the dashes are there even when the payload is empty
    // or null; with an error the payload is dropped. The payload ends at the given length or at
    // its first zero, whichever comes first.
    const struct {
        KvResult status;
        const char *payload;
        uint32_t len;
        const char *text;
    } cases[] = {
        {KV_ERR_PARAM, "dropped", 7, "E0600007"}, {1, "", 0, "00000001"},
        {0xE060800Bu, nullptr, 0, "E060800B"},    {KV_OK, "", 0, "00000000---"},
        {KV_OK, nullptr, 0, "00000000---"},       {KV_OK, "A1||B2", 6, "00000000---A1||B2"},
        {KV_OK, "ab\0cd", 5, "00000000---ab"}, // the payload is a text
        {KV_OK, "abcdef", 3, "00000000---abc"},
    };
    for (const auto &c : cases) {
        char *text = nullptr;
        ASSERT_EQ(KV_OK, PlatformGetRetData(c.status, c.payload, c.len, &text));
        EXPECT_EQ(c.text, TakeText(text));
    }
    EXPECT_EQ(KV_ERR_PARAM, PlatformGetRetData(KV_OK, "", 0, nullptr));
}

// ---- Native messaging ---------------------------------------------------------------

// Standard output goes into a file while the object lives.
class CaptureStdout {
public:
    CaptureStdout()
    {
        // What is already buffered has to leave for the old output before the descriptor is
        // switched, or it would end up in the file. Switching descriptor 1 itself, rather than the
        // stdout stream, also catches writes that go past stdio. Messages that the test framework
        // prints meanwhile land in the file as well and vanish with it.
        fflush(stdout);
        saved_ = dup(1);
        file_ = tmpfile();
        dup2(fileno(file_), 1);
    }
    ~CaptureStdout()
    {
        // Flushing comes first: text still in the buffer would otherwise appear on the real output
        // once descriptor 1 is restored.
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        fclose(file_);
    }
    std::string Bytes()
    {
        // The file and descriptor 1 share one position, so the rewind moves the place for the next
        // write too. Reading on to the end puts it back behind the last byte, and output sent
        // after this call is appended again.
        fflush(stdout);
        std::string out;
        rewind(file_);
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file_)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    int saved_;
    FILE *file_;
};

// Standard input reads these bytes while the object lives.
class FeedStdin {
public:
    explicit FeedStdin(const std::string &bytes)
    {
        saved_ = dup(0);
        file_ = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), file_);
        // The bytes must be in the file, not in the stream's buffer, before descriptor 0 reads
        // from it. The rewind is needed because both descriptors share one position, which stands
        // at the end after the writing.
        fflush(file_);
        rewind(file_);
        dup2(fileno(file_), 0);
        // stdin may still hold bytes read ahead and an end-of-file mark from before. Without
        // dropping both, a case would read the input of the one before it, or nothing at all. The
        // destructor does the same before it gives the old input back.
        __fpurge(stdin);
        clearerr(stdin);
    }
    ~FeedStdin()
    {
        __fpurge(stdin);
        clearerr(stdin);
        dup2(saved_, 0);
        close(saved_);
        fclose(file_);
    }

private:
    int saved_;
    FILE *file_;
};

// The frames of a byte stream: each a 4-byte little-endian length and text.
std::vector<std::string> Frames(const std::string &stream)
{
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 4 <= stream.size()) {
        // The bytes go through uint8_t because a plain char may be negative and would spread its
        // sign over the higher bits. The top byte is widened to unsigned before its shift by 24,
        // where an int could overflow. The bytes 2C 01 00 00 thus give 0x12C, or 300.
        const uint32_t len = uint8_t(stream[at]) | uint8_t(stream[at + 1]) << 8 |
                             uint8_t(stream[at + 2]) << 16 | uint32_t(uint8_t(stream[at + 3])) << 24;
        at += 4;
        if (at + len > stream.size())
            break;
        frames.push_back(stream.substr(at, len));
        at += len;
    }
    EXPECT_EQ(at, stream.size()) << "bytes after the last whole frame";
    return frames;
}

struct BlockMessage {
    std::string tag, end, tabId, type, data;
};

BlockMessage ParseBlock(const std::string &text)
{
    BlockMessage out;
    KvJsonValue v = nullptr;
    EXPECT_EQ(KV_OK, KvJsonLoadFromMemory(text.c_str(), 0, &v)) << text.substr(0, 200);
    const char *s = nullptr;
    // Pairs each member name with the field that receives it. A missing member counts as a
    // failure, but the loop goes on, so one run names every member that is absent. The texts are
    // copied into the fields because the tree that holds them is freed before the return.
    const std::pair<const char *, std::string *> members[] = {{"EffectiveDataTag", &out.tag},
                                                              {"End", &out.end},
                                                              {"TabID", &out.tabId},
                                                              {"Type", &out.type},
                                                              {"StringResult", &out.data}};
    for (const auto &m : members) {
        if (KvJsonGetAttrString(v, m.first, &s) == KV_OK)
            *m.second = s;
        else
            ADD_FAILURE() << "no " << m.first;
    }
    KvJsonFree(&v);
    return out;
}

TEST(CtrlNativeTest, FramesCarryTheirLengthLittleEndian)
{
    CaptureStdout capture;
    const std::string text(300, 'a');
    CustomSendMsg(text.c_str());
    CustomSendMsg(nullptr);
    const std::string bytes = capture.Bytes();
    // 4 bytes of length and 300 of text; the null message adds nothing, not even an empty frame.
    ASSERT_EQ(304u, bytes.size());
    // The length 4 is given to the string explicitly, as the literal would otherwise end at its
    // first zero byte.
    EXPECT_EQ(std::string("\x2C\x01\x00\x00", 4), bytes.substr(0, 4));
    EXPECT_EQ(text, bytes.substr(4));
}

TEST(CtrlNativeTest, MessageBodiesAreReadWholeOrRefused)
{
    const struct {
        std::string input;
        uint32_t len;
        KvResult status;
        std::string text;
    } cases[] = {
        {"{\"Type\":\"kvKeyEnum\"}", 20, KV_OK, "{\"Type\":\"kvKeyEnum\"}"},
        {"abcdef", 3, KV_OK, "abc"},
        {"abc", 0, KV_ERR_PARAM, ""},                         // length 0 reads nothing
        {"abc", 10, KV_ERR_PARAM, ""},                        // input ends early
        {"", 1, KV_ERR_PARAM, ""},                            // no input at all
        {"abc", KV_NATIVE_MESSAGE_MAX + 1, KV_ERR_PARAM, ""}, // refused before reading
    };
    for (const auto &c : cases) {
        FeedStdin feed(c.input);
        // The pointer starts as 1 so that a refusal which leaves it alone is noticed: every
        // failure has to set it to null.
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(c.status, PlatformRecvMsg(c.len, &text)) << c.input << " / " << c.len;
        if (c.status == KV_OK)
            EXPECT_EQ(c.text, TakeText(text));
        else
            EXPECT_EQ(nullptr, text);
        if (c.len == 0 || c.len > KV_NATIVE_MESSAGE_MAX) {
            // Nothing was taken from the input.
            char rest[8] = {};
            // Only a length refused up front must leave the input untouched. When the input ends
            // early, the bytes read by then are gone, so that case is not checked here.
            EXPECT_EQ(c.input.size(), fread(rest, 1, sizeof(rest), stdin));
        }
    }
}

// The blocks of an answer: every block's text at most the block buffer.
std::vector<BlockMessage> Blocks(const std::string &answer)
{
    std::vector<BlockMessage> blocks;
    std::vector<char> buffer(KV_NATIVE_BLOCK_BUFFER_SIZE);
    uint32_t pos = 0;
    // PlatformGetBlockMsg keeps its place in pos: it takes as much of the answer as fits, writes
    // one block and moves pos past what it took. len goes in as the room and comes back as the
    // block's length with its terminator. An empty answer never enters the loop and gives no
    // blocks.
    while (pos < answer.size()) {
        uint32_t len = uint32_t(buffer.size());
        const uint32_t before = pos;
        EXPECT_EQ(KV_OK, PlatformGetBlockMsg("9", "kvLongDataTrans", answer.data(), uint32_t(answer.size()),
                                             &pos, buffer.data(), &len));
        // A call that does not move forward would repeat forever, so the loop gives up; the
        // expectations in the tests then fail on the blocks that are lacking.
        if (pos <= before)
            break;
        EXPECT_LE(len, KV_NATIVE_BLOCK_BUFFER_SIZE);
        EXPECT_EQ(len, strlen(buffer.data()) + 1);
        blocks.push_back(ParseBlock(buffer.data()));
        EXPECT_LE(pos - before, KV_NATIVE_BLOCK_DATA_MAX);
    }
    return blocks;
}

TEST(CtrlNativeTest, LongAnswersSplitIntoBlocks)
{
    std::vector<BlockMessage> blocks = Blocks(std::string(10, 'a'));
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ("StringResult", blocks[0].tag);
    EXPECT_EQ("End", blocks[0].end);
    EXPECT_EQ("9", blocks[0].tabId);
    EXPECT_EQ("kvLongDataTrans", blocks[0].type);
    EXPECT_EQ("aaaaaaaaaa", blocks[0].data);

    // One byte more than the 0xFFF00 that a block of plain text takes, so the second block carries
    // just that byte and alone is marked as the end.
    blocks = Blocks(std::string(0xFFF01, 'b'));
    ASSERT_EQ(2u, blocks.size());
    EXPECT_EQ(0xFFF00u, blocks[0].data.size());
    EXPECT_EQ("Continue", blocks[0].end);
    EXPECT_EQ("b", blocks[1].data);
    EXPECT_EQ("End", blocks[1].end);

    // Escaped data grows: control characters, quotes and backslashes, and
    // two-byte characters, so that cuts fall inside sequences.
    const struct {
        const char *what;
        std::string unit;
    } kinds[] = {{"control characters and quotes", std::string("\x01\"\x1f\\a", 5)},
                 {"two-byte characters", "\xC3\xA9"},
                 {"four-byte characters", "\xF0\x9F\x98\x80z"}};
    for (const auto &kind : kinds) {
        std::string answer;
        while (answer.size() < 0xFFF00)
            answer += kind.unit;
        // The length is cut to a whole number of units, so the answer itself never ends within a
        // character. It is no longer than the plain text that fits one block above; more than one
        // block therefore shows that the escaped length is what counts.
        answer.resize(0xFFF00 - 0xFFF00 % kind.unit.size());
        blocks = Blocks(answer);
        EXPECT_GT(blocks.size(), 1u) << kind.what;
        std::string joined;
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(i + 1 == blocks.size() ? "End" : "Continue", blocks[i].end) << kind.what;
            // Each block was parsed on its own, so a cut inside a character or an escape sequence
            // would have damaged the text on both sides of it, and the joined data would differ
            // from the answer.
            joined += blocks[i].data;
        }
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not two texts
        // of about a megabyte.
        EXPECT_TRUE(joined == answer) << kind.what << ": the blocks' data joined differ from the answer";
    }
}

TEST(CtrlNativeTest, BlockFailuresEndTheLoop)
{
    const std::string answer(100, 'c');
    char small[16];
    uint32_t len = sizeof(small), pos = 0;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL,
              PlatformGetBlockMsg("1", "t", answer.data(), uint32_t(answer.size()), &pos, small, &len));
    EXPECT_GT(len, sizeof(small)); // the size needed
    // On failure pos moves to the end of the answer. A caller that loops while pos is below the
    // size, as Blocks does, stops there instead of asking for the same block again.
    EXPECT_EQ(answer.size(), pos);
    pos = 100;
    len = sizeof(small);
    EXPECT_EQ(KV_ERR_PARAM, PlatformGetBlockMsg("1", "t", answer.data(), 100, &pos, small, &len));
    pos = 0;
    EXPECT_EQ(KV_ERR_PARAM, PlatformGetBlockMsg("1", "t", nullptr, 100, &pos, small, &len));
    EXPECT_EQ(100u, pos);
    pos = 0;
    EXPECT_EQ(KV_ERR_PARAM, PlatformGetBlockMsg("1", "t", answer.data(), 100, &pos, nullptr, &len));
}

TEST(CtrlNativeTest, SendDataWritesOneFramePerBlock)
{
    CaptureStdout capture;
    std::vector<char> buffer(KV_NATIVE_BLOCK_BUFFER_SIZE);
    const std::string answer(0xFFF01, 'd');
    PlatformSendData("5", "kvLongDataTrans", answer.data(), uint32_t(answer.size()), buffer.data());
    // A null answer writes no frame even with a length of 10, so the two frames counted below both
    // belong to the first answer.
    PlatformSendData("5", "kvLongDataTrans", nullptr, 10, buffer.data());
    std::vector<std::string> frames = Frames(capture.Bytes());
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("Continue", ParseBlock(frames[0]).end);
    BlockMessage last = ParseBlock(frames[1]);
    EXPECT_EQ("End", last.end);
    EXPECT_EQ("d", last.data);
    EXPECT_EQ("5", last.tabId);
}

// Every answer ends with a block marked "End", also when no block of it can be
// built: then that block carries the failure.
TEST(CtrlNativeTest, SendDataEndsEveryAnswer)
{
    // Two mebibytes, more than a block can hold, and the tab and method are repeated in every
    // block. The failure block therefore leaves both empty in these cases, while the empty answer,
    // whose names do fit, gets its failure with tab and method in place.
    const std::string longText(2u << 20, 't');
    const struct {
        const char *what;
        std::string tabId, type, answer;
        std::string wantTab, wantType, wantData;
    } cases[] = {
        {"a tab too long for a block", longText, "kvLongDataTrans", "00000000---x", "", "", "E0600005"},
        {"a method too long for a block", "5", longText, "E0600008", "", "", "E0600005"},
        {"an empty answer", "5", "kvLongDataTrans", "", "5", "kvLongDataTrans", "E0600007"},
        {"a short answer", "5", "kvLongDataTrans", "00000000---x", "5", "kvLongDataTrans", "00000000---x"},
    };
    // One buffer serves all the cases, so each call also has to cope with what the block before it
    // left there.
    std::vector<char> buffer(KV_NATIVE_BLOCK_BUFFER_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStdout capture;
        PlatformSendData(c.tabId.c_str(), c.type.c_str(), c.answer.c_str(), uint32_t(c.answer.size()),
                         buffer.data());
        std::vector<std::string> frames = Frames(capture.Bytes());
        ASSERT_EQ(1u, frames.size());
        BlockMessage block = ParseBlock(frames[0]);
        EXPECT_EQ("End", block.end);
        EXPECT_EQ(c.wantTab, block.tabId);
        EXPECT_EQ(c.wantType, block.type);
        EXPECT_EQ(c.wantData, block.data);
    }
}

// ---- Request and answer texts are wiped ------------------------------------------------

// The service reads the members that carry PINs and keys itself: whatever the
// request, it gets the verdict and the members the JSON reader alone gives,
// except for the requests its own reading refuses although the reader takes
// them (refused below), which never reach the reader.
TEST(CtrlRequestReaderTest, SameVerdictAndMembersAsTheJsonReader)
{
    // The depth counts the outer object too, so nested(256) is one object around 255 arrays. The
    // PIN comes after the nesting, so a reader that gives up on the depth never reaches it. The
    // rows do not say which depth is accepted, only that both readers must agree.
    const auto nested = [](size_t depth) {
        return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"Pin\":\"deep\"}";
    };
    // A row holds no expected members: the JSON reader's own answer is the measure, for instance
    // for which of two members named Pin counts. Only refused is stated, for texts where the
    // service is stricter on purpose.
    const struct {
        std::string text;
        bool refused = false;
    } rows[] = {
        {R"({"Type":"kvKeyVerifyPin","KeySn":"A1","PinType":"1","Pin":"Qz7Kp9Lw-long-enough-PIN"})"},
        {"\xEF\xBB\xBF{\"Pin\":\"after a byte-order mark\"}"},
        {"/* a */ {\"Pin\": /* b */ \"commented\" // c\n , \"Type\":\"t\" /* d */}"},
        {"{ /* nothing */ }"},
        {"{\"a\":[ /* before */ 1 /* after */ , // line\n 2 ]}"},
        {R"({"a":[ /* in an empty array */ ],"Pin":"x"})"},
        {R"({"Pin" /* before the colon */ :"x"})"},
        {R"({"Pin":"first","Pin":"second"})"},
        {R"({"Pin":"first","Pin":5})"},
        {R"({"Pin":5,"Pin":"second"})"},
        {R"({"Pin":"x","Pin":{"a":"y"}})"},
        {R"({"P\u0069n":"escaped name","NewPin":"\u004e\u00e9w\ud83d\ude00\/\"\\\b\f\n\r\t"})"},
        {R"({"Pin\u0000":"a name with a zero"})"},
        {R"({"Pin":"ab\u0000cd"})"},
        {"{\"Pin\":\"raw\tcontrol\x01 bytes and \xff\xfe invalid UTF-8\"}"},
        {R"({"Pin":"\q"})"},
        {R"({"Pin":"\q","Pin":"later"})"},
        {R"({"a":"\q","Pin":"x"})"},
        {R"({"\q":1,"Pin":"x"})"},
        {R"({"Pin":"\uD800"})"},
        {R"({"Pin":"\uD800\u0041 pair of any second half"})"},
        {R"({"Pin":"\uDC00 a lone second half"})"},
        {R"({"Pin":"\u12G4"})"},
        {R"({"a":{"Pin":"inner","b":[1,"]",{"c":"}"}]},"Pin":"outer","SoPin":"so"})"},
        {R"({"Pin":"x"} {"Pin":"after the object"})"},
        {R"({"Pin":"x"} trailing text, "unterminated)"},
        {R"({"Pin":"unterminated)"},
        {R"({"Pin":"x" "Type":"y"})"},
        {R"({"a":tru,"Pin":"x"})"},
        {R"({"a":truex,"Pin":"x"})"},
        {R"({"a":-0.5e+3,"b":0,"c":1E2,"Pin":"x","d":true,"e":false,"f":null})"},
        {R"({"a":.5,"Pin":"x"})"},
        {R"({"a":1e,"Pin":"x"})"},
        {R"({"a":NaN,"Pin":"x"})"},
        {R"({"a":-Infinity,"Pin":"x"})"},
        {R"({'Pin':'single quotes'})"},
        {R"({"a":,"Pin":"a dropped null"})"},
        {R"({"a":[1,,2],"Pin":"x"})"},
        {R"({1:"a numeric key","Pin":"x"})"},
        {nested(256)},
        {nested(257)},
        {nested(301)},
        {"{}"},
        {" { } "},
        {""},
        {R"({"PriKey":"MHcCAQEEIIhJ0e9s1fQ6uE1CZ1a0bB2k","PubKeyPrivateKey":"","KeySn":"Pin"})"},
        // What the JSON reader takes and the service does not read.
        {R"({"Pin":"x",})", true},
        {R"({"":1,"Pin":"x",})", true},
        {R"({"a":{"b":1,},"Pin":"x"})", true},
        {R"({"a":[1,],"Pin":"x"})", true},
        {R"({"a":1 /* c */ "any token stands for a comma" "Pin":"x"})", true},
        {R"({"o":{"x":1 /* c */ [ "y":2}, "Pin":"outer after all"}})", true},
        {R"({"a":-,"Pin":"x","b":true,"c":null,"d":1.5e3})", true},
        {R"({"a":+1,"Pin":"x"})", true},
        {R"({"a":01,"Pin":"x"})", true},
        {R"({"a":1.,"Pin":"x"})", true},
        {R"(["Pin","x"])", true},
        {R"("Pin")", true},
        {"5", true},
    };
    const char *const names[] = {"Type", "KeySn", "Pin", "NewPin", "SoPin", "PriKey", "PubKeyPrivateKey",
                                 "a",    "o"};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text.substr(0, 80));
        KvJsonValue reader = nullptr, service = nullptr;
        const KvResult readerRv = KvJsonLoadFromMemory(row.text.c_str(), 0, &reader);
        const KvResult serviceRv = CtrlLoadRequest(row.text.c_str(), &service);
        if (row.refused) {
            // A refused row must be one that the JSON reader accepts. If it refused the text as
            // well, the row would belong with the others, where both verdicts are compared.
            EXPECT_EQ(KV_OK, readerRv) << "the JSON reader takes it";
            EXPECT_EQ(KV_ERR_PARAM, serviceRv);
            EXPECT_EQ(nullptr, service);
            KvJsonFree(&reader);
            continue;
        }
        // Only success or failure has to agree; the two may refuse a text with different codes.
        EXPECT_EQ(readerRv == KV_OK, serviceRv == KV_OK);
        for (const char *name : names) {
            // Both sides start from the same values, so a call that finds nothing and writes
            // nothing compares as equal. The type is compared beside the text, because a member
            // such as "Pin":5 has no text that could show a difference.
            uint32_t readerType = 0, serviceType = 0;
            KvJsonGetAttrType(reader, name, &readerType);
            KvJsonGetAttrType(service, name, &serviceType);
            EXPECT_EQ(readerType, serviceType) << name;
            const char *readerText = nullptr, *serviceText = nullptr;
            KvJsonGetAttrString(reader, name, &readerText);
            KvJsonGetAttrString(service, name, &serviceText);
            EXPECT_EQ(readerText != nullptr, serviceText != nullptr) << name;
            if (readerText != nullptr && serviceText != nullptr)
                EXPECT_STREQ(readerText, serviceText) << name;
        }
        KvJsonFree(&reader);
        KvJsonFree(&service);
    }
}

// The texts of requests and answers through the service, watched at the
// moment each heap block is freed. The control API here takes its arguments
// and writes nothing, so what is watched are the service's own buffers and
// trees and the JSON library's temporaries. No heap block goes back holding a
// PIN or a key text, of any length: not the service's buffers (result text,
// payload, answer buffer, native messaging's copy, decoded members), and not
// the JSON reader's. (An echoed text is also copied by the JSON writer's own
// temporaries.)
TEST(CtrlServiceWipeTest, RequestAndAnswerTextsLeaveNoCopyBehind)
{
    if (!kvtest::FreedTextWatch::Available())
        GTEST_SKIP() << "needs AddressSanitizer's free hook";
    // PINs of 8, 16, 29 and 64 characters, each of its own characters.
    const auto pin = [](size_t length) {
        // Steps of 7 through 22 characters reach each of them once before any repeats, since 7 and
        // 22 have no common factor. The length shifts the start: 8 takes the places 8, 15, 0, 7
        // and so on, while 16 starts at place 16. The PINs of different lengths thus do not begin
        // alike, and a leftover of one is not taken for another.
        std::string text;
        for (size_t i = 0; text.size() < length; ++i)
            text += "Qz7Kp9LwS3cretPIN-4711"[(i * 7 + length) % 22];
        return text;
    };
    const std::string key = "MHcCAQEEIIhJ0e9s1fQ6uE1CZ1a0bB2k";
    // The secret goes into the JSON as it stands, without escaping. The cases make use of that:
    // one writes escapes into it, and another closes the text and opens a second Pin member.
    const auto verify = [](const std::string &secret) {
        return R"({"Type":"kvKeyVerifyPin","KeySn":"A1","PinType":"1","Pin":")" + secret + R"("})";
    };
    const struct {
        std::string what;
        std::string request;
        // The text searched for in freed blocks, in its decoded form: for the PIN written with
        // escapes the request holds the escapes and this the characters they stand for.
        std::string secret;
        // Set where the answer repeats the text by design. The JSON writer's temporaries may then
        // hold it, so only the count of the service's own blocks has to be zero.
        bool echoed = false;
    } cases[] = {
        {"user PIN of 8", verify(pin(8)), pin(8)},
        {"user PIN of 16", verify(pin(16)), pin(16)},
        {"user PIN of 29", verify(pin(29)), pin(29)},
        {"user PIN of 64", verify(pin(64)), pin(64)},
        {"PIN written with escapes", verify(R"(Es\u0063aped-PIN\/\"0123456789)"),
         R"(Escaped-PIN/"0123456789)"},
        {"old PIN",
         R"({"Type":"kvKeyChangePin","KeySn":"A1","PinType":"1","Pin":")" + pin(29) +
             R"(","NewPin":"New-0002y"})",
         pin(29)},
        {"new PIN",
         R"({"Type":"kvKeyChangePin","KeySn":"A1","PinType":"1","Pin":"Old-0001x","NewPin":")" + pin(64) +
             R"("})",
         pin(64)},
        {"administrator PIN",
         R"({"Type":"kvKeyUnblockPin","KeySn":"A1","SoPin":")" + pin(29) + R"(","NewPin":"New-0002y"})",
         pin(29)},
        {"file PIN",
         R"({"Type":"kvKeyFileCreate","KeySn":"A1","FileName":"f","Pin":")" + pin(16) +
             R"(","FileSize":"8"})",
         pin(16)},
        {"PIN given twice", verify(pin(8) + R"(","Pin":")" + pin(29)), pin(29)},
        // Requests the JSON reader takes, or refuses only after the PIN, that
        // the service does not read: refused before the reader sees them.
        {"trailing comma",
         R"({"Type":"kvKeyVerifyPin","KeySn":"A1","PinType":"1","Pin":")" + pin(64) + R"(",})", pin(64)},
        {"a token after a comment for the comma",
         R"({"Type":"kvKeyVerifyPin","KeySn":"A1" /* c */ "x" "Pin":")" + pin(64) + R"("})", pin(64)},
        {"a member the reader finds outside the object around it",
         R"({"Type":"kvKeyVerifyPin","o":{"x":1 /* c */ [ "y":2},"Pin":")" + pin(64) + R"("}})", pin(64)},
        {"refused by the reader after the PIN",
         R"({"Type":"kvKeyVerifyPin","Pin":")" + pin(64) + R"(",'KeySn':'A1'})", pin(64)},
        {"a root that is no object", R"([")" + pin(64) + R"("])", pin(64)},
        {"echoed text", R"({"Type":"kvLongDataTrans","TabID":"3","InputMsg":"Echo-4411k"})", "Echo-4411k",
         true},
        {"server private key",
         R"({"Type":"kvAuthInfoSignature","AuthBase64Info":"AAAA","PriKey":")" + key + R"("})", key},
        {"key-change keys",
         R"({"Type":"kvGetSrvChangePubKeyInfo","DevRandInfo":"AAAA","SrvPubKeyVersion":"AAAA","PubKeyPrivateKey":")" +
             key + R"("})",
         key},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> answer(4096, '\0');
        uint32_t size = 0;
        // The counter is global and has to start from zero for each case. The watch begins once
        // the case's own texts are built, so what the test frees while building them is not
        // counted.
        g_baseBlocksHolding = 0;
        kvtest::FreedTextWatch service(c.secret);
        // The request goes through in two steps: the first call handles it and tells the size of
        // the answer, the second fetches the answer into a buffer of that size. The answer is then
        // made into a block, so the copy for native messaging is watched as well.
        ASSERT_EQ(0u, KvStdDataStreamIn(c.request.c_str(), uint32_t(c.request.size()), &size));
        ASSERT_LE(size, answer.size());
        KvStdDataStreamOut(answer.data(), size);
        // The answer as native messaging sends it.
        std::vector<char> block(4096, '\0');
        uint32_t pos = 0, blockLen = uint32_t(block.size());
        EXPECT_EQ(KV_OK, PlatformGetBlockMsg("3", "kvLongDataTrans", answer.data(), size - 1, &pos,
                                             block.data(), &blockLen));
        // The watch stops before the expectations and the end of the case, so that strings the
        // test itself frees are not charged to the service.
        service.Stop();
        EXPECT_EQ(0u, g_baseBlocksHolding) << "the service's own buffers";
        if (!c.echoed) {
            EXPECT_EQ(0u, service.Count()) << answer.data();
        }
        // Several cases share the same PIN, so an answer or block left in these vectors could turn
        // up again in memory that a later case is given, and be counted there.
        KvMemSafeClear(answer.data(), uint32_t(answer.size()));
        KvMemSafeClear(block.data(), uint32_t(block.size()));
    }
}

// ---- Files a page may read -------------------------------------------------------------

class CtrlReadFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result is ignored because the allowed directory may already exist from an earlier
        // run. The directory below it must be new, and the process id in its name keeps runs at
        // the same time apart.
        mkdir(KV_CTRL_READ_FILE_DIRS, 0700);
        dir_ = std::string(KV_CTRL_READ_FILE_DIRS) + "/convert-" + std::to_string(getpid());
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0700)) << dir_ << ": " << strerror(errno);
    }
    void TearDown() override { EXPECT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str())); }
    // Returns the full path, so that a call can stand directly where a path is wanted. It creates
    // no directories: a name like "sub/inner" needs its directory made first.
    std::string Write(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f) << path;
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return path;
    }
    static KvResult Read(const std::string &path, std::string *content = nullptr)
    {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        KvResult rv = CtrlReadAllowedFile(path.c_str(), &data, &len);
        // A file that was refused and an empty one both give an empty content here; only the
        // returned status tells them apart.
        if (content)
            *content = data ? std::string(reinterpret_cast<char *>(data), len) : "";
        void *p = data;
        KvMemFree(&p);
        return rv;
    }
    std::string dir_;
};

TEST_F(CtrlReadFileTest, OnlyRegularVisibleFilesBelowTheAllowedDirectories)
{
    std::string content;
    EXPECT_EQ(KV_OK, Read(Write("plain.txt", "hello"), &content));
    EXPECT_EQ("hello", content);
    EXPECT_EQ(KV_OK, Read(Write("empty", ""), &content));
    EXPECT_EQ("", content);
    ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0700));
    EXPECT_EQ(KV_OK, Read(Write("sub/inner", "x"), &content));
    // A path with ".." is fine as long as it leads back below the allowed directory, while
    // "/../../outside" is refused further down. What counts is where the path ends up, not how it
    // is written.
    EXPECT_EQ(KV_OK, Read(dir_ + "/sub/../plain.txt", &content));
    // A file of exactly the limit is still read in full; the one of 9 MiB below is beyond it.
    EXPECT_EQ(KV_OK, Read(Write(std::string("limit"), std::string(KV_CTRL_READ_FILE_MAX, 'L')), &content));
    EXPECT_EQ(size_t(KV_CTRL_READ_FILE_MAX), content.size());
    // A link that stays inside leads to an allowed file.
    ASSERT_EQ(0, symlink((dir_ + "/plain.txt").c_str(), (dir_ + "/inside-link").c_str()));
    EXPECT_EQ(KV_OK, Read(dir_ + "/inside-link", &content));
    EXPECT_EQ("hello", content);

    ASSERT_EQ(0, mkdir((dir_ + "/.hidden-dir").c_str(), 0700));
    ASSERT_EQ(0, symlink("/etc/passwd", (dir_ + "/out-link").c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", (dir_ + "/zero-link").c_str()));
    // The target does not exist yet, which symlink allows. The table below writes it before the
    // link is read, so the link is refused for leading to a hidden file and not for leading
    // nowhere.
    ASSERT_EQ(0, symlink((dir_ + "/.hidden").c_str(), (dir_ + "/hidden-link").c_str()));
    // Nobody writes to this pipe, so a plain open for reading would wait for a writer and the test
    // would hang.
    ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
    // The files are written while the table is being filled, so all of them exist before the first
    // read. Their refusal then comes from the rule each one breaks, and only "missing" and the
    // outside path may fail for want of a file.
    const std::string refused[] = {
        Write(".hidden", "key"),
        Write(".hidden-dir/file", "key"),
        dir_ + "/hidden-link",
        dir_ + "/out-link",
        dir_ + "/zero-link",
        dir_ + "/fifo", // must not block the open
        Write("big", std::string(9u * 1024 * 1024, 'B')),
        dir_ + "/sub",
        dir_ + "/missing",
        dir_ + "/../../outside",
        "/etc/passwd",
        std::string(KV_CTRL_READ_FILE_DIRS),
        "",
        "relative/name",
    };
    // Every refusal has the same status, so the caller cannot learn from it whether a forbidden
    // file exists.
    for (const std::string &path : refused)
        EXPECT_EQ(KV_ERR_PARAM, Read(path)) << path;
    EXPECT_EQ(KV_ERR_PARAM, CtrlReadAllowedFile(nullptr, nullptr, nullptr));
}

} // namespace
