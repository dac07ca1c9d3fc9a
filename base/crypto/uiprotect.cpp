// Dialog payload protection: seed-to-key derivation, the authentication blob
// and its check. The format is fixed because the dialog server reads it.
#include <stddef.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "crypto/bytes.h"
#include "kvbase.h"

using kv::crypto::LoadLe32;
using kv::crypto::StoreLe32;
using kv::crypto::Wipe;

namespace {

// Hashed by sizeof, so exactly these 13 characters count and no terminating zero does. Changing
// one changes every key that TripleDes168GenKey derives.
const char kDerivationText[13] = {'Q', 'u', 'o', 'r', 'b', 'P', 'e', 'n', 't', 'a', 'l', 'X', '7'};

// The blob: BlkAuthParamTag, the data, BlkAuthParamCipherTag.
constexpr uint32_t kTagData = KV_AUTH_PARAM_DATA_TAG;
constexpr uint32_t kTagCipher = KV_AUTH_PARAM_CIPHER_TAG;
constexpr uint32_t kStampLen = KV_AUTH_PARAM_CIPHER_LEN;
constexpr uint32_t kHeadLen = sizeof(BlkAuthParamTag);
constexpr uint32_t kBlobOverhead = kHeadLen + sizeof(BlkAuthParamCipherTag);
// The fields are stored at offsetof positions, so padding or a resized member would shift the wire
// format; these checks stop the build instead.
static_assert(kBlobOverhead == 64, "blob layout");
static_assert(sizeof(BlkAuthParamCipherTag::pu1Cipher) == kStampLen, "stamp length");

// Offsets of the fields behind the n data bytes.
constexpr uint32_t kCipherTagAt = offsetof(BlkAuthParamCipherTag, u4CipherTag);
constexpr uint32_t kCipherLenAt = offsetof(BlkAuthParamCipherTag, u4CipherLen);
constexpr uint32_t kCipherAt = offsetof(BlkAuthParamCipherTag, pu1Cipher);
constexpr int64_t kMaxAgeSeconds = 120;

std::atomic<SafeCommunication::ClockFn> g_clock{nullptr};

time_t Now()
{
    // Loaded once, so the null test and the call see the same pointer even if SetClock runs in
    // between.
    SafeCommunication::ClockFn fn = g_clock.load();
    return fn != nullptr ? fn() : time(nullptr);
}

// The marker word with its zero byte, assembled at run time, and its reverse.
void MarkerWord(uint8_t out[8])
{
    static const uint8_t kOffsets[7] = {'M' - 'A', 'I' - 'A', 'Z' - 'A', 'O' - 'A',
                                        'R' - 'A', 'E' - 'A', 'K' - 'A'};
    for (int i = 0; i < 7; ++i)
        out[i] = static_cast<uint8_t>('A' + kOffsets[i]);
    out[7] = 0;
}

void ReversedMarker(uint8_t out[8])
{
    // Only the seven letters are reversed: out[0] takes word[6] and out[6] takes word[0], while
    // the zero byte stays last.
    uint8_t word[8];
    MarkerWord(word);
    for (int i = 0; i < 7; ++i)
        out[i] = word[6 - i];
    out[7] = 0;
}

// First 12 bytes of SHA-1 over the marker, then of SHA-1 over the data.
bool BlobKey(const uint8_t *data, uint32_t n, uint8_t key[24])
{
    uint8_t marker[8], digest[20];
    MarkerWord(marker);
    if (KvHashData(KV_HASH_SHA1, marker, 8, digest) != 20)
        return false;
    // Must be copied before the second hash, which reuses digest. The two 12-byte pieces fill the
    // 24-byte three-key 3DES key.
    memcpy(key, digest, 12);
    bool ok = KvHashData(KV_HASH_SHA1, data, n, digest) == 20;
    memcpy(key + 12, digest, 12);
    Wipe(digest, sizeof digest);
    return ok;
}

// Lays out the plaintext stamp: reversed marker in bytes 0 to 7, nine little-endian time fields in
// 8 to 43, and "End" with its zero byte in 44 to 47. ReadStamp depends on the same field order.
void WriteStamp(uint8_t stamp[kStampLen])
{
    ReversedMarker(stamp);
    time_t now = Now();
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&now, &local);
    const int fields[9] = {local.tm_sec,  local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
                           local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
    for (int i = 0; i < 9; ++i)
        StoreLe32(stamp + 8 + 4 * i, static_cast<uint32_t>(fields[i]));
    memcpy(stamp + 44, "End", 4);
}

// Turns the nine fields back into a time with mktime, which reads them in the local time zone. No
// offset is stored, so writer and reader must share a zone. The tm_isdst field settles which of
// two repeated hours is meant when daylight saving ends.
time_t ReadStamp(const uint8_t stamp[kStampLen])
{
    int f[9];
    for (int i = 0; i < 9; ++i)
        f[i] = static_cast<int32_t>(LoadLe32(stamp + 8 + 4 * i));
    struct tm local;
    memset(&local, 0, sizeof local);
    local.tm_sec = f[0];
    local.tm_min = f[1];
    local.tm_hour = f[2];
    local.tm_mday = f[3];
    local.tm_mon = f[4];
    local.tm_year = f[5];
    local.tm_wday = f[6];
    local.tm_yday = f[7];
    local.tm_isdst = f[8];
    return mktime(&local);
}

} // namespace

