// The text and the buttons of a message for a status code of the system,
// a success detail or a token-state word.
#include "kvdialogkinds.h"

#include <stdio.h>
#include <string.h>

namespace {

// Status codes with their text ids, from one list.
#define KV_UI_MESSAGE_CODES(X) \
    X(0xE0600001, 0x010023)    \
    X(0xE0600002, 0x010024)    \
    X(0xE0600003, 0x010025)    \
    X(0xE0600004, 0x010026)    \
    X(0xE0602001, 0x010026)    \
    X(0xE0600005, 0x010027)    \
    X(0xE0602002, 0x010027)    \
    X(0xE0600006, 0x010028)    \
    X(0xE0600007, 0x010029)    \
    X(0xE0601004, 0x010029)    \
    X(0xE0602000, 0x010029)    \
    X(0xE0603004, 0x010029)    \
    X(0xE0600008, 0x01002B)    \
    X(0xE0603107, 0x01002B)    \
    X(0xE0601000, 0x01002C)    \
    X(0xE0601001, 0x01002D)    \
    X(0xE0616FF2, 0x01002D)    \
    X(0xE0601002, 0x01002E)    \
    X(0xE0603000, 0x01002E)    \
    X(0xE0601003, 0x01002F)    \
    X(0xE0603108, 0x01002F)    \
    X(0xE0601005, 0x010030)    \
    X(0xE0601006, 0x010031)    \
    X(0xE0601007, 0x010032)    \
    X(0xE0601008, 0x010033)    \
    X(0xE0603002, 0x010034)    \
    X(0xE0603003, 0x010035)    \
    X(0xE0603005, 0x010036)    \
    X(0xE0603007, 0x01002A)    \
    X(0xE0603008, 0x010037)    \
    X(0xE0603009, 0x010038)    \
    X(0xE060300A, 0x010039)    \
    X(0xE0603100, 0x01003A)    \
    X(0xE0603102, 0x01003B)    \
    X(0xE0603103, 0x01003D)    \
    X(0xE0603104, 0x01003E)    \
    X(0xE0603105, 0x01003F)    \
    X(0xE0603106, 0x010040)    \
    X(0xE0603109, 0x010041)    \
    X(0xE0606000, 0x010046)    \
    X(0xE061FFFF, 0x010045)

// The list is expanded once for each column, so entry i of kCodes and entry i of kIds come from
// the same row. A new code needs one row and no other change in the two arrays.
#define KV_UI_CODE(code, id) code##u,
#define KV_UI_ID(code, id) id##u,
constexpr uint32_t kCodes[] = {KV_UI_MESSAGE_CODES(KV_UI_CODE)};
constexpr uint32_t kIds[] = {KV_UI_MESSAGE_CODES(KV_UI_ID)};
#undef KV_UI_CODE
#undef KV_UI_ID
static_assert(sizeof kCodes == sizeof kIds, "one id per code");

// The low nibble F means the code itself carries no count of tries; the count is then in the
// detail. UiParseMessage turns codes with another low nibble into this one.
constexpr uint32_t kWrongPin = 0xE06163CF;
constexpr uint32_t kWrongPinBase = 0xE06163C0;
constexpr uint32_t kLockedCode = 0xE0616983;
constexpr uint32_t kNotLocked = 0xE0603015;
constexpr uint32_t kWrongKey = 0xE0616FFE;
constexpr uint32_t kUnknownText = 0x010048;
constexpr uint32_t kLockedText = 0x010049;

// Success texts by detail.
struct Detail {
    uint32_t detail;
    uint32_t id;
};
// Searched by value, so gaps are allowed: detail 7 has no row and gets kSuccessOther.
constexpr Detail kSuccess[] = {
    {1, 0x01001D}, {2, 0x01001E}, {3, 0x01001F},  {4, 0x010020},  {5, 0x010022},
    {6, 0x010021}, {9, 0x010053}, {10, 0x010057}, {11, 0x010055}, {12, 0x21012E},
};
constexpr uint32_t kSuccessOther = 0x01004C;

// Borrows the configuration and the output buffer, both of which must outlive it. The
// configuration may be null, and then every text counts as absent. The buffer must be real and of
// nonzero size, which UiParseMessage checks first.
class Writer {
public:
    Writer(CConfig *config, char *buffer, uint32_t size) : m_config(config), m_buffer(buffer), m_size(size) {}
    // Reads into a scratch buffer, so a caller can choose between two texts before anything
    // reaches the output.
    bool Has(uint32_t id)
    {
        char probe[1024];
        return Fetch(id, probe);
    }
    // The text of the id, printed with the number where it has one.
    void Put(uint32_t id, bool withNumber = false, uint32_t number = 0)
    {
        char format[1024];
        // An absent text leaves the output as it was, which is empty because UiParseMessage
        // cleared it.
        if (!Fetch(id, format))
            return;
        // Either way snprintf cuts the text to m_size and terminates it.
        if (withNumber && OneIntegerConversion(format))
            snprintf(m_buffer, m_size, format, number);
        else
            snprintf(m_buffer, m_size, "%s", format);
    }

private:
    bool Fetch(uint32_t id, char (&out)[1024])
    {
        out[0] = '\0';
        return m_config && m_config->GetString(id, out, sizeof out) == KV_OK;
    }
    // Texts come from the configuration: only a text with exactly one
    // integer conversion (%d, %u, %x with zero flag and width) is printed
    // with the number; anything else is shown as it stands.
    static bool OneIntegerConversion(const char *format)
    {
        // Takes "0x%08x": after the percent sign the digits 0 and 8 are skipped, and x ends the
        // conversion. "%s", "%ld" and "%%" fail at the first character that is neither a digit nor
        // d, u or x.
        const char *p = strchr(format, '%');
        if (!p)
            return false;
        ++p;
        while (*p == '0' || (*p >= '1' && *p <= '9'))
            ++p;
        if (*p != 'd' && *p != 'u' && *p != 'x')
            return false;
        // A second percent sign would read an argument that Put does not pass.
        return strchr(p, '%') == nullptr;
    }

