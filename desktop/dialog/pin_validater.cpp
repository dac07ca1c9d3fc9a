// The checks of a new PIN against its confirmation and the old PIN, its
// strength rating (runs of consecutive byte values, character classes), the
// messages of the checks and the strength meter's painting.
#include "kvdialogkinds.h"

#include <string.h>

namespace {

// Message ids of the check results, in result order.
struct ResultMessage {
    uint32_t result;
    uint32_t id;
};
// Results without a row, such as VALIDATE_OK, have no message.
constexpr ResultMessage kResultMessages[] = {
    {VALIDATE_INVALID, 0x210089},
    {VALIDATE_CONSECUTIVE_CHARS, 0x21008A},
    {VALIDATE_CONSECUTIVE_NUMBERS, 0x21008B},
    {VALIDATE_CONSECUTIVE_LETTERS, 0x21008C},
    {VALIDATE_REPEATED_CHARS, 0x21008D},
    {VALIDATE_REPEATED_NUMBERS, 0x21008E},
    {VALIDATE_REPEATED_LETTERS, 0x21008F},
    {VALIDATE_SAME_AS_OLD, 0x210092},
    {VALIDATE_CONFIRM_DIFFERS, 0x210093},
    {VALIDATE_ONE_CLASS, 0x210091},
    {VALIDATE_NOT_MIXED, 0x210094},
};

struct MeterColour {
    guint16 red, green, blue;
};
constexpr MeterColour kGrey = {0xF0F0, 0xF0F0, 0xF0F0};
constexpr MeterColour kRed = {0xFFFF, 0, 0};
constexpr MeterColour kYellow = {0xFFFF, 0xFFFF, 0};
constexpr MeterColour kGreen = {0, 0xCCCC, 0};

// Weak, middle and strong box for each strength 0-3.
constexpr MeterColour kMeter[4][3] = {
    {kGrey, kGrey, kGrey},   // none
    {kRed, kYellow, kGreen}, // strong
    {kRed, kYellow, kGrey},  // medium
    {kRed, kGrey, kGrey},    // weak
};

void Paint(GtkWidget *box, const MeterColour &colour)
{
    // The meter boxes start out null, so a strength can be set before they exist.
    if (!box)
        return;
    GdkColor c = {0, colour.red, colour.green, colour.blue};
    gtk_widget_modify_bg(box, GTK_STATE_NORMAL, &c);
}

} // namespace

// Shared with the code that builds the meter; SetPinStrength only reads them and skips those that
// are null.
GtkWidget *s_strength_eventbox_weak = nullptr;
GtkWidget *s_strength_eventbox_middle = nullptr;
GtkWidget *s_strength_eventbox_strong = nullptr;

// A null argument counts as an empty string. The confirmation is compared first, so a mistyped one
// is reported even if the new PIN equals the old one.
EnValidateResult CPinValidater::Validate(const char *oldPin, const char *newPin,
                                         const char *confirmation) const
{
    const char *none = "";
    oldPin = oldPin ? oldPin : none;
    newPin = newPin ? newPin : none;
    confirmation = confirmation ? confirmation : none;
    const size_t n = strlen(newPin);
    // Equal lengths are required before memcmp, which keeps it from reading past the shorter
    // string.
    if (strlen(confirmation) != n || memcmp(newPin, confirmation, n) != 0)
        return VALIDATE_CONFIRM_DIFFERS;
    // Three empty strings end here as well: the lengths are 0 and equal, so the result is
    // VALIDATE_SAME_AS_OLD.
    if (strlen(oldPin) == n && memcmp(newPin, oldPin, n) == 0)
        return VALIDATE_SAME_AS_OLD;
    return Validate(newPin);
}

// Refuses only null. Length and strength play no part, so "abcd" passes; the rating comes from
// CheckStrength.
EnValidateResult CPinValidater::Validate(const char *pin) const
{
    return pin ? VALIDATE_OK : VALIDATE_INVALID;
}

