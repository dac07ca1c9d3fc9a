// The type-1 token driver, lowest layers: the command builders that talk to
// the card (plain and through the secure channel), the per-slot
// device-information cache, the services several operations share and the
// type-1 hook block through which an edition replaces card-specific steps.
#pragma once

#include "kvbase.h"
#include "kvslot.h"
#include "kvslotdialog.h"
#include "transport/devslot.h"

#include <stddef.h>
#include <stdint.h>

// Status codes of the type-1 command layer.
#define KV_ERR_T1_PARAM 0xE0602000u         // offset, length or kind outside the command's range
#define KV_ERR_T1_REPLY 0xE0602001u         // a card answer that does not fit its format
#define KV_ERR_T1_SMALL 0xE0602002u         // a caller buffer too small for a copied value
#define KV_ERR_T1_ABSENT 0xE0603006u        // the card attribute is absent or unreadable
#define KV_ERR_T1_CANCELLED 0xE0603007u     // the user cancelled on the token
#define KV_ERR_T1_TIMEOUT 0xE0603008u       // the confirmation on the token timed out
#define KV_ERR_T1_NO_CACHED_PIN 0xE060300Du // no cached PIN record in that place
#define KV_ERR_T1_LOCKED_KEY 0xE060300Eu

#define KV_T1_SW(sw) (KV_ERR_CARD_SW_BASE + (uint32_t)(sw))

// Slot properties of the type-1 driver.
#define KV_T1_PROP_DEVINFO 256u
#define KV_T1_PROP_DRV_ATTR KV_SLOT_PROP_DRV_ATTR

// Reply capacity of key, signature and bulk replies.
#define KV_T1_BULK_REPLY 2048u

// ---- Device-information cache (slot property 256) ---------------------------
#define KV_T1_DEVINFO_LOADED 0x1u
#define KV_T1_DEVINFO_USB 0x2u
#define KV_T1_DEVINFO_IDENT 0x4u
#define KV_T1_PARAM_VALID 0x8000u

struct BlkFatDevInfoTag {
    uint32_t u4Flags;
    uint16_t u2MaxReply;
    uint16_t u2MaxCommand;
    uint8_t u1DevByte0;
    uint8_t au1Pad0[3];
    uint32_t u4InfoValid;
    uint8_t au1DevBytes[4];
    uint32_t u4DevWord1;
    uint32_t u4DevWord2;
    uint32_t u4DevKind;
    uint32_t u4OptionBit0;
    uint32_t u4OptionBit6;
    uint8_t au1Serial[32];
    uint8_t u1SerialLen;
    uint8_t au1Ident[32];
    uint8_t u1IdentLen;
    uint16_t u2Attr0201;
    uint16_t u2Vid;
    uint16_t u2Pid;
    uint16_t u2TokenParam;
    uint8_t au1Pad1[2];
};
static_assert(sizeof(BlkFatDevInfoTag) == 116, "device-information cache size");
static_assert(offsetof(BlkFatDevInfoTag, u4InfoValid) == 12, "device words start");
static_assert(offsetof(BlkFatDevInfoTag, au1Serial) - offsetof(BlkFatDevInfoTag, u4InfoValid) == 28,
              "device words length");
#define KV_T1_DEV_WORDS_LEN 28u

// ---- Type-1 hook block ------------------------------------------------------
struct BlkInitTokenParamTag;
struct BlkT1SignParamTag;

typedef KvResult (*PFN_T1Transmit)(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                                   uint32_t *replyLen);
typedef KvResult (*PFN_T1ReadDevAttr)(uint32_t slot, uint8_t *buffer, uint32_t *len);
typedef KvResult (*PFN_T1GetChallenge)(uint32_t slot, uint32_t secure, uint8_t *buffer, uint32_t count);
typedef KvResult (*PFN_T1QueryAttr)(uint32_t slot, uint8_t *buffer, uint32_t len);
typedef KvResult (*PFN_T1PinForm)(uint32_t slot, const uint8_t *pin, uint32_t len, uint8_t *out,
                                  uint32_t *outLen);
typedef KvResult (*PFN_T1BuildAuth)(uint32_t slot, uint32_t ref, const uint8_t *pin, uint32_t len,
                                    uint8_t *cmd, uint32_t *cmdLen);
