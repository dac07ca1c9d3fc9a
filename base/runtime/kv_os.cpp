// The library's own operating-system functions: identities, ticks, session
// queries, kernel version and random UUID texts.
#include "kvbase.h"
#include "runtime/kv_os_internal.h"

#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

namespace kv {

namespace {

// Reads a decimal number at *p and moves past it; 0 when there is none.
int32_t ReadNumber(const char *&p)
{
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        // Once the value reaches INT32_MAX, further digits are skipped but no longer added, so the
        // 64-bit sum cannot overflow however long the number is.
        if (value < INT32_MAX)
            value = value * 10 + (*p - '0');
        ++p;
    }
    return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

} // namespace

void ParseKernelRelease(const char *release, int32_t *major, int32_t *minor, int32_t *patch)
{
    char text[sizeof(utsname::release)] = {};
    KvStrCopy(text, sizeof text, release ? release : "");
    // Cutting at the dash keeps dots in the suffix from being counted: "5.15-rc1.2" gives patch 0,
    // not 2.
    if (char *dash = std::strchr(text, '-'))
        *dash = '\0';
    // Numbers that are absent stay 0, so "5.15" gives 5, 15, 0.
    int32_t numbers[3] = {0, 0, 0};
    if (std::strchr(text, '.') != nullptr) {
        const char *p = text;
        numbers[0] = ReadNumber(p);
        p = std::strchr(p, '.');
        if (p != nullptr) {
            ++p;
            numbers[1] = ReadNumber(p);
            p = std::strchr(p, '.');
            if (p != nullptr) {
                ++p;
                numbers[2] = ReadNumber(p);
            }
        }
    }
    if (major)
        *major = numbers[0];
    if (minor)
        *minor = numbers[1];
    if (patch)
        *patch = numbers[2];
}

} // namespace kv

extern "C" {

KvResult KvOsGetLanguage(int32_t *language)
{
    if (language == nullptr)
        return KV_ERR_PARAM;
    *language = 0;
    return KV_OK;
}

uint32_t KvOsProcRunInRemoteSession(void) { return 0; }

uint32_t KvOsProcRunInActiveSession(void) { return 1; }

// Reads errno, so it must be called before another library call can change it.
uint32_t KvOsGetLastError(void) { return GetLastError(); }

uint64_t KvOsGetCurrentTid(void) { return GetCurrentThreadId(); }

uint32_t KvOsGetCurrentPid(void) { return GetCurrentProcessId(); }

uint64_t KvOsGetTickCount64(void) { return GetTickCount64(); }

// The 32-bit count wraps after about 49.7 days; compare ticks by unsigned subtraction.
uint32_t KvOsGetTickCount(void) { return GetTickCount(); }

// Compared with exactly 1 because LinuxIs64bit reports its own failures as large non-zero values,
// which must not count as yes.
uint32_t KvOsIs64Bit(void) { return LinuxIs64bit() == 1 ? 1u : 0u; }

void KvOsGetVersionNumber(int32_t *major, int32_t *minor, int32_t *patch)
{
    utsname name;
    // An empty release text makes the parser report 0 for all three numbers.
    if (uname(&name) != 0)
        name.release[0] = '\0';
    kv::ParseKernelRelease(name.release, major, minor, patch);
}

uint32_t KvGenUuid(char *text, uint32_t size)
{
    // Cleared before the size check, so a buffer that is too small still comes back zeroed.
    if (text != nullptr)
        std::memset(text, 0, size);
    // The text takes 32 hex digits and 4 dashes, so 37 bytes with the terminator is the least
    // accepted.
    if (text == nullptr || size <= 36)
        return 0;
    uint8_t b[16];
    KvResult rv = tinyRandBytesEx(b, sizeof b);
    if (rv != KV_OK)
        return rv;
    int ok = KvStrPrintf(text, size, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                         b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                         b[13], b[14], b[15]);
    return static_cast<uint32_t>(ok);
}
}
