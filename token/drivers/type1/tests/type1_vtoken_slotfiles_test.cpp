// Type-1 files behind the Slot API, against the virtual token, with other
// programs on the token: one that shares none of this library's memory moves
// the card's selection between two calls, and writers of a file create or
// delete lose the answer of a card write or die waiting for it. Afterwards
// the data is in the card file it was meant for, and this process, a fresh
// process sharing the volume image and a fresh process that reads the volume
// from the card all list the same files and free space.
#include "runtime/ipc_name.h"
#include "type1_volume_reader.h"
#include "type1_vtoken_programs.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::Bytes;

constexpr uint32_t kPublic = 0xFF, kPrivate = 0x11;

std::string Fid(uint16_t id)
{
    char text[8];
    snprintf(text, sizeof(text), "%04X", id);
    return text;
}

// The hex digits of n bytes from byte at, or all of a failure's text.
std::string HexPiece(const std::string &hex, size_t at, size_t n)
{
    return hex.size() >= 2 * (at + n) ? hex.substr(2 * at, 2 * n) : hex;
}

Bytes Pattern(uint8_t seed, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed * 37 + i * 11 + (i >> 3) * 5);
    return b;
}

class Type1SlotFilesTest : public t1slot::SlotProgramsTest {
protected:
    // A named file of the area (1 public, 2 private) and its id.
    static KvResult CreateFile(uint32_t slot, const std::string &name, uint32_t area, uint32_t *id,
                               uint32_t size = 256)
    {
        const uint32_t rights = area == 1 ? kPublic : kPrivate;
        return SlotFileCreateViaNameEx(App(slot), name.c_str(), size, rights, rights, id);
    }
    static KvResult DeleteFile(uint32_t slot, const std::string &name)
    {
        uint32_t id = 0;
        KvResult rc = SlotFileFindEx(App(slot), name.c_str(), &id);
        return rc != KV_OK ? rc : SlotFileDelete(App(slot), id);
    }
    // The whole file of that name, or the failure as text.
    static std::string Content(uint32_t slot, const std::string &name)
    {
        uint32_t id = 0;
        Bytes b(256);
        KvResult rc = SlotFileFindEx(App(slot), name.c_str(), &id);
        if (rc == KV_OK)
            rc = SlotFileRead(App(slot), id, b.data(), 0, uint32_t(b.size()));
        char failed[32];
        snprintf(failed, sizeof(failed), "failed %08X", rc);
        return rc == KV_OK ? vt::ToHex(b) : failed;
    }
    // What a process lists: the file names in order, then the free space.
    static std::string Listing(uint32_t slot)
    {
        std::vector<char> names(17000, '\0');
        uint32_t len = uint32_t(names.size()) - 1;
        KvResult rc = SlotFileEnumName(App(slot), names.data(), &len);
        BlkTokenInfoTag t;
        memset(&t, 0, sizeof(t));
        t.u4Size = sizeof(t);
        if (rc == KV_OK)
            rc = SlotGetTokenInfo(slot, &t);
        if (rc != KV_OK) {
            char failed[32];
            snprintf(failed, sizeof(failed), "failed %08X", rc);
            return failed;
        }
        std::string out;
        for (uint32_t at = 0; at < len && names[at]; at += uint32_t(strlen(&names[at])) + 1)
            out += std::string(&names[at]) + ",";
        return out + " free=" + std::to_string(t.u4FreeSpace);
    }
    // The hex of a card EF as the card holds it.
    std::string CardEf(uint16_t fid)
    {
        std::string hex;
        for (const std::string &line : Card("ef fid=" + Fid(fid)))
            hex += line;
        return t1svc::Lower(hex);
    }
    // Every file of the volume as the card holds it: {area, id} -> name and data.
    t1v::VolFiles OnCard()
    {
        Bytes primary, area2;
        EXPECT_TRUE(vt::FromHex(CardEf(KV_TYPE1_PRIMARY_FILE_ID), primary));
        EXPECT_TRUE(vt::FromHex(CardEf(KV_T1_AREA2_FILE), area2));
        return t1v::ReadVolume(primary, area2);
    }
    // A data object of the class (0 public, 0x8000 private) holding content;
    // its id, or 0.
    static uint32_t MakeObject(uint32_t slot, uint32_t cls, const Bytes &content)
    {
        uint32_t id = 0;
        KvResult rc = SlotObjectCreate(App(slot), cls, uint32_t(content.size()), &id);
        if (rc == KV_OK)
            rc = SlotObjectWrite(App(slot), id, content.data(), uint32_t(content.size()));
        return rc == KV_OK ? id : 0;
    }
    // A named file holding content; its id, or 0.
    static uint32_t MakeFile(uint32_t slot, const std::string &name, uint32_t area, const Bytes &content)
    {
        const uint32_t rights = area == 1 ? kPublic : kPrivate;
        uint32_t id = 0;
        KvResult rc =
            SlotFileCreateViaNameEx(App(slot), name.c_str(), uint32_t(content.size()), rights, rights, &id);
        if (rc == KV_OK)
            rc = SlotFileWrite(App(slot), id, content.data(), 0, uint32_t(content.size()));
        return rc == KV_OK ? id : 0;
    }
    // Whether this process lists the public object.
    static bool Lists(uint32_t slot, uint32_t id)
    {
        uint32_t listed[64], n = 64;
        EXPECT_EQ(KV_OK, SlotObjectList(App(slot), 0, listed, &n));
        return std::find(listed, listed + n, id) != listed + n;
    }
    // The primary card file's offset of the first block of area-1 file id.
    size_t FirstBlockAt(uint16_t id)
    {
        Bytes primary;
        EXPECT_TRUE(vt::FromHex(CardEf(KV_TYPE1_PRIMARY_FILE_ID), primary));
        const t1v::Volume v = t1v::Geometry(primary);
        for (uint32_t k = 0; v.ok && k < v.n1; ++k) {
            const size_t at = v.dataAt + size_t(k) * v.blockSize;
            if (((primary[481 + k / 8] >> (k % 8)) & 1) && (t1v::Le16(primary, v.tableAt + 2 * k) & 0x8000) &&
                t1v::Le16(primary, at + 8) == id)
                return at;
        }
        ADD_FAILURE() << "no file " << id;
        return 0;
    }
    size_t UpdatesSent()
    {
        size_t n = 0;
        for (const Bytes &c : Sent())
            n += c.size() >= 2 && c[0] == 0x80 && c[1] == 0xD6;
        return n;
    }
};

