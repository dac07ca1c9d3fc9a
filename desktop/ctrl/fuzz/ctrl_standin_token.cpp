// The stand-in token of the method service's fuzz target (see the header).
#include "ctrl_standin_token.h"

#include "kvbase.h"
#include "slotapi_internal.h"

#include <dlfcn.h>
#include <string.h>

#include <vector>

namespace {

// The bound functions that check their slot accept this number alone, and List reports it as the
// one slot present.
constexpr uint32_t kSlot = 1;
constexpr uint32_t kApp = 1;
// StandinTokenBind puts two containers in place, so CntCreate can add six more before it refuses,
// unless some are deleted in between.
constexpr uint32_t kMaxContainers = 8;
// Answer returns this for the two read commands that need the newer generation. As in the two
// results below, a card status word is combined with the library's base code.
constexpr KvResult kOlderToken = KV_ERR_CARD_SW_BASE | 0x6A86u;
constexpr KvResult kUnknownCommand = KV_ERR_CARD_SW_BASE | 0x6D00u;
// CntReadCert returns this when the container exists but holds no certificate for that key spec,
// so callers can tell it from a bad handle, which gives KV_ERR_PARAM.
constexpr KvResult kNoCertificate = KV_ERR_CARD_SW_BASE | 0x6A82u;
// UiGetPin hands this out as the text a user would have typed. Its eight characters are given
// without the terminator.
const char kNewPin[] = "Fuzz1234";
// FileFindEx knows no other name; kFileList must repeat it, or the listed file could not be found.
const char kFileName[] = "fuzzfile";
// The file list: its one name, ended by an empty one.
const char kFileList[] = "fuzzfile\0";
// What the token's key decrypts every session key to.
const uint8_t kSessionKey[16] = {0x53, 0x74, 0x61, 0x6E, 0x64, 0x69, 0x6E, 0x20,
                                 0x73, 0x65, 0x73, 0x73, 0x69, 0x6F, 0x6E, 0x21};

// Self-signed certificates of the two fixed key pairs (made with openssl).
const uint8_t kRsaCert[] = {
    0x30, 0x82, 0x02, 0x15, 0x30, 0x82, 0x01, 0x7E, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01, 0x30,
    0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00, 0x30, 0x25, 0x31,
    0x14, 0x30, 0x12, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x0B, 0x53, 0x74, 0x61, 0x6E, 0x64, 0x69, 0x6E,
    0x20, 0x52, 0x53, 0x41, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x0C, 0x04, 0x46, 0x75,
    0x7A, 0x7A, 0x30, 0x20, 0x17, 0x0D, 0x32, 0x36, 0x31, 0x32, 0x31, 0x34, 0x30, 0x30, 0x35, 0x31, 0x31,
    0x36, 0x5A, 0x18, 0x0F, 0x32, 0x31, 0x32, 0x36, 0x31, 0x31, 0x32, 0x30, 0x30, 0x30, 0x35, 0x31, 0x31,
    0x36, 0x5A, 0x30, 0x25, 0x31, 0x14, 0x30, 0x12, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x0B, 0x53, 0x74,
    0x61, 0x6E, 0x64, 0x69, 0x6E, 0x20, 0x52, 0x53, 0x41, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04,
    0x0A, 0x0C, 0x04, 0x46, 0x75, 0x7A, 0x7A, 0x30, 0x81, 0x9F, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48,
    0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x81, 0x8D, 0x00, 0x30, 0x81, 0x89, 0x02, 0x81,
    0x81, 0x00, 0xA7, 0x4B, 0x71, 0x34, 0x1A, 0xD5, 0x88, 0xC1, 0xD3, 0xA5, 0x97, 0xD7, 0x8B, 0x1E, 0xEB,
    0xD8, 0x48, 0xC5, 0xA4, 0x7B, 0x01, 0xA8, 0xD1, 0x9B, 0xFE, 0xCE, 0x49, 0x7F, 0xE3, 0x17, 0x97, 0x56,
    0x05, 0x3F, 0x09, 0xAD, 0xA6, 0xF3, 0xA7, 0xE8, 0xB8, 0xF8, 0x2B, 0xAC, 0x01, 0x01, 0x10, 0x70, 0xE0,
    0xD3, 0x82, 0xB5, 0x9C, 0x18, 0x98, 0xA5, 0xD8, 0x3B, 0x41, 0xAA, 0xD7, 0xD1, 0x6E, 0x14, 0xED, 0x04,
    0x76, 0xD3, 0x3F, 0xB9, 0x22, 0x4B, 0xEC, 0xE3, 0x19, 0x66, 0x0C, 0x11, 0x14, 0x8F, 0x51, 0x83, 0xE9,
    0xD6, 0xA3, 0x57, 0xCC, 0x9F, 0xA0, 0x28, 0xF4, 0x8F, 0x3E, 0x77, 0x28, 0xF4, 0x9C, 0x7D, 0x3C, 0x71,
    0x5F, 0x32, 0xA0, 0xBE, 0x8F, 0xCD, 0xE8, 0xC5, 0x5D, 0xB4, 0x6F, 0x1B, 0xF8, 0xEB, 0xC1, 0x03, 0xCE,
    0x98, 0x2C, 0x4B, 0x9C, 0x68, 0x86, 0x4B, 0x42, 0x00, 0x48, 0xE1, 0x02, 0x03, 0x01, 0x00, 0x01, 0xA3,
    0x53, 0x30, 0x51, 0x30, 0x1D, 0x06, 0x03, 0x55, 0x1D, 0x0E, 0x04, 0x16, 0x04, 0x14, 0xC5, 0x81, 0x92,
    0x70, 0x3E, 0xAA, 0xA2, 0x35, 0xC0, 0x21, 0x12, 0x27, 0x6D, 0x0E, 0x04, 0xF6, 0x05, 0x2C, 0xE7, 0xEA,
    0x30, 0x1F, 0x06, 0x03, 0x55, 0x1D, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0xC5, 0x81, 0x92, 0x70,
    0x3E, 0xAA, 0xA2, 0x35, 0xC0, 0x21, 0x12, 0x27, 0x6D, 0x0E, 0x04, 0xF6, 0x05, 0x2C, 0xE7, 0xEA, 0x30,
    0x0F, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF, 0x30,
    0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00, 0x03, 0x81, 0x81,
    0x00, 0x69, 0x1F, 0x42, 0xED, 0x6D, 0x11, 0x47, 0x19, 0x5D, 0x43, 0xC2, 0x29, 0x71, 0xCE, 0x61, 0x50,
    0xE6, 0xAA, 0x37, 0x44, 0x06, 0x5E, 0x70, 0x43, 0x27, 0x3C, 0x5C, 0x5B, 0x82, 0xCB, 0xF9, 0x0E, 0x9E,
    0xB0, 0x48, 0xEC, 0x14, 0xE1, 0x43, 0xB9, 0xCA, 0x58, 0xD9, 0xFA, 0x3E, 0xB0, 0x42, 0x13, 0x68, 0x0C,
    0x96, 0x26, 0xFB, 0xA1, 0x08, 0x30, 0x20, 0x48, 0xAC, 0x4A, 0x9A, 0x16, 0x84, 0x4F, 0xDB, 0xC4, 0xD8,
    0x3C, 0xF1, 0x4C, 0x81, 0x20, 0xE4, 0xBE, 0x5F, 0x16, 0x07, 0xD1, 0xF3, 0x15, 0x0B, 0x53, 0xD8, 0xA3,
    0xED, 0x65, 0x95, 0x3B, 0x5D, 0x5A, 0xE7, 0x38, 0xFD, 0x6B, 0x56, 0xED, 0x6E, 0x86, 0x87, 0x3D, 0x86,
    0x55, 0xB1, 0x38, 0xD3, 0x33, 0xE1, 0x51, 0xE4, 0x7E, 0xD3, 0xD9, 0x4C, 0x5B, 0x5B, 0x20, 0x9D, 0x95,
    0xF8, 0x5D, 0xF7, 0x40, 0x8B, 0xE8, 0xA5, 0xCF, 0x1E, 0x84,
};
// These bytes serve twice: LoadKey takes the SM2 public key from them, and StandinTokenBind stores
// them as the second container's certificate. That keeps the certificate and the key
// CntReadPubKey2 returns in agreement.
const uint8_t kSm2Cert[] = {
    0x30, 0x82, 0x01, 0x8E, 0x30, 0x82, 0x01, 0x34, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x02, 0x30,
    0x0A, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75, 0x30, 0x25, 0x31, 0x14, 0x30, 0x12,
    0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x0B, 0x53, 0x74, 0x61, 0x6E, 0x64, 0x69, 0x6E, 0x20, 0x53, 0x4D,
    0x32, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x0C, 0x04, 0x46, 0x75, 0x7A, 0x7A, 0x30,
    0x20, 0x17, 0x0D, 0x32, 0x36, 0x31, 0x32, 0x31, 0x34, 0x30, 0x30, 0x35, 0x31, 0x31, 0x36, 0x5A, 0x18,
    0x0F, 0x32, 0x31, 0x32, 0x36, 0x31, 0x31, 0x32, 0x30, 0x30, 0x30, 0x35, 0x31, 0x31, 0x36, 0x5A, 0x30,
    0x25, 0x31, 0x14, 0x30, 0x12, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x0B, 0x53, 0x74, 0x61, 0x6E, 0x64,
    0x69, 0x6E, 0x20, 0x53, 0x4D, 0x32, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x0C, 0x04,
    0x46, 0x75, 0x7A, 0x7A, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04, 0xD8, 0x0F, 0x6D,
    0x84, 0x91, 0xD7, 0x75, 0x15, 0x36, 0x4E, 0x47, 0x87, 0x9C, 0x17, 0xBC, 0xE9, 0x95, 0x87, 0xF2, 0xB9,
    0xCD, 0xD6, 0xB4, 0xEE, 0x6F, 0xE4, 0x7B, 0x27, 0x1F, 0xC1, 0x5B, 0xBA, 0x93, 0xCF, 0x22, 0x2D, 0x36,
    0x6D, 0x0A, 0x43, 0x10, 0x43, 0x67, 0xFC, 0xE4, 0x96, 0x39, 0x19, 0x20, 0x0B, 0x84, 0x21, 0x9F, 0xC5,
    0x6D, 0x5A, 0x65, 0x87, 0x25, 0x3C, 0x69, 0x22, 0x80, 0xC5, 0xA3, 0x53, 0x30, 0x51, 0x30, 0x1D, 0x06,
    0x03, 0x55, 0x1D, 0x0E, 0x04, 0x16, 0x04, 0x14, 0x6F, 0x4C, 0x38, 0xA5, 0x58, 0xFE, 0x75, 0xAF, 0xE5,
    0xAD, 0x2E, 0x0E, 0x05, 0x1C, 0xBF, 0x51, 0x2A, 0x10, 0x2D, 0x35, 0x30, 0x1F, 0x06, 0x03, 0x55, 0x1D,
    0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0x6F, 0x4C, 0x38, 0xA5, 0x58, 0xFE, 0x75, 0xAF, 0xE5, 0xAD,
    0x2E, 0x0E, 0x05, 0x1C, 0xBF, 0x51, 0x2A, 0x10, 0x2D, 0x35, 0x30, 0x0F, 0x06, 0x03, 0x55, 0x1D, 0x13,
    0x01, 0x01, 0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81, 0x1C,
    0xCF, 0x55, 0x01, 0x83, 0x75, 0x03, 0x48, 0x00, 0x30, 0x45, 0x02, 0x20, 0x76, 0xB8, 0xB6, 0x5C, 0x33,
    0xFA, 0xD4, 0x38, 0x31, 0xC0, 0x45, 0x0D, 0xA3, 0x4A, 0x03, 0xE9, 0x1B, 0x75, 0xCF, 0xC4, 0xC9, 0x2A,
    0x4B, 0xD5, 0xCC, 0xF2, 0xE7, 0xED, 0x54, 0x9E, 0x33, 0xBB, 0x02, 0x21, 0x00, 0xCD, 0xD5, 0xF4, 0x46,
    0x58, 0x10, 0xBE, 0xF9, 0xA1, 0x44, 0x3E, 0x4D, 0x6E, 0x82, 0x7F, 0x69, 0x62, 0x35, 0x01, 0xA6, 0xF5,
    0x3D, 0xF3, 0x44, 0x24, 0xBF, 0x1A, 0x10, 0x6C, 0x06, 0x57, 0x90,
};

// A container holds no key material, just the algorithm of its pair; the public key itself comes
// from the token-wide rsaKey or sm2Key. Two containers with the same algorithm therefore show the
// same key.
struct Container {
    uint32_t handle = 0;
    uint32_t alg = 0;             // 0 until a key pair is generated
    // Indexed by key spec minus one, so callers check IsSpec first. An empty vector means there is
    // no certificate.
    std::vector<uint8_t> cert[2]; // key spec 1, key spec 2
};

// All state the bound functions share. StandinTokenBind resets everything but the two keys, which
// are loaded once and then just read, so nothing one input changed reaches the next.
struct Token {
    StandinTokenSettings settings{1, false};
    BlkAsymKeyTag rsaKey, sm2Key;
    std::vector<Container> containers;
    // Number for the next container's handle. It is not turned back on deletion, so a deleted
    // handle is not given out again before the next bind.
    uint32_t nextContainer = 3;
    // Four hash objects: entry i belongs to handle i + 1 and holds its algorithm, with 0 marking a
    // free entry. Handle 0 thus refers to nothing.
    uint32_t hashAlg[4] = {};
};
// One global instance, because the functions in the table are plain function pointers and carry no
// context argument. Nothing locks it.
Token g_token;

// Reads every byte of what a call was handed.
volatile uint8_t g_sink;
// Reads exactly len bytes, so len 0 is fine with a null pointer, while any other length needs that
// much readable memory.
void Touch(const void *data, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    // The store to a volatile keeps the compiler from dropping the loop as having no effect;
    // without it the reads might not happen at all.
    g_sink = sum;
}
// strlen already reads up to the terminator, so a text that lacks one shows here too. Null is let
// through, as several callers test the name only afterwards.
void TouchText(const char *text)
{
    if (text != nullptr)
        Touch(text, static_cast<uint32_t>(strlen(text)));
}

// The caller-buffer convention of the token library.
KvResult Give(const void *data, uint32_t len, void *out, uint32_t *outLen)
{
    // Refused here because the length has to be reported through it. The output buffer itself is
    // passed on untested.
    if (outLen == nullptr)
        return KV_ERR_PARAM;
    return KvGetReturnData(static_cast<const uint8_t *>(data), len, out, outLen);
}

// Returns a pointer into the vector, valid until a container is added or erased, so use it within
// the call and do not keep it. Null means the handle is unknown or already deleted.
Container *Find(uint32_t handle)
{
    for (Container &c : g_token.containers)
        if (c.handle == handle)
            return &c;
    return nullptr;
}
// Guards each use of spec - 1 as an index into cert: spec 0 would wrap around and spec 3 would lie
// past the end.
bool IsSpec(uint32_t spec) { return spec == 1 || spec == 2; }

KvResult LibInit() { return KV_OK; }
KvResult LibFinal() { return KV_OK; }

// On entry count is the room in the list, on return the number of slots written. There is no size
// query here: a null list is answered with KV_ERR_BUFFER_TOO_SMALL.
KvResult List(uint32_t, uint32_t *list, uint32_t *count)
{
    if (list == nullptr || count == nullptr || *count < 1)
        return KV_ERR_BUFFER_TOO_SMALL;
    list[0] = kSlot;
    *count = 1;
    return KV_OK;
}

KvResult GetTokenInfo(uint32_t slot, BlkTokenInfoTag *info)
{
    if (slot != kSlot || info == nullptr)
        return KV_ERR_PARAM;
    // The caller fills in these two members before the call, so they are kept across the memset
    // and put back.
    const uint32_t size = info->u4Size, version = info->u4Version;
    memset(info, 0, sizeof(*info));
    info->u4Size = size;
    info->u4Version = version;
    memcpy(info->au1Serial, STANDIN_SERIAL, sizeof(STANDIN_SERIAL) - 1);
    // The length leaves out the terminator.
    info->u4SerialLen = sizeof(STANDIN_SERIAL) - 1;
    info->u4MaxPinTries = 10;
    info->u4PinTriesLeft = 10;
    info->u4TokenType = g_token.settings.tokenType;
    return KV_OK;
}

KvResult GetMediaId(uint32_t slot, void *buffer, uint32_t *len)
{
    if (slot != kSlot)
        return KV_ERR_PARAM;
    return Give(STANDIN_SERIAL, sizeof(STANDIN_SERIAL) - 1, buffer, len);
}

// The counts are fixed and no failed attempt lowers them, since VerifyPin accepts any PIN.
KvResult GetPinInfo(uint32_t, uint32_t, uint32_t *maxTries, uint32_t *triesLeft, uint32_t *isDefault)
{
    if (maxTries == nullptr || triesLeft == nullptr || isDefault == nullptr)
        return KV_ERR_PARAM;
    *maxTries = 10;
    *triesLeft = 10;
    *isDefault = 0;
    return KV_OK;
}

// Accepts every PIN, so control operations get past the login whatever the request holds; what the
// call checks is that len bytes can be read.
KvResult VerifyPin(uint32_t, uint32_t, const char *pin, uint32_t len)
{
    Touch(pin, len);
    return KV_OK;
}
KvResult ChangePin(uint32_t, uint32_t, const char *oldPin, uint32_t oldLen, const char *newPin,
                   uint32_t newLen)
{
    Touch(oldPin, oldLen);
    Touch(newPin, newLen);
    return KV_OK;
}
// Both PINs are read in full and nothing is stored, so any administrator PIN unblocks.
KvResult UnblockPin(uint32_t, const char *adminPin, uint32_t adminLen, const char *userPin, uint32_t userLen)
{
    Touch(adminPin, adminLen);
    Touch(userPin, userLen);
    return KV_OK;
}
KvResult CachePinVerifyEx(uint32_t, uint32_t) { return KV_OK; }
// This and its neighbours succeed at once without opening a dialog, which lets a run go on with no
// user present.
KvResult UiVerifyPin(uint32_t, uint32_t, const BlkUiVerifyModeTag *) { return KV_OK; }
KvResult UiChangePin(uint32_t, uint32_t) { return KV_OK; }
KvResult UiUnblockPin(uint32_t) { return KV_OK; }
KvResult UiGetPin(uint32_t, uint32_t, uint32_t, char *text, uint32_t *len)
{
    return Give(kNewPin, sizeof(kNewPin) - 1, text, len);
}
// Reports success but changes nothing: the containers and hash objects are the same afterwards.
KvResult InitToken(uint32_t, BlkInitTokenParamTag *) { return KV_OK; }

// ---- Containers ----------------------------------------------------------------------

KvResult CntList(uint32_t app, uint32_t *handles, uint32_t *count)
{
    if (app != kApp || count == nullptr)
        return KV_ERR_PARAM;
    const uint32_t n = static_cast<uint32_t>(g_token.containers.size());
    if (handles == nullptr || *count < n) {
        *count = n;
        return handles == nullptr ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < n; ++i)
        handles[i] = g_token.containers[i].handle;
    *count = n;
    return KV_OK;
}

KvResult CntCreate(uint32_t app, const char *name, uint32_t *cnt)
{
    TouchText(name);
    if (app != kSlot || cnt == nullptr || g_token.containers.size() >= kMaxContainers)
        return KV_ERR_PARAM;
    // The new container has alg 0 and no certificates, so reading its public key, decrypting or
    // signing fails until CntGenKey has run.
    Container c;
    c.handle = SlotMakeCntHandle(kApp, g_token.nextContainer++);
    // This may move the vector's storage, which ends the life of pointers from Find. The handle is
    // returned from the local copy.
    g_token.containers.push_back(c);
    *cnt = c.handle;
    return KV_OK;
}

KvResult CntDelete(uint32_t cnt, uint32_t mask)
{
    for (size_t i = 0; i < g_token.containers.size(); ++i) {
        Container &c = g_token.containers[i];
        if (c.handle != cnt)
            continue;
        // Mask 0x33 removes the whole container, 0x12 the certificate of key spec 2 and 0x11 that
        // of key spec 1. Any other mask changes nothing yet still returns KV_OK. Clearing a
        // certificate leaves alg alone, so the key pair stays usable.
        if (mask == 0x33)
            g_token.containers.erase(g_token.containers.begin() + long(i));
        else if (mask == 0x12)
            c.cert[1].clear();
        else if (mask == 0x11)
            c.cert[0].clear();
        // Leaving the loop right after the erase matters, because c and the index no longer refer
        // to the same container.
        return KV_OK;
    }
    return KV_ERR_NOT_FOUND;
}

KvResult CntGenKey(uint32_t cnt, uint32_t spec, uint32_t alg, uint32_t, uint32_t, void *)
{
    Container *c = Find(cnt);
    if (c == nullptr || !IsSpec(spec) || (alg != KV_ASYM_ALG_RSA && alg != KV_ASYM_ALG_SM2))
        return KV_ERR_PARAM;
    // Nothing is generated: setting the algorithm selects one of the two fixed keys. It applies to
    // both key specs, and certificates already stored stay as they are.
    c->alg = alg;
    return KV_OK;
}

KvResult CntReadPubKey2(uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key)
{
    Container *c = Find(cnt);
    // An alg of 0 means no key pair exists yet, which is reported like an unknown container. The
    // spec is checked but does not change which key is returned.
    if (c == nullptr || !IsSpec(spec) || c->alg == 0 || key == nullptr)
        return KV_ERR_NOT_FOUND;
    *key = c->alg == KV_ASYM_ALG_RSA ? g_token.rsaKey : g_token.sm2Key;
    return KV_OK;
}

// Keeps any non-empty bytes without parsing them, replacing an earlier certificate of that spec.
// CntReadCert later returns them unchanged, so fuzzed bytes can come back through certificate
// parsing.
KvResult CntWriteCert(uint32_t cnt, uint32_t spec, const void *cert, uint32_t len)
{
    Touch(cert, len);
    Container *c = Find(cnt);
    if (c == nullptr || !IsSpec(spec) || cert == nullptr || len == 0)
        return KV_ERR_PARAM;
    const uint8_t *p = static_cast<const uint8_t *>(cert);
    // Copies the bytes, so the caller's buffer need not outlive the call.
    c->cert[spec - 1].assign(p, p + len);
    return KV_OK;
}

KvResult CntReadCert(uint32_t cnt, uint32_t spec, void *cert, uint32_t *len)
{
    Container *c = Find(cnt);
    if (c == nullptr || !IsSpec(spec))
        return KV_ERR_PARAM;
    const std::vector<uint8_t> &stored = c->cert[spec - 1];
    if (stored.empty())
        return kNoCertificate;
    return Give(stored.data(), static_cast<uint32_t>(stored.size()), cert, len);
}

// Checks the length of the ciphertext and nothing else about its content, then returns the same
// 16-byte session key. The import can go on from there without a ciphertext that was really made
// for the token's key.
KvResult CntDec(uint32_t cnt, uint32_t spec, uint32_t, const void *data, uint32_t len, void *out,
                uint32_t *outLen)
{
    Touch(data, len);
    Container *c = Find(cnt);
    if (c == nullptr || !IsSpec(spec) || c->alg == 0)
        return KV_ERR_NOT_FOUND;
    // An SM2 ciphertext is longer than its 96 bytes of C1 and C3; an RSA one
    // is as long as the modulus.
    const bool fits = c->alg == KV_ASYM_ALG_SM2 ? len > 96 : len == g_token.rsaKey.byteLen;
    // For SM2, 96 bytes are refused and 97 are taken, as at least one byte of encrypted data must
    // follow C1 and C3.
    if (!fits)
        return KV_ERR_CARD_SW_BASE | 0x6A80u;
    return Give(kSessionKey, sizeof(kSessionKey), out, outLen);
}

KvResult CntSignHash(uint32_t cnt, uint32_t spec, uint32_t hash, void *sig, uint32_t *sigLen)
{
    // The hash handle is range-checked before hashAlg is indexed: handle 0 would make hash - 1
    // wrap around. A free entry counts as an unknown handle.
    Container *c = Find(cnt);
    if (c == nullptr || !IsSpec(spec) || c->alg == 0 || hash == 0 || hash > 4 ||
        g_token.hashAlg[hash - 1] == 0)
        return KV_ERR_PARAM;
    uint8_t made[512];
    // An SM2 signature is two 32-byte numbers, hence 64; an RSA one is as long as the modulus.
    // Both fit into made, which has room for an RSA modulus of up to 4096 bits.
    const uint32_t len = c->alg == KV_ASYM_ALG_RSA ? g_token.rsaKey.byteLen : 64;
    // The signature is a constant filler of the right length and does not verify against the
    // certificate.
    memset(made, 0x5A, len);
    return Give(made, len, sig, sigLen);
}

// Reads the envelope's two buffers by the lengths it claims, but does not change the container:
// CntReadPubKey2 gives the same key after an import as before.
KvResult CntEnvImportAsymKey2(uint32_t cnt, uint32_t spec, uint32_t, const BlkEnvelopedKeyTag *envelope,
                              BlkAsymKeyTag *key)
{
    if (envelope == nullptr || Find(cnt) == nullptr || !IsSpec(spec))
        return KV_ERR_PARAM;
    Touch(envelope->pu1SessionKey, envelope->u4SessionKeyLen);
    Touch(envelope->pu1PriKey, envelope->u4PriKeyLen);
    // The key is optional; when given, the whole record is read and nothing is written into it.
    if (key != nullptr)
        Touch(key, sizeof(*key));
    return KV_OK;
}

// ---- Hash objects ---------------------------------------------------------------------

uint32_t DigestLen(uint32_t alg)
{
    if (alg == KV_HASH_MD5_SHA1)
        return 36;
    uint32_t block = 0, state = 0, digest = 0;
    return KvHashGetParam(alg, &block, &state, &digest) == KV_OK ? digest : 0;
}

// Turns a handle into its entry, or null when it is out of range or free. It returns a pointer
// rather than the value so that HashRelease can clear the entry through it.
uint32_t *HashAlgOf(uint32_t hash)
{
    return hash >= 1 && hash <= 4 && g_token.hashAlg[hash - 1] != 0 ? &g_token.hashAlg[hash - 1] : nullptr;
}

KvResult HashInit(uint32_t slot, uint32_t alg, uint32_t *hash)
{
    if (slot != kSlot || hash == nullptr || DigestLen(alg) == 0)
        return KV_ERR_PARAM;
    for (uint32_t i = 0; i < 4; ++i) {
        // The lowest free entry is taken: with handles 1 and 2 open, releasing 1 makes the next
        // call return 1 again. A fifth object at once gets KV_ERR_NO_FREE_ID.
        if (g_token.hashAlg[i] == 0) {
            g_token.hashAlg[i] = alg;
            *hash = i + 1;
            return KV_OK;
        }
    }
    return KV_ERR_NO_FREE_ID;
}
// The data is read but not hashed, so HashGetValue's answer depends on the algorithm alone.
KvResult HashData(uint32_t hash, const void *data, uint32_t len, uint32_t)
{
    Touch(data, len);
    return HashAlgOf(hash) != nullptr ? KV_OK : KV_ERR_HANDLE;
}
KvResult HashGetValue(uint32_t hash, void *buffer, uint32_t *len)
{
    const uint32_t *alg = HashAlgOf(hash);
    if (alg == nullptr)
        return KV_ERR_HANDLE;
    uint8_t digest[64];
    const uint32_t n = DigestLen(*alg);
    // The digest is a fixed filler. HashInit has already refused algorithms of length 0, so n is
    // at least one byte here.
    memset(digest, 0xD1, n);
    return Give(digest, n, buffer, len);
}
KvResult HashSetValue(uint32_t hash, const void *value)
{
    const uint32_t *alg = HashAlgOf(hash);
    if (alg == nullptr || value == nullptr)
        return KV_ERR_HANDLE;
    // The call carries no length, so the caller must hold a full digest of the object's algorithm;
    // that many bytes are read.
    Touch(value, DigestLen(*alg));
    return KV_OK;
}
KvResult HashGetDataType(uint32_t hash, uint32_t *type)
{
    if (HashAlgOf(hash) == nullptr || type == nullptr)
        return KV_ERR_HANDLE;
    *type = 1;
    return KV_OK;
}
// Frees the entry for reuse. A second release of the same handle gives KV_ERR_HANDLE unless
// HashInit has handed it out again.
KvResult HashRelease(uint32_t hash)
{
    uint32_t *alg = HashAlgOf(hash);
    if (alg == nullptr)
        return KV_ERR_HANDLE;
    *alg = 0;
    return KV_OK;
}

// ---- Raw commands of the remote unblock and the server key change ---------------------

bool Starts(const uint8_t *cmd, uint32_t len, std::initializer_list<uint8_t> head)
{
    // Tested before the bytes are compared, so a command shorter than the prefix is not read past
    // its end.
    if (len < head.size())
        return false;
    uint32_t i = 0;
    for (uint8_t b : head)
        if (cmd[i++] != b)
            return false;
    return true;
}

// Matches a raw command by its leading bytes and ignores the rest. The prefixes do not overlap, so
// their order does not matter; a command starting 80 3B that continues in none of the listed ways
// falls through to kUnknownCommand.
KvResult Answer(const uint8_t *cmd, uint32_t len, void *answer, uint32_t *answerLen)
{
    Touch(cmd, len);
    if (cmd == nullptr || answerLen == nullptr)
        return KV_ERR_PARAM;
    const bool newer = g_token.settings.newer;
    uint8_t reply[72] = {};
    if (Starts(cmd, len, {0x80, 0x3B, 0x05})) { // read the server key
        if (!newer)
            return kOlderToken;
        // The reply is 8 leading bytes, then the key's 32-byte x at offset 8 and its 32-byte y at
        // offset 40, 72 in all. The other leading bytes stay 0 from the initializer.
        reply[3] = 1;
        memcpy(reply + 8, g_token.sm2Key.body.sm2.x, 32);
        memcpy(reply + 40, g_token.sm2Key.body.sm2.y, 32);
        return Give(reply, 72, answer, answerLen);
    }
    if (Starts(cmd, len, {0x80, 0x3B, 0x00})) { // read the device challenge
        if (!newer)
            return kOlderToken;
        // The challenge is the same eight bytes each time, so whatever is computed from it repeats
        // for the same input.
        memset(reply, 0xC4, 8);
        return Give(reply, 8, answer, answerLen);
    }
    if (Starts(cmd, len, {0x80, 0x26})) { // select the application
        reply[8] = 0x12;
        reply[9] = 0x34;
        return Give(reply, 10, answer, answerLen);
    }
    // These commands are acknowledged with an empty answer on both generations, without checking
    // the data that follows the prefix.
    if (Starts(cmd, len, {0x80, 0x50}) || Starts(cmd, len, {0x80, 0x3B, 0x01, 0x06}) ||
        Starts(cmd, len, {0x80, 0x3B, 0x04, 0x01})) {
        *answerLen = 0;
        return KV_OK;
    }
    return kUnknownCommand;
}
KvResult SendApdu(uint32_t slot, const void *command, uint32_t commandLen, void *answer, uint32_t *answerLen)
{
    if (slot != kSlot)
        return KV_ERR_PARAM;
    return Answer(static_cast<const uint8_t *>(command), commandLen, answer, answerLen);
}
KvResult SendApduPlus(uint32_t slot, const void *command, uint32_t commandLen, void *answer,
                      uint32_t *answerLen, uint32_t)
{
    return SendApdu(slot, command, commandLen, answer, answerLen);
}

// Opens the one application under any name, even a null one.
KvResult AppOpen(uint32_t slot, const char *name, uint32_t *app)
{
    TouchText(name);
    if (slot != kSlot || app == nullptr)
        return KV_ERR_PARAM;
    *app = kApp;
    return KV_OK;
}
KvResult AppClose(uint32_t) { return KV_OK; }

KvResult GetRemoteAuthParamEx(uint32_t, uint32_t, void *data, uint32_t inLen, uint32_t *answerLen)
{
    // The same buffer carries the request in and the answer out, so its inLen bytes must be read
    // before Give writes over them.
    Touch(data, inLen);
    static const uint8_t param[16] = {0x70, 0x61, 0x72, 0x61, 0x6D};
    return Give(param, sizeof(param), data, answerLen);
}
// Needs the record but judges neither its data nor the PIN; both are read by their claimed lengths
// and the call succeeds.
KvResult UnblockPinRemote(uint32_t, const BlkRemoteUnblockTag *record, uint32_t, const char *pin,
                          uint32_t len)
{
    if (record == nullptr)
        return KV_ERR_PARAM;
    Touch(record->pu1Data1, record->u4Data1Len);
    Touch(pin, len);
    return KV_OK;
}
KvResult SetParamEx(uint32_t, uint32_t, const void *data, uint32_t len, uint32_t)
{
    Touch(data, len);
    return KV_OK;
}
KvResult GenRand(uint32_t slot, void *buffer, uint32_t length)
{
    if (slot != kSlot || buffer == nullptr)
        return KV_ERR_PARAM;
    // Constant bytes in place of random ones keep a run repeatable from its input. The full length
    // is written, so a buffer shorter than claimed shows as well.
    memset(buffer, 0x3C, length);
    return KV_OK;
}

// ---- Files ----------------------------------------------------------------------------

KvResult FileFindEx(uint32_t, const char *name, uint32_t *fileId)
{
    TouchText(name);
    if (name == nullptr || fileId == nullptr || strcmp(name, kFileName) != 0)
        return KV_ERR_NOT_FOUND;
    *fileId = 1;
    return KV_OK;
}
KvResult FileRead(uint32_t, uint32_t fileId, void *buffer, uint32_t offset, uint32_t len)
{
    // The file counts as 4096 bytes long. Testing the offset first keeps 4096 - offset from
    // wrapping around: at offset 4000, 96 bytes can be read and 97 are refused.
    if (fileId != 1 || (buffer == nullptr && len != 0) || offset > 4096 || len > 4096 - offset)
        return KV_ERR_PARAM;
    memset(buffer, 'f', len);
    return KV_OK;
}
KvResult FileWrite(uint32_t, uint32_t fileId, const void *data, uint32_t offset, uint32_t len)
{
    Touch(data, len);
    // Uses the same bounds as FileRead but stores nothing; a later read still returns the letter f
    // throughout.
    return fileId == 1 && offset <= 4096 && len <= 4096 - offset ? KV_OK : KV_ERR_PARAM;
}
// Creates nothing that FileFindEx or FileEnumName would show. The id differs from the fixed file's
// 1.
KvResult FileCreateViaNameEx(uint32_t, const char *name, uint32_t, uint32_t, uint32_t, uint32_t *fileId)
{
    TouchText(name);
    if (fileId == nullptr)
        return KV_ERR_PARAM;
    *fileId = 2;
    return KV_OK;
}
// The fixed file stays in place, so it can be found and deleted again.
KvResult FileDelete(uint32_t, uint32_t fileId) { return fileId == 1 ? KV_OK : KV_ERR_NOT_FOUND; }
KvResult FileEnumName(uint32_t, char *names, uint32_t *len)
{
    // The size includes the literal's own terminator, which is the empty name that ends the list:
    // 8 characters and two zeros, 10 bytes.
    return Give(kFileList, sizeof(kFileList), names, len);
}

void LoadKey(const uint8_t *cert, uint32_t len, BlkAsymKeyTag *key)
{
    // One static record serves both certificates, so it is cleared before each parse to keep the
    // first one's values out of the second.
    static BlkCertInfoTag info;
    memset(&info, 0, sizeof(info));
    // The certificates are fixed, so a failure here does not depend on the fuzzed input; trapping
    // stops the run before it goes on with an empty key.
    if (KvCertParse(cert, len, nullptr, 1, &info) != KV_OK)
        __builtin_trap();
    *key = info.blkPubKey;
}

} // namespace

