// The token library's dialog client: the bridge to the dialog server and the
// request builders through which the Slot functions and the token drivers ask
// for PINs, labels, answers, a token choice and the confirmation and progress
// windows. Records and payloads are those of kvdialog_protocol.h.
#pragma once

#include "kvdialog_protocol.h"

#include <stdint.h>

// Results of the builders.
#define KV_ERR_UI_NO_MEMORY 0xE0600002u
#define KV_ERR_UI_LENGTH 0xE0600004u // trailer above 512 bytes, unblock data above 2048
#define KV_ERR_UI_ROOM 0xE0600005u   // unblock data longer than the caller's room
#define KV_ERR_UI_PARAM 0xE0603004u
#define KV_ERR_UI_BAD_RECORD 0xE0603005u
#define KV_ERR_UI_CANCELLED 0xE0603007u
#define KV_ERR_UI_EXCHANGE 0xE060300Au // server unreachable or the exchange failed
#define KV_ERR_UI_ENDED 0xE0603014u
#define KV_ERR_UI_OFF 0xE0FFFFFFu // dialogs are switched off

#define UI_PROMPT_OK 0x60600001u
#define UI_PROMPT_YES 0x60600002u
#define UI_PROMPT_NO 0x60600003u
#define UI_PROMPT_CANCEL 0x60600004u

// UI modes of UiBridgeStart: 0 starts the bridge, 1 switches dialogs off.
#define UI_MODE_BRIDGE 0u
#define UI_MODE_OFF 1u

// A token driver's work while a confirmation window is shown: 0 to go on or a
// status that ends the loop; *again = 1 to be called once more.
typedef uint32_t (*PFN_UiDlgStep)(uint32_t slotId, tagBlkUiParam *record, void *data, uint32_t *length,
                                  uint32_t *again);
typedef void (*PFN_UiDlgCancel)(uint32_t slotId);
typedef uint32_t (*PFN_UiCallback)(void *userData);

// ---- Bridge entry points (truth values 1 or 0 unless stated) ------------------

// Stores the mode as the UI-off word; mode 0 starts the bridge with the
// product code, which names the dialog service "%X_<real uid>".
uint32_t UiBridgeStart(uint32_t mode, uint32_t productCode, const void *parameter);
uint32_t UiBridgeStop(void);
uint32_t UiBridgeInit(uint32_t productCode, const void *parameter);
uint32_t UiBridgeFinal(void);
uint32_t UiOpen(tagBlkUiParam *record);
uint32_t UiRequest(tagBlkUiParam *record);
// 0 with fn(userData) stored in *out, or KV_ERR_UI_PARAM.
uint32_t UiRunCallback(tagBlkUiParam *record, PFN_UiCallback fn, void *userData, uint32_t *out);
uint32_t UiQueryStatus(tagBlkUiParam *record, uint32_t timeoutMs);
uint32_t UiUpdate(tagBlkUiParam *record);
uint32_t UiTerminate(tagBlkUiParam *record);

// ---- Request builders (status codes) ---------------------------------------------

uint32_t UiDlgBuildHeader(uint32_t kind, const BlkUiRequestCtxTag *ctx, tagBlkUiParam *record);

uint32_t UiDlgVerifyPin(const BlkUiRequestCtxTag *ctx, uint32_t pinType, uint32_t mode2,
                        BlkUiPinAnswerTag *pin);
uint32_t UiDlgGetNewPin(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *pin);
uint32_t UiDlgPrompt(const BlkUiRequestCtxTag *ctx, const BlkUiMessageTag *message);
uint32_t UiDlgChangePin(const BlkUiRequestCtxTag *ctx, uint32_t pinType, BlkUiPinAnswerTag *oldPin,
                        BlkUiPinAnswerTag *newPin);
uint32_t UiDlgChangeDefaultPin(const BlkUiRequestCtxTag *ctx, uint32_t pinType, BlkUiPinAnswerTag *oldPin,
                               BlkUiPinAnswerTag *newPin);
uint32_t UiDlgUnblockPin(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *adminPin,
                         BlkUiPinAnswerTag *userPin);
uint32_t UiDlgChangeLabel(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *pin, BlkUiLabelAnswerTag *label);
uint32_t UiDlgChangeLabelOnly(const BlkUiRequestCtxTag *ctx, BlkUiLabelAnswerTag *label);
// *ioLength: room of data on entry, length of the unblock data on success.
uint32_t UiDlgRemoteUnblock(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *pin, uint8_t *data,
                            uint32_t *ioLength);
uint32_t UiDlgSelectToken(BlkUiSelectListTag *list);
uint32_t UiDlgSetLang(uint32_t language);

uint32_t UiDlgStartConfirm(const BlkUiRequestCtxTag *ctx, const BlkUiConfirmPayloadTag *payload,
                           tagBlkUiParam **outRecord);
uint32_t UiDlgUpdateConfirm(tagBlkUiParam *record, const BlkUiConfirmPayloadTag *payload);
uint32_t UiDlgStartProgress(const BlkUiRequestCtxTag *ctx, const uint8_t value[4], tagBlkUiParam **outRecord);
uint32_t UiDlgUpdateProgress(tagBlkUiParam *record, const uint8_t value[4]);
uint32_t UiDlgUpdate(tagBlkUiParam *record);
uint32_t UiDlgTerminate(tagBlkUiParam *record);
uint32_t UiDlgEnd(tagBlkUiParam **ioRecord);
uint32_t UiDlgEndProgress(tagBlkUiParam **ioRecord);
// Ends the window as UiDlgEnd does but frees the record even when the server
// cannot be told (UiDlgEnd keeps it then, for a caller that tries again).
uint32_t UiDlgClose(tagBlkUiParam **ioRecord);

uint32_t UiDlgRunSteps(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, PFN_UiDlgCancel cancel,
                       void *data, uint32_t *length);
uint32_t UiDlgRunStepsNoUi(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, void *data,
                           uint32_t *length);
uint32_t UiDlgStepLoop(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, void *data,
                       uint32_t *length);
uint32_t UiDlgWaitSteps(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, PFN_UiDlgCancel cancel,
                        void *data, uint32_t *length);

// The packed arguments of the wait loop.
struct BlkUiWaitArgsTag {
    uint32_t slotId;
    void *data;
    uint32_t *length;
    tagBlkUiParam *record;
    PFN_UiDlgStep step;
    PFN_UiDlgCancel cancel;
};
uint32_t UiDlgWaitLoop(void *packedArgs);
uint32_t UiDlgExchange(uint32_t slotId, tagBlkUiParam *record);
uint32_t UiDeviceStillPresent(uint32_t slotId);
