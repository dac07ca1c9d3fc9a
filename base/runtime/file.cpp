// Whole-file and partial-file access by path over the C library's streams.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvbase.h"

namespace {

// Whole-file buffers are size + 1 bytes counted in 32 bits.
constexpr int64_t kMaxFileSize = 0xFFFFFFFEll;

// Size of an open stream, or -1 when it cannot be measured.
int64_t StreamSize(FILE *f)
{
    // Seeking to the end and back leaves the stream at offset 0, so a caller can read straight
    // from the start. A stream that cannot seek, such as a pipe, gives -1.
    if (fseeko(f, 0, SEEK_END) != 0)
        return -1;
    const off_t size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

bool Exists(const char *path)
{
    struct stat st;
    // Any stat failure counts as absent, a denied directory search as much as a missing name. stat
    // follows links, so a dangling link is absent too.
    return stat(path, &st) == 0;
}

KvResult WriteAll(const char *path, const char *mode, const void *data, size_t len)
{
    FILE *f = nullptr;
    if (KvFileOpenA(&f, path, mode) != KV_OK)
        return KV_ERR_OPEN;
    const size_t written = fwrite(data, 1, len, f);
    // fwrite may only have filled the stream's buffer. A full disk can first show when fclose
    // flushes it, so the close result counts as part of the write, and the close runs even after a
    // short write.
    const bool closed = fclose(f) == 0;
    return written == len && closed ? KV_OK : KV_ERR_IO;
}

} // namespace

extern "C" {

int32_t KvFileIsExistA(const char *szPath) { return szPath != nullptr && Exists(szPath) ? 1 : 0; }

KvResult KvFileOpenA(FILE **ppFile, const char *szPath, const char *szMode)
{
    if (ppFile == nullptr)
        return KV_ERR_PARAM;
    *ppFile = nullptr;
    if (szPath == nullptr || szMode == nullptr)
        return KV_ERR_PARAM;
    *ppFile = fopen(szPath, szMode);
    return *ppFile != nullptr ? KV_OK : KV_ERR_OPEN;
}

KvResult KvFileClose(FILE **ppFile)
{
    if (ppFile != nullptr && *ppFile != nullptr) {
        // The flush result is dropped here. Clearing the caller's pointer afterwards makes a
        // second call do nothing.
        fclose(*ppFile);
        *ppFile = nullptr;
    }
    return KV_OK;
}

// On success the caller owns the buffer and frees it with KvMemFree. The allocation is one byte
// larger than the file, so an empty file still yields a buffer, with length 0. After a failed read
// the data pointer is null and the length is left as it was.
KvResult KvFileReadA(const char *szPath, uint8_t **ppu1Data, uint32_t *pu4Len, uint32_t u4Unused)
{
    (void)u4Unused;
    if (szPath == nullptr || ppu1Data == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    FILE *f = nullptr;
    if (KvFileOpenA(&f, szPath, "rb") != KV_OK)
        return KV_ERR_OPEN;
    *ppu1Data = nullptr;
    KvResult rc = KV_OK;
    const int64_t size = StreamSize(f);
    void *buffer = nullptr;
    if (size < 0)
        rc = KV_ERR_FILE_SHORT_READ;
    else if (size > kMaxFileSize)
        rc = KV_ERR_DATA_LENGTH; // refused rather than wrapping the 32-bit size
    else if (KvMemAlloc(&buffer, nullptr, static_cast<uint32_t>(size) + 1) != KV_OK)
        rc = KV_ERR_NO_MEMORY;
    else if (fread(buffer, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
        KvMemFree(&buffer);
        rc = KV_ERR_FILE_SHORT_READ;
    }
    fclose(f);
    if (rc == KV_OK) {
        *ppu1Data = static_cast<uint8_t *>(buffer);
        *pu4Len = static_cast<uint32_t>(size);
    }
    return rc;
}

KvResult KvFileReadPartA(const char *szPath, uint32_t u4Offset, uint8_t *pu1Out, uint32_t u4Len)
{
    if (pu1Out == nullptr || u4Len == 0 || szPath == nullptr)
        return KV_ERR_PARAM;
    FILE *f = nullptr;
    if (KvFileOpenA(&f, szPath, "rb") != KV_OK)
        return KV_ERR_OPEN;
    KvResult rc = KV_OK;
    // A range that runs past the end of the file fails as a whole, though the bytes before the end
    // may already be in the caller's buffer.
    if (fseeko(f, static_cast<off_t>(u4Offset), SEEK_SET) != 0 || fread(pu1Out, 1, u4Len, f) != u4Len)
        rc = KV_ERR_INVALID_DATA;
    fclose(f);
    return rc;
}

KvResult KvFileWriteA(const char *szPath, const void *pvData, int32_t i4Len, uint32_t u4Append)
{
    if (pvData == nullptr || i4Len <= 0 || szPath == nullptr)
        return KV_ERR_PARAM;
    // Only the value 1 appends; any other value replaces the file's content. Zero length was
    // refused above, so this call cannot be used to empty a file.
    return WriteAll(szPath, u4Append == 1 ? "a+b" : "wb", pvData, static_cast<size_t>(i4Len));
}

// Overwrites a range by building the whole new file in memory and writing it back. The file must
// already exist, since it is first opened for reading.
KvResult KvFileWritePartA(const char *szPath, uint32_t u4Offset, const void *pvData, uint32_t u4Len)
{
    if (pvData == nullptr || u4Len == 0 || szPath == nullptr)
        return KV_ERR_PARAM;
    FILE *f = nullptr;
    if (KvFileOpenA(&f, szPath, "rb") != KV_OK)
        return KV_ERR_OPEN;
    const int64_t oldSize = StreamSize(f);
    // The sum is taken in 64 bits because offset plus length can exceed 32. With a 10-byte file,
    // offset 12 and length 4 give an end of 16 and a new size of 16, with bytes 10 and 11 zero;
    // offset 2 and length 4 end at 6, so the size stays 10 and the old tail is kept.
    const int64_t end = static_cast<int64_t>(u4Offset) + u4Len;
    const int64_t newSize = oldSize > end ? oldSize : end;
    KvResult rc = KV_OK;
    uint8_t *image = nullptr;
    if (oldSize < 0)
        rc = KV_ERR_INVALID_DATA;
    else if (newSize > kMaxFileSize)
        rc = KV_ERR_DATA_LENGTH;
    else if ((image = static_cast<uint8_t *>(calloc(static_cast<size_t>(newSize), 1))) == nullptr)
        rc = KV_ERR_NO_MEMORY;
    else if (fread(image, 1, static_cast<size_t>(oldSize), f) != static_cast<size_t>(oldSize))
        rc = KV_ERR_INVALID_DATA;
    // The read stream is closed before WriteAll opens the same path with "wb", which truncates it.
    // By then the old content must be complete in the image.
    fclose(f);
    if (rc == KV_OK) {
        // Bytes between the old end and the offset stay 0.
        memcpy(image + u4Offset, pvData, u4Len);
        rc = WriteAll(szPath, "wb", image, static_cast<size_t>(newSize));
    }
    // The image is still null if a check failed before the allocation, and free accepts that.
    free(image);
    return rc;
}

// Creates a directory or an empty file along with its parents. The path is edited in place during
// the walk, so it must be writable memory, not a string literal. System failures come back as the
// raw errno value cast to KvResult.
KvResult KvFileCreateA(char *szPath, uint32_t u4IsDirectory)
{
    if (szPath == nullptr)
        return KV_ERR_PARAM;
    // Each backslash ends a directory that must exist first; the path is
    // cut there for the check and restored at once.
    for (char *p = strchr(szPath, '\\'); p != nullptr; p = strchr(p + 1, '\\')) {
        *p = '\0';
        // The error is kept aside so that the backslash is put back before returning. A leading
        // backslash leaves an empty prefix, which is skipped.
        int err = 0;
        if (szPath[0] != '\0' && !Exists(szPath) && mkdir(szPath, 0777) != 0)
            err = errno;
        *p = '\\';
        if (err != 0)
            return static_cast<KvResult>(err);
    }
    if (Exists(szPath))
        return KV_OK;
    if (u4IsDirectory != 0)
        return mkdir(szPath, 0777) == 0 ? KV_OK : static_cast<KvResult>(errno);
    // O_EXCL makes the call fail with EEXIST if the name appears after the check above, instead of
    // opening what another process made.
    const int fd = open(szPath, O_CREAT | O_EXCL | O_RDWR, 0777);
    if (fd < 0)
        return static_cast<KvResult>(errno);
    close(fd);
    return KV_OK;
}

} // extern "C"
