// Cryptographic commands of the type-1 card: the chained 80 CC hash and
// cipher commands, signing (plain hash and with display), decryption, key
// generation and import, SM2 key agreement, the device signature and the
// secure settings commands.
#include "fat_internal.h"

#include <string.h>

namespace {

// Sends one extended command: head, 00 Lc_hi Lc_lo, data.
KvResult SendExtended(uint32_t slot, bool secure, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data,
                      uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    // Lc is two bytes in the extended form, so 65535 bytes is the most a single command can carry.
    // Longer data has to be split by the caller, as Chained does.
    if (len > 0xFFFF)
        return KV_ERR_T1_PARAM;
    // The 7 extra bytes are the four head bytes and the three length bytes, 00 Lc_hi Lc_lo.
    FatWipedBuffer cmd(7 + len);
    if (!cmd.data())
        return KV_ERR_NO_MEMORY;
    uint32_t at = FatPutHead(cmd.data(), 0x80, ins, p1, p2);
    at = FatPutExtLen(cmd.data(), at, len);
    if (len)
        memcpy(cmd.data() + at, data, len);
    return secure ? FatSendSecure(slot, cmd.data(), at + len, reply, replyLen)
                  : FatSendPlain(slot, cmd.data(), at + len, reply, replyLen);
}

// Appends tag, one length byte and the value.
bool PutTlv1(uint8_t *buf, uint32_t cap, uint32_t *at, uint8_t tag, const uint8_t *value, uint32_t len)
{
    // The length must fit one byte and the whole record must fit the buffer. On false neither the
    // buffer nor *at has changed.
    if (len > 255 || *at + 2 + len > cap)
        return false;
    buf[(*at)++] = tag;
    buf[(*at)++] = (uint8_t)len;
    if (len)
        memcpy(buf + *at, value, len);
    *at += len;
    return true;
}

// Appends a public point as tag, length 2k, x, y, where k is the key's byteLen. A missing key is
// refused, so callers can't leave out a point. For k = 32 the record takes 2 + 64 = 66 bytes.
bool PutPoint(uint8_t *buf, uint32_t cap, uint32_t *at, uint8_t tag, const BlkAsymKeyTag *key)
{
    // With k at most 64 the length 2k is at most 128 and fits its single byte.
    if (!key || key->byteLen == 0 || key->byteLen > 64)
        return false;
    uint32_t k = key->byteLen;
    if (k > sizeof(key->body.sm2.x) || *at + 2 + 2 * k > cap)
        return false;
    buf[(*at)++] = tag;
    buf[(*at)++] = (uint8_t)(2 * k);
    memcpy(buf + *at, key->body.sm2.x, k);
    memcpy(buf + *at + k, key->body.sm2.y, k);
    *at += 2 * k;
    return true;
}

// Reads a public key record from a reply. A null key means the caller doesn't want it, and the
// reply then counts as a success without being parsed.
KvResult ParseKeyReply(const uint8_t *reply, uint32_t len, BlkAsymKeyTag *key)
{
    if (!key)
        return 0;
    return FatParsePubRecord(reply, len, key, nullptr);
}

// The chained 80 CC data commands: pieces of the maximum command data.
KvResult Chained(uint32_t slot, uint8_t p1, uint8_t lastP1, uint8_t p2, const uint8_t *data, uint32_t len,
                 uint8_t *out, uint32_t *outLen, bool appendReplies)
{
    // The piece size comes from the card's limits for this slot, so the same input can be split
    // differently on another card.
    uint32_t maxCommand = 0;
    KvResult rc = FatMaxLengths(slot, nullptr, &maxCommand);
    if (rc != 0)
        return rc;
    uint32_t room = outLen ? *outLen : 0, total = 0;
    // Empty input still sends one command with lastP1, because a hash or cipher may have to be
    // finished with no data left.
    if (len == 0) {
        const uint8_t cmd[5] = {0x80, 0xCC, lastP1, p2, 0x00};
        uint32_t got = room;
        rc = FatSendPlain(slot, cmd, sizeof(cmd), out, out ? &got : nullptr);
        if (rc == 0 && outLen)
            *outLen = out ? got : 0;
        return rc;
    }
    // Every piece but the last carries p1, and the last carries lastP1. With a limit of 2048, 5000
    // bytes go out as 2048, 2048 and 904, and for FatCmdHashFinal their P1 values are 07, 07 and
    // 08.
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < maxCommand ? len - done : maxCommand;
        bool last = done + n == len;
        uint32_t got = room - total;
        // With appendReplies each reply lands behind the earlier ones and gets only the room left.
        // Without it each reply starts at out again with the full room, so the last one stands,
        // which is what a digest needs.
        uint8_t *target = out ? out + (appendReplies ? total : 0) : nullptr;
        if (!appendReplies)
            got = room;
        rc = SendExtended(slot, false, 0xCC, last ? lastP1 : p1, p2, data + done, n, target,
                          target ? &got : nullptr);
        // An error ends the chain at once. *outLen keeps the caller's value, though out may
        // already hold replies to earlier pieces.
        if (rc != 0)
            return rc;
        if (target)
            total = appendReplies ? total + got : got;
        done += n;
    }
    // Without an output buffer the reported length is 0, not the caller's room.
    if (outLen)
        *outLen = out ? total : 0;
    return 0;
}