typedef KvResult (*PFN_T1BuildChange)(uint32_t slot, uint32_t ref, const uint8_t *oldForm, uint32_t oldLen,
                                      const uint8_t *newForm, uint32_t newLen, uint8_t *cmd,
                                      uint32_t *cmdLen);
typedef KvResult (*PFN_T1FormatStep)(uint32_t slot, BlkInitTokenParamTag *param, uint8_t *reply,
                                     uint32_t *replyLen);
typedef KvResult (*PFN_T1SignConfirm)(uint32_t slot, uint32_t keyFile, uint32_t keyAlg, uint32_t signCode,
                                      const BlkT1SignParamTag *param, uint8_t *sig, uint32_t *sigLen);
typedef KvResult (*PFN_T1Verify)(void *unused, const BlkAsymKeyTag *key, const BlkT1SignParamTag *param,
                                 const uint8_t *sig, uint32_t sigLen);
typedef KvResult (*PFN_T1ConfirmParam)(uint32_t slot, uint32_t selector, uint32_t *countdown,
                                       uint32_t *displayWord);
typedef KvResult (*PFN_T1DevInfoTlv)(uint32_t slot, uint32_t app, uint32_t kind, uint8_t *buffer,
                                     uint16_t *len);
typedef KvResult (*PFN_T1BuildChangeCmd)(uint32_t slot, uint32_t ref, const uint8_t *oldForm, uint32_t oldLen,
                                         const uint8_t *newForm, uint32_t newLen, uint8_t *cmd,
                                         uint32_t *cmdLen, const uint8_t *challenge, uint32_t challengeLen);
typedef KvResult (*PFN_T1AllocSpec)(uint32_t slot, uint32_t container, uint32_t alg, uint32_t bits,
                                    uint32_t usage, uint32_t *spec);
typedef KvResult (*PFN_T1PrepareConfirm)(uint32_t slot, tagBlkUiParam *record);

struct BlkType1HookTag {
    uint64_t u8Size;                              // 232
    PFN_T1Transmit Type1HookTransmit;             // 1
    PFN_T1ReadDevAttr Type1HookReadDevAttr;       // 2
    PFN_T1GetChallenge Type1HookGetChallenge;     // 3
    PFN_T1QueryAttr Type1HookQueryAttr;           // 4
    PFN_T1PinForm Type1HookEncodePin;             // 5
    PFN_T1PinForm Type1HookCopyPin;               // 6
    PFN_T1PinForm Type1HookCopyPin7;              // 7
    PFN_T1BuildAuth Type1HookBuildAuthCmd;        // 8
    PFN_T1BuildAuth Type1HookBuildAuthCmd2;       // 9
    PFN_T1BuildAuth Type1HookBuildExtAuthCmd;     // 10
    PFN_T1BuildChange Type1HookBuildChangeKeyCmd; // 11
    PFN_T1BuildAuth Type1HookBuildKeyUpdateCmd;   // 12
    PFN_T1FormatStep Type1HookGetProfileParam;    // 13
    PFN_T1SignConfirm Type1HookSignWithConfirm;   // 14
    PFN_T1Verify Type1HookRsaVerify;              // 15
    PFN_T1Verify Type1HookSm2Verify;              // 16
    PFN_T1ConfirmParam Type1HookGetKeyParam;      // 17
    void *pEntry18;                               // 18
    PFN_T1DevInfoTlv Type1HookBuildDevInfoTlv;    // 19
    PFN_T1BuildChangeCmd Type1HookBuildChangeCmd; // 20
    void *pEntry21;                               // 21
    void *pEntry22;                               // 22
    void *pEntry23;                               // 23
    PFN_T1AllocSpec Type1HookGetMode;             // 24
    PFN_T1PrepareConfirm Type1HookPrepareConfirm; // 25
    void *pEntry26;                               // 26
    void *pEntry27;                               // 27
    void *pEntry28;                               // 28
};
static_assert(sizeof(BlkType1HookTag) == 232, "type-1 hook block size");
static_assert(offsetof(BlkType1HookTag, Type1HookPrepareConfirm) == 8 * 25, "entry 25");

