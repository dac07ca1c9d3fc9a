// The control API of libKvTOLVENCtrl: the KvCtrl* functions, each exported by
// name and all published together as one packed function list. The API
// reaches tokens only through the Slot API client; a token is chosen by its
// serial number and a key pair by the subject DN of its certificate.
#pragma once

#include "kvbase.h"

#include <stddef.h>
#include <stdint.h>

// Status codes of the control API beyond the base library's.
#define KV_CTRL_ERR_NO_DIALOG 0xE060800Bu

// Buffers for DN texts; a DN given to the API must be shorter and have at
// most this many comma-separated parts.
#define KV_CTRL_DN_SIZE 4096u
#define KV_CTRL_DN_MAX_PARTS 128u

// PIN types of the Slot API.
#define KV_CTRL_PIN_USER 1u
#define KV_CTRL_PIN_SO 2u

// X(place, name, (parameters), state): the functions of the list in their
// fixed order. state is Todo while a function is not built yet: its place in
// the list stays NULL and no symbol is exported for it.
// clang-format off
#define KV_CTRL_FUNCTIONS(X) \
    X(0, KvCtrlInit, (void *pReserved, uint32_t u4Reserved), Done) \
    X(1, KvCtrlRelease, (void *pReserved, uint32_t u4Reserved), Done) \
    X(2, KvCtrlListUsbKey, (char *pszList, uint32_t *pu4Len), Done) \
    X(3, KvCtrlFormatUsbKey, (const char *szSn), Done) \
    X(4, KvCtrlGetPinInfo, \
      (const char *szSn, uint32_t u4PinType, uint32_t *pu4MaxTries, uint32_t *pu4TriesLeft, uint32_t *pu4Default), \
      Done) \
    X(5, KvCtrlVerifyPin, (const char *szSn, uint32_t u4PinType, const char *szPin), Done) \
    X(6, KvCtrlChangePin, (const char *szSn, uint32_t u4PinType, const char *szOldPin, const char *szNewPin), Done) \
    X(7, KvCtrlUnblockPin, (const char *szSn, const char *szSoPin, const char *szNewUserPin), Done) \
    X(8, KvCtrlGetSnByCert, (const char *szDn, char *szSn, uint32_t *pu4Len), Done) \
    X(9, KvCtrlListCert, (char *pszList, uint32_t *pu4Len), Done) \
    X(10, KvCtrlSelectCertByDlg, (char *pszOut, uint32_t *pu4Len), Done) \
    X(11, KvCtrlReadCert, (const char *szDn, uint32_t u4Usage, uint8_t *pu1Cert, uint32_t *pu4Len), Done) \
    X(12, KvCtrlSignData, \
      (const char *szDn, uint32_t u4HashAlg, const uint8_t *pu1Data, uint32_t u4DataLen, uint8_t *pu1Sig, \
       uint32_t *pu4SigLen), \
      Done) \
    X(13, KvCtrlGenKeyPair, \
      (const char *szSn, uint32_t u4CertType, uint32_t u4KeyLimit, uint8_t *pu1SignPubKey, \
       uint32_t *pu4SignPubKeyLen, uint8_t *pu1WrapPubKey, uint32_t *pu4WrapPubKeyLen), \
      Done) \
    X(14, KvCtrlConstructCertRequestInfo, \
      (uint32_t u4CertType, const char *szDn, const uint8_t *pu1SignPubKey, uint32_t u4SignPubKeyLen, \
       const uint8_t *pu1WrapPubKey, uint32_t u4WrapPubKeyLen, uint8_t *pu1Out, uint32_t *pu4OutLen), \
      Done) \
    X(15, KvCtrlConstructP10, \
      (const uint8_t *pu1ReqInfo, uint32_t u4ReqInfoLen, const uint8_t *pu1Sig, uint32_t u4SigLen, \
       uint32_t u4HashAlg, uint8_t *pu1Out, uint32_t *pu4OutLen), \
      Done) \
    X(16, KvCtrlImportCert, \
      (const uint8_t *pu1SignCert, uint32_t u4SignCertLen, const uint8_t *pu1EncSessionKey, \
       uint32_t u4EncSessionKeyLen, const uint8_t *pu1EncPriKey, uint32_t u4EncPriKeyLen, \
       const uint8_t *pu1EncCert, uint32_t u4EncCertLen), \
      Done) \
    X(17, KvCtrlIssueCert, \
      (const uint8_t *pu1P10, uint32_t u4P10Len, uint8_t *pu1SignCert, uint32_t *pu4SignCertLen, \
       uint8_t *pu1EncSessionKey, uint32_t *pu4EncSessionKeyLen, uint8_t *pu1EncPriKey, \
       uint32_t *pu4EncPriKeyLen, uint8_t *pu1EncCert, uint32_t *pu4EncCertLen), \
      Done) \
    X(18, KvCtrlVerifySignature, \
      (const uint8_t *pu1Cert, uint32_t u4CertLen, uint32_t u4HashAlg, const uint8_t *pu1Data, \
       uint32_t u4DataLen, const uint8_t *pu1Sig, uint32_t u4SigLen), \
      Done) \
    X(19, KvCtrlAuthInfoSignature, \
      (const char *szEncInfo, uint32_t u4EncInfoLen, const uint8_t *pu1PriKey, uint32_t u4PriKeyLen, \
       char *pszOut, uint32_t *pu4Len), \
      Done) \
    X(20, KvCtrlFileCreate, (const char *szSn, const char *szName, uint32_t u4Size, const char *szPin), Done) \
    X(21, KvCtrlFileRead, \
      (const char *szSn, const char *szName, uint32_t u4Offset, uint32_t u4Len, uint8_t *pu1Out), Done) \
    X(22, KvCtrlFileWrite, \
      (const char *szSn, const char *szName, uint32_t u4Offset, uint32_t u4Len, const uint8_t *pu1Data), Done) \
    X(23, KvCtrlFileDelete, (const char *szSn, const char *szName), Done) \
    X(24, KvCtrlFileList, (const char *szSn, char *pszList, uint32_t *pu4Len), Done) \
    X(25, KvCtrlGetEncUnblockInfo, \
      (const char *szSn, const char *szSrvInfo, uint32_t u4SrvInfoLen, char *pszOut, uint32_t *pu4Len), Done) \
    X(26, KvCtrlGenSrvUnblockInfo, (char *pszOut), Done) \
    X(27, KvCtrlRemoteOperation, \
      (const char *szSn, const uint8_t *pu1Sig, uint32_t u4SigLen, const char *szNewPin, uint32_t u4PinLen), Done) \
    X(28, KvCtrlGetOperationAndSn, (char *pszOut, uint32_t *pu4Len), Done) \
    X(29, KvCtrlGenDevRandInfo, (char *pszOut, uint32_t *pu4Len), Done) \
    X(30, KvCtrlGenSrvChangePubKeyInfo, \
      (const char *szRand, uint32_t u4RandLen, const char *szVersion, uint32_t u4VersionLen, const char *szKey, \
       uint32_t u4KeyLen, char *pszOut, uint32_t *pu4Len), \
      Done) \
    X(31, KvCtrlClientChangePubKey, (const char *szInfo, uint32_t u4InfoLen), Done) \
    X(32, KvCtrlGetNewPin, (const char *szSn, uint32_t u4PinType, char *pszPin, uint32_t *pu4Len), Done)
