// Named shared memory against peer processes.
#include "ipc_peer_process.h"
#include "ipc_test_support.h"

#include "runtime/ipc_sharemem.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks named shared memory blocks from both sides: the test process calls the library directly,
// while a peer program, or a forked child under another user, holds the same block. The fixture
// initializes the library before each test and releases it afterwards. Commands to the peer are
// answered one at a time, which fixes the order of steps between the processes. Several tests also
// look at the file behind a block, which must disappear with its last regular close.
class IpcShareMemTest : public ::testing::Test {
protected:
    void SetUp() override { KvCommonLibInit(); }
    void TearDown() override { KvCommonLibRelease(); }
};

TEST_F(IpcShareMemTest, PeerWritesWeReadAndSizesFollowTheFirstOpen)
{
    const std::string name = UniqueName("block");
    const std::string path = ObjectPath(name, kv::kObjectKindShm);
    BlkShareMemTag *none = nullptr;
    // Size 0 opens an existing block and never creates one, so it fails until the peer has made
    // the block.
    EXPECT_EQ(KV_ERR_NO_OBJECT, KvShareMemOpen(name.c_str(), 0, &none));

    PeerProcess peer;
    ASSERT_EQ(KV_OK, peer.AskCode("sopen 4096 " + name));
    ASSERT_EQ(KV_OK, peer.AskCode("swrite 4000 hello-from-the-peer"));

    BlkShareMemTag *mem = nullptr;
    ASSERT_EQ(KV_OK, KvShareMemOpen(name.c_str(), 0, &mem));
    uint32_t size = 0;
    ASSERT_EQ(KV_OK, KvShareMemGetSize(mem, &size));
    EXPECT_EQ(4096u, size);
    // The peer wrote 19 characters; reading 18 leaves the last byte of the array zero, so text
    // stays a terminated string.
    char text[19] = {0};
    ASSERT_EQ(KV_OK, KvShareMemRead(mem, 4000, text, 18));
    EXPECT_STREQ("hello-from-the-pee", text);
    void *data = nullptr;
    ASSERT_EQ(KV_OK, KvShareMemGetData(mem, &data));
    // Writing through the data pointer goes straight to the shared mapping, so the peer reads it
    // without any write call. Its answer is the eight-digit result code, a space and the value.
    memcpy(data, "ours", 4);
    EXPECT_EQ("00000000 ours", peer.Ask("sread 0 4"));

    // Reads and writes past the end copy nothing.
    struct Range {
        // In the 4096-byte block, 4090 + 10 ends at 4100 and 4096 + 1 starts at the end.
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a check on the plain sum would accept it.
        uint32_t offset, length;
    } outside[] = {{4090, 10}, {4096, 1}, {0xFFFFFFF0u, 0x20}, {0, 4097}};
    for (const Range &r : outside) {
        memset(text, 'x', sizeof(text));
        EXPECT_EQ(KV_ERR_NO_MEMORY, KvShareMemRead(mem, r.offset, text, r.length));
        EXPECT_EQ('x', text[0]);
        EXPECT_EQ(KV_ERR_NO_MEMORY, KvShareMemWrite(mem, r.offset, text, r.length));
    }
    // 4086 + 10 is exactly 4096: a range that ends at the last byte is still inside.
    EXPECT_EQ(KV_OK, KvShareMemRead(mem, 4086, text, 10));

    // A larger create while the block is held grows the file; the peer keeps
    // its 4096-byte view, a new handle of this process keeps the first size.
    BlkShareMemTag *grown = nullptr;
    ASSERT_EQ(KV_OK, KvShareMemOpen(name.c_str(), 8192, &grown));
    EXPECT_EQ(KV_OK, KvShareMemGetSize(grown, &size));
    EXPECT_EQ(4096u, size);
    EXPECT_EQ(KV_OK, KvShareMemClose(grown));
    EXPECT_EQ(KV_OK, KvShareMemClose(mem));
    BlkShareMemTag *again = nullptr;
    // With both earlier handles closed, this open starts afresh in this process, and the file has
    // the larger size, while the peer still reports 4096.
    ASSERT_EQ(KV_OK, KvShareMemOpen(name.c_str(), 8192, &again));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(8192, st.st_size);
    EXPECT_EQ("00000000 4096", peer.Ask("ssize"));
    EXPECT_EQ(KV_OK, KvShareMemClose(again));
    // The peer holds the last handle, so its close is the one that removes the file.
    EXPECT_EQ(KV_OK, peer.AskCode("sclose"));
    EXPECT_FALSE(PathExists(path));
}