// Another program selects a card file between two writes of this process,
// and again between this process's mount and its first read: every write
// and read goes to the card file of the file's area all the same.
TEST_F(Type1SlotFilesTest, AnotherProgramsSelectDoesNotMoveWritesOrReads)
{
    const struct {
        const char *what;
        uint32_t area;
        uint16_t other; // the card file the other program selects
    } rows[] = {
        {"a public file, the private area's file selected", 1, KV_T1_AREA2_FILE},
        {"a public file, the certificate file selected", 1, KV_T1_CERT_FILE},
        {"a private file, the primary file selected", 2, KV_TYPE1_PRIMARY_FILE_ID},
    };
    uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "sel" + Fid(row.other) + std::to_string(row.area);
        const uint16_t areaFile = row.area == 1 ? KV_TYPE1_PRIMARY_FILE_ID : KV_T1_AREA2_FILE;
        const Bytes first = Pattern(uint8_t(row.other + row.area), 64);
        const Bytes second = Pattern(uint8_t(row.other + row.area + 100), 64);
        uint32_t id = 0;
        ASSERT_EQ(KV_OK, CreateFile(slot, name, row.area, &id));
        ASSERT_EQ(KV_OK, SlotFileWrite(App(slot), id, first.data(), 0, 64));
        Card("select fid=" + Fid(row.other));
        ASSERT_EQ(KV_OK, SlotFileWrite(App(slot), id, second.data(), 100, 64));

        const std::string written = t1svc::Lower(vt::ToHex(second));
        EXPECT_NE(std::string::npos, CardEf(areaFile).find(written)) << "the area's card file has the write";
        EXPECT_EQ(std::string::npos, CardEf(row.other).find(written)) << "the other card file is untouched";
        Bytes want(256, 0);
        std::copy(first.begin(), first.end(), want.begin());
        std::copy(second.begin(), second.end(), want.begin() + 100);
        std::string got = InFreshProcess(true, [&](uint32_t s) { return Content(s, name); });
        EXPECT_EQ(HexPiece(vt::ToHex(want), 0, 64), HexPiece(got, 0, 64));
        EXPECT_EQ(HexPiece(vt::ToHex(want), 100, 64), HexPiece(got, 100, 64));

        // This process mounts the volume from the card again (its mount
        // selects the primary file); the other program selects before the
        // first read.
        while (SlotLibRefCount())
            SlotLibFinal();
        MakeImageStale();
        slot = StartLoggedIn();
        ASSERT_NE(0u, slot);
        Card("select fid=" + Fid(row.other));
        got = Content(slot, name);
        EXPECT_EQ(HexPiece(vt::ToHex(want), 0, 64), HexPiece(got, 0, 64));
        EXPECT_EQ(HexPiece(vt::ToHex(want), 100, 64), HexPiece(got, 100, 64));
    }
}

// A file create or delete whose card write loses its answer (the card ran
// it), or whose process is killed waiting for it: this process, a fresh one
// sharing the image and a fresh one reading the card list the same files and
// free space, the file is listed when the card holds it, the next create
// takes other blocks than the file the card holds, and once the files are
// deleted the free space is what it was before (blocks a delete left marked
// in use after its zeros come back with the next change).
TEST_F(Type1SlotFilesTest, InterruptedCreatesAndDeletesAreListedAsTheCardHoldsThem)
{
    enum Change { kCreate, kDelete };
    // The card writes of both changes, in order: the volume's stamp (with
    // the cursor of ids a create moves), then create: entry block, block
    // table, bitmap, backup bitmap; delete: zeros over the blocks (three
    // writes for a file of 3,000 bytes), the first block's table entry,
    // bitmap, backup bitmap.
    const struct {
        const char *what;
        Change change;
        uint32_t write; // the write whose answer is lost, counted from 0
        bool dies;      // sent by another process, killed while it waits for the answer
        uint32_t size = 256;
    } rows[] = {
        {"create, stamp", kCreate, 0, false},
        {"create, entry block", kCreate, 1, false},
        {"create, block table", kCreate, 2, false},
        {"create, bitmap", kCreate, 3, false},
        {"create, backup bitmap", kCreate, 4, false},
        {"delete, stamp", kDelete, 0, false},
        {"delete, zeros", kDelete, 1, false},
        {"delete, table entry", kDelete, 2, false},
        {"delete, bitmap", kDelete, 3, false},
        {"delete, backup bitmap", kDelete, 4, false},
        {"create, killed at the stamp", kCreate, 0, true},
        {"create, killed at the bitmap", kCreate, 3, true},
        {"create, killed at the card's last write", kCreate, 4, true},
        {"delete, killed at the bitmap", kDelete, 3, true},
        {"delete, killed at the card's last write", kDelete, 4, true},
        {"delete of 3,000 bytes, second zeros", kDelete, 2, false, 3000},
        {"delete of 3,000 bytes, last zeros", kDelete, 3, false, 3000},
        {"delete of 3,000 bytes, killed at the second zeros", kDelete, 2, true, 3000},
    };
    uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    // Each change writes five times.
    uint32_t id = 0;
    ClearTrace();
    ASSERT_EQ(KV_OK, CreateFile(slot, "probe", 1, &id));
    EXPECT_EQ(5u, UpdatesSent());
    ClearTrace();
    ASSERT_EQ(KV_OK, DeleteFile(slot, "probe"));
    EXPECT_EQ(5u, UpdatesSent());

    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "f" + std::to_string(n), next = "g" + std::to_string(n);
        ++n;
        const std::string start = Listing(slot);
        if (row.change == kDelete)
            ASSERT_EQ(KV_OK, CreateFile(slot, name, 1, &id, row.size));
        auto change = [&](uint32_t s) {
            return row.change == kCreate ? CreateFile(s, name, 1, &id, row.size) : DeleteFile(s, name);
        };
        const std::string fault =
            "fault " + IdArg() + " name=lost_answer prefix=80D6 skip=" + std::to_string(row.write);
        Ok(std::string("switch immediate_timeouts=") + (row.dies ? "0" : "1"));
        if (!row.dies) {
            Ok(fault);
            EXPECT_NE(KV_OK, change(slot));
        } else {
            // The writer starts the library afresh and logs in, then waits
            // for the fault to be set.
            int ready[2], go[2];
            ASSERT_EQ(0, pipe(ready));
            ASSERT_EQ(0, pipe(go));
            pid_t pid = fork();
            ASSERT_NE(-1, pid);
            if (pid == 0) {
                uint32_t ids[32], count = 32;
                char byte = 0;
                if (SlotLibInit() == KV_OK && SlotList(1, ids, &count) == KV_OK && count == 1 &&
                    SlotVerifyPin(ids[0], 1, "12345678", 8) == KV_OK && write(ready[1], "r", 1) == 1 &&
                    read(go[0], &byte, 1) == 1)
                    change(ids[0]);
                _exit(1);
            }
            char byte = 0;
            ASSERT_EQ(1, read(ready[0], &byte, 1));
            ClearTrace();
            Ok(fault);
            ASSERT_EQ(1, write(go[1], "g", 1));
            for (int polls = 0; polls < 3000 && UpdatesSent() <= row.write; ++polls)
                usleep(10000);
            EXPECT_EQ(row.write + 1, UpdatesSent());
            kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            kvtest::RemoveRegistrationOf(pid);
            for (int fd : {ready[0], ready[1], go[0], go[1]})
                close(fd);
        }
        Ok("clear-faults " + IdArg());
        Ok("switch immediate_timeouts=0");

        // A create whose bitmap reached the card holds its file; a delete
        // stopped at the stamp has changed nothing else.
        const bool held = row.change == kCreate ? row.write >= 3 : row.write == 0;
        const std::string here = Listing(slot);
        EXPECT_EQ(held, here.find(name + ",") != std::string::npos) << here;
        EXPECT_EQ(here, InFreshProcess(false, Listing)) << "a process sharing the image";
        EXPECT_EQ(here, InFreshProcess(true, Listing)) << "a process reading the card";

        // The next create leaves the file the card holds whole.
        ASSERT_EQ(KV_OK, CreateFile(slot, next, 1, &id));
        const Bytes data = Pattern(uint8_t(n), 256);
        ASSERT_EQ(KV_OK, SlotFileWrite(App(slot), id, data.data(), 0, 256));
        const std::string after = InFreshProcess(true, Listing);
        EXPECT_EQ(held, after.find(name + ",") != std::string::npos) << after;
        EXPECT_NE(std::string::npos, after.find(next + ",")) << after;
        EXPECT_EQ(after, Listing(slot));
        if (held)
            EXPECT_EQ(KV_OK, DeleteFile(slot, name));
        EXPECT_EQ(KV_OK, DeleteFile(slot, next));
        EXPECT_EQ(start, Listing(slot));
        EXPECT_EQ(start, InFreshProcess(true, Listing)) << "a process reading the card";
    }
}