// The block of this build, and the block the driver reads (tests put their
// own in place; NULL restores this build's).
extern const BlkType1HookTag g_blkType1Hook;
const BlkType1HookTag *Type1HookBlock(void);
void Type1SetHookBlock(const BlkType1HookTag *block);
// Entry n of the block the driver reads, NULL when empty.
template <typename Fn> inline Fn Type1Hook(uint32_t n)
{
    return reinterpret_cast<Fn>(KvHookEntry(Type1HookBlock(), n));
}

// The hook functions of this build.
KvResult Type1HookTransmit(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                           uint32_t *replyLen);
KvResult Type1HookReadDevAttr(uint32_t slot, uint8_t *buffer, uint32_t *len);
KvResult Type1HookGetChallenge(uint32_t slot, uint32_t secure, uint8_t *buffer, uint32_t count);
KvResult Type1HookQueryAttr(uint32_t slot, uint8_t *buffer, uint32_t len);
KvResult Type1HookEncodePin(uint32_t slot, const uint8_t *pin, uint32_t len, uint8_t *out, uint32_t *outLen);
KvResult Type1HookCopyPin(uint32_t slot, const uint8_t *pin, uint32_t len, uint8_t *out, uint32_t *outLen);
KvResult Type1HookBuildAuthCmd(uint32_t slot, uint32_t ref, const uint8_t *pin, uint32_t len, uint8_t *cmd,
                               uint32_t *cmdLen);
KvResult Type1HookBuildAuthCmd2(uint32_t slot, uint32_t ref, const uint8_t *pin, uint32_t len, uint8_t *cmd,
                                uint32_t *cmdLen);
KvResult Type1HookBuildExtAuthCmd(uint32_t slot, uint32_t ref, const uint8_t *data, uint32_t len,
                                  uint8_t *cmd, uint32_t *cmdLen);
KvResult Type1HookBuildChangeKeyCmd(uint32_t slot, uint32_t ref, const uint8_t *oldForm, uint32_t oldLen,
                                    const uint8_t *newForm, uint32_t newLen, uint8_t *cmd, uint32_t *cmdLen);
KvResult Type1HookBuildKeyUpdateCmd(uint32_t slot, uint32_t ref, const uint8_t *data, uint32_t len,
                                    uint8_t *cmd, uint32_t *cmdLen);
KvResult Type1HookGetProfileParam(uint32_t slot, BlkInitTokenParamTag *param, uint8_t *reply,
                                  uint32_t *replyLen);
KvResult Type1HookGetKeyParam(uint32_t slot, uint32_t selector, uint32_t *countdown, uint32_t *displayWord);
KvResult Type1HookBuildDevInfoTlv(uint32_t slot, uint32_t app, uint32_t kind, uint8_t *buffer, uint16_t *len);
KvResult Type1HookBuildChangeCmd(uint32_t slot, uint32_t ref, const uint8_t *oldForm, uint32_t oldLen,
                                 const uint8_t *newForm, uint32_t newLen, uint8_t *cmd, uint32_t *cmdLen,
                                 const uint8_t *challenge, uint32_t challengeLen);
KvResult Type1HookGetMode(uint32_t slot, uint32_t container, uint32_t alg, uint32_t bits, uint32_t usage,
                          uint32_t *spec);

// The serial number entry 5 mixes into the card form of a PIN. The driver
// context (built later) provides it; until then the device-information cache
// does. Tests may put their own source in place (NULL restores the default).
typedef KvResult (*PFN_T1SerialSource)(uint32_t slot, uint8_t *serial, uint32_t *len);
void Type1SetSerialSource(PFN_T1SerialSource source);

// Driver operations some entries call: the token label of the token
// information, the PIN information (entry 19) and the dialog context
// (entry 14). The driver context installs them (tests install stand-ins);
// an unset source gives KV_ERR_INVALID_DATA.
struct BlkT1DrvSourcesTag {
    // Caller-buffer convention: NULL length KV_ERR_PARAM, short buffer
    // KV_ERR_BUFFER_TOO_SMALL with the needed length.
    KvResult (*GetLabel)(uint32_t slot, char *label, uint32_t *len);
    PFN_DrvGetPinInfo GetPinInfo;
    PFN_DrvGetUiContext GetUiContext;
};
void Type1SetDrvSources(const BlkT1DrvSourcesTag *sources);
const BlkT1DrvSourcesTag *Type1DrvSources(void);

