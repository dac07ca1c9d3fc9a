// Texts with their references to other values expanded: "$(0x<hex id>)" is
// replaced by that id's text or number, one level of nesting per pass.
#include "kvconfig.h"

#include "kvbase.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kRawTextRoom = 2047;
constexpr uint32_t kReferenceRoom = 1024;
constexpr uint32_t kMinWorkSize = 1024;
constexpr int kMaxPasses = 5;
constexpr char kRefOpen[] = "$(0x";
constexpr size_t kRefOpenLen = sizeof(kRefOpen) - 1;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint32_t HexValue(char c)
{
    if (c <= '9')
        return uint32_t(c - '0');
    return uint32_t((c | 0x20) - 'a' + 10);
}

// The replacement text of a referenced id; false when the reference stays as
// written (missing id, byte value, or a value too long to read).
bool Replacement(BlkCfgHandleTag *handle, uint32_t id, std::string &out)
{
    uint8_t value[kReferenceRoom + 1];
    uint32_t length = kReferenceRoom;
    if (KvCfgGetValue(handle, id, value, &length) != KV_OK)
        return false;
    switch (KV_CFG_ID_KIND(id)) {
    case KV_CFG_KIND_TEXT:
        out.assign(reinterpret_cast<const char *>(value),
                   strnlen(reinterpret_cast<const char *>(value), length));
        return true;
    case KV_CFG_KIND_U8:
    case KV_CFG_KIND_U16:
    case KV_CFG_KIND_U32: {
        uint32_t number = 0;
        if (KvCfgGetU4(handle, id, &number) != KV_OK)
            return false;
        char text[16];
        std::snprintf(text, sizeof(text), "%d", int32_t(number));
        out = text;
        return true;
    }
    default:
        return false;
    }
}

// Appends n bytes to the output unless that would fill the work buffer.
bool Append(std::string &out, const char *text, size_t n, size_t workSize)
{
    if (out.size() + n >= workSize)
        return false;
    out.append(text, n);
    return true;
}

// One pass over src; *replaced tells whether any reference was replaced.
KvResult ExpandPass(BlkCfgHandleTag *handle, const std::string &src, size_t workSize, std::string &out,
                    bool *replaced)
{
    out.clear();
    *replaced = false;
    size_t pos = 0;
    std::string value;
    for (;;) {
        size_t open = src.find(kRefOpen, pos);
        size_t close = open == std::string::npos ? open : src.find(')', open + kRefOpenLen);
        if (close == std::string::npos)
            return Append(out, src.data() + pos, src.size() - pos, workSize) ? KV_OK
                                                                             : KV_ERR_BUFFER_TOO_SMALL;
        size_t digits = open + kRefOpenLen;
        uint32_t id = 0;
        bool hex = true;
        for (size_t i = digits; i < close && hex; ++i) {
            hex = IsHexDigit(src[i]);
            id = id << 4 | (hex ? HexValue(src[i]) : 0);
        }
        if (!hex) {
            // Not a reference: keep "$(0x" and look again right after it.
            if (!Append(out, src.data() + pos, digits - pos, workSize))
                return KV_ERR_BUFFER_TOO_SMALL;
            pos = digits;
            continue;
        }
        bool found = Replacement(handle, id, value);
        if (!found)
            value.assign(src, open, close + 1 - open);
        if (out.size() + (open - pos) + value.size() >= workSize)
            return KV_ERR_BUFFER_TOO_SMALL;
        out.append(src, pos, open - pos);
        out += value;
        *replaced = *replaced || found;
        pos = close + 1;
    }
}

} // namespace

KvResult KvCfgGetString(BlkCfgHandleTag *handle, uint32_t id, char *buffer, uint32_t *length)
{
    if (KV_CFG_ID_KIND(id) != KV_CFG_KIND_TEXT)
        return KV_ERR_PARAM;
    if (!handle || !length)
        return KV_ERR_PARAM;
    char raw[kRawTextRoom + 1];
    uint32_t rawLen = kRawTextRoom;
    KvResult rc = KvCfgGetValue(handle, id, reinterpret_cast<uint8_t *>(raw), &rawLen);
    if (rc != KV_OK)
        return rc;
    raw[rawLen] = '\0';

    std::string src(raw), out;
    size_t workSize = src.size() * 2 < kMinWorkSize ? kMinWorkSize : src.size() * 2;
    try {
        src.reserve(workSize);
        out.reserve(workSize);
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            bool replaced = false;
            rc = ExpandPass(handle, src, workSize, out, &replaced);
            if (rc != KV_OK)
                return rc;
            if (!replaced)
                break;
            src.swap(out);
        }
    } catch (const std::bad_alloc &) {
        return KV_ERR_NO_MEMORY;
    }
    return KvGetReturnString(src.c_str(), uint32_t(src.size()), buffer, length);
}
