// The dialogs' rules without windows: the PIN checks and strength rating,
// the messages of the checks, the message texts of status codes and the
// remote-unblock code's decoding. Texts are read in the English column.
#include "kvdialogkinds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each call builds a new configuration from the built-in data, so a language set here does not
// reach another test.
std::unique_ptr<CConfig> English()
{
    auto config = std::make_unique<CConfig>(KvConfigData(), KvConfigDataLen());
    config->SetLanguage(1);
    return config;
}

std::string TextOf(CConfig *config, uint32_t id)
{
    char text[1024] = "";
    // The marker tells a missing text from one that exists but is empty.
    return config->GetString(id, text, sizeof text) == KV_OK ? text : "<absent>";
}

TEST(PinChecks, Validate)
{
    const CPinValidater validater;
    struct Case {
        const char *old, *pin, *confirmation;
        uint32_t result;
    } cases[] = {
        {"abcd1234", "abcd1234", "abcd1234", VALIDATE_SAME_AS_OLD},
        {"old12345", "abcd1234", "abcd1235", VALIDATE_CONFIRM_DIFFERS},
        {"old12345", "abcd1234", "abcd123", VALIDATE_CONFIRM_DIFFERS},
        {"old12345", "abcd", "abcd", VALIDATE_OK},
        {"", "", "", VALIDATE_SAME_AS_OLD},
        {"abcd", "abcd1", "abcd1", VALIDATE_OK},
        {nullptr, "abcd", "abcd", VALIDATE_OK},
    };
    // The first row matches both the old PIN and the confirmation, and shows that agreement with
    // the confirmation does not hide reuse. The third differs in length only, "abcd1234" against
    // "abcd123". "abcd" against "abcd1" shows that a shared beginning is not reuse.
    for (const Case &c : cases)
        EXPECT_EQ(c.result, validater.Validate(c.old, c.pin, c.confirmation))
            << c.old << " " << c.pin << " " << c.confirmation;
    // The form with one argument reports null, whereas the form with three reads null as an empty
    // string.
    EXPECT_EQ(VALIDATE_INVALID, validater.Validate(nullptr));
    EXPECT_EQ(VALIDATE_OK, validater.Validate("x"));
}

TEST(PinChecks, Strength)
{
    // The rows rely on the default run length: six characters in sequence must count, as in
    // "cbazyx", while the four of "3210" must not.
    const CPinValidater validater;
    struct Case {
        const char *pin;
        uint32_t strength;
    } cases[] = {
        {"abc123", PIN_STRENGTH_MEDIUM},   // two classes, no run of six
        {"abcdef12", PIN_STRENGTH_WEAK},   // ascending run
        {"aB3dE5g", PIN_STRENGTH_STRONG},  // three classes, no run
        {"88888888", PIN_STRENGTH_WEAK},   // one class; equal characters are no run
        {"7890123", PIN_STRENGTH_WEAK},    // a run across the wrap from 9 to 0
        {"+,-./0", PIN_STRENGTH_WEAK},     // six consecutive byte values
        {"xzyXZY12", PIN_STRENGTH_STRONG}, // three classes
        {"fedcba9", PIN_STRENGTH_WEAK},    // descending run
        {"3210zyx", PIN_STRENGTH_MEDIUM},  // runs of four and three only
        {"cbazyx", PIN_STRENGTH_WEAK},     // descending across the wrap from a to z
        {"12345", PIN_STRENGTH_WEAK},      // one class, too short for a run
        {"Ab1!", PIN_STRENGTH_STRONG},     // four classes
        {"", PIN_STRENGTH_STRONG},         // no class counts as "any other"
        {nullptr, PIN_STRENGTH_NONE},
    };
    // A null PIN is replaced by a word in the failure output.
    for (const Case &c : cases)
        EXPECT_EQ(c.strength, validater.CheckStrength(c.pin)) << (c.pin ? c.pin : "NULL");
    // 0x5 has bits 0 and 2 set, hence two classes; of 0xFF only the four class bits count.
    EXPECT_EQ(0u, CPinValidater::HowManyTypes(0));
    EXPECT_EQ(4u, CPinValidater::HowManyTypes(0xFF));
    EXPECT_EQ(2u, CPinValidater::HowManyTypes(0x5));
}

