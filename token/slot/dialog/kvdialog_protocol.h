// The protocol between the token library's dialog client and the dialog
// server: the main-session message, the 4096-byte dialog request record with
// the payload of every request kind, and the payload protection both sides
// apply. Integers are little-endian; every layout is fixed by static_assert.
#pragma once

#include "kvbase.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// ---- Main session ------------------------------------------------------------

#define UI_MAIN_CMD_START_SESSION 1u
#define UI_MAIN_CMD_FINISH_SESSION 2u

#define UI_SESSION_NAME_SIZE 256u
// The client takes names of up to 128 characters; the server keeps 127.
#define UI_MAIN_NAME_MAX_CLIENT 128u
#define UI_MAIN_NAME_MAX_SERVER 127u
// Data size of every channel of the protocol.
#define UI_CHANNEL_DATA_SIZE 4096u

struct BlkUiMainSessionMsgTag {
    uint32_t command;                       // request: 1 start a session, 2 finish; reply: echoed
    uint32_t status;                        // reply: 2 session started, anything else failure
    uint32_t sessionKey;                    // echoed
    char sessionName[UI_SESSION_NAME_SIZE]; // reply: NUL-terminated name of the session channel
    uint8_t reserved[768];
    uint32_t serverPid; // reply
    uint32_t clientPid; // request
};
static_assert(offsetof(BlkUiMainSessionMsgTag, status) == 4, "main message layout");
static_assert(offsetof(BlkUiMainSessionMsgTag, sessionKey) == 8, "main message layout");
static_assert(offsetof(BlkUiMainSessionMsgTag, sessionName) == 12, "main message layout");
static_assert(offsetof(BlkUiMainSessionMsgTag, serverPid) == 1036, "main message layout");
static_assert(offsetof(BlkUiMainSessionMsgTag, clientPid) == 1040, "main message layout");
static_assert(sizeof(BlkUiMainSessionMsgTag) == 1044, "main message layout");

// ---- Status values and request types ------------------------------------------

#define UI_STATUS_NONE 0u       // echoed without action: a failed exchange
#define UI_STATUS_FAILED 1u     // the dialog or the session could not be started
#define UI_STATUS_DONE 2u       // ended with OK; update or terminate carried out
#define UI_STATUS_OPENED 3u     // client only: session ready, record not sent yet
#define UI_STATUS_RUNNING 4u    // asynchronous dialog started or still open
#define UI_STATUS_CANCELLED 5u  // closed without OK
#define UI_STATUS_NO_SESSION 7u // client only: no session for the key
#define UI_STATUS_ENDED 8u      // ended by its requester (written into an update)

#define UI_REQ_UPDATE 1u
#define UI_REQ_TERMINATE 2u
#define UI_REQ_GET_STATUS 3u

// The request kinds in their fixed order: kind, name, whether the kind takes
// a secret (and so carries the secure-input mark when the caller allows it).
#define KV_UI_REQUEST_KINDS(X)         \
    X(1, UI_REQ_VERIFY_PIN, 1)         \
    X(2, UI_REQ_GET_NEW_PIN, 1)        \
    X(3, UI_REQ_MESSAGE, 0)            \
    X(4, UI_REQ_CONFIRM, 0)            \
    X(5, UI_REQ_CHANGE_PIN, 1)         \
    X(6, UI_REQ_CHANGE_DEFAULT_PIN, 1) \
    X(7, UI_REQ_UNBLOCK_PIN, 1)        \
    X(8, UI_REQ_CHANGE_LABEL, 1)       \
    X(9, UI_REQ_SELECT_TOKEN, 0)       \
    X(10, UI_REQ_SET_LANGUAGE, 0)      \
    X(11, UI_REQ_PROGRESS, 0)          \
    X(12, UI_REQ_REMOTE_UNBLOCK, 1)

#define UI_REQ_KIND_BASE 0x10000u
#define UI_KIND_FIRST 1u
#define UI_KIND_LAST 12u

enum : uint32_t {
#define KV_UI_KIND_TYPE(kind, name, secure) name = UI_REQ_KIND_BASE + (kind),
    KV_UI_REQUEST_KINDS(KV_UI_KIND_TYPE)
#undef KV_UI_KIND_TYPE
};

