// Name hash, object paths, the per-process file table and the safe handling
// of the IPC directory.
#include "ipc_peer_process.h"
#include "ipc_test_support.h"

#include "runtime/ipc_file_table.h"
#include "runtime/ipc_mutex.h"

#include "kv_build_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// The tests go from names to files to processes. First they check how a kind and a name become a
// hash key and a path in the IPC directory, then how mutex and shared memory files there are
// created, refused, shared and removed. The last groups cover the record under /dev/shm that
// registers each process's file table. Tests that need the library start and release it
// themselves, because the record appears and vanishes with those calls; a missing release would
// leave a record for the tests after it.
TEST(IpcNameHash, KindsPrefixTheName)
{
    // Each byte is folded in as key * 131 + byte. Kind 2 puts "e." (101, 46) before the name and
    // kind 3 "m." (109, 46), while kinds 0 and 7 add nothing, so "X" alone gives its own code, 88.
    // An empty or null name gives 0 without any prefix.
    struct Case {
        int32_t kind;
        const char *name;
        uint32_t key;
    } cases[] = {
        {2, "X", 1739375u}, // ((101 * 131) + 46) * 131 + 88
        {0, "X", 88u},
        {7, "X", 88u},
        {1, "", 0u},
        {2, nullptr, 0u},
        {3, "m", ((109u * 131u + 46u) * 131u + 109u)},
    };
    for (const Case &c : cases) {
        // Streaming a null char pointer is undefined, so the null name is printed as text.
        EXPECT_EQ(c.key, kv::UnixName2Key(c.kind, c.name)) << c.kind << " " << (c.name ? c.name : "NULL");
    }
    // The high bit is masked off.
    EXPECT_EQ(0u, kv::UnixName2Key(0, std::string(64, '\xff').c_str()) & 0x80000000u);
}