// Sends data as 80 34 commands with the kind in P1 and joins their replies in out. On entry
// *outLen is the room in out, and it is changed only on success. The piece size must not be 0, or
// the loop would make no progress.
KvResult Sm2Pieces(uint32_t slot, uint16_t keyRef, uint32_t kind, const uint8_t *data, uint32_t len,
                   uint32_t piece, uint8_t *out, uint32_t *outLen)
{
    uint32_t room = *outLen, total = 0;
    // Only these two kinds name the key, and its reference goes behind the data of their last
    // piece. A First of 96 bytes therefore has 98 bytes of command data.
    bool withRef = kind == kSm2DecFirst || kind == kSm2DecWhole;
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < piece ? len - done : piece;
        bool last = done + n == len;
        uint32_t dataLen = n + (last && withRef ? 2 : 0);
        // 7 bytes of overhead cover the longer length form. A command under 256 data bytes uses
        // only 5 of them.
        FatWipedBuffer cmd(7 + dataLen);
        if (!cmd.data())
            return KV_ERR_NO_MEMORY;
        uint32_t at = FatPutHead(cmd.data(), 0x80, 0x34, (uint8_t)kind, 0x00);
        // Up to 255 bytes use the one-byte length, and from 256 on the length takes the form 00 hi
        // lo.
        if (dataLen < 256)
            cmd.data()[at++] = (uint8_t)dataLen;
        else
            at = FatPutExtLen(cmd.data(), at, dataLen);
        memcpy(cmd.data() + at, data + done, n);
        at += n;
        if (last && withRef)
            at = FatPutU16(cmd.data(), at, keyRef);
        uint32_t got = room - total;
        KvResult rc = FatSendSecure(slot, cmd.data(), at, out ? out + total : nullptr, out ? &got : nullptr);
        if (rc != 0)
            return rc;
        if (out)
            total += got;
        done += n;
    }
    *outLen = total;
    return 0;
}

// Gives the card's command limit rounded down to a multiple of 64, so that full pieces end on a
// 64-byte boundary: a limit of 2000 gives 1984.
KvResult Sm2PieceSize(uint32_t slot, uint32_t *piece)
{
    uint32_t maxCommand = 0;
    KvResult rc = FatMaxLengths(slot, nullptr, &maxCommand);
    if (rc != 0)
        return rc;
    *piece = maxCommand / 64 * 64;
    // A limit below 64 rounds to 0, which would keep the loop in Sm2Pieces from ever advancing.
    return *piece == 0 ? KV_ERR_T1_REPLY : 0;
}

// Plain text a call of an SM2 decryption stream gives. In the order
// C1 || C2 || C3 the first 96 bytes are C1 and 32 bytes of C2 and the last
// 32 bytes are C3; in the order C1 || C3 || C2 the first 96 bytes are C1 and
// C3 and every later byte is C2. A call keeps its last 32 bytes for the next.
uint32_t Sm2StreamOutput(bool c3First, bool first, bool final, uint32_t len)
{
    // The caller must have checked len first, since these subtractions are unsigned: at least 96
    // here, and at least 128 for a first call that isn't final.
    if (first && final)
        return len - 96;
    // For a first call of 256 bytes, 96 go out as First and 128 as Middle, and 32 are kept. With
    // C3 in front only the 128 are plain text; otherwise the First also gives 32 bytes of C2, 160
    // in all.
    if (first)
        return c3First ? len - 128 : len - 96;
    // A middle call sends the 32 bytes kept earlier and keeps 32 new ones, so the output equals
    // len. On the final call the kept 32 bytes add to the output if C3 came first; otherwise they
    // make up for the C3 at the end.
    return final && c3First ? len + 32 : len;
}

// Ends a whole decryption the card still collects pieces for: a piece of
// another kind, which the card refuses (6700) after dropping what it kept.
void EndSm2Pile(uint32_t slot)
{
    // The result is ignored because a refusal is the expected answer.
    uint8_t cmd[5 + 64] = {0x80, 0x34, kSm2DecMiddle, 0x00, 64};
    FatSendSecure(slot, cmd, sizeof(cmd), nullptr, nullptr);
}

// Sends one part of a stream and appends its plain text at out + *total. *room is the capacity of
// the whole buffer, and *total moves only on success, so the calls can follow each other without
// any pointer arithmetic in the caller.
KvResult Sm2Send(uint32_t slot, uint16_t keyRef, uint32_t kind, const uint8_t *data, uint32_t len,
                 uint32_t piece, uint8_t *out, uint32_t *room, uint32_t *total)
{
    // A part may be empty, such as the Middle part of a first call of exactly 128 bytes. Nothing
    // is sent then.
    if (len == 0)
        return 0;
    uint32_t got = *room - *total;
    KvResult rc = Sm2Pieces(slot, keyRef, kind, data, len, piece, out + *total, &got);
    if (rc == 0)
        *total += got;
    return rc;
}

} // namespace

// Gives the card the other side's ID (C0), public key (C1) and temporary key (C2) in one short
// command. No reply is read.
KvResult FatCmdSm2AgreeKey(uint32_t slot, const uint8_t *peerId, uint32_t peerIdLen,
                           const BlkAsymKeyTag *peerKey, const BlkAsymKeyTag *peerTempKey)
{
    uint8_t cmd[5 + 255];
    // Writing starts behind the head and Lc, which are filled in once the length is known. The
    // buffer size also limits the data to 255 bytes: two points with 32-byte coordinates take 132,
    // which leaves 121 for the ID.
    uint32_t at = 5;
    if (!PutTlv1(cmd, sizeof(cmd), &at, 0xC0, peerId, peerIdLen) ||
        !PutPoint(cmd, sizeof(cmd), &at, 0xC1, peerKey) ||
        !PutPoint(cmd, sizeof(cmd), &at, 0xC2, peerTempKey))
        return KV_ERR_T1_PARAM;
    FatPutHead(cmd, 0x80, 0x87, 0x00, 0x00);
    cmd[4] = (uint8_t)(at - 5);
    return FatSendPlain(slot, cmd, at, nullptr, nullptr);
}