TEST_F(IpcShareMemTest, LockExcludesPeerAndIsReentrant)
{
    const std::string name = UniqueName("locked");
    BlkShareMemTag *mem = nullptr;
    ASSERT_EQ(KV_OK, KvShareMemOpen(name.c_str(), 64, &mem));
    PeerProcess peer;
    ASSERT_EQ(KV_OK, peer.AskCode("sopen 64 " + name));

    ASSERT_EQ(KV_OK, KvShareMemLock(mem));
    // Read and write re-enter the lock this thread holds.
    ASSERT_EQ(KV_OK, KvShareMemWrite(mem, 0, "abc", 3));
    // The lock is reentrant for its thread, so only another process can show that it excludes. The
    // peer gives up after 20 ms.
    EXPECT_EQ(KV_ERR_TIMEOUT, peer.AskCode("slock 20"));
    // One unlock is enough, since the write above gave back its own re-entry; otherwise the peer's
    // next attempt would time out.
    ASSERT_EQ(KV_OK, KvShareMemUnlock(mem));
    EXPECT_EQ(KV_OK, peer.AskCode("slock 1000"));
    // A timeout of 0 tries once without waiting while the peer holds the lock.
    EXPECT_EQ(KV_ERR_TIMEOUT, KvShareMemLockTimeout(mem, 0));
    EXPECT_EQ(KV_OK, peer.AskCode("sunlock"));
    // Taken again and deliberately not unlocked, so that the close below has a held lock to
    // release.
    EXPECT_EQ(KV_OK, KvShareMemLockTimeout(mem, 1000));

    // Close releases the lock the handle holds.
    ASSERT_EQ(KV_OK, KvShareMemClose(mem));
    EXPECT_EQ(KV_OK, peer.AskCode("slock 1000"));
    EXPECT_EQ(KV_OK, peer.AskCode("sunlock"));
    EXPECT_EQ(KV_OK, peer.AskCode("sclose"));
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindShm)));
}

TEST_F(IpcShareMemTest, LeftoverOfAKilledCreatorIsClearedOrRefused)
{
    const std::string name = UniqueName("leftover");
    {
        PeerProcess creator;
        ASSERT_EQ(KV_OK, creator.AskCode("sopen 128 " + name));
        ASSERT_EQ(KV_OK, creator.AskCode("swrite 10 secret"));
        // SIGKILL leaves the creator no chance to close its handle, so the block's file stays
        // behind as a leftover.
        creator.Kill();
    }
    BlkShareMemTag *mem = nullptr;
    // A leftover without a living holder does not count as an existing block for size 0. The open
    // with a size then takes over the name, and the peer's text at offset 10 must be gone.
    EXPECT_EQ(KV_ERR_NO_OBJECT, KvShareMemOpen(name.c_str(), 0, &mem));
    ASSERT_EQ(KV_OK, KvShareMemOpen(name.c_str(), 128, &mem));
    unsigned char data[128];
    ASSERT_EQ(KV_OK, KvShareMemRead(mem, 0, data, sizeof(data)));
    EXPECT_EQ(0u, KvMemCmpValue(data, 0, sizeof(data)));
    EXPECT_EQ(KV_OK, KvShareMemClose(mem));
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindShm)));
}

TEST_F(IpcShareMemTest, BadArgumentsAreRefused)
{
    const std::string name = UniqueName("bad");
    BlkShareMemTag *out = nullptr;
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvShareMemCreate2(nullptr, 1, name.c_str(), 16, &out));
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvShareMemOpen2(1, name.c_str(), &out));
    EXPECT_EQ(KV_ERR_PARAM, KvShareMemOpen("", 16, &out));
    EXPECT_EQ(KV_ERR_PARAM, KvShareMemOpen(name.c_str(), 16, nullptr));
    // None of the refused calls stored a handle, and the path check shows that none left a file
    // either.
    EXPECT_EQ(nullptr, out);
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindShm)));

    // A structure with a wrong magic stands beside the null handle, so each function must check
    // the content of a handle as well as the pointer.
    BlkShareMemTag forged{};
    forged.magic = 0x42u;
    char buffer[4];
    void *data = nullptr;
    uint32_t size = 0;
    for (BlkShareMemTag *handle : {static_cast<BlkShareMemTag *>(nullptr), &forged}) {
        EXPECT_EQ(KV_ERR_PARAM, KvShareMemGetData(handle, &data));
        EXPECT_EQ(KV_ERR_PARAM, KvShareMemGetSize(handle, &size));
        EXPECT_EQ(KV_ERR_PARAM, KvShareMemLock(handle));
        EXPECT_EQ(KV_ERR_PARAM, KvShareMemUnlock(handle));
        EXPECT_EQ(KV_ERR_PARAM, KvShareMemRead(handle, 0, buffer, 1));
        EXPECT_EQ(KV_ERR_PARAM, KvShareMemWrite(handle, 0, buffer, 1));
        EXPECT_EQ(KV_ERR_PARAM, KvShareMemClose(handle));
    }
    BlkShareMemTag *mem = nullptr;
    // From here on the handle is valid, so the errors come from the other arguments, and in the
    // case of the unlock from a lock that nobody took.
    ASSERT_EQ(KV_OK, KvShareMemOpen(name.c_str(), 16, &mem));
    EXPECT_EQ(KV_ERR_PARAM, KvShareMemRead(mem, 0, nullptr, 1));
    EXPECT_EQ(KV_ERR_PARAM, KvShareMemGetData(mem, nullptr));
    EXPECT_EQ(KV_ERR_NOT_OWNER, KvShareMemUnlock(mem));
    EXPECT_EQ(KV_OK, KvShareMemClose(mem));
}

} // namespace