TEST(IpcObjectPath, NamesMapIntoTheIpcDirectory)
{
    const std::string dir = KV_IPC_DIR;
    char path[kv::kIpcPathSize];
    // Blank, slash and backslash each become an underscore, so a name cannot reach into another
    // directory. Kind 1 adds "mtx.", kind 2 "shm." and kind 0 nothing.
    struct Case {
        const char *name;
        int32_t kind;
        std::string expected;
    } cases[] = {
        {"a b/c\\d", 1, dir + "mtx.a_b_c_d"},
        {"blk", 2, dir + "shm.blk"},
        {"raw", 0, dir + "raw"},
    };
    for (const Case &c : cases) {
        ASSERT_NE(nullptr, kv::FileName2Path(c.name, c.kind, path, sizeof(path)));
        EXPECT_EQ(c.expected, path);
    }
    EXPECT_EQ(nullptr, kv::FileName2Path("", 1, path, sizeof(path)));
    EXPECT_EQ(nullptr, kv::FileName2Path(nullptr, 1, path, sizeof(path)));
    EXPECT_EQ(nullptr, kv::FileName2Path("a", 1, nullptr, sizeof(path)));
    // The path and its NUL must fit.
    std::string exact = dir + "mtx.abc";
    EXPECT_NE(nullptr, kv::FileName2Path("abc", 1, path, static_cast<uint32_t>(exact.size() + 1)));
    EXPECT_EQ(nullptr, kv::FileName2Path("abc", 1, path, static_cast<uint32_t>(exact.size())));

    // The directory is a sticky, world-writable real directory.
    std::string d = dir.substr(0, dir.size() - 1);
    struct stat st;
    ASSERT_EQ(0, lstat(d.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the sticky, setuid and setgid bits along with the permissions, so
    // the mode must match exactly.
    EXPECT_EQ(01777u, st.st_mode & 07777u);
}

TEST(IpcObjectFile, PlantedLinkIsNotFollowed)
{
    KvCommonLibInit();
    const std::string name = UniqueName("planted");
    char target[] = "/tmp/kv-ipc-target-XXXXXX";
    int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    // The five bytes and the mode 0640 are the marks to watch: a create that followed the link
    // could resize the file or change its mode.
    ASSERT_EQ(5, write(fd, "keep!", 5));
    fchmod(fd, 0640);
    close(fd);
    for (int32_t kind : {kv::kObjectKindMutex, kv::kObjectKindShm}) {
        const std::string path = ObjectPath(name, kind);
        ASSERT_EQ(0, symlink(target, path.c_str()));
        BlkMutexTag *mutex = nullptr;
        BlkShareMemTag *mem = nullptr;
        if (kind == kv::kObjectKindMutex) {
            EXPECT_EQ(KV_ERR_OPEN, KvMutexCreate(name.c_str(), &mutex));
            EXPECT_EQ(KV_ERR_NO_OBJECT, KvMutexOpen(name.c_str(), &mutex));
        } else {
            // A size of 64 asks for the object to be created if needed, a size of 0 only for an
            // existing one, hence the two different errors.
            EXPECT_EQ(KV_ERR_OPEN, KvShareMemOpen(name.c_str(), 64, &mem));
            EXPECT_EQ(KV_ERR_NO_OBJECT, KvShareMemOpen(name.c_str(), 0, &mem));
        }
        struct stat st;
        ASSERT_EQ(0, stat(target, &st));
        EXPECT_EQ(5, st.st_size);
        EXPECT_EQ(0640u, st.st_mode & 0777u);
        // lstat looks at the link itself: the refused calls must neither replace nor remove it.
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // No handle was opened, so no close will remove the link; the test does it by hand.
        unlink(path.c_str());
    }
    unlink(target);
    KvCommonLibRelease();
}

// A creator killed between making the file and sizing it leaves an empty
// file that no process holds: an open of the name makes the object anew
// instead of failing for every program from then on; an open of an
// existing object finds none.
TEST(IpcObjectFile, AFileItsCreatorLeftEmptyIsMadeAnew)
{
    KvCommonLibInit();
    const std::string name = UniqueName("left empty");
    for (int32_t kind : {kv::kObjectKindMutex, kv::kObjectKindShm}) {
        SCOPED_TRACE(kind);
        const std::string path = ObjectPath(name, kind);
        auto leaveEmpty = [&] {
            // O_EXCL makes this fail if the file exists, so each call also checks that the path
            // was free.
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            ASSERT_GE(fd, 0);
            close(fd);
        };
        leaveEmpty();
        BlkMutexTag *mutex = nullptr;
        BlkShareMemTag *mem = nullptr;
        if (kind == kv::kObjectKindMutex) {
            EXPECT_EQ(KV_ERR_NO_OBJECT, KvMutexOpen(name.c_str(), &mutex));
            // This can only succeed if the refused open above removed the empty file it found.
            leaveEmpty();
            ASSERT_EQ(KV_OK, KvMutexCreate(name.c_str(), &mutex));
            EXPECT_EQ(KV_OK, KvMutexWait(mutex, 0));
            EXPECT_EQ(KV_OK, KvMutexRelease(mutex));
            PeerProcess peer;
            // An open from another process shows that the new file is a complete object. The peer
            // closes first, so our close is the last and removes the file.
            EXPECT_EQ(KV_OK, peer.AskCode("mopen " + name));
            EXPECT_EQ(KV_OK, peer.AskCode("mdestroy"));
            EXPECT_EQ(KV_OK, KvMutexDestroy(mutex));
        } else {
            EXPECT_EQ(KV_ERR_NO_OBJECT, KvShareMemOpen(name.c_str(), 0, &mem));
            leaveEmpty();
            ASSERT_EQ(KV_OK, KvShareMemOpen(name.c_str(), 64, &mem));
            uint32_t size = 0;
            EXPECT_EQ(KV_OK, KvShareMemGetSize(mem, &size));
            // The size comes from the request, not from the empty file that was found.
            EXPECT_EQ(64u, size);
            EXPECT_EQ(KV_OK, KvShareMemClose(mem));
        }
        EXPECT_FALSE(PathExists(path));
    }
    KvCommonLibRelease();
}

TEST(IpcObjectFile, HandlesOfOneNameShareOneRecord)
{
    KvCommonLibInit();
    const std::string name = UniqueName("shared record");
    BlkMutexTag *first = nullptr;
    BlkMutexTag *second = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(KV_OK, KvMutexCreateEx(name.c_str(), &created, &first));
    EXPECT_EQ(1u, created);
    // This process holds it already: not the first holder.
    ASSERT_EQ(KV_OK, KvMutexCreateEx(name.c_str(), &created, &second));
    EXPECT_EQ(0u, created);
    // Both handles point to one record, which counts them: two handles, two references.
    EXPECT_EQ(first->file, second->file);
    EXPECT_EQ(2u, first->file->references);
    // Saved now because the first handle is gone after its destroy.
    const int fd = first->file->descriptor;
    ASSERT_EQ(KV_OK, KvMutexDestroy(first));
    // The descriptor, and so the process's presence lock, stays open.
    EXPECT_EQ(fd, second->file->descriptor);
    // F_GETFD fails on a closed descriptor, so this proves that the number is still open.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    PeerProcess peer;
    // An open is refused when no live process holds the object, so the peer's success shows that
    // our presence lock outlived the first handle.
    EXPECT_EQ(KV_OK, peer.AskCode("mopen " + name));
    EXPECT_EQ(KV_OK, peer.AskCode("mdestroy"));
    ASSERT_EQ(KV_OK, KvMutexDestroy(second));
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindMutex)));
    KvCommonLibRelease();
}

