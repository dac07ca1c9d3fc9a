// Debug output to standard output.
#include "kvbase.h"

#include <cstdio>

namespace {

// Prints text, numbers and hex dumps with printf, while the format-string variant discards its
// arguments. The dump uses one stack buffer for the title and then again for each row.
constexpr size_t kTitleMax = 511;
constexpr uint32_t kBytesPerLine = 32;

} // namespace

extern "C" {

void _OutputDebugStr_Fmt(const char *, ...) {}

void _OutputDebugStr_Str(const char *text) { std::printf("%s", text ? text : ""); }

void _OutputDebugStr_DWORD(const char *prefix, uint32_t value)
{
    std::printf("%s%08X", prefix ? prefix : "", value);
}

void _OutputDebugStr_ByteArray(const char *title, const void *data, uint32_t n)
{
    char line[kTitleMax + 1];
    KvStrCopy(line, sizeof line, title ? title : "");
    std::printf("%s\n", line);
    if (data == nullptr)
        return;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t start = 0; start < n; start += kBytesPerLine) {
        // The last row may be short: n = 40 gives rows 0 to 31 and 32 to 39, the first filling 64
        // characters.
        uint32_t end = n - start < kBytesPerLine ? n : start + kBytesPerLine;
        char *p = line;
        for (uint32_t i = start; i < end; ++i, p += 2)
            std::snprintf(p, 3, "%02X", bytes[i]);
        *p = '\0';
        std::printf("%s\n", line);
    }
}
}
