// Object files between their create and their first write. The card makes an
// object file empty, and a process killed (or whose create answer was lost)
// before the write leaves a file that no search shows and whose space never
// comes back. Each create is noted in the shared cache with the process that
// makes it; the next object change of the application deletes the noted
// files that certainly nobody will write: those whose create reported
// failure, and those whose maker has ended, and only while the file still
// begins as the card made it (all zeros, which no stored object is). A maker that
// is alive, that lives in another process-id namespace, or that shares none
// of our memory is never judged: its file stays.
#include "drivers/type2/type2_cache_internal.h"
#include "runtime/ipc_name.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace kv::type2;

namespace {

constexpr uint16_t kFileNotFound = 0x6A82;

uint64_t PidSpace()
{
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? uint64_t(st.st_ino) : 0;
}

bool Names(const Type2PendingCreate &p, uint32_t appId, const char *name)
{
    return p.name[0] && p.appId == appId && strncmp(p.name, name, sizeof(p.name)) == 0;
}

Type2PendingCreate *Find(Type2SharedCache *c, uint32_t appId, const char *name)
{
    for (Type2PendingCreate &p : c->pending)
        if (Names(p, appId, name))
            return &p;
    return nullptr;
}

// Whether nobody will write the noted file: its create failed, or its maker
// (judged only in our own namespace) has ended or its id is another
// process's now.
bool Orphaned(const Type2PendingCreate &p)
{
    if (p.abandoned)
        return true;
    const uint64_t space = PidSpace();
    if (space == 0 || p.pidSpace != space || p.pid == 0)
        return false;
    return kv::ProcessStamp(int32_t(p.pid)) != p.stamp;
}

// The card's answer for the file: 0 when its first bytes are as the create
// made them, KV_T2_ERR_ANSWER when something was written, else the failure.
KvResult StillEmpty(uint32_t slot, uint32_t appId, const char *name)
{
    Answer first;
    KvResult rc = Type2CmdReadFileInPlace(slot, uint16_t(appId), name, 0, 0, first.data, &first.len);
    if (rc != 0)
        return rc;
    for (uint32_t i = 0; i < first.len; ++i)
        if (first.data[i] != 0)
            return KV_T2_ERR_ANSWER;
    return 0;
}

} // namespace

void Type2PendingNote(Type2SharedCache *c, uint32_t appId, const char *name)
{
    if (!c || !NameLength(name, sizeof(c->pending[0].name) - 1))
        return;
    Type2PendingCreate *p = Find(c, appId, name);
    for (uint32_t i = 0; !p && i < KV_T2_PENDING_CREATES; ++i)
        if (!c->pending[i].name[0])
            p = &c->pending[i];
    if (!p)
        return; // a full table: the file is made without a note
    Type2PendingCreate fresh = {};
    fresh.appId = appId;
    FieldSet(fresh.name, sizeof(fresh.name), name);
    fresh.pid = uint32_t(getpid());
    fresh.stamp = kv::CurrentProcessStamp();
    fresh.pidSpace = PidSpace();
    *p = fresh;
}

void Type2PendingAbandon(Type2SharedCache *c, uint32_t appId, const char *name)
{
    if (Type2PendingCreate *p = c ? Find(c, appId, name) : nullptr)
        p->abandoned = 1;
}

void Type2PendingDone(Type2SharedCache *c, uint32_t appId, const char *name)
{
    if (Type2PendingCreate *p = c ? Find(c, appId, name) : nullptr)
        memset(p, 0, sizeof(*p));
}

void Type2PendingReclaim(Type2DrvContext *ctx, uint32_t appId)
{
    if (!ctx || !ctx->cache)
        return;
    for (Type2PendingCreate &p : ctx->cache->pending) {
        if (!p.name[0] || p.appId != appId || !Orphaned(p))
            continue;
        char name[sizeof(p.name)];
        FieldSet(name, sizeof(name), p.name);
        KvResult rc = StillEmpty(ctx->slotId, appId, name);
        if (rc == 0)
            rc = Type2ChangeContent(ctx,
                                    [&] { return Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), name); });
        // A written file is an object; one gone needs nothing. A file the
        // card does not let us read or delete now (a private one before the
        // login) stays noted for a later change.
        if (rc == 0 || rc == KV_T2_ERR_ANSWER || CardSw(rc) == kFileNotFound)
            memset(&p, 0, sizeof(p));
    }
}