TEST(PinChecks, MessagesOfTheResults)
{
    // One configuration serves all rows, because looking up a message does not depend on earlier
    // lookups.
    auto config = English();
    struct Case {
        uint32_t result;
        const char *text;
    } cases[] = {
        {VALIDATE_SAME_AS_OLD, "New PIN can not be the same as original PIN, please input again!"},
        {VALIDATE_CONFIRM_DIFFERS, "New PIN inconsistent, please input again!"},
        {VALIDATE_NOT_MIXED, "New USBKey PIN is not a number-letter-combination. Please input again!"},
        {VALIDATE_ONE_CLASS, ""}, // the configuration lets such PINs pass without a word
        {VALIDATE_OK, ""},
        {9, ""},
        {0xFFFFFFFF, ""},
    };
    for (const Case &c : cases) {
        // Filled beforehand, so the rows expecting an empty text prove that the function clears
        // the buffer.
        char text[256] = "left over";
        ValidateResultToMsgString(c.result, text, sizeof text, config.get());
        EXPECT_STREQ(c.text, text) << c.result;
    }
    // The message is longer than this buffer. Only termination within the eight bytes is checked,
    // not whether the text is cut or left empty.
    char small[8];
    ValidateResultToMsgString(VALIDATE_CONFIRM_DIFFERS, small, sizeof small, config.get());
    EXPECT_LT(std::strlen(small), sizeof small);
}

// Returns the text and passes the mode out through the pointer. The size is that of the whole
// buffer including the terminator, and must not be 0.
std::string Parse(uint32_t code, uint32_t detail, uint32_t *mode, uint32_t size = 1024)
{
    auto config = English();
    BlkUiMessageTag message = {};
    message.code = code;
    message.flags = detail;
    // The string serves as the output buffer, so it has to have its full size before the call.
    std::string text(size, '\0');
    UiParseMessage(message, config.get(), &text[0], size, mode);
    // Drops the unused zeros, which would otherwise make the comparison with a plain text fail.
    text.resize(std::strlen(text.c_str()));
    return text;
}

TEST(MessageTexts, EveryCodeOfTheTable)
{
    auto config = English();
    const uint32_t *codes = nullptr;
    const uint32_t *ids = nullptr;
    const size_t count = UiMessageTableCodes(&codes, &ids);
    // Pins the number of rows in KV_UI_MESSAGE_CODES; adding or removing a row there means
    // changing this number. The test stops here on a mismatch.
    ASSERT_EQ(41u, count);
    for (size_t i = 0; i < count; ++i) {
        // 9 is neither of the modes in use, so a mode that was never written shows up.
        uint32_t mode = 9;
        const std::string expected = TextOf(config.get(), ids[i]);
        // Needed apart from the comparison below: it names a table id without text as the cause.
        EXPECT_NE("<absent>", expected) << std::hex << codes[i];
        // Table texts are put without a number, so the raw text of the configuration must come
        // back unchanged.
        EXPECT_EQ(expected, Parse(codes[i], 0, &mode)) << std::hex << codes[i];
        EXPECT_EQ(UI_MESSAGE_MODE_OK, mode);
    }
}

TEST(MessageTexts, Rules)
{
    struct Case {
        uint32_t code, detail;
        const char *text;
        // Plain numbers for the modes: 2 goes with the rows that ask whether to continue, 0 with
        // those that only inform.
        uint32_t mode;
    } cases[] = {
        {0xE06163C3, 0, "Your PIN is wrong,you have 3 chance(s) left to retry, continue?", 2},
        {0xE06163CF, 5, "Your PIN is wrong,you have 5 chance(s) left to retry, continue?", 2},
        {0xE06163C0, 0, "Your USBKey PIN has been locked, please contact the bank to unblock it!", 0},
        {0xE06163CF, 0, "Your USBKey PIN has been locked, please contact the bank to unblock it!", 0},
        {0xE0616983, 0, "Your USBKey PIN has been locked, please contact the bank to unblock it!", 0},
        // Absent texts leave the message empty.
        {0xE06163C0, 11, "", 0},
        {0xE06163CF, 0x0B0003, "", 2},
        {0, 7, "Operation success!", 0},
        {0, 1, "Change PIN successfully!", 0},
        {0, 4, "Verify USBKey PIN successfully!", 0},
        {0, 9, "", 0},
        {0x60606002, 0,
         "Initialization will result in the loss of all certificate information, continue or not?", 2},
        {0x60606003, 0, "The USBKey is not activated, please activate it first!", 0},
        {0xE0603015, 0, "You don't need to unblock the USBKey PIN if it is not locked!", 0},
        {0xE0603015, 12, "", 0},
        {0xE0616FFE, 0, "Wrong key pressed!", 0},
        {0xE0600000, 0, "Unknown error, error code: 0xe0600000!", 0},
        {0x12345678, 3, "Unknown error, error code: 0x12345678!", 0},
    };
    // The first row takes 3 from the code 0xE06163C3 although its detail is 0; the second has no
    // count in the code and takes 5 from the detail. The row with detail 0x0B0003 expects mode 2
    // with an empty text, since the mode does not depend on the text being there.
    for (const Case &c : cases) {
        uint32_t mode = 9;
        EXPECT_EQ(c.text, Parse(c.code, c.detail, &mode)) << std::hex << c.code << " " << c.detail;
        // Checked in a statement of its own, after Parse has set it.
        EXPECT_EQ(c.mode, mode) << std::hex << c.code << " " << c.detail;
    }
    // Cut to the buffer.
    uint32_t mode = 0;
    // Eight bytes hold seven characters and the terminator, so "Operation success!" ends after
    // "Operati".
    EXPECT_EQ("Operati", Parse(0, 7, &mode, 8));
}