void StandinTokenBind(const StandinTokenSettings &settings)
{
    // The certificates are parsed on the first call alone. Nothing writes to the keys afterwards,
    // so later resets can leave them out.
    static bool keysLoaded = false;
    if (!keysLoaded) {
        LoadKey(kRsaCert, sizeof(kRsaCert), &g_token.rsaKey);
        LoadKey(kSm2Cert, sizeof(kSm2Cert), &g_token.sm2Key);
        keysLoaded = true;
    }
    g_token.settings = settings;
    // Drops what the previous input created or changed. This reset has to stay ahead of the early
    // return below, which skips the rest on later calls.
    g_token.containers.clear();
    Container rsa, sm2;
    rsa.handle = SlotMakeCntHandle(kApp, 1);
    rsa.alg = KV_ASYM_ALG_RSA;
    // The certificate goes to key spec 2, here and for SM2 below. Reading key spec 1 gives
    // kNoCertificate until a request writes one.
    rsa.cert[1].assign(kRsaCert, kRsaCert + sizeof(kRsaCert));
    sm2.handle = SlotMakeCntHandle(kApp, 2);
    sm2.alg = KV_ASYM_ALG_SM2;
    sm2.cert[1].assign(kSm2Cert, kSm2Cert + sizeof(kSm2Cert));
    g_token.containers.push_back(rsa);
    g_token.containers.push_back(sm2);
    // Numbers 1 and 2 are taken by the containers above.
    g_token.nextContainer = 3;
    memset(g_token.hashAlg, 0, sizeof(g_token.hashAlg));

    BlkSlotFunTag &table = gs_blkSlotFunList;
    // The size doubles as the mark of a bound table, so the entries are filled in once. Should the
    // table be cleared, the next call fills it again.
    if (table.u4Size == KV_SLOT_FUN_TABLE_SIZE)
        return;
    // Slot functions not assigned below stay null. One that a control operation starts to use
    // needs an entry here.
    memset(&table, 0, sizeof(table));
    table.u4Version = KV_SLOT_FUN_VERSION;
    table.SlotLibInit = LibInit;
    table.SlotLibFinal = LibFinal;
    table.SlotList = List;
    table.SlotGetTokenInfo = GetTokenInfo;
    table.SlotGetMediaId = GetMediaId;
    table.SlotGetPinInfo = GetPinInfo;
    table.SlotVerifyPin = VerifyPin;
    table.SlotChangePin = ChangePin;
    table.SlotUnblockPin = UnblockPin;
    table.SlotCachePinVerifyEx = CachePinVerifyEx;
    table.SlotUiVerifyPin = UiVerifyPin;
    table.SlotUiChangePin = UiChangePin;
    table.SlotUiUnblockPin = UiUnblockPin;
    table.SlotUiGetPin = UiGetPin;
    table.SlotInitToken = InitToken;
    table.SlotCntList = CntList;
    table.SlotCntCreate = CntCreate;
    table.SlotCntDelete = CntDelete;
    table.SlotCntGenKey = CntGenKey;
    table.SlotCntReadPubKey2 = CntReadPubKey2;
    table.SlotCntWriteCert = CntWriteCert;
    table.SlotCntReadCert = CntReadCert;
    table.SlotCntDec = CntDec;
    table.SlotCntSignHash = CntSignHash;
    table.SlotCntEnvImportAsymKey2 = CntEnvImportAsymKey2;
    table.SlotHashInit = HashInit;
    table.SlotHashData = HashData;
    table.SlotHashGetValue = HashGetValue;
    table.SlotHashSetValue = HashSetValue;
    table.SlotHashGetDataType = HashGetDataType;
    table.SlotHashRelease = HashRelease;
    table.SlotSendApdu = SendApdu;
    table.SlotSendApduPlus = SendApduPlus;
    table.SlotAppOpen = AppOpen;
    table.SlotAppClose = AppClose;
    table.SlotGetRemoteAuthParamEx = GetRemoteAuthParamEx;
    table.SlotUnblockPinRemote = UnblockPinRemote;
    table.SlotSetParamEx = SetParamEx;
    table.SlotGenRand = GenRand;
    table.SlotFileFindEx = FileFindEx;
    table.SlotFileRead = FileRead;
    table.SlotFileWrite = FileWrite;
    table.SlotFileCreateViaNameEx = FileCreateViaNameEx;
    table.SlotFileDelete = FileDelete;
    table.SlotFileEnumName = FileEnumName;
    // The client treats a table with a module behind it as bound; the
    // program itself stands in for the module.
    gs_hSlotModule = dlopen(nullptr, RTLD_NOW);
    // Set last, when the entries and the module handle are in place, because this value makes
    // later calls return early.
    table.u4Size = KV_SLOT_FUN_TABLE_SIZE;
}