// Sends both sides' data in one command and reads the card's own temporary public key from the
// reply. ownTempKey may be null if the caller doesn't need it.
KvResult FatCmdSm2AgreeDataAndKey(uint32_t slot, uint16_t keyRef, uint8_t algCode, const uint8_t *ownId,
                                  uint32_t ownIdLen, const BlkAsymKeyTag *peerKey,
                                  const BlkAsymKeyTag *peerTempKey, const uint8_t *peerId, uint32_t peerIdLen,
                                  BlkAsymKeyTag *ownTempKey)
{
    uint8_t cmd[5 + 255];
    uint32_t at = 5;
    const uint8_t ref[2] = {(uint8_t)(keyRef >> 8), (uint8_t)keyRef};
    // All five records share 255 bytes. With 32-byte coordinates the key reference takes 4, the
    // points 132 and the two ID headers 4, so the two IDs together may have 115 bytes.
    if (!PutTlv1(cmd, sizeof(cmd), &at, 0xC0, ref, 2) ||
        !PutTlv1(cmd, sizeof(cmd), &at, 0xC1, ownId, ownIdLen) ||
        !PutPoint(cmd, sizeof(cmd), &at, 0xC2, peerKey) ||
        !PutPoint(cmd, sizeof(cmd), &at, 0xC3, peerTempKey) ||
        !PutTlv1(cmd, sizeof(cmd), &at, 0xC4, peerId, peerIdLen))
        return KV_ERR_T1_PARAM;
    FatPutHead(cmd, 0x80, 0x85, 0x00, algCode);
    cmd[4] = (uint8_t)(at - 5);
    uint8_t reply[KV_T1_BULK_REPLY];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = FatSendPlain(slot, cmd, at, reply, &replyLen);
    return rc != 0 ? rc : ParseKeyReply(reply, replyLen, ownTempKey);
}

KvResult FatCmdSm2AgreeData(uint32_t slot, uint16_t keyRef, uint8_t algCode, const uint8_t *ownId,
                            uint32_t ownIdLen, BlkAsymKeyTag *ownTempKey)
{
    // The two-byte key reference goes in front of the ID, so 253 bytes of ID fill the 255 that Lc
    // can state.
    if (ownIdLen > 253 || (ownIdLen && !ownId))
        return KV_ERR_T1_PARAM;
    uint8_t cmd[5 + 255];
    uint32_t at = FatPutHead(cmd, 0x80, 0x83, 0x00, algCode);
    // The data has no tags here: the key reference comes first and the ID is whatever follows it.
    cmd[at++] = (uint8_t)(2 + ownIdLen);
    at = FatPutU16(cmd, at, keyRef);
    if (ownIdLen)
        memcpy(cmd + at, ownId, ownIdLen);
    at += ownIdLen;
    uint8_t reply[KV_T1_BULK_REPLY];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = FatSendPlain(slot, cmd, at, reply, &replyLen);
    return rc != 0 ? rc : ParseKeyReply(reply, replyLen, ownTempKey);
}

// Uses the same instruction, 38, as FatCmdSign and FatCmdSignResult. P1 tells them apart: 01
// signs, 02 cancels and 03 fetches the result.
KvResult FatCmdCancel(uint32_t slot)
{
    const uint8_t cmd[5] = {0x80, 0x38, 0x02, 0x00, 0x00};
    return FatSendPlain(slot, cmd, sizeof(cmd), nullptr, nullptr);
}

// Starts a hash with P1 06. The data must fit one short command, because this step isn't chained
// as FatCmdHashUpdate is.
KvResult FatCmdHashInit(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len)
{
    if (len > 255 || (len && !data))
        return KV_ERR_T1_PARAM;
    uint8_t cmd[5 + 255] = {0x80, 0xCC, 0x06, p2, (uint8_t)len};
    if (len)
        memcpy(cmd + 5, data, len);
    return FatSendPlain(slot, cmd, 5 + len, nullptr, nullptr);
}

KvResult FatCmdHashUpdate(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len)
{
    // Chained would send an empty command for no data, so an empty update returns before reaching
    // the card.
    if (len == 0)
        return 0;
    return Chained(slot, 0x07, 0x07, p2, data, len, nullptr, nullptr, false);
}

// Even with no data left this sends a command, so the digest is still fetched. On entry *digestLen
// is the room in digest.
KvResult FatCmdHashFinal(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len, uint8_t *digest,
                         uint32_t *digestLen)
{
    // The last piece carries 08 so that the card finishes and answers the digest.
    return Chained(slot, 0x07, 0x08, p2, data, len, digest, digestLen, false);
}