// The prepared signing parameters of a hash object, as far as entries 14-16
// read them.
struct BlkT1SignParamTag {
    uint32_t u4HashAlgId;
    uint32_t u4UseZ;
    uint8_t au1UserId[64];
    uint32_t u4UserIdLen;
    uint8_t au1MidValue[512]; // chaining value of the part already hashed
    uint32_t u4MidValueLen;   // 0: no chaining value
    uint32_t u4Absorbed;      // message bytes the chaining value covers; 0xFFFFFFFF: none
    const uint8_t *pu1Message;
    uint32_t u4MessageLen;
    uint32_t u4DisplayCharSet;
    char szDisplay[2048];
};
#define KV_T1_NO_COUNT 0xFFFFFFFFu

KvResult Type1HookSignWithConfirm(uint32_t slot, uint32_t keyFile, uint32_t keyAlg, uint32_t signCode,
                                  const BlkT1SignParamTag *param, uint8_t *sig, uint32_t *sigLen);
KvResult Type1HookRsaVerify(void *unused, const BlkAsymKeyTag *key, const BlkT1SignParamTag *param,
                            const uint8_t *sig, uint32_t sigLen);
KvResult Type1HookSm2Verify(void *unused, const BlkAsymKeyTag *key, const BlkT1SignParamTag *param,
                            const uint8_t *sig, uint32_t sigLen);
// Block, state and digest length of the hash ids 0x80000001-0x80000007;
// any output may be NULL; other ids give 0xFFFFFFFE.
KvResult HashAlgGetSizes(uint32_t hashId, uint32_t *blockLen, uint32_t *stateLen, uint32_t *digestLen);

// Initialisation record fields the format step reads.
#define KV_T1_INIT_USER_PIN_OFFSET 76u
#define KV_T1_INIT_USER_PIN_LEN_OFFSET 140u

// ---- Send paths -------------------------------------------------------------
// *replyLen: capacity on entry, reply length on return; reply may be NULL
// (the answer is then dropped into a scratch buffer).
KvResult FatSendPlain(uint32_t slot, const uint8_t *cmd, uint32_t len, uint8_t *reply, uint32_t *replyLen);
KvResult FatSendSecure(uint32_t slot, const uint8_t *cmd, uint32_t len, uint8_t *reply, uint32_t *replyLen);

// The select the key-file writers and the public-key read use; the volume
// layer may replace it (NULL restores FatCmdSelectFile).
typedef KvResult (*PFN_T1SelectFile)(uint32_t slot, uint16_t fileId);
void FatSetSelectFunction(PFN_T1SelectFile select);

// ---- Device-information cache -------------------------------------------------
KvResult FatCmdReadAttr(uint32_t slot, uint16_t attrId, uint16_t *value);
KvResult FatCmdGetDevInfo(uint32_t slot, BlkFatDevInfoTag **info);
KvResult FatCmdReadUsbInfo(uint32_t slot);
KvResult FatCmdReadDevIdent(uint32_t slot, uint8_t *buffer, uint32_t *len);
KvResult FatCmdGetSerialNo(uint32_t slot, uint8_t *serial, uint32_t *len);
KvResult FatCmdGetUsbIds(uint32_t slot, uint16_t *vid, uint16_t *pid);
KvResult FatCmdGetDevWords(uint32_t slot, uint8_t out[KV_T1_DEV_WORDS_LEN]);
KvResult FatCmdInvalidateDevInfo(uint32_t slot);
// The cache when it exists (no card access); NULL otherwise.
BlkFatDevInfoTag *FatDevInfoPeek(uint32_t slot);

// ---- Plain commands -------------------------------------------------------------
KvResult FatCmdSelectFile(uint32_t slot, uint16_t fileId);
KvResult FatCmdReadBinary(uint32_t slot, uint32_t offset, uint32_t len, uint8_t *buffer);
KvResult FatCmdUpdateBinary(uint32_t slot, const uint8_t *data, uint32_t offset, uint32_t len);
KvResult FatCmdReadKeyParam(uint32_t slot, uint16_t *value);
KvResult FatCmdGetProtectKeyInfo(uint32_t slot, uint16_t *word0, uint16_t *word1, uint8_t *rest,
                                 uint32_t *restLen);
