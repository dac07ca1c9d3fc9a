// Record areas from outside: the parse and lookups of every id it holds, in
// every kind and column, must stay inside the area and the caller's buffers.
#include "kvconfig.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    BlkCfgHandleTag *h = nullptr;
    if (KvCfgInit(data, uint32_t(size), &h) != KV_OK)
        return 0;
    const BlkCfgTreeTag *tree = h->pTree;
    for (uint32_t g = 0; g < tree->u4Count; ++g) {
        const BlkCfgGroupTag &group = tree->pGroups[g];
        for (uint32_t i = 0; i < group.u4Count; ++i) {
            if (!group.pItems[i].pColumns)
                continue;
            for (uint32_t kind = 0; kind <= 5; ++kind) {
                uint32_t id = g << 20 | kind << 16 | i;
                uint8_t small[3];
                uint32_t len = sizeof(small);
                KvCfgGetValue(h, id, small, &len);
                uint32_t value = 0;
                KvCfgGetU4(h, id, &value);
                for (uint32_t language : {0u, 1u, 2u}) {
                    KvCfgSetLangId(h, language);
                    char text[40];
                    len = sizeof(text);
                    KvCfgGetString(h, id, text, &len);
                    len = 0;
                    KvCfgGetString(h, id, nullptr, &len);
                }
            }
        }
    }
    KvCfgRelease(h);
    return 0;
}