namespace {

TEST_F(IpcShareMemTest, PrivateBlocksAreTheOwnersAlone)
{
    const std::string name = UniqueName("private");
    BlkShareMemTag *mem = nullptr;
    ASSERT_EQ(KV_OK, KvShareMemOpenPrivate(name.c_str(), 4096, &mem));
    struct stat st;
    ASSERT_EQ(0, stat(ObjectPath(name, kv::kObjectKindShm).c_str(), &st));
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    BlkShareMemTag *again = nullptr;
    ASSERT_EQ(KV_OK, KvShareMemOpenPrivate(name.c_str(), 0, &again));
    EXPECT_EQ(KV_OK, KvShareMemClose(again));
    uint32_t held = 1;
    // Asks with the name cut by two characters, so the question is about a beginning of the name.
    // Starting held at 1 proves that the call really stored the 0.
    EXPECT_EQ(KV_OK, KvShareMemHeldByOtherUser(name.substr(0, name.size() - 2).c_str(), &held));
    EXPECT_EQ(0u, held) << "our own block does not count";
    EXPECT_EQ(KV_OK, KvShareMemClose(mem));
    EXPECT_EQ(KV_ERR_PARAM, KvShareMemOpenPrivate(nullptr, 4096, &mem));
    EXPECT_EQ(KV_ERR_PARAM, KvShareMemHeldByOtherUser(nullptr, &held));
}

TEST_F(IpcShareMemTest, ABlockOfAnotherUserIsRefusedAndSeenWhileHeld)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to switch users (not root)";
    // The ending is six characters long, and the queries below cut exactly those six to ask about
    // the common beginning.
    const std::string name = UniqueName("other") + "_65534";
    int toParent[2], toChild[2];
    ASSERT_EQ(0, pipe(toParent));
    ASSERT_EQ(0, pipe(toChild));
    pid_t child = fork();
    if (child == 0) {
        char c = 'x';
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. The letter reports the outcome: x for success, u for a failed user switch,
        // o for a failed open.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            c = 'u';
        BlkShareMemTag *mem = nullptr;
        if (c == 'x' && KvShareMemOpenPrivate(name.c_str(), 4096, &mem) != KV_OK)
            c = 'o';
        // The byte tells the parent that the block exists. The child then waits for a byte in
        // return and holds the block meanwhile, so the parent's checks cannot run too early or too
        // late.
        if (write(toParent[1], &c, 1) != 1)
            _exit(3);
        if (read(toChild[0], &c, 1) != 1)
            _exit(4);
        if (mem)
            KvShareMemClose(mem);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    if (c != 'x') {
        // The child waits for this byte even after a failure, so it is released and reaped before
        // the test is skipped.
        if (write(toChild[1], &c, 1) != 1) {
        }
        waitpid(child, nullptr, 0);
        GTEST_SKIP() << "the other user could not make its block (" << c << ")";
    }
    uint32_t held = 0;
    EXPECT_EQ(KV_OK, KvShareMemHeldByOtherUser(name.substr(0, name.size() - 6).c_str(), &held));
    EXPECT_EQ(1u, held);
    BlkShareMemTag *mem = nullptr;
    // Another user's block is refused both when a size asks to create it and when size 0 asks to
    // open it.
    EXPECT_EQ(KV_ERR_NOT_OWNER, KvShareMemOpenPrivate(name.c_str(), 4096, &mem));
    EXPECT_EQ(KV_ERR_NOT_OWNER, KvShareMemOpenPrivate(name.c_str(), 0, &mem));
    ASSERT_EQ(1, write(toChild[1], "q", 1));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Asked after waitpid, when the child has closed the block and ended, so no holder can be
    // left.
    EXPECT_EQ(KV_OK, KvShareMemHeldByOtherUser(name.substr(0, name.size() - 6).c_str(), &held));
    EXPECT_EQ(0u, held) << "gone with its process";
}

} // namespace
