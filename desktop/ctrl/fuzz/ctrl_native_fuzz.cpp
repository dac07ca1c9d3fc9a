// Native messaging as the browser speaks it to the host: the input after its
// first byte is what arrives on standard input, length-prefixed messages one
// after another, read by the library's message reader as the host reads
// them. Every message read is answered with its own text as the result,
// repeated up to a length the first byte sets (up to 8 KiB; 0xFF makes the
// first answer longer than one block, so that it is split), sent through the
// library's block sender onto standard output. What comes out must be
// length-prefixed blocks of at most the browser's message limit, each a JSON
// object that echoes the message's Type and TabID, "Continue" on every block
// but the last; and the blocks' texts joined must give the answer back.
#include "ctrl_service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

bool ValidUtf8(const std::string &text)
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

std::string Member(KvJsonValue value, const char *name)
{
    const char *text = nullptr;
    if (KvJsonGetAttrString(value, name, &text) != KV_OK || text == nullptr)
        __builtin_trap();
    return text;
}

// The blocks written for one answer, checked and joined.
void CheckBlocks(const char *out, std::size_t size, const std::string &answer, const std::string &tabId,
                 const std::string &type)
{
    std::string joined;
    bool ended = false;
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
        const bool echoes = Member(block, "TabID") == tabId && Member(block, "Type") == type;
        if (ValidUtf8(tabId) && ValidUtf8(type) && !echoes)
            __builtin_trap();
        joined += Member(block, "StringResult");
        KvJsonFree(&block);
    }
    // An answer is sent whole unless one block cannot hold even a little of
    // it beside its Type and TabID.
    if (!ended && type.size() + tabId.size() < KV_NATIVE_BLOCK_BUFFER_SIZE / 8)
        __builtin_trap();
    if (ended && ValidUtf8(answer) && joined != answer)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1u << 20)
        return 0;
    // 0xFF: the first answer a little longer than one block's data (slow:
    // it is built and read as JSON of a megabyte and more); otherwise small.
    std::size_t answerSize = data[0] == 0xFF ? KV_NATIVE_BLOCK_DATA_MAX + 4096 : std::size_t(data[0]) * 32;
    FILE *const input = stdin;
    FILE *const output = stdout;
    stdin = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
    if (size == 1 || stdin == nullptr) {
        if (stdin != nullptr)
            fclose(stdin);
        stdin = input;
        return 0;
    }
    // The host's one block buffer, of the size the sender is promised.
    static const std::unique_ptr<char[]> block(new char[KV_NATIVE_BLOCK_BUFFER_SIZE]);
    for (;;) {
        uint8_t prefix[4];
        if (fread(prefix, 1, sizeof prefix, stdin) != sizeof prefix)
            break;
        const uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t(prefix[3]) << 24;
        char *message = nullptr;
        if (PlatformRecvMsg(length, &message) != KV_OK) {
            if (message != nullptr)
                __builtin_trap();
            break;
        }
        if (message[length] != '\0')
            __builtin_trap();
        std::string tabId, type;
        KvJsonValue request = nullptr;
        if (KvJsonLoadFromMemory(message, 0, &request) == KV_OK) {
            const char *text = nullptr;
            if (KvJsonGetAttrString(request, "Type", &text) == KV_OK && text != nullptr)
                type = text;
            if (KvJsonGetAttrString(request, "TabID", &text) == KV_OK && text != nullptr)
                tabId = text;
            KvJsonFree(&request);
        }
        char *result = nullptr;
        if (PlatformGetRetData(KV_OK, message, length, &result) != KV_OK)
            __builtin_trap();
        const std::string payload(message, strnlen(message, length));
        if (strncmp(result, "00000000---", 11) != 0 || payload != result + 11)
            __builtin_trap();
        std::string answer = result;
        while (answer.size() < answerSize)
            answer += answer.substr(0, answerSize - answer.size());
        answerSize = std::min<std::size_t>(answerSize, 8192);
        KvMemSafeClear(result, uint32_t(strlen(result)));
        void *p = result;
        KvMemFree(&p);
        KvMemSafeClear(message, length);
        p = message;
        KvMemFree(&p);

        char *out = nullptr;
        size_t outSize = 0;
        stdout = open_memstream(&out, &outSize);
        if (stdout == nullptr)
            abort();
        PlatformSendData(tabId.c_str(), type.c_str(), answer.c_str(), uint32_t(answer.size()), block.get());
        fclose(stdout);
        stdout = output;
        CheckBlocks(out, outSize, answer, tabId, type);
        free(out);
    }
    fclose(stdin);
    stdin = input;
    return 0;
}