// Starts a cipher either with a key sent in the command (P1 01) or with a key the card finds by
// keyIndex (P1 04). A non-null key selects the first form, and keyIndex is then ignored.
KvResult FatCmdCipherInit(uint32_t slot, uint8_t p2, uint8_t keyIndex, const uint8_t *key, uint32_t keyLen,
                          uint8_t mode, const uint8_t *iv, uint32_t ivLen)
{
    // The data is the mode, the key or its one-byte index, and the IV. A 16-byte key and a 16-byte
    // IV give 1 + 16 + 16 = 33, while an index gives 1 + 1 + 16 = 18.
    uint32_t dataLen = 1 + (key ? keyLen : 1) + ivLen;
    if (dataLen > 255 || (ivLen && !iv))
        return KV_ERR_T1_PARAM;
    uint8_t cmd[5 + 255];
    uint32_t at = FatPutHead(cmd, 0x80, 0xCC, key ? 0x01 : 0x04, p2);
    cmd[at++] = (uint8_t)dataLen;
    cmd[at++] = mode;
    if (key) {
        memcpy(cmd + at, key, keyLen);
        at += keyLen;
    } else {
        cmd[at++] = keyIndex;
    }
    if (ivLen)
        memcpy(cmd + at, iv, ivLen);
    at += ivLen;
    // A command that contains a key goes through its own send function, and only the form with an
    // index is sent plain.
    KvResult rc = key ? FatSendKeyMaterial(slot, cmd, at) : FatSendPlain(slot, cmd, at, nullptr, nullptr);
    // The stack buffer may hold the key, so it is cleared whether or not the command succeeded.
    KvMemSafeClear(cmd, sizeof(cmd));
    return rc;
}

// Sends every piece with P1 02 and joins the replies in out. On entry *outLen is the room for all
// of them together, and on success it is their total length.
KvResult FatCmdCipherUpdate(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len, uint8_t *out,
                            uint32_t *outLen)
{
    if (!out || !outLen)
        return KV_ERR_PARAM;
    return Chained(slot, 0x02, 0x02, p2, data, len, out, outLen, true);
}

// Differs from the update only in P1 03. With no data it still sends one command, so output the
// card has yet to give can be read.
KvResult FatCmdCipherFinal(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len, uint8_t *out,
                           uint32_t *outLen)
{
    if (!out || !outLen)
        return KV_ERR_PARAM;
    return Chained(slot, 0x03, 0x03, p2, data, len, out, outLen, true);
}

KvResult FatCmdSign(uint32_t slot, uint16_t keyRef, uint8_t signCode, const uint8_t *hash, uint32_t hashLen,
                    uint8_t *sig, uint32_t *sigLen)
{
    // The 11 bytes before the hash and 244 bytes of hash make a command of 255 bytes.
    if (hashLen > 244 || (hashLen && !hash))
        return KV_ERR_T1_PARAM;
    // The 6 bytes counted besides the hash are C0 02 with the key reference and C1 with the hash
    // length. A 32-byte hash gives Lc 38 and a command of 43 bytes.
    uint8_t cmd[5 + 255] = {0x80,
                            0x38,
                            0x01,
                            signCode,
                            (uint8_t)(6 + hashLen),
                            0xC0,
                            0x02,
                            (uint8_t)(keyRef >> 8),
                            (uint8_t)keyRef,
                            0xC1,
                            (uint8_t)hashLen};
    if (hashLen)
        memcpy(cmd + 11, hash, hashLen);
    return FatSendSecure(slot, cmd, 11 + hashLen, sig, sigLen);
}

KvResult FatCmdSignResult(uint32_t slot, uint8_t *sig, uint32_t *sigLen)
{
    const uint8_t cmd[5] = {0x80, 0x38, 0x03, 0x00, 0x80};
    return FatSendSecure(slot, cmd, sizeof(cmd), sig, sigLen);
}

KvResult FatCmdSignDisplay(uint32_t slot, uint8_t kind, const BlkT1SignDisplayTag *head, const uint8_t *data,
                           uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    if (len && !data)
        return KV_ERR_PARAM;
    // These three kinds start with a structured body of key reference, head and data. The others
    // send data just as it is, with P2 00, and ignore head.
    bool headed = kind == 0x01 || kind == 0x04 || kind == 0x81;
    if (!headed)
        return SendExtended(slot, true, 0x38, kind, 0x00, data, len, reply, replyLen);
    if (!head || head->u4HeadLen > 255 || (head->u4HeadLen && !head->pu1Head))
        return KV_ERR_PARAM;
    // The code FFFFFFFF means that there is none. The four code bytes and the flag byte are then
    // left out of C2.
    bool coded = head->u4Code != 0xFFFFFFFFu;
    uint32_t c2Len = (coded ? 5 : 0) + len;
    // Adds up C0 02 with the reference (4), C1 with its one-byte length (2), the head, C2 with its
    // two-byte length (3) and the C2 value. A 10-byte head and 100 data bytes with a code give 4 +
    // 2 + 10 + 3 + 105 = 124.
    uint64_t total = 4 + 2 + (uint64_t)head->u4HeadLen + 3 + c2Len;
    if (c2Len > 0xFFFF || total > 0xFFFF)
        return KV_ERR_T1_PARAM;
    FatWipedBuffer body((uint32_t)total);
    if (!body.data())
        return KV_ERR_NO_MEMORY;
    uint8_t *b = body.data();
    uint32_t at = 0;
    b[at++] = 0xC0;
    b[at++] = 0x02;
    at = FatPutU16(b, at, head->u2KeyRef);
    b[at++] = 0xC1;
    b[at++] = (uint8_t)head->u4HeadLen;
    if (head->u4HeadLen)
        memcpy(b + at, head->pu1Head, head->u4HeadLen);
    at += head->u4HeadLen;
    b[at++] = 0xC2;
    at = FatPutU16(b, at, c2Len);
    if (coded) {
        at = FatPutU16(b, at, head->u4Code >> 16);
        at = FatPutU16(b, at, head->u4Code & 0xFFFF);
        b[at++] = head->u1Flag;
    }
    if (len)
        memcpy(b + at, data, len);
    at += len;
    return SendExtended(slot, true, 0x38, kind, head->u1SignCode, b, at, reply, replyLen);
}