TEST(IpcFileTable, RegistrationRecordIsPrivateAndRemovedByTheLastCopy)
{
    KvCommonLibInit();
    char name[64];
    ASSERT_NE(nullptr, kv::GetSHDataName(name, sizeof(name)));
    EXPECT_EQ(0, strncmp(name, "/kv.", 4));
    EXPECT_NE(nullptr, strstr(name, ("." + std::to_string(getpid())).c_str()));
    uint32_t small = 4;
    EXPECT_EQ(nullptr, kv::GetSHDataName(name, small));

    // The name is fetched again so that the path below does not depend on what the refused call
    // left in the buffer.
    ASSERT_NE(nullptr, kv::GetSHDataName(name, sizeof(name)));
    // On Linux, objects made by shm_open appear as files under /dev/shm, where stat can inspect
    // them.
    const std::string file = std::string("/dev/shm") + name;
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ(32, st.st_size);
    KvCommonLibRelease();
    EXPECT_NE(0, stat(file.c_str(), &st));
    // After the release this copy gets no table until it starts again.
    EXPECT_EQ(nullptr, kv::SHFileDataInit(0));
    BlkMutexTag *mutex = nullptr;
    // Without a table there is nowhere to register the object's file, so a create fails as an open
    // error.
    EXPECT_EQ(KV_ERR_OPEN, KvMutexCreate(UniqueName("late").c_str(), &mutex));
    KvCommonLibInit();
    EXPECT_NE(nullptr, kv::SHFileDataInit(0));
    KvCommonLibRelease();
}

TEST(IpcFileTable, StaleRecordOfAnEarlierProcessIsReplaced)
{
    // A record under our name that an earlier process with our id left: its
    // stamp differs, so it is discarded, never adopted.
    char name[64];
    // The name is available before the library starts, which lets the test plant a record ahead of
    // it.
    ASSERT_NE(nullptr, kv::GetSHDataName(name, sizeof(name)));
    // O_EXCL requires that no record of this process is left, so every earlier test must have
    // released the library fully.
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    kv::BlkSHDataTag stale{};
    stale.magic = kv::kSHDataMagic;
    stale.state = kv::kSHDataInUse;
    stale.copies = 3;
    // A made-up address. It is only compared, never read; getting it back from SHFileDataInit
    // would mean that the stale record was adopted.
    stale.table = 0x1000;
    stale.pid = static_cast<uint32_t>(getpid());
    stale.stamp = 12345;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(stale)), write(fd, &stale, sizeof(stale)));
    close(fd);

    KvCommonLibInit();
    kv::BlkSHFileDataTag *table = kv::SHFileDataInit(0);
    ASSERT_NE(nullptr, table);
    EXPECT_NE(reinterpret_cast<kv::BlkSHFileDataTag *>(0x1000), table);
    KvCommonLibRelease();
    struct stat st;
    // One start and one release remove the record, so the count began afresh; carried on from the
    // stale 3 copies, it would not have reached zero.
    EXPECT_NE(0, stat((std::string("/dev/shm") + name).c_str(), &st));
}

