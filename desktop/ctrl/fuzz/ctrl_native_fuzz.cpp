// Native messaging as the browser speaks it to the host: the input after its
// first byte is what arrives on standard input, length-prefixed messages one
// after another, read by the library's message reader as the host reads
// them. Every message read is answered with its own text as the result,
// repeated up to 32 times the first byte, through the library's block
// sender (see native_blocks.h for what its output must be). Answers longer
// than a block are the ctrl_blocks target's.
#include "native_blocks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1u << 20)
        return 0;
    const std::size_t answerSize = std::size_t(data[0]) * 32;
    FILE *const input = stdin;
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
        KvMemSafeClear(result, uint32_t(strlen(result)));
        void *p = result;
        KvMemFree(&p);
        KvMemSafeClear(message, length);
        p = message;
        KvMemFree(&p);

        nativefuzz::SendAndCheck(tabId, type, answer, block.get());
    }
    fclose(stdin);
    stdin = input;
    return 0;
}
