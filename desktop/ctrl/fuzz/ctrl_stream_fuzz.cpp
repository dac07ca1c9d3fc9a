// Hostile requests to the JSON method service. The control API behind it is
// a list of stubs that write nothing and answer the status the first input
// byte picks, so every handler's argument reading, conversions and payload
// building run on every input; the rest of the input is the request text.
// The answer must be complete or counted as failed, and must be a JSON text.
#include "ctrl_service.h"

#include <string.h>

#include <vector>

namespace {

KvResult g_stubStatus = KV_OK;

// The stubs ignore their arguments.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STUB_Done(name, params) \
    KvResult Stub##name params { return g_stubStatus; }
#define STUB_Todo(name, params)
#define STUB(n, name, params, state) STUB_##state(name, params)
KV_CTRL_FUNCTIONS(STUB)
#undef STUB

KvResult StubInit(void *, uint32_t) { return KV_OK; }

} // namespace

extern "C" KvResult KvCtrlGetFuncList(BlkCtrlFunTag *list)
{
    if (list == nullptr)
        return KV_ERR_PARAM;
#define STUB_PLACE_Done(name) list->name = Stub##name;
#define STUB_PLACE_Todo(name)
#define STUB_PLACE(n, name, params, state) STUB_PLACE_##state(name)
    KV_CTRL_FUNCTIONS(STUB_PLACE)
#undef STUB_PLACE
    list->KvCtrlInit = StubInit;
    list->u4Size = KV_CTRL_FUN_TABLE_SIZE;
    return KV_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20)
        return 0;
    static const KvResult kStatuses[] = {KV_OK, KV_ERR_BUFFER_TOO_SMALL, 0xE06163C2u};
    g_stubStatus = kStatuses[data[0] % 3];
    // The request as its own zero-terminated copy, so a read past it shows.
    std::vector<char> request(data + 1, data + size);
    request.push_back('\0');
    uint32_t answerSize = 0;
    const uint32_t failed = KvStdDataStreamIn(request.data(), uint32_t(request.size()), &answerSize);
    std::vector<char> answer(answerSize + 1, 'x');
    KvStdDataStreamOut(answer.data(), answerSize);
    if (failed == 0) {
        if (answerSize == 0 || answer[answerSize - 1] != '\0')
            __builtin_trap();
        KvJsonValue parsed = nullptr;
        if (KvJsonLoadFromMemory(answer.data(), 0, &parsed) != KV_OK)
            __builtin_trap();
        const char *result = nullptr;
        if (KvJsonGetAttrString(parsed, "StringResult", &result) != KV_OK || strlen(result) < 8)
            __builtin_trap();
        KvJsonFree(&parsed);
    }
    return 0;
}