// Bit kind - 1 set for the kinds that take a secret.
constexpr uint32_t UiSecureKindMask()
{
    uint32_t mask = 0;
#define KV_UI_KIND_MASK(kind, name, secure) mask |= (secure) ? 1u << ((kind)-1) : 0u;
    KV_UI_REQUEST_KINDS(KV_UI_KIND_MASK)
#undef KV_UI_KIND_MASK
    return mask;
}
static_assert(UiSecureKindMask() == 0x8F3u, "kinds 1, 2, 5, 6, 7, 8 and 12 take secrets");

// Kind of a request type, 0 for types that are not dialog kinds.
inline uint32_t UiKindOfType(uint32_t type)
{
    uint32_t kind = type - UI_REQ_KIND_BASE;
    return type > UI_REQ_KIND_BASE && kind <= UI_KIND_LAST ? kind : 0;
}

// ---- Payloads -------------------------------------------------------------------

#define UI_PIN_MAX 32u
#define UI_LABEL_MAX 64u
#define UI_UNBLOCK_DATA_MAX 2048u
#define UI_TOKEN_LIST_SIZE 2048u
#define UI_TOKEN_TEXT_SIZE 260u
#define UI_MESSAGE_DATA_SIZE 1024u
#define UI_PAYLOAD_SIZE 3104u
#define UI_TRAILER_MAX 512u
#define UI_SEED_SIZE 16u
#define UI_AUTH_BLOB_SIZE 80u
#define UI_RECORD_SIZE 4096u

// Message answers of a prompt.
#define UI_ANSWER_YES 1u
#define UI_ANSWER_NO 2u
#define UI_ANSWER_CANCEL 3u

#pragma pack(push, 1)

// A PIN answer: text, NUL-terminated, and its length in characters.
struct BlkUiPinAnswerTag {
    char text[UI_PIN_MAX + 1];
    uint32_t length;
};
static_assert(sizeof(BlkUiPinAnswerTag) == 37, "PIN answer layout");

struct BlkUiLabelAnswerTag {
    char text[UI_LABEL_MAX + 1];
    uint32_t length;
};
static_assert(sizeof(BlkUiLabelAnswerTag) == 69, "label answer layout");

// Kinds 1 and 2.
struct BlkUiVerifyPinPayloadTag {
    uint32_t minLength;
    uint32_t maxLength;
    BlkUiPinAnswerTag pin; // reply
    uint32_t mode2;
    uint32_t pinType;
};

// Kind 3.
struct BlkUiMessageTag {
    uint32_t code;
    uint32_t flags;
    uint8_t data[UI_MESSAGE_DATA_SIZE];
    uint32_t dataLength;
    uint32_t answer; // reply: the button chosen
};
static_assert(sizeof(BlkUiMessageTag) == 1040, "message record layout");

// Kind 4: composed by the token drivers, carried unchanged.
struct BlkUiConfirmPayloadTag {
    uint32_t confirmKind;
    uint32_t display;
    uint32_t deadline;
    uint32_t operationValue;
    uint8_t operationData[3080];
    uint32_t confirmWord;
    uint32_t countdownSeconds;
};
static_assert(sizeof(BlkUiConfirmPayloadTag) == UI_PAYLOAD_SIZE, "confirmation payload layout");
static_assert(offsetof(BlkUiConfirmPayloadTag, confirmWord) == 3096, "confirmation payload layout");

// Kinds 5 and 6.
struct BlkUiChangePinPayloadTag {
    uint32_t pinType;
    uint32_t minLength;
    uint32_t maxLength;
    BlkUiPinAnswerTag oldPin; // reply
    BlkUiPinAnswerTag newPin; // reply
};

// Kind 7.
struct BlkUiUnblockPinPayloadTag {
    uint32_t userMin;
    uint32_t userMax;
    BlkUiPinAnswerTag adminPin; // reply
    BlkUiPinAnswerTag userPin;  // reply
    uint32_t adminMin;
    uint32_t adminMax;
};