// A file write of several card commands (a whole file of 3,000 bytes, 2,000
// bytes inside it, and a whole new content of 3,500 bytes in a write marked
// as a change a cut leaves whole) interrupted at each of its writes, the
// answer lost or the writer killed while it waits for it: the card holds the
// file's old content or its new, as a process reading the card finds it,
// and once the next change is made the free space is what it was.
TEST_F(Type1SlotFilesTest, InterruptedFileWritesLeaveTheOldOrTheNewContent)
{
    const Bytes older = Pattern(11, 3000);
    const struct {
        const char *what;
        uint32_t offset, len;
        bool whole;
    } rows[] = {{"the whole file", 0, 3000, false},
                {"2,000 bytes inside it", 500, 2000, false},
                {"a whole new content of another length", 0, 3500, true}};
    uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    // The file's content as a process reading the card finds it, in hex.
    auto onCard = [&](const std::string &name) {
        return InFreshProcess(true, [&](uint32_t s) {
            uint32_t id = 0, attr[44] = {};
            KvResult rc = SlotFileFindEx(App(s), name.c_str(), &id);
            if (rc == KV_OK)
                rc = SlotFileGetAttrEx(App(s), id, attr);
            Bytes b(rc == KV_OK ? attr[9] : 0);
            if (rc == KV_OK)
                rc = SlotFileRead(App(s), id, b.data(), 0, uint32_t(b.size()));
            return rc == KV_OK ? vt::ToHex(b) : "failed " + std::to_string(rc);
        });
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Bytes newer = older;
        const Bytes part = Pattern(12, row.len);
        if (row.whole)
            newer = part;
        else
            std::copy(part.begin(), part.end(), newer.begin() + row.offset);
        auto write = [&](uint32_t s, uint32_t id) {
            if (!row.whole)
                return SlotFileWrite(App(s), id, part.data(), row.offset, row.len);
            const SlotWholeChange change(1);
            return SlotFileWrite(App(s), id, part.data(), row.offset, row.len);
        };
        // A dry run counts the writes.
        const uint32_t dry = MakeFile(slot, "dry", 1, older);
        ASSERT_NE(0u, dry);
        ClearTrace();
        ASSERT_EQ(KV_OK, write(slot, dry));
        const size_t writes = UpdatesSent();
        ASSERT_EQ(KV_OK, DeleteFile(slot, "dry"));
        const std::string empty = Listing(slot);
        for (size_t i = 0; i < writes; ++i) {
            for (const bool dies : {false, true}) {
                SCOPED_TRACE("write " + std::to_string(i) + (dies ? ", killed" : ", answer lost"));
                const std::string name = std::string("w") + (dies ? "k" : "l") + std::to_string(i);
                const uint32_t id = MakeFile(slot, name, 1, older);
                ASSERT_NE(0u, id);
                const std::string fault =
                    "fault " + IdArg() + " name=lost_answer prefix=80D6 skip=" + std::to_string(i);
                Ok(std::string("switch immediate_timeouts=") + (dies ? "0" : "1"));
                if (!dies) {
                    ClearTrace();
                    Ok(fault);
                    write(slot, id);
                } else {
                    int ready[2], go[2];
                    ASSERT_EQ(0, pipe(ready));
                    ASSERT_EQ(0, pipe(go));
                    const pid_t pid = fork();
                    ASSERT_NE(-1, pid);
                    if (pid == 0) {
                        uint32_t ids[32], count = 32;
                        char byte = 0;
                        if (SlotLibInit() == KV_OK && SlotList(1, ids, &count) == KV_OK && count == 1 &&
                            SlotVerifyPin(ids[0], 1, "12345678", 8) == KV_OK &&
                            ::write(ready[1], "r", 1) == 1 && read(go[0], &byte, 1) == 1)
                            write(ids[0], id);
                        _exit(1);
                    }
                    char byte = 0;
                    ASSERT_EQ(1, read(ready[0], &byte, 1));
                    ClearTrace();
                    Ok(fault);
                    ASSERT_EQ(1, ::write(go[1], "g", 1));
                    for (int polls = 0; polls < 3000 && UpdatesSent() <= i; ++polls)
                        usleep(10000);
                    EXPECT_EQ(i + 1, UpdatesSent());
                    kill(pid, SIGKILL);
                    int status = 0;
                    ASSERT_EQ(pid, waitpid(pid, &status, 0));
                    kvtest::RemoveRegistrationOf(pid);
                    for (int fd : {ready[0], ready[1], go[0], go[1]})
                        close(fd);
                }
                Ok("clear-faults " + IdArg());
                Ok("switch immediate_timeouts=0");
                const std::string held = onCard(name);
                EXPECT_TRUE(held == vt::ToHex(older) || held == vt::ToHex(newer))
                    << HexPiece(held, 0, 8) << " " << HexPiece(held, row.offset + 1020, 8) << " "
                    << HexPiece(held, row.offset + row.len - 8, 8);
                ASSERT_EQ(KV_OK, DeleteFile(slot, name));
                uint32_t next = 0;
                ASSERT_EQ(KV_OK, CreateFile(slot, "next", 1, &next));
                ASSERT_EQ(KV_OK, DeleteFile(slot, "next"));
                EXPECT_EQ(empty, Listing(slot));
            }
        }
    }
}

} // namespace