KvResult FatCmdGetPinStatus(uint32_t slot, uint32_t pinType, uint32_t *low, uint32_t *high, uint32_t *state);
KvResult FatCmdQueryAttr(uint32_t slot, uint16_t attrId, uint16_t len, uint8_t *value, uint32_t *present);
KvResult FatCmdSetLangId(uint32_t slot, uint8_t lang);
KvResult FatCmdSetCharSet(uint32_t slot, uint8_t charset);
KvResult FatCmdGetLangId(uint32_t slot, uint32_t *lang);
KvResult FatCmdGetCharSet(uint32_t slot, uint32_t *charset);
KvResult FatCmdGetLangIdList(uint32_t slot, uint32_t *list, uint32_t *count);
KvResult FatCmdGetCharSetList(uint32_t slot, uint32_t *list, uint32_t *count);
KvResult FatCmdGetSignMode(uint32_t slot, uint16_t keyRef, uint32_t *mode0, uint32_t *mode1);
KvResult FatCmdCheckKeyPair(uint32_t slot, uint16_t ref1, uint16_t ref2);

struct BlkT1EncPubKeyRequestTag {
    uint32_t u4Mode;
    uint32_t u4Value;
    uint8_t au1Data[15];
};
KvResult FatCmdReadEncPubKey(uint32_t slot, uint32_t count, const uint16_t *refs,
                             const BlkT1EncPubKeyRequestTag *request, uint8_t *out, uint32_t *outLen);

// The device-signature request: two 16-bit words, three bytes and two data.
struct BlkT1DevSignRequestTag {
    uint16_t u2Word1;
    uint16_t u2Word2;
    uint8_t au1Bytes[3];
    const uint8_t *pu1Data1;
    uint16_t u2Data1Len;
    const uint8_t *pu1Data2;
    uint8_t u1Data2Len;
};
// Each out buffer comes with a u16 capacity that receives the length.
KvResult FatCmdGetDevSignature(uint32_t slot, const BlkT1DevSignRequestTag *request, uint8_t *c0,
                               uint16_t *c0Len, uint8_t *c1, uint16_t *c1Len, uint8_t *c2, uint16_t *c2Len);
// The reply parser alone (also fed by the fuzz target).
KvResult FatParseDevSignature(const uint8_t *reply, uint32_t len, uint8_t *c0, uint16_t *c0Len, uint8_t *c1,
                              uint16_t *c1Len, uint8_t *c2, uint16_t *c2Len);

KvResult FatCmdSm2AgreeKey(uint32_t slot, const uint8_t *peerId, uint32_t peerIdLen,
                           const BlkAsymKeyTag *peerKey, const BlkAsymKeyTag *peerTempKey);
KvResult FatCmdSm2AgreeDataAndKey(uint32_t slot, uint16_t keyRef, uint8_t algCode, const uint8_t *ownId,
                                  uint32_t ownIdLen, const BlkAsymKeyTag *peerKey,
                                  const BlkAsymKeyTag *peerTempKey, const uint8_t *peerId, uint32_t peerIdLen,
                                  BlkAsymKeyTag *ownTempKey);
KvResult FatCmdSm2AgreeData(uint32_t slot, uint16_t keyRef, uint8_t algCode, const uint8_t *ownId,
                            uint32_t ownIdLen, BlkAsymKeyTag *ownTempKey);
KvResult FatCmdCancel(uint32_t slot);
KvResult FatCmdHashInit(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len);
KvResult FatCmdHashUpdate(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len);
KvResult FatCmdHashFinal(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len, uint8_t *digest,
                         uint32_t *digestLen);
KvResult FatCmdCipherInit(uint32_t slot, uint8_t p2, uint8_t keyIndex, const uint8_t *key, uint32_t keyLen,
                          uint8_t mode, const uint8_t *iv, uint32_t ivLen);
KvResult FatCmdCipherUpdate(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len, uint8_t *out,
                            uint32_t *outLen);
KvResult FatCmdCipherFinal(uint32_t slot, uint8_t p2, const uint8_t *data, uint32_t len, uint8_t *out,
                           uint32_t *outLen);
