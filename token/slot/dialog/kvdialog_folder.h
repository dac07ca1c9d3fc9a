// One dialog server per IPC folder, shared by the dialog client, the dialog
// server and the scripted responder. A server claims the folder for its main
// session by holding the named mutex "<main>_Server" there from its start to
// its end; one that finds it held leaves at once, since another serves the
// folder. The clients of the folder take a held claim for a server that runs,
// however long it keeps silent (not scheduled, stopped): they wait for it
// and never start another beside it. From a start to its claim, the start is
// marked in the launch block "<main>_Launch" (the clients' launch turn), and
// the claim clears the mark.
#pragma once

#include "kvbase.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

// The launch block's content: the server last started and when, while it has
// not claimed the folder (time 0: none pending), and who that server is where
// its process id means something: the process-id namespace of its starter and
// its start stamp. Programs of an earlier version write the first three
// fields alone, in a block of their size; the rest counts only when it
// repeats the start's time. Written by another process: checked before use.
struct UiLaunchMark {
    uint32_t magic;
    uint32_t serverPid;
    uint64_t startedMs;
    uint64_t identifiedStart; // startedMs of the start the next two name
    uint64_t pidSpace;
    uint32_t stamp;
    uint32_t reserved;
};
#define UI_LAUNCH_MAGIC 0x4C4E4348u
#define UI_LAUNCH_MARK_FIRST_SIZE offsetof(UiLaunchMark, identifiedStart)

inline std::string UiLaunchBlockName(const char *mainName) { return std::string(mainName) + "_Launch"; }
inline std::string UiServerClaimName(const char *mainName) { return std::string(mainName) + "_Server"; }

// The launch block of the folder, NULL when it cannot be had.
inline BlkShareMemTag *UiOpenLaunchBlock(const char *mainName)
{
    BlkShareMemTag *block = nullptr;
    if (KvShareMemOpenPrivate(UiLaunchBlockName(mainName).c_str(), sizeof(UiLaunchMark), &block) != KV_OK)
        return nullptr;
    return block;
}

// The block's mark, NULL when the block is too small for its first fields;
// *whole when it holds all of them.
inline UiLaunchMark *UiLaunchMarkOf(BlkShareMemTag *block, bool *whole)
{
    void *data = nullptr;
    uint32_t size = 0;
    if (KvShareMemGetData(block, &data) != KV_OK || KvShareMemGetSize(block, &size) != KV_OK ||
        size < UI_LAUNCH_MARK_FIRST_SIZE)
        return nullptr;
    *whole = size >= sizeof(UiLaunchMark);
    return static_cast<UiLaunchMark *>(data);
}

// Under the block's lock: no start is pending any more.
inline void UiClearLaunchMark(BlkShareMemTag *block)
{
    bool whole = false;
    if (UiLaunchMark *mark = UiLaunchMarkOf(block, &whole))
        mark->startedMs = 0;
}

// The server's claim of the folder for the main session: the held mutex, or
// NULL when another server holds it (or it cannot be had). A server that is
// just ending is given a moment to let it go. The claim clears the start
// mark when the launch turn is free within that moment.
inline BlkMutexTag *UiClaimServer(const char *mainName)
{
    constexpr uint32_t kLetGoMs = 1000;
    if (!mainName || mainName[0] == '\0')
        return nullptr;
    BlkMutexTag *claim = nullptr;
    if (KvMutexCreate(UiServerClaimName(mainName).c_str(), &claim) != KV_OK)
        return nullptr;
    if (KvMutexWait(claim, kLetGoMs) != KV_OK) {
        KvMutexDestroy(claim);
        return nullptr;
    }
    if (BlkShareMemTag *block = UiOpenLaunchBlock(mainName)) {
        if (KvShareMemLockTimeout(block, kLetGoMs) == KV_OK) {
            UiClearLaunchMark(block);
            KvShareMemUnlock(block);
        }
        KvShareMemClose(block);
    }
    return claim;
}

// Lets the claim go (NULL: nothing to do).
inline void UiEndClaim(BlkMutexTag *claim)
{
    if (claim)
        KvMutexDestroy(claim);
}

// Whether a live process holds the folder's claim open: a server runs.
inline bool UiServerClaimed(const char *mainName)
{
    BlkMutexTag *claim = nullptr;
    if (KvMutexOpen(UiServerClaimName(mainName).c_str(), &claim) != KV_OK)
        return false;
    KvMutexDestroy(claim);
    return true;
}