namespace {

// Another program with a volume image of its own (its own shared memory and
// IPC folder) makes a file and an object while this process keeps the image
// it read before: this process's next file and object take other blocks and
// another number, and the card holds every one of them with its content.
TEST_F(Type1SlotFilesTest, ChangesOfAProgramWithAnImageOfItsOwnStay)
{
    const Bytes k1 = Pattern(1, 40), bf = Pattern(2, 200), bo = Pattern(3, 40), af = Pattern(4, 200),
                ao = Pattern(5, 40);
    struct Made {
        uint32_t file = 0, object = 0;
    } theirs;
    kvtest::StepChild other(
        {
            [&] {
                uint32_t ids[32], count = 32;
                if (SlotLibInit() != KV_OK || SlotList(1, ids, &count) != KV_OK || count != 1 ||
                    SlotVerifyPin(ids[0], 1, "12345678", 8) != KV_OK)
                    return std::string("no start");
                theirs.file = MakeFile(ids[0], "BF", 1, bf);
                theirs.object = MakeObject(ids[0], 0, bo);
                SlotLibFinal();
                return std::to_string(theirs.file) + " " + std::to_string(theirs.object);
            },
        },
        true);
    ASSERT_TRUE(other.Started());
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    const uint32_t key = MakeObject(slot, 0, k1);
    ASSERT_NE(0u, key);
    std::istringstream made(other.Run(0));
    made >> theirs.file >> theirs.object;
    ASSERT_NE(0u, theirs.file);
    ASSERT_NE(0u, theirs.object);
    const uint32_t file = MakeFile(slot, "AF", 1, af), object = MakeObject(slot, 0, ao);
    ASSERT_NE(0u, file);
    ASSERT_NE(0u, object);
    EXPECT_NE(theirs.object, object);
    EXPECT_NE(key, object);

    const t1v::VolFiles files = OnCard();
    const struct {
        const char *what;
        uint32_t id;
        const Bytes &content;
    } rows[] = {
        {"K1", key, k1},  {"BF", theirs.file, bf}, {"BO", theirs.object, bo},
        {"AF", file, af}, {"AO", object, ao},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const auto found = files.find({1, uint16_t(row.id)});
        ASSERT_NE(files.end(), found) << "not on the card";
        EXPECT_EQ(vt::ToHex(row.content), vt::ToHex(found->second.data));
    }
    EXPECT_EQ(0, other.End());
}

// This process keeps the first block of an object in its image; another
// program with an image of its own deletes the object and makes a file of
// the same number of blocks, which takes the object's blocks. A read of the
// object here gives the object as it was or "not found", never the file's
// bytes.
TEST_F(Type1SlotFilesTest, AReadThroughAKeptImageNeverGivesAnotherFilesBytes)
{
    const Bytes object = Pattern(6, 300), file = Pattern(7, 300);
    kvtest::StepChild other(
        {
            [&] {
                uint32_t ids[32], count = 32, listed[8], n = 8;
                if (SlotLibInit() != KV_OK || SlotList(1, ids, &count) != KV_OK || count != 1 ||
                    SlotVerifyPin(ids[0], 1, "12345678", 8) != KV_OK ||
                    SlotObjectList(App(ids[0]), 0, listed, &n) != KV_OK || n != 1)
                    return std::string("no object");
                const KvResult rc = SlotObjectDelete(App(ids[0]), listed[0]);
                const uint32_t made = MakeFile(ids[0], "Y", 1, file);
                SlotLibFinal();
                return std::to_string(rc) + " " + std::to_string(made != 0);
            },
        },
        true);
    ASSERT_TRUE(other.Started());
    uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    const uint32_t id = MakeObject(slot, 0, object);
    ASSERT_NE(0u, id);
    // Mounted again from the card: the listing loads the object's first
    // block only.
    while (SlotLibRefCount())
        SlotLibFinal();
    MakeImageStale();
    slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    uint32_t listed[8], n = 8;
    ASSERT_EQ(KV_OK, SlotObjectList(App(slot), 0, listed, &n));
    ASSERT_EQ(1u, n);
    ASSERT_EQ("0 1", other.Run(0));

    Bytes read(300);
    uint32_t len = uint32_t(read.size());
    const KvResult rc = SlotObjectRead(App(slot), id, read.data(), &len);
    read.resize(rc == KV_OK ? len : 0);
    EXPECT_NE(vt::ToHex(Bytes(file.begin() + 100, file.end())),
              vt::ToHex(Bytes(read.begin() + (read.size() > 100 ? 100 : read.size()), read.end())));
    EXPECT_TRUE(rc == KV_ERR_T1_NOT_FOUND || (rc == KV_OK && read == object)) << std::hex << rc;
    EXPECT_EQ(0, other.End());
}

// A lookup by name, of a file or of a container, reads the card's tables
// in its hold: another program may have given the number this process
// kept for the name to a file or container of its own. What follows it in
// the same hold, a change, a read or another lookup, reads them no more.
TEST_F(Type1SlotFilesTest, ALookupByNameReadsTheCardsTablesOnceInItsHold)
{
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    const Bytes content = Pattern(8, 150), cert = Pattern(9, 200);
    ASSERT_NE(0u, MakeFile(slot, "pub", 1, content));
    ASSERT_NE(0u, MakeFile(slot, "priv", 2, content));
    uint32_t cnt = 0;
    ASSERT_EQ(KV_OK, SlotCntCreate(App(slot), "cnt", &cnt));
    Bytes primary;
    ASSERT_TRUE(vt::FromHex(CardEf(KV_TYPE1_PRIMARY_FILE_ID), primary));
    const size_t dataAt = t1v::Geometry(primary).dataAt;
    ASSERT_NE(0u, dataAt);
    const uint32_t app = App(slot);
    Bytes read(content.size());
    uint32_t attr[44];
    const struct {
        const char *what;
        const char *name; // looked up
        bool container;
        std::function<KvResult(uint32_t found)> then; // with the id or container found
    } rows[] = {
        {"a file read", "pub", false,
         [&](uint32_t id) { return SlotFileRead(app, id, read.data(), 0, uint32_t(read.size())); }},
        {"a file written", "pub", false,
         [&](uint32_t id) { return SlotFileWrite(app, id, content.data(), 0, uint32_t(content.size())); }},
        {"a private file written", "priv", false,
         [&](uint32_t id) { return SlotFileWrite(app, id, content.data(), 0, uint32_t(content.size())); }},
        {"a private file's attributes", "priv", false,
         [&](uint32_t id) { return SlotFileGetAttrEx(app, id, attr); }},
        {"a file looked up again", "pub", false,
         [&](uint32_t) {
             uint32_t again = 0;
             return SlotFileFindEx(app, "pub", &again);
         }},
        {"a missing name made", "new", false,
         [&](uint32_t) {
             uint32_t id = 0;
             return SlotFileCreateViaNameEx(app, "new", 16, kPublic, kPublic, &id);
         }},
        {"a container's certificate written", "cnt", true,
         [&](uint32_t h) { return SlotCntWriteCert(h, 2, cert.data(), uint32_t(cert.size())); }},
        {"a file deleted", "pub", false, [&](uint32_t id) { return SlotFileDelete(app, id); }},
        {"a private file deleted", "priv", false, [&](uint32_t id) { return SlotFileDelete(app, id); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(KV_OK, SlotLock(slot));
        ClearTrace();
        uint32_t found = 0;
        const KvResult rc =
            row.container ? SlotCntFind(app, row.name, &found) : SlotFileFindEx(app, row.name, &found);
        const size_t lookup = Sent().size();
        EXPECT_EQ(KV_OK, row.then(found));
        EXPECT_EQ(KV_OK, SlotUnlock(slot));
        EXPECT_EQ(strcmp(row.name, "new") == 0 ? KV_ERR_T1_NOT_FOUND : KV_OK, rc) << std::hex << rc;
        // Reads of the primary card file's tables (the header's, the
        // bitmaps and the block table) by the lookup and after it.
        size_t byLookup = 0, after = 0;
        uint16_t selected = 0;
        const std::vector<Bytes> sent = Sent();
        for (size_t i = 0; i < sent.size(); ++i) {
            const Bytes &c = sent[i];
            if (c.size() >= 7 && c[1] == 0xA4)
                selected = uint16_t(c[5] << 8 | c[6]);
            if (c.size() >= 4 && c[1] == 0xB0 && selected == KV_TYPE1_PRIMARY_FILE_ID &&
                size_t(c[2] << 8 | c[3]) < dataAt)
                ++(i < lookup ? byLookup : after);
        }
        EXPECT_LE(1u, byLookup) << "the lookup reads the card's tables";
        EXPECT_EQ(0u, after) << "read again in the hold";
    }
}

// Another program with a volume image of its own keeps a file it read, or
// the token record (its label); this process writes the file in place, in
// one hold or in several, or changes the label. Once the other program has
// made a change of its own, which reads the card's tables (of the public
// area, or of the private one), it reads the file as this process last
// wrote it, and the new label.
TEST_F(Type1SlotFilesTest, AFileWrittenInPlaceIsReadAnewByAProgramKeepingIt)
{
    const struct {
        const char *what;
        uint32_t size;   // 0: the token label
        uint32_t writes; // holds that write the file or the label
        uint32_t area;   // of the file
        uint32_t change; // the class of the object the other program makes after the writes
        uint32_t part;   // bytes each write writes from the start, 0: all
    } rows[] = {
        {"three blocks, one write", 300, 1, 1, 0, 0},
        {"three blocks, two writes", 300, 2, 1, 0, 0},
        {"three blocks, three writes", 300, 3, 1, 0, 0},
        {"two blocks, one write", 150, 1, 1, 0, 0},
        {"two blocks, two writes", 150, 2, 1, 0, 0},
        {"two blocks, four writes", 150, 4, 1, 0, 0},
        {"the token record, one label", 0, 1, 1, 0, 0},
        {"the token record, two labels", 0, 2, 1, 0, 0},
        {"one block, one write", 80, 1, 1, 0, 0},
        {"one block, two writes", 80, 2, 1, 0, 0},
        {"one block, a private change", 80, 1, 1, 0x8000, 0},
        {"a private file of one block", 80, 1, 2, 0, 0},
        {"a private file of one block, two writes, a private change", 80, 2, 2, 0x8000, 0},
        {"a private file of three blocks, a private change", 300, 1, 2, 0x8000, 0},
        {"a private file of two blocks, two writes", 150, 2, 2, 0, 0},
        {"nine blocks, two writes of a part", 1100, 2, 1, 0, 100},
        {"a private file of nine blocks, two writes of a part, a private change", 1100, 2, 2, 0x8000, 100},
    };
    const size_t n = sizeof(rows) / sizeof(rows[0]);
    auto name = [](size_t i) { return "kept" + std::to_string(i); };
    // The file or the label as a program reads it, or the failure.
    auto read = [&](uint32_t slot, size_t i) {
        KvResult rc = KV_OK;
        if (rows[i].size == 0) {
            BlkTokenInfoTag t;
            rc = ReadTokenInfo(slot, t);
            return rc == KV_OK ? std::string(reinterpret_cast<const char *>(t.au1Label), t.u4LabelLen)
                               : "failed " + std::to_string(rc);
        }
        uint32_t id = 0;
        Bytes b(rows[i].size);
        rc = SlotFileFindEx(App(slot), name(i).c_str(), &id);
        if (rc == KV_OK)
            rc = SlotFileRead(App(slot), id, b.data(), 0, rows[i].size);
        return rc == KV_OK ? vt::ToHex(b) : "failed " + std::to_string(rc);
    };
    uint32_t theirSlot = 0;
    std::vector<kvtest::StepChild::Step> steps = {[&] {
        uint32_t ids[32], count = 32;
        if (SlotLibInit() != KV_OK || SlotList(1, ids, &count) != KV_OK || count != 1 ||
            SlotVerifyPin(ids[0], 1, "12345678", 8) != KV_OK)
            return std::string("no start");
        theirSlot = ids[0];
        return std::string("ready");
    }};
    // A change of its own, then the read: first a change in the file's
    // area, after which it finds a file made since its last change there and
    // reads it into its image; then, after the writes, the row's change.
    for (size_t i = 0; i < n; ++i)
        for (uint32_t after = 0; after < 2; ++after)
            steps.push_back([&, i, after] {
                const uint32_t cls = after ? rows[i].change : rows[i].area == 2 ? 0x8000 : 0;
                const uint32_t made = MakeObject(theirSlot, cls, Pattern(uint8_t(90 + i), 40));
                return made ? read(theirSlot, i) : "no change";
            });
    kvtest::StepChild other(steps, true);
    ASSERT_TRUE(other.Started());
    ASSERT_EQ("ready", other.Run(0));
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].what);
        const uint32_t size = rows[i].size;
        uint32_t id = 0;
        if (size) {
            id = MakeFile(slot, name(i), rows[i].area, Pattern(uint8_t(40 + i), size));
            ASSERT_NE(0u, id);
        }
        const std::string first = read(slot, i);
        ASSERT_EQ(first, other.Run(1 + 2 * i));
        std::string last = first;
        for (uint32_t w = 0; w < rows[i].writes; ++w) {
            if (size) {
                const uint32_t len = rows[i].part ? rows[i].part : size;
                const Bytes content = Pattern(uint8_t(60 + 5 * i + w), len);
                ASSERT_EQ(KV_OK, SlotFileWrite(App(slot), id, content.data(), 0, len));
            } else {
                ASSERT_EQ(KV_OK, SlotChangeLabel(slot, ("label " + std::to_string(i * 10 + w)).c_str()));
            }
            last = read(slot, i);
        }
        ASSERT_NE(first, last);
        EXPECT_EQ(last, other.Run(2 + 2 * i));
    }
    EXPECT_EQ(0, other.End());
}