// Kind 8; zero PIN limits ask for the label alone.
struct BlkUiChangeLabelPayloadTag {
    uint32_t pinMin;
    uint32_t pinMax;
    uint32_t labelMin;
    uint32_t labelMax;
    BlkUiLabelAnswerTag label; // reply
    BlkUiPinAnswerTag pin;     // reply
};

// Kind 9: NUL-terminated entries one after another, then the chosen one.
struct BlkUiSelectListTag {
    char entries[UI_TOKEN_LIST_SIZE];
    char chosen[UI_TOKEN_TEXT_SIZE]; // reply
};
static_assert(sizeof(BlkUiSelectListTag) == 2308, "token list layout");

// Kinds 10 and 11.
struct BlkUiValuePayloadTag {
    uint32_t value;
};

// Kind 12.
struct BlkUiRemoteUnblockPayloadTag {
    uint32_t reserved;
    uint32_t minLength;
    uint32_t maxLength;
    uint8_t data[UI_UNBLOCK_DATA_MAX]; // reply
    uint32_t dataLength;               // reply
    BlkUiPinAnswerTag pin;             // reply: the new PIN
};

union BlkUiPayloadTag {
    uint8_t raw[UI_PAYLOAD_SIZE];
    BlkUiVerifyPinPayloadTag verify;
    BlkUiMessageTag message;
    BlkUiConfirmPayloadTag confirm;
    BlkUiChangePinPayloadTag change;
    BlkUiUnblockPinPayloadTag unblock;
    BlkUiChangeLabelPayloadTag label;
    BlkUiSelectListTag select;
    BlkUiValuePayloadTag value;
    BlkUiRemoteUnblockPayloadTag remote;
};
static_assert(sizeof(BlkUiPayloadTag) == UI_PAYLOAD_SIZE, "payload size");

#pragma pack(pop)

// ---- The dialog request record ---------------------------------------------------

struct tagBlkUiParam {
    uint32_t status;
    uint32_t type;
    uint32_t async;       // 1: the dialog runs in the server while the client polls
    uint32_t sessionKey;  // client only
    uint32_t threadId;    // client only
    uint32_t secureInput; // client only
    uint8_t seed[UI_SEED_SIZE];
    uint8_t authBlob[UI_AUTH_BLOB_SIZE];
    uint8_t reserved1[176];
    uint32_t enciphered; // 1 while the payload is enciphered
    uint8_t reserved2[12];
    BlkUiPayloadTag payload;
    uint8_t reserved3[166];
    uint16_t trailerLength; // client only, at most 512
    uint8_t trailer[UI_TRAILER_MAX];
};

#define KV_UI_CHECK_OFFSET(expr, offset) static_assert((expr) == (offset), #expr " is at " #offset)
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, type), 4);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, async), 8);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, sessionKey), 12);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, threadId), 16);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, secureInput), 20);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, seed), 24);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, authBlob), 40);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, enciphered), 296);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, payload), 312);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, trailerLength), 3582);
KV_UI_CHECK_OFFSET(offsetof(tagBlkUiParam, trailer), 3584);
static_assert(sizeof(tagBlkUiParam) == UI_RECORD_SIZE, "record size");