KvResult FatCmdWritePriKey(uint32_t slot, uint16_t fileId, const BlkAsymKeyTag *key);
KvResult FatCmdWritePubKey(uint32_t slot, uint16_t fileId, const BlkAsymKeyTag *key);
KvResult FatCmdReadPubKey(uint32_t slot, uint16_t fileId, uint32_t keySize, BlkAsymKeyTag *key);
KvResult FatCmdDevStatus(uint32_t slot, uint8_t *out, uint32_t *outLen);

// Key records: parse from a card answer (bounded by len), build into out.
KvResult FatParsePubRecord(const uint8_t *rec, uint32_t len, BlkAsymKeyTag *key, uint32_t *used);
KvResult FatParsePriRecord(const uint8_t *rec, uint32_t len, BlkAsymKeyTag *key);
KvResult FatBuildPubRecord(const BlkAsymKeyTag *key, uint8_t *out, uint32_t *outLen);
KvResult FatBuildPriRecord(const BlkAsymKeyTag *key, uint8_t *out, uint32_t *outLen);

// ---- Secure commands ------------------------------------------------------------
KvResult FatCmdSign(uint32_t slot, uint16_t keyRef, uint8_t signCode, const uint8_t *hash, uint32_t hashLen,
                    uint8_t *sig, uint32_t *sigLen);
KvResult FatCmdSignResult(uint32_t slot, uint8_t *sig, uint32_t *sigLen);

// Header fields of the display-signing commands of kinds 1, 4 and 0x81.
struct BlkT1SignDisplayTag {
    uint16_t u2KeyRef;
    uint8_t u1SignCode;
    const uint8_t *pu1Head; // C1 value (a chaining value, may be empty)
    uint32_t u4HeadLen;
    uint32_t u4Code; // 0xFFFFFFFF: code and flag left out
    uint8_t u1Flag;
};
KvResult FatCmdSignDisplay(uint32_t slot, uint8_t kind, const BlkT1SignDisplayTag *head, const uint8_t *data,
                           uint32_t len, uint8_t *reply, uint32_t *replyLen);
KvResult FatCmdDecrypt(uint32_t slot, uint16_t keyRef, const uint8_t *data, uint32_t len, uint8_t *out,
                       uint32_t *outLen);

struct BlkT1ImportRecordTag {
    uint32_t u4WrapAlg;
    uint32_t u4KeyType;
    const uint8_t *pu1SessionKey;
    uint32_t u4SessionKeyLen;
    const uint8_t *pu1PrivateKey;
    uint32_t u4PrivateKeyLen;
};
KvResult FatCmdImportKey(uint32_t slot, uint16_t wrapRef, uint16_t pubFile, uint16_t priFile,
                         const BlkT1ImportRecordTag *record, const BlkAsymKeyTag *pubKey);
KvResult FatCmdEraseConfirm(uint32_t slot, uint16_t word1, uint16_t word2, const uint16_t *ranges,
                            uint32_t rangeCount);

struct BlkT1ProtectKeyTrailerTag {
    uint16_t u2Version;
    char szTime[14];
    uint8_t au1Last[4];
};
KvResult FatCmdUpdateProtectKey(uint32_t slot, const uint8_t *key, uint32_t keyLen,
                                const BlkT1ProtectKeyTrailerTag *trailer);
// The record of DrvUpdateProtectKey: the new protection key and its length.
struct BlkT1ProtectKeyTag {
    uint32_t u4KeyLen;
    uint8_t au1Key[253];
};
// DrvGetProtectKeyInfo fills this many u16 words: version, word 1, then up to
// 14 bytes of the card's answer.
#define KV_T1_PROTECT_INFO_WORDS 9u
KvResult FatCmdProfileParam(uint32_t slot, uint16_t value, uint8_t *reply, uint32_t *replyLen);
KvResult FatCmdGetParam(uint32_t slot, uint8_t *value);
KvResult FatCmdSetParam(uint32_t slot, uint8_t value);

// SM2 decryption kinds and the stream state a caller keeps between calls.
enum : uint32_t { kSm2DecMiddle = 0, kSm2DecFirst = 1, kSm2DecLast = 2, kSm2DecWhole = 3 };
KvResult FatCmdSm2Decrypt(uint32_t slot, uint16_t keyRef, uint32_t kind, const uint8_t *data, uint32_t len,
                          uint8_t *out, uint32_t *outLen);