// Another program with a volume image of its own writes part of a file
// that this process keeps in its image, in place or beside the file (a
// write of more than one card command); this process then writes another
// part, in place or beside. The card holds both parts: a write beside
// builds the file's content from the card's, never from a kept image, and
// a file the other program moved is written where it is now.
TEST_F(Type1SlotFilesTest, AWriteKeepsWhatAnotherProgramWroteOfTheFile)
{
    struct Part {
        uint32_t at, len;
    };
    const struct {
        const char *what;
        uint32_t size;
        Part theirs, ours;
    } rows[] = {
        {"one block, theirs in place, ours beside", 90, {0, 10}, {20, 70}},
        {"one block, theirs beside, ours in place", 90, {0, 70}, {80, 10}},
        {"three blocks, theirs in place, ours beside", 300, {0, 10}, {100, 100}},
        {"three blocks, theirs beside, ours in place", 300, {0, 100}, {200, 10}},
        {"three blocks, theirs beside, ours beside", 300, {0, 100}, {150, 100}},
    };
    const size_t n = sizeof(rows) / sizeof(rows[0]);
    auto name = [](size_t i) { return "both" + std::to_string(i); };
    // Writes of more than 64 bytes take more than one card command.
    Card("set max_command=64");
    uint32_t theirSlot = 0;
    std::vector<kvtest::StepChild::Step> steps = {[&] {
        uint32_t ids[32], count = 32;
        if (SlotLibInit() != KV_OK || SlotList(1, ids, &count) != KV_OK || count != 1 ||
            SlotVerifyPin(ids[0], 1, "12345678", 8) != KV_OK)
            return std::string("no start");
        theirSlot = ids[0];
        return std::string("ready");
    }};
    // A change of its own first, after which it finds the file.
    for (size_t i = 0; i < n; ++i)
        steps.push_back([&, i] {
            uint32_t id = 0;
            const Bytes part = Pattern(uint8_t(20 + i), rows[i].theirs.len);
            if (!MakeObject(theirSlot, 0, Pattern(uint8_t(90 + i), 40)))
                return std::string("no change");
            KvResult rc = SlotFileFindEx(App(theirSlot), name(i).c_str(), &id);
            if (rc == KV_OK)
                rc = SlotFileWrite(App(theirSlot), id, part.data(), rows[i].theirs.at, rows[i].theirs.len);
            return std::to_string(rc);
        });
    kvtest::StepChild other(steps, true);
    ASSERT_TRUE(other.Started());
    ASSERT_EQ("ready", other.Run(0));
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].what);
        const uint32_t size = rows[i].size;
        Bytes want = Pattern(uint8_t(i), size);
        const uint32_t id = MakeFile(slot, name(i), 1, want);
        ASSERT_NE(0u, id);
        Bytes kept(size);
        ASSERT_EQ(KV_OK, SlotFileRead(App(slot), id, kept.data(), 0, size));
        ASSERT_EQ("0", other.Run(1 + i));
        const Bytes theirs = Pattern(uint8_t(20 + i), rows[i].theirs.len);
        const Bytes ours = Pattern(uint8_t(40 + i), rows[i].ours.len);
        std::copy(theirs.begin(), theirs.end(), want.begin() + rows[i].theirs.at);
        std::copy(ours.begin(), ours.end(), want.begin() + rows[i].ours.at);
        EXPECT_EQ(KV_OK, SlotFileWrite(App(slot), id, ours.data(), rows[i].ours.at, rows[i].ours.len));
        const t1v::VolFiles files = OnCard();
        const auto found =
            std::find_if(files.begin(), files.end(), [&](const auto &f) { return f.second.name == name(i); });
        ASSERT_NE(files.end(), found) << "not on the card";
        EXPECT_EQ(vt::ToHex(want), vt::ToHex(found->second.data));
    }
    EXPECT_EQ(0, other.End());
}