// Record offsets of every payload field.
#define KV_UI_AT(member) (offsetof(tagBlkUiParam, payload) + offsetof(BlkUiPayloadTag, member))
KV_UI_CHECK_OFFSET(KV_UI_AT(verify.pin), 320);
KV_UI_CHECK_OFFSET(KV_UI_AT(verify.mode2), 357);
KV_UI_CHECK_OFFSET(KV_UI_AT(verify.pinType), 361);
KV_UI_CHECK_OFFSET(KV_UI_AT(message.answer), 1348);
KV_UI_CHECK_OFFSET(KV_UI_AT(change.minLength), 316);
KV_UI_CHECK_OFFSET(KV_UI_AT(change.oldPin), 324);
KV_UI_CHECK_OFFSET(KV_UI_AT(change.newPin), 361);
KV_UI_CHECK_OFFSET(KV_UI_AT(unblock.adminPin), 320);
KV_UI_CHECK_OFFSET(KV_UI_AT(unblock.userPin), 357);
KV_UI_CHECK_OFFSET(KV_UI_AT(unblock.adminMin), 394);
KV_UI_CHECK_OFFSET(KV_UI_AT(label.labelMin), 320);
KV_UI_CHECK_OFFSET(KV_UI_AT(label.label), 328);
KV_UI_CHECK_OFFSET(KV_UI_AT(label.pin), 397);
KV_UI_CHECK_OFFSET(KV_UI_AT(select.chosen), 2360);
KV_UI_CHECK_OFFSET(KV_UI_AT(remote.minLength), 316);
KV_UI_CHECK_OFFSET(KV_UI_AT(remote.data), 324);
KV_UI_CHECK_OFFSET(KV_UI_AT(remote.dataLength), 2372);
KV_UI_CHECK_OFFSET(KV_UI_AT(remote.pin), 2376);
KV_UI_CHECK_OFFSET(KV_UI_AT(confirm.countdownSeconds), 3412);

// ---- The caller's dialog context ---------------------------------------------------

// Filled by a token driver; all zero is the plain synchronous form.
struct BlkUiRequestCtxTag {
    uint32_t slotId;      // watched while an asynchronous dialog waits
    uint32_t async;       // 1: the dialog runs in the server while the client polls
    uint32_t secureInput; // non-zero allows the secure-input mark
    uint8_t trailer[UI_TRAILER_MAX];
    uint16_t trailerLength; // at most 512 is accepted
    uint32_t userMin;
    uint32_t userMax;
    uint32_t adminMin;
    uint32_t adminMax;
    uint32_t labelMin;
    uint32_t labelMax;
};
KV_UI_CHECK_OFFSET(offsetof(BlkUiRequestCtxTag, trailer), 12);
KV_UI_CHECK_OFFSET(offsetof(BlkUiRequestCtxTag, trailerLength), 524);
KV_UI_CHECK_OFFSET(offsetof(BlkUiRequestCtxTag, userMin), 528);
KV_UI_CHECK_OFFSET(offsetof(BlkUiRequestCtxTag, labelMax), 548);
static_assert(sizeof(BlkUiRequestCtxTag) == 552, "context size");

// ---- Payload protection ------------------------------------------------------------
// Three-key triple DES in ECB mode over the 3104 payload bytes, with the key
// derived from the record's seed. Both return KV_OK or a failure with the
// record unchanged.

inline KvResult UiPayloadKey(const tagBlkUiParam *record, uint8_t key[24])
{
    int32_t keyLength = 24;
    if (!SafeCommunication::TripleDes168GenKey(record->seed, UI_SEED_SIZE, key, &keyLength) ||
        keyLength != 24)
        return KV_ERR_INVALID_DATA;
    return KV_OK;
}

inline KvResult UiPayloadCrypt(tagBlkUiParam *record, bool encipher)
{
    uint8_t key[24];
    uint8_t work[UI_PAYLOAD_SIZE];
    uint32_t workLength = sizeof work;
    KvResult r = UiPayloadKey(record, key);
    if (r == KV_OK) {
        r = encipher ? KvSymmEncEcb(KV_SYMM_3DES_3KEY, key, record->payload.raw, UI_PAYLOAD_SIZE, work,
                                    &workLength)
                     : KvSymmDecEcb(KV_SYMM_3DES_3KEY, key, record->payload.raw, UI_PAYLOAD_SIZE, work,
                                    &workLength);
    }
    if (r == KV_OK && workLength != UI_PAYLOAD_SIZE)
        r = KV_ERR_DATA_LENGTH;
    if (r == KV_OK) {
        memcpy(record->payload.raw, work, UI_PAYLOAD_SIZE);
        record->enciphered = encipher ? 1u : 0u;
    }
    KvMemSafeClear(key, sizeof key);
    KvMemSafeClear(work, sizeof work);
    return r;
}

inline KvResult UiPayloadEncipher(tagBlkUiParam *record) { return UiPayloadCrypt(record, true); }
inline KvResult UiPayloadDecipher(tagBlkUiParam *record) { return UiPayloadCrypt(record, false); }