    CConfig *m_config;
    char *m_buffer;
    uint32_t m_size;
};

} // namespace

// Returns 0 for a code without a row; no row uses 0 as its text id, so the result is unambiguous.
uint32_t UiMessageTableId(uint32_t code)
{
    for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i)
        if (kCodes[i] == code)
            return kIds[i];
    return 0;
}

// Hands out the static arrays themselves, valid for the whole run. Both pointers are written
// unconditionally, so neither argument may be null.
size_t UiMessageTableCodes(const uint32_t **codes, const uint32_t **ids)
{
    *codes = kCodes;
    *ids = kIds;
    return sizeof kCodes / sizeof kCodes[0];
}

// Decides in a fixed order: wrong PIN, locked PIN, success, codes with a rule of their own, the
// table, and last the unknown text. The mode is set before the buffer is checked, so a caller
// without a buffer still gets one; mode must not be null.
void UiParseMessage(const BlkUiMessageTag &message, CConfig *config, char *buffer, uint32_t size,
                    uint32_t *mode)
{
    *mode = UI_MESSAGE_MODE_OK;
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';
    Writer text(config, buffer, size);
    uint32_t code = message.code;
    uint32_t detail = message.flags;
    // A wrong-PIN code carries the tries left in its low nibble.
    if ((code & 0xFFFFFFF0u) == kWrongPinBase && (code & 0xFu) != 0xFu && detail != 11) {
        // 0xE06163C3 becomes kWrongPin with detail 3, replacing the detail of the message.
        // 0xE06163C0 becomes detail 0, no tries left. Detail 11 is kept out of this so that it can
        // select its own text further down.
        detail = code & 0xFu;
        code = kWrongPin;
    }
    if (code == kWrongPin) {
        // Detail 0x0B0003 has 0x0B in bits 16 to 23 and the number 3 in the low 16 bits. This must
        // be tested before the plain count, which would print the whole value.
        if ((detail & 0xFF0000u) == 0x0B0000u) {
            text.Put(0x01005A, true, detail & 0xFFFFu);
            *mode = UI_MESSAGE_MODE_YES_NO;
        } else if (detail == 0) {
            // With no try left there is nothing to continue, so the mode stays OK.
            text.Put(kLockedText);
        } else if (detail == 1 && text.Has(0x01004D)) {
            // The last try has its own text where the configuration has one; otherwise the counted
            // text below is used with 1.
            text.Put(0x01004D);
        } else {
            text.Put(0x010043, true, detail);
            *mode = UI_MESSAGE_MODE_YES_NO;
        }
        return;
    }
    // kWrongPinBase gets here only with detail 11, since any other detail was folded into
    // kWrongPin above. kLockedCode comes with any detail.
    if (code == kWrongPinBase || code == kLockedCode) {
        text.Put((detail & 0xFF0000u) == 0x0B0000u || detail == 11 ? 0x01005B : kLockedText);
        return;
    }
    if (code == 0) {
        uint32_t id = kSuccessOther;
        for (const Detail &d : kSuccess)
            if (d.detail == detail)
                id = d.id;
        text.Put(id);
        return;
    }
    switch (code) {
    case 0x60606001:
        text.Put(0x210051);
        return;
    case 0x60606002:
        text.Put(0x010022);
        *mode = UI_MESSAGE_MODE_YES_NO;
        return;
    case 0x60606003:
        text.Put(0x210052);
        return;
    case kNotLocked:
        text.Put(detail == 12 ? 0x21012C : 0x010059);
        return;
    case kWrongKey:
        if (text.Has(0x010047)) {
            text.Put(0x010047);
            return;
        }
        break;
    default:
        // Id 0 leaves the switch and ends at the unknown text.
        if (uint32_t id = UiMessageTableId(code)) {
            text.Put(id);
            return;
        }
        break;
    }
    // The code is still the one received here, because a folded code has already returned.
    text.Put(kUnknownText, true, code);
}

void GUImessage::ParseMessage(char *buffer, uint32_t size)
{
    // The mode goes into m_mode of this object, so text and buttons are decided by the same call.
    UiParseMessage(m_record.payload.message, m_config, buffer, size, &m_mode);
}
