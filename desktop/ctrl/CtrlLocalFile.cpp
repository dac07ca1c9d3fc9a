// The files a web page may read through the method service. A page names any
// path, so the service reads only regular files below the directories of the
// build setting KV_CTRL_READ_FILE_DIRS, never hidden ones (they hold keys and
// browser profiles), never through a symbolic link out of those directories,
// and never a FIFO or device that would stall the single service thread.
#include "ctrl_service.h"
#include "kv_build_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The calling user's home directory from the password database.
bool HomeDirectory(char *out, size_t size)
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return false;
    const size_t len = strlen(found->pw_dir);
    if (len == 0 || len >= size)
        return false;
    memcpy(out, found->pw_dir, len + 1);
    return true;
}

// True when the resolved path lies below the resolved directory and no
// component after it starts with ".".
bool LiesBelow(const char *path, const char *dir)
{
    size_t dirLen = strlen(dir);
    while (dirLen > 1 && dir[dirLen - 1] == '/')
        --dirLen;
    if (strncmp(path, dir, dirLen) != 0)
        return false;
    const char *rest = path + dirLen;
    if (dirLen == 1 && dir[0] == '/')
        rest = path; // the root directory: every component counts
    if (rest[0] != '/' || rest[1] == '\0')
        return false;
    for (const char *at = rest; at != nullptr && *at != '\0'; at = strchr(at + 1, '/')) {
        if (at[0] == '/' && at[1] == '.')
            return false;
    }
    return true;
}

// True when the resolved path lies below one of the allowed directories.
bool IsAllowed(const char *resolved)
{
    const char *list = KV_CTRL_READ_FILE_DIRS;
    while (*list != '\0') {
        const char *end = strchr(list, ':');
        const size_t len = end ? static_cast<size_t>(end - list) : strlen(list);
        char entry[PATH_MAX];
        size_t used = 0;
        bool ok = len > 0;
        if (ok && list[0] == '~') {
            ok = HomeDirectory(entry, sizeof(entry));
            used = ok ? strlen(entry) : 0;
            ok = ok && used + len < sizeof(entry);
            if (ok) {
                memcpy(entry + used, list + 1, len - 1);
                used += len - 1;
            }
        } else if (ok) {
            ok = len < sizeof(entry);
            if (ok) {
                memcpy(entry, list, len);
                used = len;
            }
        }
        if (ok) {
            entry[used] = '\0';
            char dir[PATH_MAX];
            if (realpath(entry, dir) != nullptr && LiesBelow(resolved, dir))
                return true;
        }
        if (end == nullptr)
            break;
        list = end + 1;
    }
    return false;
}

} // namespace

KvResult CtrlReadAllowedFile(const char *szPath, uint8_t **ppu1Data, uint32_t *pu4Len)
{
    if (ppu1Data == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    *ppu1Data = nullptr;
    *pu4Len = 0;
    char resolved[PATH_MAX];
    if (szPath == nullptr || szPath[0] == '\0' || strnlen(szPath, PATH_MAX) >= PATH_MAX ||
        realpath(szPath, resolved) == nullptr || !IsAllowed(resolved))
        return KV_ERR_PARAM;
    // The resolved path has no link left; O_NOFOLLOW refuses one put there
    // since, and O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return KV_ERR_PARAM;
    struct stat info;
    KvResult rv = KV_OK;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        info.st_size > KV_CTRL_READ_FILE_MAX)
        rv = KV_ERR_PARAM;
    void *block = nullptr;
    const uint32_t size = rv == KV_OK ? static_cast<uint32_t>(info.st_size) : 0;
    if (rv == KV_OK)
        rv = KvMemAlloc(&block, nullptr, size + 1);
    uint32_t got = 0;
    while (rv == KV_OK && got < size) {
        const ssize_t n = read(fd, static_cast<uint8_t *>(block) + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the file shrank: what was read is the content
        got += static_cast<uint32_t>(n);
    }
    close(fd);
    if (rv != KV_OK) {
        KvMemFree(&block);
        return rv;
    }
    static_cast<uint8_t *>(block)[got] = 0;
    *ppu1Data = static_cast<uint8_t *>(block);
    *pu4Len = got;
    return KV_OK;
}