// Only the first 16 seed bytes matter, though longer seeds are accepted. The output and its length
// are written only on success.
int SafeCommunication::TripleDes168GenKey(const uint8_t *pu1Seed, int32_t i4SeedLen, uint8_t *pu1Out,
                                          int32_t *pi4OutLen)
{
    if (pu1Seed == nullptr || pu1Out == nullptr || pi4OutLen == nullptr || i4SeedLen < 16 || *pi4OutLen < 24)
        return 0;
    uint8_t a[20], b[20], m[60], c[20];
    bool ok = KvHashData(KV_HASH_SHA1, pu1Seed, 16, a) == 20 &&
              KvHashData(KV_HASH_SHA1, reinterpret_cast<const uint8_t *>(kDerivationText),
                         sizeof kDerivationText, b) == 20;
    if (ok) {
        // The 60 bytes are one 30-byte block twice: 16 bytes of the seed hash, then the last 14 of
        // the text hash.
        memcpy(m, a, 16);
        memcpy(m + 16, b + 6, 14);
        memcpy(m + 30, a, 16);
        memcpy(m + 46, b + 6, 14);
        ok = KvHashData(KV_HASH_SHA1, m, sizeof m, c) == 20;
    }
    if (ok) {
        // SHA-1 gives only 20 bytes, so the last 4 of the 24-byte key come from bytes 12 to 15 of
        // the seed hash.
        memcpy(pu1Out, c, 20);
        memcpy(pu1Out + 20, a + 12, 4);
        *pi4OutLen = 24;
    }
    Wipe(a, sizeof a);
    Wipe(b, sizeof b);
    Wipe(m, sizeof m);
    Wipe(c, sizeof c);
    return ok ? 1 : 0;
}

// Builds data plus encrypted time stamp, keyed by BlobKey from the data itself. A null output asks
// for the size only: 100 data bytes give 164.
int SafeCommunication::SetAuthenticationParam(const uint8_t *pu1Data, int32_t i4DataLen, uint8_t *pu1Out,
                                              int32_t *pi4OutLen)
{
    if (pu1Data == nullptr || pi4OutLen == nullptr || i4DataLen < 16)
        return 0;
    // Summed in 64 bits, so a length near INT32_MAX is refused rather than wrapping.
    const int64_t total = static_cast<int64_t>(i4DataLen) + kBlobOverhead;
    if (total > INT32_MAX)
        return 0;
    uint8_t key[24], stamp[kStampLen], cipher[kStampLen];
    uint32_t cipherLen = sizeof cipher;
    const uint32_t n = static_cast<uint32_t>(i4DataLen);
    bool ok = BlobKey(pu1Data, n, key);
    if (ok) {
        WriteStamp(stamp);
        ok = KvSymmEncEcb(KV_SYMM_3DES_3KEY, key, stamp, kStampLen, cipher, &cipherLen) == KV_OK;
    }
    Wipe(key, sizeof key);
    Wipe(stamp, sizeof stamp);
    if (!ok)
        return 0;
    // The size query comes after the encryption, so it also fails when hashing or encryption
    // fails.
    if (pu1Out == nullptr) {
        *pi4OutLen = static_cast<int32_t>(total);
        return 1;
    }
    if (*pi4OutLen < total)
        return 0;
    StoreLe32(pu1Out + offsetof(BlkAuthParamTag, u4DataTag), kTagData);
    StoreLe32(pu1Out + offsetof(BlkAuthParamTag, u4DataLen), n);
    memcpy(pu1Out + kHeadLen, pu1Data, n);
    uint8_t *tail = pu1Out + kHeadLen + n;
    StoreLe32(tail + kCipherTagAt, kTagCipher);
    StoreLe32(tail + kCipherLenAt, kStampLen);
    memcpy(tail + kCipherAt, cipher, kStampLen);
    *pi4OutLen = static_cast<int32_t>(total);
    return 1;
}

