// What the application, file, container, signing and decryption functions
// share: the handle checks by kind, PIN types and the wrong-PIN translation,
// access rights, the token kind and the product's reserved file names.
#pragma once

#include "skf/skf_frame.h"
#include "skf/skf_registry.h"

#include "kvslotapi.h"

#define KV_SAR_KEY_NOT_FOUND 0x0A00001Bu
#define KV_SAR_KEY_INFO_TYPE 0x0A000021u
#define KV_SAR_PIN_LEN_RANGE 0x0A000027u
#define KV_SAR_USER_TYPE_INVALID 0x0A00002Au
#define KV_SAR_FILE_EXISTS 0x0A00002Fu
#define KV_SAR_NO_ROOM 0x0A000030u

// Slot PIN types.
constexpr uint32_t kSkfSlotPinUser = 1;
constexpr uint32_t kSkfSlotPinAdmin = 2;
constexpr uint32_t kSkfSlotPinDevAuth = 4;
// Container key specs.
constexpr uint32_t kSkfSpecExchange = 1;
constexpr uint32_t kSkfSpecSign = 2;
// Token kinds of the token-information record.
constexpr uint32_t kSkfTokenKind1 = 1;
constexpr uint32_t kSkfTokenKind2 = 2;

// SkfCheckHandle for a handle that must be of one kind (0x0A000005 otherwise).
KvResult SkfCheckAppHandle(uint64_t handle, bool checkDevice, SkfAppRec **record, uint32_t *callLock);
KvResult SkfCheckCntHandle(uint64_t handle, bool checkDevice, SkfCntRec **record, uint32_t *callLock);
// The container handle of a call that changes the container or uses its
// private key: SkfCheckCntHandle with the device check, and then the
// container the handle was opened for must still be the one its Slot handle
// names on the token, looked up by its name within the call's slot lock;
// 0x0A000005 otherwise, and nothing is changed.
KvResult SkfCheckCntForUse(uint64_t handle, SkfCntRec **record, uint32_t *callLock);

// GM/T PIN type 1 (user) and 0 (administrator) as Slot PIN types.
KvResult SkfMapPinType(ULONG pinType, uint32_t *slotPinType);
// Wrong-PIN and blocked-PIN statuses as SAR codes with the tries left
// written to *retryCount; other statuses pass unchanged.
KvResult SkfTranslateWrongPin(KvResult status, ULONG *retryCount);
// Whether rights is one of the accepted access-rights values.
bool SkfRightsValid(ULONG rights);
// Token information of the slot (the full form).
KvResult SkfTokenInfo(uint32_t slotId, BlkTokenInfoTag *info);
// The token-kind word of the slot's token.
KvResult SkfTokenKind(uint32_t slotId, uint32_t *kind);
// Whether name begins with the product's reserved file-name prefix; no name
// is reserved when the product profile cannot be read.
bool SkfIsReservedFileName(const char *name);
// The product's reserved prefix ("" when the profile cannot be read);
// 0xE0600003 when there is no product hook.
KvResult SkfReservedPrefix(const char **prefix);
// The key part of a container information record by key spec.
inline const BlkCntKeyInfoTag &SkfKeyPart(const BlkCntInfoTag &info, uint32_t spec)
{
    return spec == kSkfSpecSign ? info.blkSignKey : info.blkExchangeKey;
}
// A NUL-terminated text's length as the Slot API wants it (0 for NULL).
uint32_t SkfTextLen(const char *text);
