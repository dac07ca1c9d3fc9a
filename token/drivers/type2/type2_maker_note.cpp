// The maker's note of an object file being made: what the create writes into
// the new file before it returns, and the judgement of a file's first bytes.
// The note begins with a record no attribute list can hold (a length beyond
// any file), so neither this library nor an earlier one takes it for an
// object; the writer's content replaces it. A byte after the note says that
// the maker writes the content within the hold that made the file; readers
// that know the note alone judge it by its maker.
#include "drivers/type2/type2_cache_internal.h"
#include "runtime/ipc_name.h"

#include <stdio.h>
#include <unistd.h>

using namespace kv::type2;

namespace {

#pragma pack(push, 1)
struct MakerNote {
    uint8_t magic[8];
    uint8_t machine[8]; // the machine the maker runs on (the first half of its id)
    uint8_t boot[8];    // the boot of that machine (the first half of its id)
    uint64_t pidSpace;  // its process-id namespace
    uint32_t pid;
    uint32_t stamp; // its start stamp: a later process of the same id differs
};
#pragma pack(pop)
static_assert(sizeof(MakerNote) == KV_T2_MAKER_NOTE_SIZE, "maker note size");

// Attribute type "KVMK" with the length 0xFFFFFFFF.
const uint8_t kMagic[8] = {'K', 'V', 'M', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kWithinHold = 'H';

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

MakerNote OwnNote()
{
    MakerNote n = {};
    memcpy(n.magic, kMagic, sizeof(kMagic));
    IdHalf("/etc/machine-id", n.machine);
    IdHalf("/proc/sys/kernel/random/boot_id", n.boot);
    n.pidSpace = kv::CurrentPidSpace();
    n.pid = uint32_t(getpid());
    n.stamp = kv::CurrentProcessStamp();
    return n;
}

bool AllZero(const uint8_t *p, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        if (p[i])
            return false;
    return true;
}

// Another maker of this boot (the same boot id, so the same machine) is
// judged in this process-id namespace only, by its process id and start
// stamp; a maker of an earlier boot of this machine has ended; any other
// maker (of another machine or namespace, or of one that cannot be told) is
// not judged.
Type2FileState JudgeByMaker(const MakerNote &note, const MakerNote &own)
{
    static const uint8_t kUnknown[8] = {};
    if (memcmp(own.boot, kUnknown, 8) == 0)
        return kType2FileBeingMade;
    if (memcmp(note.boot, own.boot, 8) != 0)
        return memcmp(own.machine, kUnknown, 8) != 0 && memcmp(note.machine, own.machine, 8) == 0
                   ? kType2FileAbandoned
                   : kType2FileBeingMade;
    if (own.pidSpace == 0 || note.pidSpace != own.pidSpace || note.pid == 0 || note.pid > 0x7FFFFFFFu ||
        note.stamp == 0)
        return kType2FileBeingMade;
    return kv::ProcessStamp(int32_t(note.pid)) != note.stamp ? kType2FileAbandoned : kType2FileBeingMade;
}

// The state of a file holding a whole note: this process's own file may be
// the one its hold is making; another maker that writes within its hold
// left the file once that hold ended, whoever it is (the caller knows when).
Type2FileState JudgeMaker(const MakerNote &note, bool withinHold)
{
    const MakerNote own = OwnNote();
    if (memcmp(&note, &own, sizeof(note)) == 0)
        return kType2FileOurs;
    const Type2FileState byMaker = JudgeByMaker(note, own);
    return withinHold && byMaker != kType2FileAbandoned ? kType2FileMadeWithinHold : byMaker;
}

} // namespace

KvResult Type2MakerNoteWrite(uint32_t slot, uint32_t appId, const char *name, uint32_t size, bool withinHold)
{
    uint8_t bytes[sizeof(MakerNote) + 1];
    const MakerNote note = OwnNote();
    memcpy(bytes, &note, sizeof(note));
    bytes[sizeof(note)] = withinHold ? kWithinHold : 0;
    const uint32_t whole = withinHold ? sizeof(bytes) : sizeof(note);
    const uint32_t len = size < whole ? size : whole;
    return len ? Type2CmdWriteFile(slot, uint16_t(appId), name, 0, bytes, len) : 0;
}

Type2FileState Type2MakerNoteJudge(const uint8_t *first, uint32_t len)
{
    // Every create writes at least the magic into a file that has room for
    // it, within its own hold: zeros there were left by a hold that ended.
    if (len >= sizeof(kMagic) && AllZero(first, len))
        return kType2FileAbandoned;
    if (len < sizeof(kMagic))
        return AllZero(first, len) ? kType2FileBeingMade : kType2FileFinished;
    if (memcmp(first, kMagic, sizeof(kMagic)) != 0)
        return kType2FileFinished;
    if (len < sizeof(MakerNote))
        return kType2FileBeingMade; // a note cut to a small file names nobody
    MakerNote note;
    memcpy(&note, first, sizeof(note));
    return JudgeMaker(note, len > sizeof(note) && first[sizeof(note)] == kWithinHold);
}