KvResult FatCmdDecrypt(uint32_t slot, uint16_t keyRef, const uint8_t *data, uint32_t len, uint8_t *out,
                       uint32_t *outLen)
{
    if (len > 537 || (len && !data))
        return KV_ERR_T1_PARAM;
    // The key reference travels in P1 and P2, so the command data is the ciphertext alone:
    // reference 1234 gives P1 12 and P2 34.
    return SendExtended(slot, true, 0x8A, (uint8_t)(keyRef >> 8), (uint8_t)keyRef, data, len, out, outLen);
}

KvResult FatCmdImportKey(uint32_t slot, uint16_t wrapRef, uint16_t pubFile, uint16_t priFile,
                         const BlkT1ImportRecordTag *record, const BlkAsymKeyTag *pubKey)
{
    // Each length goes into a two-byte field, hence the limit of FFFF on both keys.
    if (!record || (record->u4SessionKeyLen && !record->pu1SessionKey) ||
        (record->u4PrivateKeyLen && !record->pu1PrivateKey) || record->u4SessionKeyLen > 0xFFFF ||
        record->u4PrivateKeyLen > 0xFFFF)
        return KV_ERR_PARAM;
    const uint32_t wrap = record->u4WrapAlg, type = record->u4KeyType;
    // Byte 0 selects the form of import and is set further down. Bytes 1 to 3 stay zero, and the
    // wrapping key and the two files take two bytes each from byte 6 on.
    uint8_t head[12] = {0, 0, 0, 0, (uint8_t)wrap, (uint8_t)type};
    FatPutU16(head, 6, wrapRef);
    FatPutU16(head, 8, pubFile);
    FatPutU16(head, 10, priFile);

    // Room for the largest body: the head, three records with 3-byte headers, and up to 128 bytes
    // of public point. The split import reuses this buffer for each of its commands.
    uint64_t room = sizeof(head) + 3 + record->u4SessionKeyLen + 3 + record->u4PrivateKeyLen + 3 + 128;
    if (room > 0xFFFF + 3)
        return KV_ERR_T1_PARAM;
    FatWipedBuffer body((uint32_t)room);
    if (!body.data())
        return KV_ERR_NO_MEMORY;
    uint8_t *b = body.data();
    uint32_t at = 0;

    if (type == 2) {
        // The split import: the session key, then the private key in a
        // 1280-byte piece and the rest; only the first command has the head.
        const uint32_t first = 1280;
        // The second command has a fixed size of 1280 bytes, so a shorter private key can't be
        // sent this way. One of exactly 1280 bytes still gets a third command, with an empty C1.
        if (record->u4PrivateKeyLen < first)
            return KV_ERR_SLOT_PARAM;
        head[0] = 0x03;
        memcpy(b, head, sizeof(head));
        at = sizeof(head);
        b[at++] = 0xC0;
        at = FatPutU16(b, at, record->u4SessionKeyLen);
        memcpy(b + at, record->pu1SessionKey, record->u4SessionKeyLen);
        at += record->u4SessionKeyLen;
        // P1 counts the three commands, 01 to 03, and they must go out in this order. The first
        // error ends the import, and the remaining commands are not sent.
        KvResult rc = SendExtended(slot, true, 0xFA, 0x01, 0x02, b, at, nullptr, nullptr);
        if (rc != 0)
            return rc;
        at = 0;
        b[at++] = 0xC1;
        at = FatPutU16(b, at, 0x0500);
        memcpy(b + at, record->pu1PrivateKey, first);
        at += first;
        if ((rc = SendExtended(slot, true, 0xFA, 0x02, 0x02, b, at, nullptr, nullptr)) != 0)
            return rc;
        // A private key of 1500 bytes, for example, leaves 220 for the third command.
        uint32_t rest = record->u4PrivateKeyLen - first;
        at = 0;
        b[at++] = 0xC1;
        at = FatPutU16(b, at, rest);
        memcpy(b + at, record->pu1PrivateKey + first, rest);
        at += rest;
        return SendExtended(slot, true, 0xFA, 0x03, 0x02, b, at, nullptr, nullptr);
    }

    // Only type 128 has forms of its own: 01 without wrapping and 02 with wrapping algorithm 8.
    // Every other combination that gets here uses 00.
    head[0] = (wrap == 0 && type == 128) ? 0x01 : (wrap == 8 && type == 128) ? 0x02 : 0x00;
    memcpy(b, head, sizeof(head));
    at = sizeof(head);
    // Without wrapping there is no session key to send, so C0 is left out even if the record has
    // one.
    if (wrap != 0) {
        b[at++] = 0xC0;
        at = FatPutU16(b, at, record->u4SessionKeyLen);
        memcpy(b + at, record->pu1SessionKey, record->u4SessionKeyLen);
        at += record->u4SessionKeyLen;
    }
    b[at++] = 0xC1;
    at = FatPutU16(b, at, record->u4PrivateKeyLen);
    memcpy(b + at, record->pu1PrivateKey, record->u4PrivateKeyLen);
    at += record->u4PrivateKeyLen;
    // The public point goes along for type 128 only; for other types pubKey is ignored.
    // Coordinates are limited to 32 bytes, so C2 holds at most 64.
    if (pubKey && type == 128) {
        uint32_t k = pubKey->byteLen;
        if (k == 0 || k > 32)
            return KV_ERR_T1_PARAM;
        b[at++] = 0xC2;
        at = FatPutU16(b, at, 2 * k);
        memcpy(b + at, pubKey->body.sm2.x, k);
        memcpy(b + at + k, pubKey->body.sm2.y, k);
        at += 2 * k;
    }
    return SendExtended(slot, true, 0xFA, 0x00, 0x02, b, at, nullptr, nullptr);
}