// clang-format on

#define KV_CTRL_FUNCTION_COUNT 33u
#define KV_CTRL_FUN_TABLE_SIZE 268u

#define KV_CTRL_DECLARE_Done(name, params) \
    typedef KvResult(*PFN_##name) params;  \
    extern "C" KV_EXPORT KvResult name params;
#define KV_CTRL_DECLARE_Todo(name, params)
#define KV_CTRL_DECLARE(n, name, params, state) KV_CTRL_DECLARE_##state(name, params)
KV_CTRL_FUNCTIONS(KV_CTRL_DECLARE)
#undef KV_CTRL_DECLARE

// The control function list: the size word, then one 8-byte place per
// function at byte 4 + 8n, with no padding.
#define KV_CTRL_PLACE_Done(name) PFN_##name name;
#define KV_CTRL_PLACE_Todo(name) void *name;
#pragma pack(push, 1)
struct BlkCtrlFunTag {
    uint32_t u4Size;
#define KV_CTRL_DECLARE_PLACE(n, name, params, state) KV_CTRL_PLACE_##state(name)
    KV_CTRL_FUNCTIONS(KV_CTRL_DECLARE_PLACE)
#undef KV_CTRL_DECLARE_PLACE
};
#pragma pack(pop)

static_assert(sizeof(BlkCtrlFunTag) == KV_CTRL_FUN_TABLE_SIZE, "control function list size");
#define KV_CTRL_CHECK_PLACE(n, name, params, state) \
    static_assert(offsetof(BlkCtrlFunTag, name) == 4 + 8 * (n), "place of " #name);
KV_CTRL_FUNCTIONS(KV_CTRL_CHECK_PLACE)
#undef KV_CTRL_CHECK_PLACE

// The remote-unblock server's SM2 public key built into the library (X then Y,
// 32 bytes each), used for tokens that hold no server key, and the key of the
// customer edition's server.
#define KV_CTRL_SRV_PUBKEY_SIZE 64u
extern "C" KV_EXPORT const uint8_t *const SRV_PUBKEY;
extern "C" KV_EXPORT const uint8_t *const CUSTOMER_SRV_PUBKEY;

// Copies min(size word, 268) bytes of the list into *list after zeroing the
// caller's record over its size word, and stores that count in the size word.
extern "C" KV_EXPORT KvResult KvCtrlGetFuncList(BlkCtrlFunTag *list);

// ---- The JSON method service -----------------------------------------------------

// A method of the service: reads its members from the request object and
// builds the result text ("StringResult") in a new block that the caller
// frees with KvMemFree. Returns 0 when the text was built (whatever status it
// carries), 1 for "kvNativeHostQuit" (no text), or the failure of building it.
typedef KvResult (*PFN_NativeHostMethod)(KvJsonValue hRequest, char **ppszResult);

// The answer of the last KvStdDataStreamIn, until KvStdDataStreamOut.
extern "C" KV_EXPORT char *pszOutputMsg;

// Runs one JSON request (a zero-terminated text; the length is not read) and
// keeps its answer in pszOutputMsg; *pu4OutSize becomes the answer's size
// with its terminator. Returns the number of answer-building steps that failed.
extern "C" KV_EXPORT uint32_t KvStdDataStreamIn(const char *szRequest, uint32_t u4Len, uint32_t *pu4OutSize);
// Copies the answer (at most its size) and frees it; always 0.
extern "C" KV_EXPORT KvResult KvStdDataStreamOut(char *pszOut, uint32_t u4Len);
// The method of that name (exact case), or NULL; starts the control API first.
extern "C" KV_EXPORT PFN_NativeHostMethod KvGetMethodByName(const char *szName);
// The result text of a status and a payload text: "%08X" of a failure, or
// "00000000---" and the payload. The text is a new block (KvMemFree).
extern "C" KV_EXPORT KvResult PlatformGetRetData(KvResult u4Status, const char *szPayload,
                                                 uint32_t u4PayloadLen, char **ppszText);

// ---- Native messaging --------------------------------------------------------------

// Answer text carried by one block message, and the largest block message.
#define KV_NATIVE_BLOCK_DATA_MAX 0xFFF00u
#define KV_NATIVE_BLOCK_BUFFER_SIZE 0x100000u
// Longest message body read from standard input.
#define KV_NATIVE_MESSAGE_MAX (64u * 1024u * 1024u)

// Writes the text as one frame (length, 4 bytes little-endian, then the text)
// to standard output and flushes it. NULL writes nothing.
extern "C" KV_EXPORT void CustomSendMsg(const char *szText);
// Reads a message body of that length from standard input into a new
// zero-terminated block (KvMemFree). 0xE0600007 for length 0, a length above
// KV_NATIVE_MESSAGE_MAX or input that ends early.
extern "C" KV_EXPORT KvResult PlatformRecvMsg(uint32_t u4Len, char **ppszText);
// The block message of the answer that starts at *pu4Pos, under the
// caller-buffer convention; advances *pu4Pos past the data it carries (to the
// answer's end on a failure). A block's text never exceeds
// KV_NATIVE_BLOCK_BUFFER_SIZE with its terminator.
extern "C" KV_EXPORT KvResult PlatformGetBlockMsg(const char *szTabId, const char *szType,
                                                  const char *pszAnswer, uint32_t u4AnswerLen,
                                                  uint32_t *pu4Pos, char *pszOut, uint32_t *pu4OutLen);
// Sends the whole answer as block messages through pszBlock, a buffer of
// KV_NATIVE_BLOCK_BUFFER_SIZE bytes. A block that cannot be built (a tab or
// method too long for a block, an empty answer) ends the sending with a last
// block of its failure status, without the tab and method when they do not
// fit: every answer ends with a block marked "End".
extern "C" KV_EXPORT void PlatformSendData(const char *szTabId, const char *szType, const char *pszAnswer,
                                           uint32_t u4AnswerLen, char *pszBlock);
