// What native messaging's block sender writes for one answer, and its
// checks: the blocks must be length-prefixed, each under the browser's
// message limit and a JSON object that echoes the answer's Type and TabID,
// "Continue" on every block but the last, which is marked "End"; and their
// texts joined must give the answer back, unless no block of it could be
// built and one block tells the failure. Shared by the fuzz targets of native
// messaging.
#pragma once

#include "ctrl_service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace nativefuzz {

inline bool ValidUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        uint32_t code = n == 1 ? c : c & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            code = code << 6 | (d & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

inline std::string Member(KvJsonValue value, const char *name)
{
    const char *text = nullptr;
    if (KvJsonGetAttrString(value, name, &text) != KV_OK || text == nullptr)
        __builtin_trap();
    return text;
}

// The blocks written for one answer, checked and joined.
inline void CheckBlocks(const char *out, std::size_t size, const std::string &answer,
                        const std::string &tabId, const std::string &type)
{
    std::string joined, lastTab, lastType;
    std::size_t count = 0;
    bool ended = false, echoed = true;
    std::size_t at = 0;
    while (at < size) {
        if (ended || size - at < 4)
            __builtin_trap();
        const uint8_t *prefix = reinterpret_cast<const uint8_t *>(out + at);
        const uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t(prefix[3]) << 24;
        at += 4;
        if (length > size - at || length >= KV_NATIVE_BLOCK_BUFFER_SIZE)
            __builtin_trap();
        const std::string text(out + at, length);
        at += length;
        KvJsonValue block = nullptr;
        if (text.size() != strlen(text.c_str()) || KvJsonLoadFromMemory(text.c_str(), 0, &block) != KV_OK)
            __builtin_trap();
        const std::string end = Member(block, "End");
        if ((end != "End" && end != "Continue") || Member(block, "EffectiveDataTag") != "StringResult")
            __builtin_trap();
        ended = end == "End";
        lastTab = Member(block, "TabID");
        lastType = Member(block, "Type");
        echoed = echoed && lastTab == tabId && lastType == type;
        joined += Member(block, "StringResult");
        ++count;
        KvJsonFree(&block);
    }
    // Every answer ends with a block marked "End".
    if (!ended)
        __builtin_trap();
    const bool valid = ValidUtf8(tabId) && ValidUtf8(type);
    // An answer of which no block can be built gets one block of the failure:
    // an empty answer, or one whose Type and TabID leave a block no room.
    const bool failed =
        count == 1 && (joined == "E0600005" || joined == "E0600007") && (joined != answer || !echoed);
    if (failed) {
        const bool roomy = type.size() + tabId.size() < KV_NATIVE_BLOCK_BUFFER_SIZE / 8;
        if (!answer.empty() && roomy)
            __builtin_trap();
        if (valid && !(lastTab == tabId && lastType == type) && !(lastTab.empty() && lastType.empty()))
            __builtin_trap();
        return;
    }
    if (valid && !echoed)
        __builtin_trap();
    if (ValidUtf8(answer) && joined != answer)
        __builtin_trap();
}

// Sends the answer through the library's block sender, with standard output
// caught, and checks what it wrote.
inline void SendAndCheck(const std::string &tabId, const std::string &type, const std::string &answer,
                         char *block)
{
    FILE *const output = stdout;
    char *out = nullptr;
    size_t outSize = 0;
    stdout = open_memstream(&out, &outSize);
    if (stdout == nullptr)
        abort();
    PlatformSendData(tabId.c_str(), type.c_str(), answer.c_str(), uint32_t(answer.size()), block);
    fclose(stdout);
    stdout = output;
    CheckBlocks(out, outSize, answer, tabId, type);
    free(out);
}

} // namespace nativefuzz