struct BlkT1Sm2StreamTag {
    uint32_t u4Started;
    uint8_t au1Tail[32];
    uint8_t au1Work[32];
};
static_assert(sizeof(BlkT1Sm2StreamTag) == 68, "SM2 stream state size");
KvResult FatSm2DecryptStream(uint32_t slot, uint16_t keyRef, BlkT1Sm2StreamTag *state, uint32_t final,
                             const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen);
KvResult FatCmdGenKey(uint32_t slot, uint16_t pubFile, uint16_t priFile, uint8_t algCode, uint16_t usage,
                      BlkAsymKeyTag *key);

// ---- Shared services ----------------------------------------------------------
// Driver attribute record (slot property 259).
#define KV_T1_DRV_ATTR_SIZE 312u
struct BlkT1DrvAttrTag {
    uint32_t au4Group0[16]; // 0: block bytes 8-9
    uint32_t au4Group1[16]; // 64: block bytes 10-11
    uint32_t au4Group2[16]; // 128: block bytes 30-31
    uint32_t au4Group3[16]; // 192: block bytes 12-13
    uint8_t au1Bytes15[8];  // 256
    uint8_t au1Bytes24[2];  // 264
    uint8_t au1Pad0[2];
    uint8_t u1Byte32; // 268
    uint8_t au1Pad1[3];
    uint32_t u4ConfirmWord; // 272
    uint32_t au4Pad2[2];
    uint32_t u4Byte4Bit1;   // 284
    uint32_t u4Byte4Bit0;   // 288
    uint32_t u4Byte4Bit2;   // 292
    uint32_t u4VerifyEntry; // 296
    uint32_t u4ChangeEntry; // 300
    uint32_t u4Byte3;       // 304
    uint32_t u4Word26;      // 308
};
static_assert(sizeof(BlkT1DrvAttrTag) == KV_T1_DRV_ATTR_SIZE, "driver attribute record size");
static_assert(offsetof(BlkT1DrvAttrTag, au4Group1) == 64, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, au4Group2) == 128, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, au4Group3) == 192, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, au1Bytes15) == 256, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, au1Bytes24) == 264, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u1Byte32) == 268, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4ConfirmWord) == 272, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4Byte4Bit1) == 284, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4Byte4Bit0) == 288, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4Byte4Bit2) == 292, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4VerifyEntry) == 296, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4ChangeEntry) == 300, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4Byte3) == 304, "attribute record layout");
static_assert(offsetof(BlkT1DrvAttrTag, u4Word26) == 308, "attribute record layout");

// block: the 128-byte capability block with the words at 15 and 26 already
// in host order (the open reverses them).
KvResult FatFillDrvAttr(uint32_t slot, const uint8_t block[128]);
KvResult FatAuthSend(uint32_t slot, uint32_t pinRef, const uint8_t *data, uint32_t len);
KvResult FatChangeKeySend(uint32_t slot, uint32_t pinRef, const uint8_t *oldData, uint32_t oldLen,
                          const uint8_t *newData, uint32_t newLen);
KvResult FatCmdUnblockPin(uint32_t slot, const uint8_t soKey[16], const uint8_t newPinBlock[16]);

enum : uint32_t {
    kT1ConfirmFailed = 0,
    kT1ConfirmNoAnswer = 1,
    kT1ConfirmTimedOut = 2,
    kT1ConfirmDone = 3,
    kT1ConfirmCancelled = 4,
};
KvResult FatCmdWaitConfirm(uint32_t slot, uint32_t *state, uint8_t *reply, uint32_t *replyLen);
uint32_t FatConfirmPollStep(uint32_t slot, tagBlkUiParam *record, void *reply, uint32_t *len,
                            uint32_t *again);
uint32_t FatPollSignStep(uint32_t slot, tagBlkUiParam *record, void *reply, uint32_t *len, uint32_t *again);
void FatCancelStep(uint32_t slot);
KvResult FatCancelStepResult(uint32_t slot);

// Remote record: u32 must be 0, u32, u32 hash id.
struct BlkT1RemoteRecordTag {
    uint32_t u4Zero;
    uint32_t u4Second;
    uint32_t u4HashId;
};
KvResult FatRemoteKeyByte(const BlkT1RemoteRecordTag *record, uint8_t *keyByte);

// ---- Volume, driver context, shared cache and operation table ----------------------
#include "type1_volume.h"
