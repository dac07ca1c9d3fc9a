// Who makes an object file, as its record in the register of unfinished
// object files names it, and the judgement of a maker: whether it may still
// write its file.
#include "drivers/type2/type2_cache_internal.h"
#include "runtime/ipc_name.h"

#include <stdio.h>

using namespace kv::type2;

namespace {

// The first half of an id written as 32 hexadecimal digits (dashes
// skipped) in a file; all zeros when it cannot be read.
void IdHalf(const char *path, uint8_t out[8])
{
    memset(out, 0, 8);
    char text[64] = {};
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    char digits[17] = {};
    uint32_t count = 0;
    for (size_t i = 0; i < n && count < 16; ++i)
        if (text[i] != '-')
            digits[count++] = text[i];
    uint8_t id[8];
    uint32_t idLen = sizeof(id);
    if (count == 16 && KvAscToHexA(digits, 16, id, &idLen) == KV_OK)
        memcpy(out, id, 8);
}

// Another maker of this boot (the same boot id, so the same machine) is
// judged in this process-id namespace only (or, when it names the /proc this
// process sees, mounted for another namespace, through it), by its process
// id and start stamp; a maker of an earlier boot of this machine has ended;
// any other maker (of another machine or namespace, or of one that cannot be
// told) is not judged.
Type2FileState JudgeByMaker(const Type2Maker &maker, const Type2Maker &own)
{
    static const uint8_t kUnknown[8] = {};
    if (memcmp(own.boot, kUnknown, 8) == 0)
        return kType2FileUnjudged;
    if (memcmp(maker.boot, own.boot, 8) != 0)
        return memcmp(own.machine, kUnknown, 8) != 0 && memcmp(maker.machine, own.machine, 8) == 0
                   ? kType2FileAbandoned
                   : kType2FileUnjudged;
    const bool lookedUpHere =
        maker.pidSpace != 0 && (maker.pidSpace == own.pidSpace || maker.pidSpace == kv::CurrentProcMount());
    if (own.pidSpace == 0 || !lookedUpHere || maker.pid == 0 || maker.pid > 0x7FFFFFFFu || maker.stamp == 0)
        return kType2FileUnjudged;
    return kv::ProcessStamp(int32_t(maker.pid)) != maker.stamp ? kType2FileAbandoned : kType2FileBeingMade;
}

} // namespace

void Type2MakerOwn(Type2Maker *out)
{
    memset(out, 0, sizeof(*out));
    IdHalf("/etc/machine-id", out->machine);
    IdHalf("/proc/sys/kernel/random/boot_id", out->boot);
    // Under /proc of another namespace, only the processes that share that
    // /proc judge the maker by the id it gives.
    const kv::ProcIdentity self = kv::CurrentProcIdentity();
    out->pidSpace = self.pidSpace;
    out->pid = self.pid;
    out->stamp = self.stamp;
}

Type2FileState Type2MakerJudge(const Type2Maker &maker, bool withinHold)
{
    // This process's own file may be the one its hold is making; another
    // maker that writes within its hold left the file once that hold ended,
    // whoever it is (the caller knows when).
    Type2Maker own;
    Type2MakerOwn(&own);
    if (memcmp(&maker, &own, sizeof(maker)) == 0)
        return kType2FileOurs;
    const Type2FileState byMaker = JudgeByMaker(maker, own);
    return withinHold && byMaker != kType2FileAbandoned ? kType2FileMadeWithinHold : byMaker;
}
