/* Status codes and the result type shared by the whole system. */
#ifndef KVBASE_KV_TYPES_H
#define KVBASE_KV_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a function a deliverable exports; everything else stays hidden. */
#define KV_EXPORT __attribute__((visibility("default")))

typedef uint32_t KvResult;

#define KV_OK 0x00000000u
#define KV_ERR_NO_FREE_ID 0xE0600000u
#define KV_ERR_LOCK 0xE0600001u
#define KV_ERR_NO_MEMORY 0xE0600002u
#define KV_ERR_INVALID_DATA 0xE0600003u
#define KV_ERR_DATA_LENGTH 0xE0600004u
#define KV_ERR_BUFFER_TOO_SMALL 0xE0600005u
#define KV_ERR_VERIFY 0xE0600006u
#define KV_ERR_PARAM 0xE0600007u
#define KV_ERR_NOT_FOUND 0xE0600008u
#define KV_ERR_TIMEOUT 0xE060000Bu
#define KV_ERR_NOT_CONNECTED 0xE060000Cu
#define KV_ERR_END_OF_LIST 0xE060000Du
#define KV_ERR_INCOMPLETE 0xE060000Fu
#define KV_ERR_TOKEN_ABSENT 0xE0600010u
#define KV_ERR_CREATE_OBJECT 0xE0600012u
#define KV_ERR_NOT_SUPPORTED 0xE0600013u
#define KV_ERR_NOT_OWNER 0xE0600014u
#define KV_ERR_OPEN 0xE0600015u
#define KV_ERR_UNLOCK 0xE0600016u
#define KV_ERR_NO_OBJECT 0xE0600017u
#define KV_ERR_RANDOM 0xE0600018u
#define KV_ERR_SM2_LENGTH 0xE0600019u
#define KV_ERR_IO 0xE060001Au
#define KV_ERR_HANDLE 0xE060001Cu
#define KV_ERR_NOT_INITIALISED 0xE060001Du
#define KV_ERR_GENERAL 0xE0FFFFFFu

/* A card status word SW1SW2 other than 9000 is reported as this | SW. */
#define KV_ERR_CARD_SW_BASE 0xE0610000u

#ifdef __cplusplus
}
#endif

#endif
