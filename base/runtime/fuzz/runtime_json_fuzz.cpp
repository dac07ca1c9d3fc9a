// Loads arbitrary text as JSON; whatever loads is read and written back.
#include <string.h>

#include <string>
#include <vector>

#include "kvbase.h"

// Feeds each input to the JSON loader and drives attribute reads, a write and serialising on what
// loads. Inputs over 64 KiB or that fail to load end the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    KvJsonValue value = nullptr;
    if (KvJsonLoadFromMemory(text.c_str(), 0, &value) != KV_OK)
        return 0;
    const char *str = nullptr;
    KvJsonGetAttrString(value, "Type", &str);
    for (uint32_t type = 0; type <= 8; ++type) {
        double out = 0;
        KvJsonGetAttrNumeric(value, type, "TabID", &out);
    }
    KvJsonSetAttrString(value, "StringResult", "00000000");
    uint32_t len = 0;
    if (KvJsonWriteToMemory(value, nullptr, &len) == KV_OK) {
        std::vector<char> out(len);
        // The length counts the terminating NUL, so text of 2 characters must report 3; any other
        // result traps.
        if (KvJsonWriteToMemory(value, out.data(), &len) != KV_OK || strlen(out.data()) + 1 != len)
            __builtin_trap();
    }
    KvJsonFree(&value);
    return 0;
}