TEST(RemoteUnblockCode, Decoding)
{
    uint8_t code[40];
    // The step of 13 gives 40 different byte values even after the cast wraps them at 256, so a
    // lost or swapped byte is noticed by the final comparison.
    for (uint32_t i = 0; i < sizeof code; ++i)
        code[i] = static_cast<uint8_t>(i * 13 + 1);
    // 40 bytes make 14 groups of four characters, 56 in all, which leaves ample room.
    char base64[128];
    ASSERT_GT(KvBase64Encode(code, sizeof code, base64, sizeof base64), 0u);
    std::string spaced = base64;
    // The blanks are put inside the encoded text as well as around it, so trimming the ends alone
    // would not be enough. The second position counts the space already inserted.
    spaced.insert(10, " ");
    spaced.insert(30, "\n");
    spaced = "  " + spaced + " \r\n";

    // One byte over the limit; the same bytes without the last one make the largest accepted code.
    std::vector<uint8_t> big(UI_UNBLOCK_DATA_MAX + 1, 0x42);
    // For 2049 bytes the room is 2732 + 8 characters; the resize then cuts the string to the count
    // the encoder returns.
    std::string bigText(4 * big.size() / 3 + 8, '\0');
    bigText.resize(KvBase64Encode(big.data(), static_cast<uint32_t>(big.size()), &bigText[0],
                                  static_cast<uint32_t>(bigText.size())));
    // 2048 bytes also encode to 2732 characters, the last one being padding. The two texts are
    // thus equally long, and only the decoded size can tell the accepted one from the refused one.
    std::string fullText(4 * UI_UNBLOCK_DATA_MAX / 3 + 8, '\0');
    fullText.resize(KvBase64Encode(big.data(), UI_UNBLOCK_DATA_MAX, &fullText[0],
                                   static_cast<uint32_t>(fullText.size())));
    struct Case {
        const char *what;
        std::string text;
        bool ok;
        uint32_t length;
    } cases[] = {
        {"spaces and a line break", spaced, true, 40},
        {"2048 bytes", fullText, true, UI_UNBLOCK_DATA_MAX},
        {"2049 bytes", bigText, false, 0},
        {"not Base64", "not*base64!", false, 0},
        {"nothing", "   \n", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case &c : cases) {
        // DecodeCode is given no buffer size, so the buffer has to hold UI_UNBLOCK_DATA_MAX bytes.
        uint8_t out[UI_UNBLOCK_DATA_MAX];
        uint32_t length = 0;
        EXPECT_EQ(c.ok, GUIremoteunblock::DecodeCode(c.text.c_str(), out, &length)) << c.what;
        // The length is compared for accepted codes only; nothing is required of it after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(c.length, length) << c.what;
        }
    }
    uint8_t out[UI_UNBLOCK_DATA_MAX];
    uint32_t length = 0;
    // Must stop the test on failure, as the comparison below would otherwise read bytes that were
    // never set.
    ASSERT_TRUE(GUIremoteunblock::DecodeCode(spaced.c_str(), out, &length));
    EXPECT_EQ(0, std::memcmp(code, out, sizeof code));
}

TEST(EntryFilters, Characters)
{
    // An int counter, since a char could not reach the end value 256. Zero is left out because it
    // ends a string.
    for (int c = 1; c < 256; ++c) {
        // Where char is signed, values from 128 up become negative here, and both filters must
        // still refuse them.
        const char ch = static_cast<char>(c);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        EXPECT_EQ(alnum, UiEntryDialog::IsPinChar(ch)) << c;
        // Labels take '!' (0x21) to '~' (0x7E), so the space and the delete character 0x7F are
        // refused.
        EXPECT_EQ(c > 0x20 && c < 0x7F, UiEntryDialog::IsLabelChar(ch)) << c;
    }
}

} // namespace