EnPinStrength CPinValidater::CheckStrength(const char *pin) const
{
    if (!pin)
        return PIN_STRENGTH_NONE;
    // A run outweighs the classes: "abcdef12" has two classes but is weak.
    if (AreThereConsecutiveChars(pin))
        return PIN_STRENGTH_WEAK;
    // One bit for each class found: 1 digits, 2 capitals, 4 small letters, 8 any other byte.
    // "abc123" gives 5, two classes.
    uint32_t mask = 0;
    for (const char *p = pin; *p; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            mask |= 1;
        else if (c >= 'A' && c <= 'Z')
            mask |= 2;
        else if (c >= 'a' && c <= 'z')
            mask |= 4;
        else
            mask |= 8;
    }
    switch (HowManyTypes(mask)) {
    case 1:
        return PIN_STRENGTH_WEAK;
    case 2:
        return PIN_STRENGTH_MEDIUM;
    // Takes three and four classes, and also mask 0, which an empty PIN yields.
    default:
        return PIN_STRENGTH_STRONG;
    }
}

// Counts the low four bits only, so 0xFF gives 4 and 0x5 gives 2.
uint32_t CPinValidater::HowManyTypes(uint32_t mask)
{
    uint32_t count = 0;
    for (uint32_t bit = 0; bit < 4; ++bit)
        count += (mask >> bit) & 1u;
    return count;
}

bool CPinValidater::AreThereConsecutiveChars(const char *pin) const
{
    if (!pin)
        return false;
    // Run looks only at the start of its text, so each position is tried as a start. Near the end
    // the rest is shorter than m_runLength and Run returns false.
    for (const char *p = pin; *p; ++p)
        if (AreThereAscendingConsecutiveCharsFromBegin(p) || AreThereDescendingConsecutiveCharsFromBegin(p))
            return true;
    return false;
}

bool CPinValidater::AreThereAscendingConsecutiveCharsFromBegin(const char *text) const
{
    return Run(text, 1);
}

bool CPinValidater::AreThereDescendingConsecutiveCharsFromBegin(const char *text) const
{
    return Run(text, -1);
}

// A run of m_runLength byte values stepping by direction from the start,
// where a step across the wrap (9 to 0, z to a, Z to A ascending; the
// reverse descending) starts counting again from that position.
bool CPinValidater::Run(const char *text, int direction) const
{
    if (!text || strlen(text) < m_runLength)
        return false;
    // Bytes from 0x80 up count as negative, so 0x7F followed by 0x80 is no ascending step. The
    // sums are done in int and cannot wrap.
    const signed char *t = reinterpret_cast<const signed char *>(text);
    // Position from which the expected value is counted; it moves to the character after each
    // wrap.
    uint32_t base = 0;
    for (uint32_t i = 1; i < m_runLength; ++i) {
        const char c = text[i];
        const char p = text[i - 1];
        const bool wrap = direction > 0
                              ? (c == '0' && p == '9') || (c == 'a' && p == 'z') || (c == 'A' && p == 'Z')
                              : (c == '9' && p == '0') || (c == 'z' && p == 'a') || (c == 'Z' && p == 'A');
        if (wrap) {
            if (i == m_runLength - 1)
                return true;
            base = i;
            continue;
        }
        // With a run length of six, "789012" passes 8 and 9 as '7' + 1 and '7' + 2. The 0 after 9
        // sets base to 3, and then 1 and 2 match '0' + 1 and '0' + 2.
        if (t[i] != t[base] + direction * static_cast<int>(i - base))
            return false;
    }
    return true;
}

void ValidateResultToMsgString(uint32_t result, char *buffer, uint32_t size, CConfig *config)
{
    if (!buffer || size == 0)
        return;
    // Cleared first, so a result without a message, or a null configuration, leaves an empty
    // string and not the caller's old text.
    buffer[0] = '\0';
    // A nonzero setting means PINs of one class are accepted, so there is nothing to tell the
    // user.
    if (result == VALIDATE_ONE_CLASS && config && config->GetU4(UI_CFG_ALLOW_ONE_CLASS, 0) != 0)
        return;
    // If the text cannot be read, whatever GetString left in the buffer is dropped.
    for (const ResultMessage &m : kResultMessages)
        if (m.result == result && config && config->GetString(m.id, buffer, size) != KV_OK)
            buffer[0] = '\0';
}

void SetPinStrength(uint32_t strength)
{
    // Keeps the index inside kMeter, whose last row is weak. A larger value leaves the colours
    // unchanged.
    if (strength > PIN_STRENGTH_WEAK)
        return;
    Paint(s_strength_eventbox_weak, kMeter[strength][0]);
    Paint(s_strength_eventbox_middle, kMeter[strength][1]);
    Paint(s_strength_eventbox_strong, kMeter[strength][2]);
}