// Records that ended processes left are removed when another process starts
// its table; records of live processes stay.
TEST(IpcFileTable, StartRemovesRecordsOfEndedProcesses)
{
    // A child that ended and was reaped: its id names no process.
    pid_t gone = fork();
    // _exit ends the child without running the exit handlers it shares with the test program.
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    // Until it is reaped, an ended child still occupies its process id.
    waitpid(gone, nullptr, 0);
    // A child that lives until the test ends.
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(live, 0);
    uint32_t liveStamp = 0;
    // The stamp may not be readable right after the fork, so it is tried up to 100 times, 1 ms
    // apart.
    for (int i = 0; i < 100 && liveStamp == 0; ++i, usleep(1000))
        liveStamp = kv::ProcessStamp(live);
    ASSERT_NE(0u, liveStamp);

    auto record = [](pid_t pid, uint32_t stamp) {
        kv::BlkSHDataTag rec{};
        rec.magic = kv::kSHDataMagic;
        rec.state = kv::kSHDataInUse;
        rec.copies = 1;
        rec.table = 0x1000;
        rec.pid = static_cast<uint32_t>(pid);
        rec.stamp = stamp;
        return rec;
    };
    // A record goes when its process is gone or its stamp belongs to another process. It stays
    // when the stamp matches, and also when a live process has not filled it in yet, since that
    // process may be about to. Flipping the lowest bit of liveStamp gives a stamp sure to differ.
    struct Case {
        const char *what;
        pid_t pid;
        kv::BlkSHDataTag content;
        size_t size;
        bool removed;
    } cases[] = {
        {"process gone", gone, record(gone, 0x80001234u), sizeof(kv::BlkSHDataTag), true},
        {"process gone before sizing it", gone, {}, 0, true},
        {"id reused by another process", live, record(live, liveStamp ^ 1u), sizeof(kv::BlkSHDataTag), true},
        {"process alive", live, record(live, liveStamp), sizeof(kv::BlkSHDataTag), false},
        {"alive, not filled in yet", live, {}, sizeof(kv::BlkSHDataTag), false},
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        char name[64];
        // The index keeps the names apart and the process id ends each one. For the empty file and
        // the zeroed record, the name is the only place the id can come from.
        snprintf(name, sizeof(name), "/kv.0badc0%02zx.%d", i, static_cast<int>(cases[i].pid));
        names.push_back(name);
        // Clears what an interrupted run may have left, which would make the exclusive create
        // fail.
        shm_unlink(name);
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(static_cast<ssize_t>(cases[i].size), write(fd, &cases[i].content, cases[i].size));
        close(fd);
    }

    PeerProcess starter;
    // The peer starts the library before it reads any command, so its answer also proves that the
    // clean-up at start is over.
    EXPECT_EQ(KV_OK, starter.AskCode("init"));
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat st;
        const bool present = stat(("/dev/shm" + names[i]).c_str(), &st) == 0;
        EXPECT_EQ(!cases[i].removed, present) << cases[i].what;
        // Unlinks every record, since those of the live process were meant to stay; for the
        // removed ones the call just fails.
        shm_unlink(names[i].c_str());
    }
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

TEST(IpcProcessStartTime, FourteenDigits)
{
    // Fourteen digits and the closing NUL.
    char buffer[15] = {0};
    // Success returns the caller's own buffer, and a null buffer gives null.
    ASSERT_EQ(buffer, kv::GetProcessStartTime(getpid(), buffer));
    EXPECT_EQ(14u, strlen(buffer));
    EXPECT_EQ(std::string::npos, std::string(buffer).find_first_not_of("0123456789"));
    EXPECT_NE(std::string(buffer).substr(4, 2), "13");
    EXPECT_EQ(nullptr, kv::GetProcessStartTime(getpid(), nullptr));
}

} // namespace