KvResult FatCmdEraseConfirm(uint32_t slot, uint16_t word1, uint16_t word2, const uint16_t *ranges,
                            uint32_t rangeCount)
{
    // Each range is a pair of 16-bit words, 4 bytes in all. 62 ranges and the two leading words
    // make 252 bytes, and one more range would give 256, too much for the one-byte Lc.
    if (rangeCount > 62 || (rangeCount && !ranges))
        return KV_ERR_T1_PARAM;
    uint8_t cmd[5 + 255];
    uint32_t at = FatPutHead(cmd, 0x80, 0x39, 0x00, 0x00);
    cmd[at++] = (uint8_t)(4 + 4 * rangeCount);
    at = FatPutU16(cmd, at, word1);
    at = FatPutU16(cmd, at, word2);
    // The count is in pairs, so ranges must hold 2 * rangeCount words.
    for (uint32_t i = 0; i < 2 * rangeCount; ++i)
        at = FatPutU16(cmd, at, ranges[i]);
    return FatSendSecure(slot, cmd, at, nullptr, nullptr);
}

KvResult FatCmdUpdateProtectKey(uint32_t slot, const uint8_t *key, uint32_t keyLen,
                                const BlkT1ProtectKeyTrailerTag *trailer)
{
    // The trailer adds 22 bytes: version, two '0' characters, 14 characters of time and 4 last
    // bytes. A 16-byte key with a trailer gives a D2 value of 38 bytes and Lc 40.
    uint32_t len = keyLen + (trailer ? 2 + 2 + 14 + 4 : 0);
    if (len + 2 > 255 || (keyLen && !key))
        return KV_ERR_T1_PARAM;
    uint8_t cmd[5 + 255];
    uint32_t at = FatPutHead(cmd, 0x80, 0x33, 0x00, 0x00);
    cmd[at++] = (uint8_t)(len + 2);
    cmd[at++] = 0xD2;
    cmd[at++] = (uint8_t)len;
    if (keyLen)
        memcpy(cmd + at, key, keyLen);
    at += keyLen;
    if (trailer) {
        at = FatPutU16(cmd, at, trailer->u2Version);
        cmd[at++] = '0';
        cmd[at++] = '0';
        // Exactly 14 characters are copied, without a terminating zero, so szTime must hold a full
        // time.
        memcpy(cmd + at, trailer->szTime, 14);
        at += 14;
        memcpy(cmd + at, trailer->au1Last, 4);
        at += 4;
    }
    KvResult rc = FatSendSecure(slot, cmd, at, nullptr, nullptr);
    // The key was copied into this buffer, so it is cleared on success and failure alike.
    KvMemSafeClear(cmd, sizeof(cmd));
    return rc;
}

KvResult FatCmdProfileParam(uint32_t slot, uint16_t value, uint8_t *reply, uint32_t *replyLen)
{
    // Shares instruction 33 with FatCmdUpdateProtectKey. The tag tells them apart: 88 with a
    // two-byte value here, D2 there.
    const uint8_t cmd[9] = {0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, (uint8_t)(value >> 8), (uint8_t)value};
    return FatSendSecure(slot, cmd, sizeof(cmd), reply, replyLen);
}

KvResult FatCmdSm2Decrypt(uint32_t slot, uint16_t keyRef, uint32_t kind, const uint8_t *data, uint32_t len,
                          uint8_t *out, uint32_t *outLen)
{
    if (kind > kSm2DecWhole)
        return KV_ERR_T1_PARAM;
    if (!outLen)
        return KV_ERR_PARAM;
    // Empty input is a success with no output, and nothing is sent.
    if (len == 0) {
        *outLen = 0;
        return 0;
    }
    uint32_t piece = 0;
    KvResult rc = Sm2PieceSize(slot, &piece);
    if (rc != 0)
        return rc;
    // A Middle must be whole 64-byte blocks, and a First 96 bytes plus whole blocks, such as 96,
    // 160 or 224. A Last needs at least 32 bytes. A Whole may take at most three commands, which
    // is 5952 bytes with a piece of 1984.
    bool ok = kind == kSm2DecMiddle  ? len % 64 == 0
              : kind == kSm2DecFirst ? len >= 96 && (len - 96) % 64 == 0
              : kind == kSm2DecLast  ? len >= 32
                                     : (len + piece - 1) / piece <= 3;
    if (!ok || !data)
        return KV_ERR_T1_REPLY;
    return Sm2Pieces(slot, keyRef, kind, data, len, piece, out, outLen);
}