// This process changes only the public area while another program with an
// image of its own has made a private object and a user-only file since this
// process last read the private area's tables: a container key's stored
// attributes written whole (the bitmap from its first changed byte to its
// end, with the backup, in one card command), a public object made in the
// public area's last blocks, and that object deleted. The public area's last
// blocks share a bitmap byte with the private area's first, where the other
// program's object and file are. Every change leaves both on the card, and a
// fresh program of its own lists and reads them.
TEST_F(Type1SlotFilesTest, PublicChangesKeepWhatAnotherProgramMadeInThePrivateArea)
{
    // 13 public blocks: the token record and the container table take nine,
    // and bitmap byte 1 holds public blocks 8-12 and private blocks 13-15.
    Card("geometry blocks1=13");
    Card("format");
    const Bytes theirObject = Pattern(30, 40), theirFile = Pattern(31, 40);
    // The other program's variables: it runs in a process of its own.
    uint32_t theirSlot = 0, madeObject = 0, madeFile = 0;
    const std::vector<kvtest::StepChild::Step> steps = {
        [&] {
            theirSlot = t1slot::StartedSlot();
            return theirSlot && SlotVerifyPin(theirSlot, 1, "12345678", 8) == KV_OK ? "ready" : "no start";
        },
        // Its object and file of the last row go; new ones take the private
        // area's first blocks.
        [&] {
            if (madeObject)
                SlotObjectDelete(App(theirSlot), madeObject);
            if (madeFile)
                SlotFileDelete(App(theirSlot), madeFile);
            madeObject = MakeObject(theirSlot, 0x8000, theirObject);
            madeFile = MakeFile(theirSlot, "theirs", 2, theirFile);
            return std::to_string(madeObject) + " " + std::to_string(madeFile);
        },
    };
    kvtest::StepChild other(steps, true);
    // A fresh program with IPC of its own: the private objects and the file
    // it finds.
    kvtest::StepChild fresh(
        {[] {
            const uint32_t s = t1slot::StartedSlot();
            std::string text = "no start";
            uint32_t ids[16], n = 16, id = 0;
            if (s && SlotVerifyPin(s, 1, "12345678", 8) == KV_OK &&
                SlotObjectList(App(s), 1, ids, &n) == KV_OK) {
                text.clear();
                for (uint32_t i = 0; i < n; ++i) {
                    Bytes b(64);
                    uint32_t len = uint32_t(b.size());
                    b.resize(SlotObjectRead(App(s), ids[i], b.data(), &len) == KV_OK ? len : 0);
                    text += "object " + vt::ToHex(b) + "\n";
                }
                Bytes b(40);
                const KvResult rc = SlotFileFindEx(App(s), "theirs", &id);
                text += "file " +
                        (rc == KV_OK && SlotFileRead(App(s), id, b.data(), 0, 40) == KV_OK ? vt::ToHex(b)
                                                                                           : "failed") +
                        "\n";
            }
            while (SlotLibRefCount())
                SlotLibFinal();
            t1slot::ForgetOwnIpc();
            return text;
        }},
        true, true);
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(fresh.Started());
    ASSERT_EQ("ready", other.Run(0));
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    uint32_t cnt = 0, key = 0, publicObject = 0;
    ASSERT_EQ(KV_OK, SlotCntCreate(slot, "keys", &cnt));
    ASSERT_EQ(KV_OK, SlotObjectGetKeyPairId(cnt, 1, &key, nullptr, nullptr));
    const Bytes attributes = Pattern(32, 40);
    auto writeWhole = [&] {
        const SlotWholeChange change(1);
        return SlotObjectWrite(App(slot), key, attributes.data(), uint32_t(attributes.size()));
    };
    ASSERT_EQ(KV_OK, writeWhole());
    const struct {
        const char *what;
        std::function<KvResult()> change;
    } rows[] = {
        {"a container key's stored attributes written whole", writeWhole},
        {"a public object made in the public area's last blocks",
         [&] {
             publicObject = MakeObject(slot, 0, Pattern(33, 40));
             return publicObject ? KV_OK : KV_ERR_PARAM;
         }},
        {"that public object deleted", [&] { return SlotObjectDelete(App(slot), publicObject); }},
    };
    const std::string found = "object " + vt::ToHex(theirObject) + "\nfile " + vt::ToHex(theirFile) + "\n";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t object = 0, file = 0;
        std::istringstream(other.Run(1)) >> object >> file;
        ASSERT_NE(0u, object);
        ASSERT_NE(0u, file);
        ASSERT_EQ(KV_OK, row.change());
        const t1v::VolFiles files = OnCard();
        const auto theirs = files.find({2, uint16_t(object)}), named = files.find({2, uint16_t(file)});
        EXPECT_TRUE(theirs != files.end() && theirs->second.data == theirObject) << "their object";
        EXPECT_TRUE(named != files.end() && named->second.data == theirFile) << "their file";
        EXPECT_EQ(found, fresh.Run(0));
    }
    EXPECT_EQ(0, other.End());
    EXPECT_EQ(0, fresh.End());
}

