// What the remote-unblock and server-key-change operations share: the texts
// they exchange, the secure-messaging command of the newer tokens and the
// bounds of their working buffers.
#pragma once

#include "KvStdCtrlCAPI.h"

#include <stdint.h>

// Working-buffer bounds of the exchanges; larger inputs are refused.
#define KV_UNBLOCK_MAX_SERVER_INFO 255u // decoded server unblock text, also the parameter
#define KV_UNBLOCK_MAX_CHALLENGE 32u    // decoded device challenge
#define KV_UNBLOCK_MAX_VERSION 8u       // decoded key version
#define KV_UNBLOCK_MAX_KEY_TEXT 512u    // decoded key text
#define KV_UNBLOCK_MAX_MESSAGE 1024u    // the message the server signs
#define KV_UNBLOCK_SM2_OVERHEAD 96u     // C1 (X and Y, 64) and C3 (32) of an SM2 ciphertext
#define KV_UNBLOCK_SIG_SIZE 64u
#define KV_UNBLOCK_CHALLENGE_SIZE 8u

// A PIN block of the newer tokens: PIN length, 00, the PIN, then 80 and zeros
// up to a multiple of 16. A block that already is one gets no padding, except
// the 16 bytes of a 14-character PIN, which get a whole block 80 00 .. 00.
// The room holds the block of the longest PIN a one-byte length allows.
#define KV_UNBLOCK_PIN_BLOCK_ROOM 272u
KvResult CtrlBuildPinBlock(const char *pszPin, uint32_t u4PinLen, uint8_t *pu1Block, uint32_t *pu4BlockLen);

// The SM4 key of the secure-messaging command: the first 16 bytes of the
// SHA-1 digest of the library's 8-character constant.
KvResult CtrlUnblockSmKey(uint8_t pu1Key[16]);

// The secure-unblock command 84 16 00 01 00 00 Lc, application id (2 bytes),
// the PIN block encrypted with SM4-ECB, and the 4-byte SM4 MAC under the same
// key over everything before it, with the challenge and 8 zero bytes as the
// initial value. 0xE0600016 when it does not fit the room or a one-byte Lc.
KvResult CtrlBuildSecureUnblock(const uint8_t pu1AppId[2], const char *pszPin, uint32_t u4PinLen,
                                const uint8_t pu1Challenge[KV_UNBLOCK_CHALLENGE_SIZE], uint8_t *pu1Cmd,
                                uint32_t *pu4CmdLen);

// Decodes a Base64 input of at most u4Max bytes into pu1Out: 0xE0600016 when
// it decodes to nothing or to more.
KvResult CtrlTakeBase64(const char *pszText, uint32_t u4Len, uint8_t *pu1Out, uint32_t u4Max,
                        uint32_t *pu4OutLen);

// Writes the Base64 text of the bytes at *pu4Pos of a caller's buffer of
// u4Room characters and advances *pu4Pos; with bTerminate a zero must fit
// after it and is written. 0xE0600016 when it does not fit.
KvResult CtrlPutBase64(const uint8_t *pu1Data, uint32_t u4Len, char *pszOut, uint32_t u4Room,
                       uint32_t *pu4Pos, bool bTerminate);
// The same for a plain text.
KvResult CtrlPutText(const char *pszText, char *pszOut, uint32_t u4Room, uint32_t *pu4Pos, bool bTerminate);