// Decrypts a ciphertext that arrives over several calls. Each call but the last keeps its final 32
// bytes in state, because they may be C3 and must then go out with the Last command. state must
// have u4Started at 0 before a new stream, and the same state must be passed until the final call.
KvResult FatSm2DecryptStream(uint32_t slot, uint16_t keyRef, BlkT1Sm2StreamTag *state, uint32_t final,
                             const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    if (!state || !outLen || (len && !data))
        return KV_ERR_PARAM;
    bool first = !state->u4Started;
    // C1 (64) and C3 (32) carry no plain text.
    if (first && len <= 96)
        return KV_ERR_T1_REPLY;
    // Besides the 96 bytes of the First command, 32 must remain to be kept for the next call.
    if (first && !final && len < 96 + 32)
        return KV_ERR_T1_REPLY;
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = FatCmdGetDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    const uint32_t need = Sm2StreamOutput(info->u4OptionBit0 != 0, first, final != 0, len);
    // A null out only asks for the size. No ciphertext is sent and state is untouched, so the same
    // data can be passed again with a buffer.
    if (!out) {
        *outLen = need;
        return 0;
    }
    // This is checked before any data goes to the card, so the caller can repeat the call with a
    // buffer of the reported size.
    if (*outLen < need) {
        *outLen = need;
        return KV_ERR_T1_SMALL;
    }
    uint32_t piece = 0;
    if ((rc = Sm2PieceSize(slot, &piece)) != 0)
        return rc;
    uint32_t room = *outLen, total = 0;
    // A ciphertext complete in one call goes out as a Whole decryption and doesn't touch state.
    if (first && final) {
        if ((rc = FatCmdSm2Decrypt(slot, keyRef, kSm2DecWhole, data, len, out, &room)) != 0)
            return rc;
        // The card answers a ciphertext whose C3 does not verify without data
        // and keeps it for a further piece: that is a refusal, and the card's
        // pile is ended so that the next decryption starts clean.
        if (room != need) {
            // All the expected bytes are cleared, not just those answered, so no partial plain
            // text is left with the caller.
            KvMemSafeClear(out, need);
            EndSm2Pile(slot);
            return KV_T1_SW(0x6A80);
        }
        *outLen = room;
        return 0;
    }
    if (!final) {
        uint32_t from;
        if (first) {
            // The Middle data of this first call uses pieces of piece - 192, which must stay above
            // zero for the sending loop to advance.
            if (piece <= 192)
                return KV_ERR_T1_REPLY;
            if ((rc = Sm2Send(slot, keyRef, kSm2DecFirst, data, 96, piece, out, &room, &total)) != 0)
                return rc;
            // Set only once the card has taken the First command. If that command fails, the next
            // call begins a stream anew.
            state->u4Started = 1;
            if ((rc = Sm2Send(slot, keyRef, kSm2DecMiddle, data + 96, len - 96 - 32, piece - 192, out, &room,
                              &total)) != 0)
                return rc;
            from = len - 32;
        } else {
            // 32 bytes complete the block with the kept tail, and another 32 are kept in their
            // place.
            if (len < 64)
                return KV_ERR_T1_REPLY;
            // The kept 32 bytes and the first 32 new ones form one 64-byte block. Of a 192-byte
            // call, 32 go out here and 128 in the next send, and 32 are kept, so 64 + 128 = 192
            // bytes reach the card.
            uint8_t joined[64];
            memcpy(joined, state->au1Tail, 32);
            memcpy(joined + 32, data, 32);
            rc = Sm2Send(slot, keyRef, kSm2DecMiddle, joined, 64, piece, out, &room, &total);
            KvMemSafeClear(joined, sizeof(joined));
            if (rc != 0)
                return rc;
            if ((rc = Sm2Send(slot, keyRef, kSm2DecMiddle, data + 32, len - 64, piece, out, &room, &total)) !=
                0)
                return rc;
            from = len - 32;
        }
        memcpy(state->au1Tail, data + from, 32);
        *outLen = total;
        return 0;
    }
    // Last call of a stream.
    state->u4Started = 0;
    // The start mark is cleared before anything is sent, so a failed last call ends the stream as
    // well. Up to 64 bytes fit one Last command with the kept tail; with no new data the tail goes
    // out alone.
    if (len <= 64) {
        uint8_t joined[32 + 64];
        memcpy(joined, state->au1Tail, 32);
        if (len)
            memcpy(joined + 32, data, len);
        rc = Sm2Send(slot, keyRef, kSm2DecLast, joined, 32 + len, piece, out, &room, &total);
        KvMemSafeClear(joined, sizeof(joined));
    } else {
        uint8_t joined[64];
        memcpy(joined, state->au1Tail, 32);
        memcpy(joined + 32, data, 32);
        rc = Sm2Send(slot, keyRef, kSm2DecMiddle, joined, 64, piece, out, &room, &total);
        KvMemSafeClear(joined, sizeof(joined));
        uint32_t done = 32;
        // Full pieces go out as Middle until at most one piece is left for Last. With 5000 bytes
        // and a piece of 1984, 32 go with the tail, then 1984 twice, and Last gets 1000.
        while (rc == 0 && len - done > piece) {
            rc = Sm2Send(slot, keyRef, kSm2DecMiddle, data + done, piece, piece, out, &room, &total);
            done += piece;
        }
        if (rc == 0)
            rc = Sm2Send(slot, keyRef, kSm2DecLast, data + done, len - done, piece, out, &room, &total);
    }
    // The kept bytes are no longer needed and are wiped even after an error, whereas *outLen is
    // set only on success.
    KvMemSafeClear(state->au1Tail, sizeof(state->au1Tail));
    if (rc == 0)
        *outLen = total;
    return rc;
}