// An object another program made and has yet to write stays on the card
// through this process's changes while that program lives, whether its
// process ids are this process's or its own (a container), unlisted here
// until it is written, and it can write it afterwards; one whose maker ended unwritten goes with this
// process's next change, and the free space is what it was before. So does one whose live maker was to write
// it within the hold that made it, once that hold has ended.
TEST_F(Type1SlotFilesTest, AnUnwrittenObjectStaysWhileItsMakerLives)
{
    const Bytes content = Pattern(8, 300);
    uint32_t made = 0, theirSlot = 0;
    const std::vector<kvtest::StepChild::Step> steps = {
        [&] {
            uint32_t ids[32], count = 32;
            if (SlotLibInit() != KV_OK || SlotList(1, ids, &count) != KV_OK || count != 1 ||
                SlotVerifyPin(ids[0], 1, "12345678", 8) != KV_OK ||
                SlotObjectCreate(App(ids[0]), 0, uint32_t(content.size()), &made) != KV_OK)
                return std::string("no object");
            theirSlot = ids[0];
            return std::to_string(made);
        },
        [&] {
            return std::to_string(
                SlotObjectWrite(App(theirSlot), made, content.data(), uint32_t(content.size())));
        },
        [&] {
            uint32_t other = 0;
            return std::to_string(SlotObjectCreate(App(theirSlot), 0, uint32_t(content.size()), &other));
        },
        [&] {
            const SlotCreateWithinHold mark;
            uint32_t other = 0;
            return std::to_string(SlotObjectCreate(App(theirSlot), 0, uint32_t(content.size()), &other));
        },
    };
    kvtest::StepChild maker(steps, true), contained(steps, true, true);
    ASSERT_TRUE(maker.Started());
    ASSERT_TRUE(contained.Started());
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    const std::string empty = Listing(slot);
    const size_t base = OnCard().size();
    std::vector<uint16_t> objectIds;
    for (kvtest::StepChild *m : {&maker, &contained}) {
        SCOPED_TRACE(m == &maker ? "maker" : "maker in a container");
        const std::string id = m->Run(0);
        ASSERT_NE("no object", id);
        const uint16_t objectId = uint16_t(std::stoul(id));
        objectIds.push_back(objectId);
        // Nobody but its maker lists or reads it before it is written.
        EXPECT_FALSE(Lists(slot, objectId));
        uint32_t size = 0;
        EXPECT_EQ(KV_ERR_T1_NOT_FOUND, SlotObjectRead(App(slot), objectId, nullptr, &size));
        // This process's changes leave the object alone while its maker lives.
        for (const char *name : {"a", "b"}) {
            uint32_t file = 0;
            ASSERT_EQ(KV_OK, CreateFile(slot, name, 1, &file));
            ASSERT_EQ(KV_OK, DeleteFile(slot, name));
            EXPECT_EQ(1u, OnCard().count({1, objectId})) << name;
        }
        ASSERT_EQ("0", m->Run(1));
        EXPECT_TRUE(Lists(slot, objectId));
        t1v::VolFiles files = OnCard();
        ASSERT_EQ(1u, files.count({1, objectId}));
        EXPECT_EQ(vt::ToHex(content), vt::ToHex(files[{1, objectId}].data));
    }
    EXPECT_EQ(0, contained.End());
    // An object to be written within the hold that made it, left unwritten
    // when that hold ended.
    ASSERT_EQ("0", maker.Run(3));
    EXPECT_EQ(base + 3, OnCard().size());
    uint32_t file = 0;
    ASSERT_EQ(KV_OK, CreateFile(slot, "d", 1, &file));
    ASSERT_EQ(KV_OK, DeleteFile(slot, "d"));
    EXPECT_EQ(base + 2, OnCard().size());
    // A second object made, and its maker ends before it is written.
    ASSERT_EQ("0", maker.Run(2));
    const pid_t pid = maker.Pid();
    EXPECT_EQ(0, maker.End());
    kvtest::RemoveRegistrationOf(pid);
    EXPECT_EQ(base + 3, OnCard().size());
    ASSERT_EQ(KV_OK, CreateFile(slot, "c", 1, &file));
    ASSERT_EQ(KV_OK, DeleteFile(slot, "c"));
    const t1v::VolFiles files = OnCard();
    EXPECT_EQ(base + 2, files.size());
    for (uint16_t objectId : objectIds) {
        EXPECT_EQ(1u, files.count({1, objectId}));
        ASSERT_EQ(KV_OK, SlotObjectDelete(App(slot), objectId));
    }
    EXPECT_EQ(empty, Listing(slot));
    EXPECT_EQ(empty, InFreshProcess(true, Listing));
}

// Programs with process ids of their own under this machine's /proc, as a
// container that mounts none starts them: each is process 1 of a namespace
// whose number comes back once it ended, and /proc/1 is another process. A
// fresh such program lists no other maker's unwritten object as its own; its
// next change takes back those whose makers were killed, also one an earlier
// version named by the fresh program's namespace and process 1, and keeps
// the one whose maker runs, which writes it afterwards. This process's next
// change takes back a killed one's object as well.
TEST_F(Type1SlotFilesTest, AProgramWithProcessIdsOfItsOwnTakesNoOtherMakersObjectForItsOwn)
{
    const Bytes content = Pattern(9, 300);
    uint32_t made = 0, theirSlot = 0;
    const std::vector<kvtest::StepChild::Step> makerSteps = {
        [&] {
            theirSlot = t1slot::StartedSlot();
            if (!theirSlot || SlotVerifyPin(theirSlot, 1, "12345678", 8) != KV_OK ||
                SlotObjectCreate(App(theirSlot), 0, uint32_t(content.size()), &made) != KV_OK)
                return std::string("no object");
            // The id this process has under /proc, to kill it by.
            char self[24] = {};
            return readlink("/proc/self", self, sizeof(self) - 1) > 0 ? std::to_string(made) + " " + self
                                                                      : std::string("no object");
        },
        [&] {
            return std::to_string(
                SlotObjectWrite(App(theirSlot), made, content.data(), uint32_t(content.size())));
        },
    };
    const struct {
        const char *what;
        bool killed;
        bool earlierNote; // as an earlier version named a maker of the judge's namespace
    } rows[] = {
        {"a maker that was killed", true, false},
        {"an earlier version's maker that was killed", true, true},
        {"a maker that runs", false, false},
    };
    std::vector<std::unique_ptr<kvtest::StepChild>> makers;
    for (size_t i = 0; i <= sizeof(rows) / sizeof(rows[0]); ++i)
        makers.push_back(std::make_unique<kvtest::StepChild>(makerSteps, true, true));
    kvtest::StepChild judge({
                                [] { return std::to_string(uint32_t(kv::CurrentPidSpace())); },
                                [] {
                                    const uint32_t s = t1slot::StartedSlot();
                                    uint32_t listed[64], n = 64, file = 0;
                                    if (!s || SlotVerifyPin(s, 1, "12345678", 8) != KV_OK ||
                                        SlotObjectList(App(s), 0, listed, &n) != KV_OK)
                                        return std::string("no start");
                                    std::string text;
                                    for (uint32_t i = 0; i < n; ++i)
                                        text += std::to_string(listed[i]) + ",";
                                    const KvResult rc = CreateFile(s, "j", 1, &file) == KV_OK
                                                            ? DeleteFile(s, "j")
                                                            : KV_ERR_PARAM;
                                    SlotLibFinal();
                                    return text + " change=" + std::to_string(rc);
                                },
                            },
                            true, true);
    // A program of a namespace that mounted a /proc of its own: there the
    // makers' ids name other processes or none.
    kvtest::StepChild ownProcJudge({[] {
                                       if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
                                           return std::string("no /proc of its own");
                                       const uint32_t s = t1slot::StartedSlot();
                                       uint32_t file = 0;
                                       const KvResult rc =
                                           !s || SlotVerifyPin(s, 1, "12345678", 8) != KV_OK ? KV_ERR_PARAM
                                           : CreateFile(s, "p", 1, &file) == KV_OK ? DeleteFile(s, "p")
                                                                                   : KV_ERR_PARAM;
                                       SlotLibFinal();
                                       return "change=" + std::to_string(rc);
                                   }},
                                   true, true);
    for (const auto &m : makers)
        ASSERT_TRUE(m->Started());
    ASSERT_TRUE(judge.Started());
    ASSERT_TRUE(ownProcJudge.Started());
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    const std::string empty = Listing(slot);
    const uint32_t judgeSpace = uint32_t(std::stoul(judge.Run(0)));

    auto make = [&](kvtest::StepChild &maker, bool killed, bool earlierNote) -> uint16_t {
        std::istringstream made(maker.Run(0));
        uint16_t objectId = 0;
        pid_t pid = 0;
        made >> objectId >> pid;
        EXPECT_NE(0u, objectId);
        if (objectId == 0)
            return 0;
        if (earlierNote) {
            // Namespace, process 1 and the start stamp of /proc's process 1.
            std::string words;
            for (uint32_t w : {judgeSpace, 1u, kv::ProcessStamp(1)}) {
                char hex[9];
                snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", w & 0xFF, w >> 8 & 0xFF, w >> 16 & 0xFF,
                         w >> 24);
                words += hex;
            }
            Card("set-ef fid=" + Fid(KV_TYPE1_PRIMARY_FILE_ID) + " offset=" +
                 std::to_string(FirstBlockAt(objectId) + KV_T1_ENTRY_SIZE + 2) + " data=" + words);
        }
        // Its process that waits for it ends once it was reaped.
        if (killed) {
            EXPECT_EQ(0, kill(pid, SIGKILL));
            maker.End();
        }
        return objectId;
    };
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
        ids.push_back(make(*makers[i], rows[i].killed, rows[i].earlierNote));
    {
        SCOPED_TRACE("judged under a /proc of its own");
        EXPECT_EQ("change=0", ownProcJudge.Run(0));
        EXPECT_EQ(0, ownProcJudge.End());
        const t1v::VolFiles files = OnCard();
        for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
            if (!rows[i].killed)
                EXPECT_EQ(1u, files.count({1, ids[i]})) << rows[i].what << " is taken there";
    }
    const std::string judged = judge.Run(1);
    EXPECT_EQ(0, judge.End());
    const std::string listed = judged.substr(0, judged.find(' '));
    EXPECT_EQ(" change=0", judged.substr(listed.size())) << judged;
    const t1v::VolFiles files = OnCard();
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(std::string::npos, ("," + listed).find("," + std::to_string(ids[i]) + ",")) << "listed";
        EXPECT_EQ(rows[i].killed ? 0u : 1u, files.count({1, ids[i]})) << "on the card";
        if (rows[i].killed)
            continue;
        ASSERT_EQ("0", makers[i]->Run(1));
        const uint32_t id = ids[i];
        EXPECT_EQ("listed",
                  InFreshProcess(true, [id](uint32_t s) { return Lists(s, id) ? "listed" : "not listed"; }));
        ASSERT_EQ(KV_OK, SlotObjectDelete(App(slot), ids[i]));
    }

    SCOPED_TRACE("judged by this process");
    const uint16_t last = make(*makers.back(), true, false);
    ASSERT_NE(0u, last);
    uint32_t file = 0;
    ASSERT_EQ(KV_OK, CreateFile(slot, "c", 1, &file));
    ASSERT_EQ(KV_OK, DeleteFile(slot, "c"));
    EXPECT_EQ(0u, OnCard().count({1, last}));
    EXPECT_EQ(empty, Listing(slot));
    EXPECT_EQ(empty, InFreshProcess(true, Listing));
}

