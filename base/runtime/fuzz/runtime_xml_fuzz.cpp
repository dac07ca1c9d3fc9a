// Loads arbitrary bytes as an XML document of that length; whatever loads
// is printed and its declaration read.
#include <string>

#include "kvbase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    KvXmlNode doc = nullptr;
    if (KvXmlLoadFromMemory(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size), &doc) != KV_OK)
        return 0;
    uint32_t len = 0;
    if (KvXmlWriteToMemory(doc, nullptr, &len) == KV_OK) {
        std::string out(len, '\0');
        if (KvXmlWriteToMemory(doc, &out[0], &len) != KV_OK)
            __builtin_trap();
    }
    uint32_t count = 0;
    KvXmlGetChildren(doc, nullptr, &count);
    EnCharSet charset = KV_CHARSET_UNKNOWN;
    KvXmlGetEncoding(doc, &charset);
    KvXmlFree(doc);
    return 0;
}