KvResult FatCmdGenKey(uint32_t slot, uint16_t pubFile, uint16_t priFile, uint8_t algCode, uint16_t usage,
                      BlkAsymKeyTag *key)
{
    uint8_t cmd[11];
    uint32_t at;
    // File 0 asks for a key pair without naming any files: P1 is 03 and the command has no data.
    // priFile and usage are ignored in this case.
    if (pubFile == 0) {
        at = FatPutHead(cmd, 0x80, 0x46, 0x03, algCode);
        cmd[at++] = 0x00;
    } else {
        BlkFatDevInfoTag *info = nullptr;
        KvResult rc = FatCmdGetDevInfo(slot, &info);
        if (rc != 0)
            return rc;
        // The top bit of this device byte decides whether the command carries a usage word, making
        // its data 6 bytes instead of 4.
        bool withUsage = info->au1DevBytes[3] & 0x80;
        at = FatPutHead(cmd, 0x80, 0x46, 0x00, algCode);
        cmd[at++] = withUsage ? 6 : 4;
        at = FatPutU16(cmd, at, pubFile);
        at = FatPutU16(cmd, at, priFile);
        if (withUsage) {
            void *attr = nullptr;
            uint32_t confirm = 0;
            // A confirm word of 1 in the slot's attributes replaces the caller's usage with 0005.
            // If the attributes can't be read, confirm stays 0 and the caller's value is used.
            if (SlotGetDrvAttr(slot, &attr) == 0 && attr)
                confirm = static_cast<const BlkT1DrvAttrTag *>(attr)->u4ConfirmWord;
            at = FatPutU16(cmd, at, confirm == 1 ? 0x0005 : usage);
        }
    }
    // The reply may contain the private key, so it is held in the wiped buffer type and not in a
    // plain array.
    FatWipedBuffer reply(KV_T1_BULK_REPLY);
    if (!reply.data())
        return KV_ERR_NO_MEMORY;
    uint32_t replyLen = reply.size();
    KvResult rc = FatSendSecure(slot, cmd, at, reply.data(), &replyLen);
    // Without a key to fill, or with an empty reply, the generation counts as done and nothing is
    // parsed.
    if (rc != 0 || !key || replyLen == 0)
        return rc;
    uint32_t used = 0;
    if ((rc = FatParsePubRecord(reply.data(), replyLen, key, &used)) != 0)
        return rc;
    uint32_t n = key->byteLen;
    // The size of a reply that holds both records: 12 + 256 + 640 = 908 for an RSA key of 256
    // bytes, 8 + 96 = 104 for another key of 32 bytes. A shorter reply fills in only the public
    // part.
    uint32_t whole = key->algorithm == KV_ASYM_ALG_RSA ? 12 + n + 5 * n / 2 : 8 + 3 * n;
    if (replyLen >= whole)
        rc = FatParsePriRecord(reply.data() + used, replyLen - used, key);
    return rc;
}

// Copies the values of C0, C1 and C2 from a reply of one-byte tags and two-byte lengths. Each
// length holds the room on entry and the size copied on return. A tag absent from the reply leaves
// its length as the caller set it, so an unchanged value doesn't prove that data came.
KvResult FatParseDevSignature(const uint8_t *reply, uint32_t len, uint8_t *c0, uint16_t *c0Len, uint8_t *c1,
                              uint16_t *c1Len, uint8_t *c2, uint16_t *c2Len)
{
    uint32_t at = 0;
    // at never passes len, so the subtraction can't wrap. One or two bytes left at the end are too
    // few for a header and are ignored.
    while (len - at >= 3) {
        uint8_t tag = reply[at];
        uint32_t n = FatGetU16(reply + at + 1);
        at += 3;
        if (n > len - at)
            return KV_ERR_T1_REPLY;
        // An unknown tag, or one whose buffer or length pointer is null, is stepped over, so
        // callers can ask for just some of the values.
        uint8_t *target = tag == 0xC0 ? c0 : tag == 0xC1 ? c1 : tag == 0xC2 ? c2 : nullptr;
        uint16_t *targetLen = tag == 0xC0 ? c0Len : tag == 0xC1 ? c1Len : tag == 0xC2 ? c2Len : nullptr;
        if (target && targetLen) {
            // Values copied before this error stay in the caller's buffers.
            if (n > *targetLen)
                return KV_ERR_T1_SMALL;
            memcpy(target, reply + at, n);
            *targetLen = (uint16_t)n;
        }
        at += n;
    }
    return 0;
}

KvResult FatCmdGetDevSignature(uint32_t slot, const BlkT1DevSignRequestTag *request, uint8_t *c0,
                               uint16_t *c0Len, uint8_t *c1, uint16_t *c1Len, uint8_t *c2, uint16_t *c2Len)
{
    if (!request || (request->u2Data1Len && !request->pu1Data1) ||
        (request->u1Data2Len && !request->pu1Data2))
        return KV_ERR_PARAM;
    // The fixed 15 bytes are C0 08 with its 8-byte value (10), C1 with a two-byte length (3) and
    // C2 with a one-byte length (2). Data of 32 and 16 bytes gives a body of 63.
    uint32_t len = 15 + request->u2Data1Len + request->u1Data2Len;
    if (len > 0xFFFF)
        return KV_ERR_T1_PARAM;
    FatWipedBuffer body(len);
    if (!body.data())
        return KV_ERR_NO_MEMORY;
    uint8_t *b = body.data();
    uint32_t at = 0;
    b[at++] = 0xC0;
    b[at++] = 0x08;
    b[at++] = 0x00;
    // The fields go out in the card's order: u2Word2, the three bytes, then u2Word1. With the
    // leading 00 they fill the 8 bytes announced for C0.
    at = FatPutU16(b, at, request->u2Word2);
    memcpy(b + at, request->au1Bytes, 3);
    at += 3;
    at = FatPutU16(b, at, request->u2Word1);
    b[at++] = 0xC1;
    at = FatPutU16(b, at, request->u2Data1Len);
    if (request->u2Data1Len)
        memcpy(b + at, request->pu1Data1, request->u2Data1Len);
    at += request->u2Data1Len;
    b[at++] = 0xC2;
    b[at++] = request->u1Data2Len;
    if (request->u1Data2Len)
        memcpy(b + at, request->pu1Data2, request->u1Data2Len);
    at += request->u1Data2Len;
    uint8_t reply[KV_T1_BULK_REPLY];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = SendExtended(slot, false, 0xFB, 0x00, 0x00, b, at, reply, &replyLen);
    if (rc != 0)
        return rc;
    return FatParseDevSignature(reply, replyLen, c0, c0Len, c1, c1Len, c2, c2Len);
}
