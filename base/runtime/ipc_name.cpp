// Name hash, executable path and process start times.
#include "runtime/ipc_name.h"

#include "kv_build_settings.h"
#include "kvbase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace kv {
namespace {

const char *KindPrefix(int32_t kind)
{
    switch (kind) {
    case kNameKindShm:
        return "s.";
    case kNameKindEvent:
        return "e.";
    case kNameKindMutex:
        return "m.";
    default:
        return "";
    }
}

uint32_t HashBytes(uint32_t h, const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        h = h * 131u + *p;
    }
    return h;
}

// The id /proc gives this process (its "self" link); 0 when it cannot be
// read.
uint32_t ProcSelfPid()
{
    char link[24] = {};
    if (readlink("/proc/self", link, sizeof(link) - 1) <= 0)
        return 0;
    char *end = nullptr;
    const unsigned long pid = strtoul(link, &end, 10);
    return *end == '\0' && pid <= 0x7FFFFFFFu ? static_cast<uint32_t>(pid) : 0;
}

} // namespace

uint32_t UnixName2Key(int32_t kind, const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    uint32_t h = HashBytes(0, KindPrefix(kind));
    h = HashBytes(h, name);
    return h & 0x7FFFFFFFu;
}

uint32_t IpcEventKey(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    std::string salted = std::string(KV_SYSV_KEY_SALT) + name;
    return UnixName2Key(kNameKindEvent, salted.c_str());
}

uint32_t GetExecutableFilePath(char *buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    memset(buffer, 0, size);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n >= 1 && n <= 4094) {
        path[n] = '\0';
        KvStrCopy(buffer, size, path);
    }
    return 0;
}

char *GetProcessStartTime(int32_t pid, char *buffer)
{
    if (buffer == nullptr || pid <= 0)
        return nullptr;
    char command[160];
    snprintf(command, sizeof(command), "ps -p %d -o lstart|grep -v STARTED|sed 's/://g'|sed 's/[ ][ ]*/#/g'",
             pid);
    FILE *pipe = popen(command, "r");
    if (pipe == nullptr)
        return nullptr;
    char line[100] = {0};
    char *got = fgets(line, sizeof(line), pipe);
    pclose(pipe);
    if (got == nullptr || line[0] == '\0')
        return nullptr;
    line[strcspn(line, "\r\n")] = '\0';

    // Fields split at '#': weekday, month, day, HHMMSS, year.
    const char *fields[6] = {nullptr};
    int count = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(line, "#", &save); tok != nullptr && count < 6;
         tok = strtok_r(nullptr, "#", &save)) {
        fields[count++] = tok;
    }
    if (count < 5)
        return nullptr;
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 13;
    for (int i = 0; i < 12; ++i) {
        if (strncmp(fields[1], kMonths[i], 3) == 0) {
            month = i + 1;
            break;
        }
    }
    unsigned year = static_cast<unsigned>(strtoul(fields[4], nullptr, 10)) % 10000u;
    unsigned day = static_cast<unsigned>(strtoul(fields[2], nullptr, 10)) % 100u;
    unsigned time = static_cast<unsigned>(strtoul(fields[3], nullptr, 10)) % 1000000u;
    char text[32];
    snprintf(text, sizeof(text), "%04u%02u%02u%06u", year, static_cast<unsigned>(month), day, time);
    memcpy(buffer, text, 14);
    buffer[14] = '\0';
    return buffer;
}

uint32_t ProcessStamp(int32_t pid)
{
    if (pid <= 0)
        return 0;
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    char text[1024] = {0};
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    // The command name may hold blanks and parentheses: count fields after the last ')'.
    const char *p = strrchr(text, ')');
    if (p == nullptr)
        return 0;
    if (p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X'))
        return 0; // ended, only not reaped yet
    unsigned long long start = 0;
    int field = 2;
    for (const char *tok = p + 1; *tok; ++tok) {
        if (*tok == ' ') {
            ++field;
            if (field == 22) {
                start = strtoull(tok + 1, nullptr, 10);
                break;
            }
        }
    }
    // Never 0, so that a record's empty reserved word never matches.
    return static_cast<uint32_t>(start) | 0x80000000u;
}

uint32_t CurrentProcessStamp()
{
    // Cached per process id, so that a forked child computes its own.
    static std::atomic<uint64_t> cached{0};
    uint64_t pidAndStamp = cached.load();
    uint32_t pid = static_cast<uint32_t>(getpid());
    if (pidAndStamp != 0 && static_cast<uint32_t>(pidAndStamp >> 32) == pid) {
        return static_cast<uint32_t>(pidAndStamp);
    }
    const uint32_t stamp = ProcessStamp(static_cast<int32_t>(pid));
    if (stamp != 0)
        cached.store((static_cast<uint64_t>(pid) << 32) | stamp);
    return stamp;
}

uint64_t CurrentPidSpace()
{
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

ProcIdentity CurrentProcIdentity()
{
    const uint32_t pid = static_cast<uint32_t>(getpid()), seen = ProcSelfPid();
    if (seen == pid)
        return {CurrentPidSpace(), pid, CurrentProcessStamp()};
    // /proc/<pid> is another process or none. Each program of a namespace of
    // its own is process 1 there, and the namespace's number comes back once
    // it ended: the id and start /proc gives this process tell it from any
    // other, and only through that same /proc (a mount of its own for each
    // namespace that mounted one).
    const uint64_t mount = CurrentProcMount();
    if (seen == 0 || mount == 0)
        return {0, pid, 0};
    return {mount, seen, ProcessStamp(static_cast<int32_t>(seen))};
}

uint64_t CurrentProcMount()
{
    struct stat st;
    if (stat("/proc/self", &st) != 0)
        return 0;
    return kProcMountTag | (static_cast<uint64_t>(major(st.st_dev) & 0x3FFu) << 20) |
           (minor(st.st_dev) & 0xFFFFFu);
}

} // namespace kv