// Content stored through the Slot API that begins as the library's note of
// an unfinished object does, or as earlier versions wrote it, is the user's:
// it stays through the next changes of this process and of another program,
// listed and read whole. Only the sign in the entry, which no content
// reaches, makes a note: an object an earlier version left unfinished (its
// note without the sign) is an object of the note's bytes, kept until it is
// deleted.
TEST_F(Type1SlotFilesTest, OnlyUnfinishedObjectsAreTakenForMakerNotes)
{
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    const std::string empty = Listing(slot);
    // A note as the library wrote it: "Kn", the maker's process-id namespace,
    // process id (1, judged ended: its start stamp differs) and start stamp,
    // then the flag of a create written within its hold.
    auto note = [](uint8_t flag) {
        const uint32_t words[3] = {uint32_t(kv::CurrentPidSpace()), 1, 1};
        Bytes b = {'K', 'n'};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(w >> (8 * i)));
        b.push_back(flag);
        return b;
    };
    auto then = [](Bytes b, const Bytes &more) {
        b.insert(b.end(), more.begin(), more.end());
        return b;
    };
    // A stored attribute list: a vendor attribute 0x80006E4B of 16 bytes.
    Bytes record = {0x4B, 0x6E, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00};
    Bytes value(16, 'v');
    value[6] = 'H';
    const struct {
        const char *what;
        Bytes content;
    } rows[] = {
        {"a record whose value puts the within-hold flag in place", then(record, then(value, Bytes(200, 0)))},
        {"the note of an ended maker, then content", then(note(0), Pattern(1, 200))},
        {"the note of a create within its hold, then content", then(note('H'), Pattern(2, 200))},
        // As earlier versions left an unfinished object: the rest of the
        // first block zero.
        {"an earlier version's note of a create within its hold", then(note('H'), Bytes(200, 0))},
        {"an earlier version's note", then(note(0), Bytes(200, 0))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t id = MakeObject(slot, 0, row.content);
        ASSERT_NE(0u, id);
        uint32_t file = 0;
        ASSERT_EQ(KV_OK, CreateFile(slot, "x", 1, &file));
        ASSERT_EQ(KV_OK, DeleteFile(slot, "x"));
        ASSERT_EQ("made", InFreshProcess(false, [](uint32_t s) {
                      uint32_t theirs = 0;
                      return CreateFile(s, "y", 1, &theirs) == KV_OK && DeleteFile(s, "y") == KV_OK
                                 ? "made"
                                 : "failed";
                  }));
        const t1v::VolFiles files = OnCard();
        const auto found = files.find({1, uint16_t(id)});
        EXPECT_NE(files.end(), found) << "taken back";
        if (found == files.end())
            continue;
        EXPECT_EQ(vt::ToHex(row.content), vt::ToHex(found->second.data));
        EXPECT_TRUE(Lists(slot, id));
        Bytes read(row.content.size());
        uint32_t len = uint32_t(read.size());
        EXPECT_EQ(KV_OK, SlotObjectRead(App(slot), id, read.data(), &len));
        EXPECT_EQ(vt::ToHex(row.content), vt::ToHex(read));
        EXPECT_EQ(KV_OK, SlotObjectDelete(App(slot), id));
    }
    EXPECT_EQ(empty, Listing(slot));

    // An unfinished object as an earlier version left it: another program
    // made it within its hold and ended; the sign goes from its entry.
    const std::string made = InFreshProcess(false, [](uint32_t s) {
        const SlotCreateWithinHold mark;
        uint32_t id = 0;
        return SlotObjectCreate(App(s), 0, 300, &id) == KV_OK ? std::to_string(id) : std::string("failed");
    });
    ASSERT_NE("failed", made);
    const uint16_t id = uint16_t(std::stoul(made));
    const size_t at = FirstBlockAt(id);
    ASSERT_NE(0u, at);
    Card("set-ef fid=" + Fid(KV_TYPE1_PRIMARY_FILE_ID) + " offset=" + std::to_string(at + 16) + " data=00");
    EXPECT_TRUE(Lists(slot, id));
    uint32_t file = 0;
    ASSERT_EQ(KV_OK, CreateFile(slot, "z", 1, &file));
    ASSERT_EQ(KV_OK, DeleteFile(slot, "z"));
    EXPECT_EQ(1u, OnCard().count({1, id}));
    EXPECT_TRUE(Lists(slot, id));
    Bytes read(300);
    uint32_t len = uint32_t(read.size());
    EXPECT_EQ(KV_OK, SlotObjectRead(App(slot), id, read.data(), &len));
    EXPECT_EQ(300u, len);
    EXPECT_EQ("4B6E", vt::ToHex(Bytes(read.begin(), read.begin() + 2))) << "the note's bytes";
    EXPECT_EQ(KV_OK, SlotObjectDelete(App(slot), id));
    EXPECT_EQ(empty, Listing(slot));
    EXPECT_EQ(empty, InFreshProcess(true, Listing));
}

} // namespace