// Rebuilds the key from the embedded data, decrypts the stamp, then requires the reversed marker
// and a recent time. Changed data yields another key, so the marker no longer matches.
bool SafeCommunication::VerifyAuthenticationParam(const uint8_t *pu1Blob, int32_t i4BlobLen)
{
    // Every length is checked against the blob before anything it covers is read.
    constexpr int64_t kFixed = kHeadLen + kCipherAt; // both heads, without the data and the ciphertext
    if (pu1Blob == nullptr || i4BlobLen < kFixed)
        return false;
    const int64_t blobLen = i4BlobLen;
    // Read as signed, so a stored length of 0x80000000 or more turns negative and is refused
    // below.
    const int64_t n = static_cast<int32_t>(LoadLe32(pu1Blob + offsetof(BlkAuthParamTag, u4DataLen)));
    if (n < 0 || n + kFixed > blobLen)
        return false;
    const uint8_t *tail = pu1Blob + kHeadLen + n;
    const int64_t c = static_cast<int32_t>(LoadLe32(tail + kCipherLenAt));
    // The last test keeps the ciphertext within the stamp buffer; the one before keeps it within
    // the blob.
    if (c < 0 || n + c + kFixed > blobLen || c > kStampLen)
        return false;

    uint8_t key[24], stamp[kStampLen] = {0};
    bool ok = BlobKey(pu1Blob + kHeadLen, static_cast<uint32_t>(n), key);
    uint32_t stampLen = sizeof stamp;
    if (ok)
        ok = KvSymmDecEcb(KV_SYMM_3DES_3KEY, key, tail + kCipherAt, static_cast<uint32_t>(c), stamp,
                          &stampLen) == KV_OK;
    uint8_t marker[8];
    ReversedMarker(marker);
    ok = ok && memcmp(stamp, marker, 8) == 0;
    // Must run before the stamp is wiped.
    time_t stamped = ok ? ReadStamp(stamp) : 0;
    Wipe(key, sizeof key);
    Wipe(stamp, sizeof stamp);
    // mktime reports a time it cannot represent as -1.
    if (!ok || stamped == static_cast<time_t>(-1))
        return false;
    const int64_t age = static_cast<int64_t>(Now()) - static_cast<int64_t>(stamped);
    // An age of 120 seconds passes and 121 fails; a stamp from the future gives a negative age and
    // fails too.
    return age >= 0 && age <= kMaxAgeSeconds;
}

int SafeCommunication::GenRand(uint8_t *pu1Buf, int32_t i4Len)
{
    if (pu1Buf == nullptr)
        return 0;
    // An empty request succeeds without touching the buffer, but a null buffer fails even then.
    if (i4Len <= 0)
        return 1;
    return KvGetRand(pu1Buf, static_cast<uint32_t>(i4Len)) == KV_OK ? 1 : 0;
}

uint32_t SafeCommunication::SimpleHash(const uint8_t *pu1Data, uint32_t u4Len)
{
    uint32_t h = 0;
    if (pu1Data == nullptr)
        return 0;
    // Arithmetic wraps at 32 bits. For bytes 01 02, h becomes 1, then 0x80000 + 2 = 0x80002.
    for (uint32_t i = 0; i < u4Len; ++i)
        h = kv::crypto::Rol32(h, 19) + pu1Data[i];
    return h;
}

// Process-wide: affects both stamping and the age check. Null restores the system time.
void SafeCommunication::SetClock(ClockFn pfnClock) { g_clock.store(pfnClock); }

extern "C" {

int KvTripleDesDeriveKey(const uint8_t *pu1Seed, int32_t i4SeedLen, uint8_t *pu1Out, int32_t *pi4OutLen)
{
    return SafeCommunication::TripleDes168GenKey(pu1Seed, i4SeedLen, pu1Out, pi4OutLen);
}

uint32_t KvSimpleHash(const uint8_t *pu1Data, int32_t i4Len)
{
    // The sign is tested before the cast, since a negative length would become a huge unsigned
    // count.
    return i4Len <= 0 ? 0 : SafeCommunication::SimpleHash(pu1Data, static_cast<uint32_t>(i4Len));
}

} // extern "C"
