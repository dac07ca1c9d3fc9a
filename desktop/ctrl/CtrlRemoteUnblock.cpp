// The token side of the remote PIN unblock and of the server key change: the
// operation text, the encrypted unblock text, the new PIN, the unblock itself,
// the device challenge and the key change, with raw commands through the Slot
// API.
#include "ctrl_internal.h"
#include "ctrl_unblock.h"
#include "kv_build_settings.h"
#include "kvslotclient.h"

#include <array>
#include <string.h>

namespace {

constexpr uint32_t kSlotRoom = 32;
constexpr uint32_t kPresentOnly = 1;
constexpr uint32_t kSecureChannel = 1;
constexpr uint32_t kPinUser = 1;
constexpr uint32_t kNewPinWithConfirmation = 1;
constexpr uint32_t kRemoteKind = 1;
// Only this status selects the older-token path. In the calls that probe the token, every other
// error ends the call instead of falling back to it.
constexpr KvResult kOlderToken = KV_ERR_CARD_SW_BASE | 0x6A86u;
constexpr char kApplication[] = "KorvAppPlexoraV2";
constexpr uint32_t kServerKeyReply = 72; // version (4), 4 unused, X, Y
constexpr uint32_t kSelectReply = 10;    // the application id at bytes 8-9
// Longest serial accepted here. Buffers for the text are one byte longer, to hold the terminator.
constexpr uint32_t kSerialRoom = 32;

// Reply rooms of the commands.
constexpr uint32_t kShortRoom = 16;
constexpr uint32_t kReadRoom = 1024;
constexpr uint32_t kCommandRoom = 256;

constexpr uint8_t kReadServerKey[] = {0x80, 0x3B, 0x05, 0x00, 0x00};
constexpr uint8_t kPrepare[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
constexpr uint8_t kReadChallenge[] = {0x80, 0x3B, 0x00, 0x00, 0x08};
// The heads end before the length byte. The code that builds the command appends it, followed by
// the data.
constexpr uint8_t kSelectApplicationHead[] = {0x80, 0x26, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kAuthorisedUnblockHead[] = {0x80, 0x3B, 0x01, 0x06, 0x00, 0x00};
constexpr uint8_t kChangeServerKeyHead[] = {0x80, 0x3B, 0x04, 0x01, 0x00, 0x00};
// The key-change record goes in one command with a one-byte Lc after 4 zero bytes.
constexpr uint32_t kMaxKeyChangeRecord = 0xFF - 4;

// A 64-byte key from the hex text of a build setting, decoded while compiling.
constexpr uint8_t HexDigit(char c)
{
    // The text must hold hex digits only: a character outside 0-9 and A-F is computed as a
    // lower-case digit, so 'B' and 'b' both give 11.
    return static_cast<uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                       : c - 'a' + 10);
}
// Takes two characters for each byte, high half first, so "3B" becomes 3 * 16 + 11 = 59. The text
// must have two characters for each key byte, which the assertions below check for both settings.
constexpr std::array<uint8_t, KV_CTRL_SRV_PUBKEY_SIZE> KeyFromHex(const char *hex)
{
    std::array<uint8_t, KV_CTRL_SRV_PUBKEY_SIZE> key{};
    for (uint32_t i = 0; i < KV_CTRL_SRV_PUBKEY_SIZE; ++i)
        key[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
    return key;
}
// sizeof of a string literal counts the terminator, hence the + 1: 128 digits give 129.
static_assert(sizeof(KV_UNBLOCK_SERVER_SM2_XY) == 2 * KV_CTRL_SRV_PUBKEY_SIZE + 1,
              "server key setting: 128 hex digits");
static_assert(sizeof(KV_CUSTOMER_SERVER_SM2_XY) == 2 * KV_CTRL_SRV_PUBKEY_SIZE + 1,
              "customer server key setting: 128 hex digits");
// X fills the first 32 bytes and Y the rest, the same order as in a token's key reply, so both
// sources can be used through one pointer.
constexpr std::array<uint8_t, KV_CTRL_SRV_PUBKEY_SIZE> kSrvPubKey = KeyFromHex(KV_UNBLOCK_SERVER_SM2_XY);
constexpr std::array<uint8_t, KV_CTRL_SRV_PUBKEY_SIZE> kCustomerSrvPubKey =
    KeyFromHex(KV_CUSTOMER_SERVER_SM2_XY);

// Process-wide state of the exchange: the method service serves one request
// at a time, and the unblock reads what the encrypted-text step left.
uint32_t g_su4CosState = 0;        // status of the last read-device-challenge
uint32_t g_su4CosVersionState = 0; // status of the last read-server-key
// Written by NewerTokenMessage and read by NewerTokenUnblock, so the unblock command is built on
// the same challenge as the message sent to the server.
uint8_t g_szRand[16] = {};         // the last challenge of a newer token

// The serial text of a token, from its token information.
KvResult ReadSerial(uint32_t slot, char *serial)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rv = XSlotGetTokenInfo(slot, &info);
    if (rv != KV_OK)
        return rv;
    // The first limit bounds the read from the token information, the second the write into the
    // caller's buffer, which must have kSerialRoom + 1 bytes.
    if (info.u4SerialLen > sizeof(info.au1Serial) || info.u4SerialLen > kSerialRoom)
        return KV_ERR_INVALID_DATA;
    memcpy(serial, info.au1Serial, info.u4SerialLen);
    serial[info.u4SerialLen] = '\0';
    return KV_OK;
}

// The first present token and its serial text.
KvResult FirstToken(uint32_t *slot, char *serial)
{
    uint32_t slots[kSlotRoom];
    // On entry the capacity of the array, on return the number of slots found.
    uint32_t count = kSlotRoom;
    KvResult rv = XSlotList(kPresentOnly, slots, &count);
    if (rv != KV_OK)
        return rv;
    // A successful call can still list nothing, and slots[0] would then be read without having
    // been set.
    if (count == 0)
        return KV_ERR_NOT_FOUND;
    *slot = slots[0];
    return ReadSerial(slots[0], serial);
}

// Sets *replyLen to kReadRoom itself, so the incoming value is ignored and the buffer must have at
// least 1024 bytes. The status is part of the result: callers treat kOlderToken as an answer that
// tells the kind of token, not as a failure.
KvResult ReadServerKey(uint32_t slot, uint8_t *reply, uint32_t *replyLen)
{
    *replyLen = kReadRoom;
    KvResult rv =
        XSlotSendApduPlus(slot, kReadServerKey, sizeof(kReadServerKey), reply, replyLen, kSecureChannel);
    g_su4CosVersionState = rv;
    return rv;
}

// The application of the exchange, closed when the scope ends.
class OpenApplication {
public:
    // Call it once for an object: a second call would overwrite the handle, and the first
    // application would then not be closed.
    KvResult Open(uint32_t slot)
    {
        KvResult rv = XSlotAppOpen(slot, kApplication, &m_app);
        // Remembered so that the destructor closes only a handle that was really opened.
        m_open = rv == KV_OK;
        return rv;
    }
    // Meaningful only after Open has succeeded; before any call to Open it is 0.
    uint32_t Handle() const { return m_app; }
    ~OpenApplication()
    {
        if (m_open)
            XSlotAppClose(m_app);
    }

private:
    uint32_t m_app = 0;
    bool m_open = false;
};

// The message the server signs, for an older token: 00, the serial, C1 00
// |S| S, C0 00 |P| P, with the parameter the token gives for the server value.
KvResult OlderTokenMessage(uint32_t app, const char *szSn, const uint8_t *server, uint32_t serverLen,
                           uint8_t *message, uint32_t *messageLen)
{
    uint8_t param[kCommandRoom];
    // The parameter call works in place: the buffer goes in with the server value and comes back
    // with the token's parameter. The original stays in server, because the message needs both.
    memcpy(param, server, serverLen);
    // Room on entry, length of the parameter on return.
    uint32_t paramLen = sizeof(param);
    KvResult rv = XSlotGetRemoteAuthParamEx(app, kRemoteKind, param, serverLen, &paramLen);
    if (rv != KV_OK)
        return rv;
    size_t snLen = strlen(szSn);
    // Checked before the first byte is written. The two 3s are the tag, zero and length bytes
    // before each value: a 12-character serial with two 16-byte values needs 1 + 12 + 3 + 16 + 3 +
    // 16 = 51 bytes.
    if (paramLen > KV_UNBLOCK_MAX_SERVER_INFO ||
        1 + snLen + 3 + serverLen + 3 + paramLen > KV_UNBLOCK_MAX_MESSAGE)
        return KV_ERR_UNLOCK;
    uint8_t *cursor = message;
    *cursor++ = 0x00;
    memcpy(cursor, szSn, snLen);
    cursor += snLen;
    *cursor++ = 0xC1;
    *cursor++ = 0x00;
    *cursor++ = static_cast<uint8_t>(serverLen);
    memcpy(cursor, server, serverLen);
    cursor += serverLen;
    *cursor++ = 0xC0;
    *cursor++ = 0x00;
    *cursor++ = static_cast<uint8_t>(paramLen);
    memcpy(cursor, param, paramLen);
    cursor += paramLen;
    *messageLen = static_cast<uint32_t>(cursor - message);
    return KV_OK;
}

// The message for a newer token: the serial, 00 00 00, 00 (unblock), the
// 8-byte challenge the token just gave (kept for the unblock command).
KvResult NewerTokenMessage(const char *szSn, const uint8_t *challenge, uint32_t challengeLen,
                           uint8_t *message, uint32_t *messageLen)
{
    // The message needs the first 8 bytes, and the global buffer holds at most 16, so a reply
    // outside that range is refused before anything is stored.
    if (challengeLen < KV_UNBLOCK_CHALLENGE_SIZE || challengeLen > sizeof(g_szRand))
        return KV_ERR_UNLOCK;
    // A challenge shorter than the buffer must not leave bytes of an earlier one behind it, since
    // the whole buffer is handed on for the unblock command.
    memset(g_szRand, 0, sizeof(g_szRand));
    memcpy(g_szRand, challenge, challengeLen);
    size_t snLen = strlen(szSn);
    // A 12-character serial, for example, gives 12 + 4 + 8 = 24 bytes.
    if (snLen + 4 + KV_UNBLOCK_CHALLENGE_SIZE > KV_UNBLOCK_MAX_MESSAGE)
        return KV_ERR_UNLOCK;
    uint8_t *cursor = message;
    memcpy(cursor, szSn, snLen);
    cursor += snLen;
    memset(cursor, 0, 4);
    cursor += 4;
    memcpy(cursor, g_szRand, KV_UNBLOCK_CHALLENGE_SIZE);
    cursor += KV_UNBLOCK_CHALLENGE_SIZE;
    *messageLen = static_cast<uint32_t>(cursor - message);
    return KV_OK;
}

// The newer token's unblock: select the application, then the authorised
// unblock carrying the signature and the secure-unblock command.
KvResult NewerTokenUnblock(uint32_t slot, const uint8_t *sig, uint32_t sigLen, const char *pin,
                           uint32_t pinLen)
{
    uint8_t select[sizeof(kSelectApplicationHead) + 1 + sizeof(kApplication)];
    memcpy(select, kSelectApplicationHead, sizeof(kSelectApplicationHead));
    // The length byte counts the name without its terminator, 16 for this application.
    select[sizeof(kSelectApplicationHead)] = static_cast<uint8_t>(sizeof(kApplication) - 1);
    memcpy(select + sizeof(kSelectApplicationHead) + 1, kApplication, sizeof(kApplication) - 1);
    uint8_t reply[kShortRoom];
    uint32_t replyLen = sizeof(reply);
    // The array has one byte more than is sent, because sizeof(kApplication) includes the
    // terminator: 6 + 1 + 16 = 23 bytes go out of 24.
    KvResult rv = XSlotSendApdu(slot, select, sizeof(select) - 1, reply, &replyLen);
    if (rv != KV_OK)
        return rv;
    // The next step reads the application id from bytes 8 and 9, so a shorter reply cannot be
    // used.
    if (replyLen < kSelectReply || replyLen > sizeof(reply))
        return KV_ERR_UNLOCK;

    uint8_t inner[kCommandRoom];
    uint32_t innerLen = sizeof(inner);
    // Depends on g_szRand as KvCtrlGetEncUnblockInfo left it, so that call must have run before
    // for the same token.
    rv = CtrlBuildSecureUnblock(reply + 8, pin, pinLen, g_szRand, inner, &innerLen);
    if (rv != KV_OK)
        return rv;
    uint8_t command[sizeof(kAuthorisedUnblockHead) + 1 + 0xFF];
    // Each of the two parts has a 3-byte header. A 64-byte signature and a 29-byte inner command
    // give 3 + 64 + 3 + 29 = 99.
    const uint32_t lc = 3 + sigLen + 3 + innerLen;
    // The signature length is tested by itself too, because a huge value could wrap the sum around
    // to a small one. With lc at most 255, the writes below stay within command.
    if (sigLen > 0xFF || lc > 0xFF) {
        KvMemSafeClear(inner, sizeof(inner));
        return KV_ERR_UNLOCK;
    }
    uint8_t *cursor = command;
    memcpy(cursor, kAuthorisedUnblockHead, sizeof(kAuthorisedUnblockHead));
    cursor += sizeof(kAuthorisedUnblockHead);
    *cursor++ = static_cast<uint8_t>(lc);
    *cursor++ = 0xC0;
    *cursor++ = 0x00;
    *cursor++ = static_cast<uint8_t>(sigLen);
    memcpy(cursor, sig, sigLen);
    cursor += sigLen;
    *cursor++ = 0xC1;
    *cursor++ = 0x00;
    *cursor++ = static_cast<uint8_t>(innerLen);
    memcpy(cursor, inner, innerLen);
    cursor += innerLen;
    // The inner command was built from the new PIN, so this copy is wiped as soon as it has been
    // moved into command.
    KvMemSafeClear(inner, sizeof(inner));
    uint8_t answer[kCommandRoom];
    uint32_t answerLen = sizeof(answer);
    rv = XSlotSendApduPlus(slot, command, static_cast<uint32_t>(cursor - command), answer, &answerLen,
                           kSecureChannel);
    // The status is already in rv, so the wipe happens whether or not the token accepted the
    // command. The answer bytes are not looked at.
    KvMemSafeClear(command, sizeof(command));
    return rv;
}

// The length of the newer token's authorised-unblock data for a signature and
// PIN, to refuse what cannot be sent before any command.
bool NewerUnblockFits(uint32_t sigLen, uint32_t pinLen)
{
    // Also keeps the sums below far from overflowing.
    if (sigLen > 0xFF || pinLen > 0xFF)
        return false;
    uint32_t used = 2 + pinLen;
    // Rounds up to whole 16-byte blocks, except that exactly 16 counts as 32. A 6-byte PIN gives
    // used 8 and block 16; a 14-byte PIN gives used 16 and block 32.
    uint32_t block = used == 16 ? 32 : (used + 15) / 16 * 16;
    // For the 6-byte PIN this is 7 + 2 + 16 + 4 = 29.
    uint32_t inner = 7 + 2 + block + 4;
    // Both lengths must fit in one byte. With a 64-byte signature, a 158-byte PIN still passes
    // (block 160, total 243), while 159 bytes need block 176 and a total of 259.
    return 2 + block + 4 <= 0xFF && 3 + sigLen + 3 + inner <= 0xFF;
}

} // namespace

// A const object at namespace scope has internal linkage by default; extern is what makes the
// pointer visible outside this library.
extern "C" KV_EXPORT const uint8_t *const SRV_PUBKEY = kSrvPubKey.data();
extern "C" KV_EXPORT const uint8_t *const CUSTOMER_SRV_PUBKEY = kCustomerSrvPubKey.data();

// Builds one text of Base64 fields joined by "||": the operation, the serial and a flag for the
// server key, followed by the key's version and the key itself when the flag is 1. An older
// token's text ends after flag 0. *pu4Len is the room on entry and changes only on success; after
// a failure the buffer may hold part of the text and must not be used.
KvResult KvCtrlGetOperationAndSn(char *pszOut, uint32_t *pu4Len)
{
    if (pszOut == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    uint32_t slot = 0;
    char serial[kSerialRoom + 1];
    KvResult rv = FirstToken(&slot, serial);
    if (rv != KV_OK)
        return rv;
    const uint32_t room = *pu4Len;
    uint32_t pos = 0;
    const uint8_t operation = 0x00;
    rv = CtrlPutBase64(&operation, 1, pszOut, room, &pos, true);
    if (rv == KV_OK)
        rv = CtrlPutText("||", pszOut, room, &pos, true);
    if (rv == KV_OK)
        rv = CtrlPutBase64(reinterpret_cast<const uint8_t *>(serial), static_cast<uint32_t>(strlen(serial)),
                           pszOut, room, &pos, true);
    if (rv == KV_OK)
        rv = CtrlPutText("||", pszOut, room, &pos, true);
    if (rv != KV_OK)
        return rv;
    uint8_t reply[kReadRoom];
    uint32_t replyLen = 0;
    KvResult status = ReadServerKey(slot, reply, &replyLen);
    uint8_t flag = 0;
    if (status == KV_OK)
        flag = 1;
    else if (status != kOlderToken)
        return KV_ERR_UNLOCK;
    // Without the lower limit, replyLen - 8 below could wrap around to a huge length.
    if (flag == 1 && (replyLen < kServerKeyReply || replyLen > sizeof(reply)))
        return KV_ERR_UNLOCK;
    rv = CtrlPutBase64(&flag, 1, pszOut, room, &pos, true);
    if (rv == KV_OK && flag == 1) {
        rv = CtrlPutText("||", pszOut, room, &pos, true);
        if (rv == KV_OK)
            rv = CtrlPutBase64(reply, 4, pszOut, room, &pos, true);
        if (rv == KV_OK)
            rv = CtrlPutText("||", pszOut, room, &pos, true);
        // Bytes 4 to 7 are left out, so a 72-byte reply puts 64 key bytes into the text.
        if (rv == KV_OK)
            rv = CtrlPutBase64(reply + 8, replyLen - 8, pszOut, room, &pos, true);
    }
    if (rv == KV_OK)
        *pu4Len = pos;
    return rv;
}

// Asks the token for a challenge, builds the message that fits its kind, encrypts it with SM2 to
// the server key and returns it as Base64. It leaves the kind of token and the challenge in the
// process-wide state, so it must run before KvCtrlRemoteOperation for the same token, with no such
// call for another token in between.
KvResult KvCtrlGetEncUnblockInfo(const char *szSn, const char *szSrvInfo, uint32_t u4SrvInfoLen, char *pszOut,
                                 uint32_t *pu4Len)
{
    if (szSn == nullptr || pszOut == nullptr || pu4Len == nullptr ||
        (szSrvInfo == nullptr && u4SrvInfoLen != 0))
        return KV_ERR_PARAM;
    // The server text matters only to an older token, but one too large for
    // the message is refused before any command.
    uint8_t server[KV_UNBLOCK_MAX_SERVER_INFO];
    uint32_t serverLen = 0;
    // The result is kept rather than returned, because a newer token does not use this text and a
    // bad one must not stop its unblock.
    KvResult serverRv = CtrlTakeBase64(szSrvInfo, u4SrvInfoLen, server, sizeof(server), &serverLen);
    uint32_t count = 0;
    // Decoding without an output buffer yields only the size, which tells a text that is too large
    // from one that is malformed.
    if (serverRv != KV_OK && u4SrvInfoLen != 0 &&
        KvBase64DecodeEx(szSrvInfo, u4SrvInfoLen, nullptr, &count) == KV_OK && count > sizeof(server))
        return KV_ERR_UNLOCK;

    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    // Must stay open until OlderTokenMessage has used its handle; each return from here on closes
    // it.
    OpenApplication app;
    rv = app.Open(slot);
    if (rv != KV_OK)
        return rv;
    uint8_t reply[kReadRoom];
    uint32_t replyLen = kShortRoom;
    rv = XSlotSendApdu(slot, kPrepare, sizeof(kPrepare), reply, &replyLen);
    if (rv != KV_OK)
        return rv;
    // The length is both input and output, so the full room has to be set again after the previous
    // command.
    replyLen = sizeof(reply);
    g_su4CosState = XSlotSendApdu(slot, kReadChallenge, sizeof(kReadChallenge), reply, &replyLen);

    uint8_t message[KV_UNBLOCK_MAX_MESSAGE];
    uint32_t messageLen = 0;
    if (g_su4CosState == kOlderToken) {
        // Only now is the server text known to be needed, so its decoding error is reported here.
        if (serverRv != KV_OK)
            return serverRv;
        rv = OlderTokenMessage(app.Handle(), szSn, server, serverLen, message, &messageLen);
    } else if (g_su4CosState == KV_OK) {
        rv = replyLen > sizeof(reply) ? KV_ERR_UNLOCK
                                      : NewerTokenMessage(szSn, reply, replyLen, message, &messageLen);
    } else {
        rv = KV_ERR_PARAM;
    }
    if (rv != KV_OK)
        return rv;

    uint32_t keyLen = 0;
    // Reuses the reply buffer. The message must be finished first, because this overwrites the
    // challenge.
    KvResult status = ReadServerKey(slot, reply, &keyLen);
    const uint8_t *key = nullptr;
    if (status == kOlderToken)
        key = SRV_PUBKEY;
    else if (status == KV_OK && keyLen >= kServerKeyReply && keyLen <= sizeof(reply))
        key = reply + 8;
    else if (status == KV_OK)
        return KV_ERR_UNLOCK;
    else
        return KV_ERR_PARAM;

    uint8_t cipher[KV_UNBLOCK_MAX_MESSAGE + KV_UNBLOCK_SM2_OVERHEAD];
    uint32_t cipherLen = sizeof(cipher);
    // X is the first 32 bytes of the key and Y starts at byte 32, whichever source was chosen.
    rv = KvSm2Enc(key, key + 32, message, messageLen, cipher, &cipherLen);
    if (rv != KV_OK)
        return rv;
    uint32_t pos = 0;
    rv = CtrlPutBase64(cipher, cipherLen, pszOut, *pu4Len, &pos, true);
    if (rv == KV_OK)
        *pu4Len = pos;
    return rv;
}

// Has the token library ask for a new PIN with confirmation and passes the result straight to the
// caller, who then holds it in plain text. The PIN on the token does not change here;
// KvCtrlRemoteOperation does that.
KvResult KvCtrlGetNewPin(const char *szSn, uint32_t u4PinType, char *pszPin, uint32_t *pu4Len)
{
    (void)u4PinType; // always the user PIN
    if (pszPin == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    return XSlotUiGetPin(slot, kPinUser, kNewPinWithConfirmation, pszPin, pu4Len);
}

// Carries out the unblock with the server's signature. The kind of token is not asked again but
// taken from the last KvCtrlGetEncUnblockInfo: an older token goes through one library call, a
// newer one through raw commands.
KvResult KvCtrlRemoteOperation(const char *szSn, const uint8_t *pu1Sig, uint32_t u4SigLen,
                               const char *szNewPin, uint32_t u4PinLen)
{
    if (szSn == nullptr || pu1Sig == nullptr || u4SigLen == 0 || (szNewPin == nullptr && u4PinLen != 0))
        return KV_ERR_PARAM;
    const bool older = g_su4CosState == kOlderToken;
    // Refused before the token is even looked for, so an oversized signature or PIN causes no
    // command at all.
    if (!older && !NewerUnblockFits(u4SigLen, u4PinLen))
        return KV_ERR_UNLOCK;
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    OpenApplication app;
    rv = app.Open(slot);
    if (rv != KV_OK)
        return rv;
    if (older) {
        BlkRemoteUnblockTag record;
        memset(&record, 0, sizeof(record));
        record.u4Mode = kRemoteKind;
        record.u4HashAlg = KV_HASH_SM3;
        record.pu1Data1 = pu1Sig;
        record.u4Data1Len = u4SigLen;
        // The older path ends here; the login parameter below is set only after the raw commands
        // of a newer token.
        return XSlotUnblockPinRemote(app.Handle(), &record, 1, szNewPin, u4PinLen);
    }
    rv = NewerTokenUnblock(slot, pu1Sig, u4SigLen, szNewPin, u4PinLen);
    if (rv != KV_OK)
        return rv;
    // Reached only when the token accepted the unblock. It needs the application handle, so app
    // must still be open.
    return XSlotSetParamEx(app.Handle(), kSlotParamResetLogin, nullptr, 0, 0);
}

// Returns 16 fresh random bytes from the first present token as Base64. They are not stored here
// and leave g_szRand untouched, so the caller has to keep the text if it is needed later.
KvResult KvCtrlGenDevRandInfo(char *pszOut, uint32_t *pu4Len)
{
    if (pszOut == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    uint32_t first = 0, slot = 0;
    char serial[kSerialRoom + 1];
    KvResult rv = FirstToken(&first, serial);
    if (rv == KV_OK)
        rv = CtrlFindSlotBySn(serial, &slot);
    if (rv != KV_OK)
        return rv;
    uint8_t challenge[16];
    rv = XSlotGenRand(slot, challenge, sizeof(challenge));
    if (rv != KV_OK)
        return rv;
    uint32_t pos = 0;
    rv = CtrlPutBase64(challenge, sizeof(challenge), pszOut, *pu4Len, &pos, false);
    if (rv == KV_OK)
        *pu4Len = pos;
    return rv;
}

// Decodes the record straight into its final place in the command, behind the room for the head,
// the length byte and four zero bytes. Text that is malformed or too long is therefore refused
// before any token is touched.
KvResult KvCtrlClientChangePubKey(const char *szInfo, uint32_t u4InfoLen)
{
    uint8_t command[sizeof(kChangeServerKeyHead) + 1 + 4 + kMaxKeyChangeRecord];
    uint8_t *record = command + sizeof(kChangeServerKeyHead) + 1 + 4;
    uint32_t recordLen = 0;
    // At most 251 bytes are accepted, so that the record and the four zero bytes still fit the
    // one-byte length: 251 + 4 = 255.
    KvResult rv = CtrlTakeBase64(szInfo, u4InfoLen, record, kMaxKeyChangeRecord, &recordLen);
    if (rv != KV_OK)
        return rv;
    uint32_t first = 0, slot = 0;
    char serial[kSerialRoom + 1];
    rv = FirstToken(&first, serial);
    if (rv == KV_OK)
        rv = CtrlFindSlotBySn(serial, &slot);
    if (rv != KV_OK)
        return rv;
    memcpy(command, kChangeServerKeyHead, sizeof(kChangeServerKeyHead));
    command[sizeof(kChangeServerKeyHead)] = static_cast<uint8_t>(recordLen + 4);
    memset(command + sizeof(kChangeServerKeyHead) + 1, 0, 4);
    uint8_t answer[kCommandRoom];
    uint32_t answerLen = sizeof(answer);
    // Sends only the part in use, not the whole array: a 100-byte record has length byte 104 and
    // makes a command of 6 + 1 + 4 + 100 = 111 bytes.
    return XSlotSendApduPlus(slot, command, sizeof(kChangeServerKeyHead) + 1 + 4 + recordLen, answer,
                             &answerLen, kSecureChannel);
}
