// A file's bytes read or written in pieces, one read-file or write-file
// command each: one command carries no more than its buffer holds.
#include "drivers/type2/type2_cache_internal.h"

namespace {

constexpr uint32_t kFileNameMax = 32;
// The write command's fixed bytes beside the name: header with extended
// length (7), application, offset, name length and data length (2 each).
constexpr uint32_t kWriteFixed = 15;
// An answer piece fills the answer buffer but for its status word.
constexpr uint32_t kReadPieceMax = KV_T2_BUFFER_SIZE - 2;

} // namespace

uint32_t Type2WriteFileRoom(const char *name)
{
    return KV_T2_BUFFER_SIZE - kWriteFixed - uint32_t(strnlen(name, kFileNameMax));
}

KvResult Type2CmdWriteFileInPieces(uint32_t slot, uint16_t app, const char *name, uint32_t offset,
                                   const uint8_t *data, uint32_t len, uint32_t piece)
{
    if (!name || (!data && len))
        return KV_T2_ERR_PARAM;
    const uint32_t room = Type2WriteFileRoom(name);
    if (piece == 0 || piece > room)
        piece = room;
    for (uint32_t done = 0; done < len;) {
        const uint32_t n = len - done < piece ? len - done : piece;
        KvResult rc = Type2CmdWriteFile(slot, app, name, offset + done, data + done, n);
        if (rc != 0)
            return rc;
        done += n;
    }
    return 0;
}

KvResult Type2CmdReadFileInPieces(uint32_t slot, uint16_t app, const char *name, uint32_t offset,
                                  uint8_t *buf, uint32_t len, uint32_t piece)
{
    if (!name || (!buf && len) || piece == 0)
        return KV_T2_ERR_PARAM;
    if (piece > kReadPieceMax)
        piece = kReadPieceMax;
    // Every byte the card does not deliver reads as zero; the pieces it does
    // deliver are not cleared first.
    for (uint32_t done = 0; done < len;) {
        const uint32_t n = len - done < piece ? len - done : piece;
        uint32_t got = n;
        KvResult rc;
        // While the rest of the buffer has room for any answer, the card's answer lands in place.
        if (len - done >= KV_T2_BUFFER_SIZE)
            rc = Type2CmdReadFileInPlace(slot, app, name, offset + done, uint16_t(n), buf + done, &got);
        else
            rc = Type2CmdReadFile(slot, app, name, offset + done, uint16_t(n), buf + done, &got);
        if (rc != 0) {
            memset(buf + done, 0, len - done);
            return rc;
        }
        if (got < n)
            memset(buf + done + got, 0, len - done - got);
        done += n;
        if (done < len && got < n)
            return KV_T2_ERR_KEYOBJ_SHORT;
    }
    return 0;
}
