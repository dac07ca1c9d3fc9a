/*
 * Checks the file functions against real files on a POSIX system: whole and partial reads and
 * writes, streams, and the creation of files and directories. A fixture gives each test a fresh
 * temporary directory and a reader that also checks the terminating zero and frees the returned
 * block. Results are partly library codes and partly plain errno values, and the functions differ
 * in whether they touch their outputs on failure.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The directory is made in SetUp and removed with its content in TearDown, so tests may reuse file
// names without seeing each other's files.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kv_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    std::string Read(const std::string &path)
    {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(KvFileReadA(path.c_str(), &data, &len, 0), KV_OK);
        if (data == nullptr)
            return "<none>";
        EXPECT_EQ(data[len], 0); // always one terminating zero byte
        std::string out(reinterpret_cast<char *>(data), len);
        void *block = data;
        KvMemFree(&block);
        return out;
    }

    std::string dir_;
};

TEST_F(FileTest, WholeFileReadAndWrite)
{
    const std::string path = Path("a.bin");
    // Existence is answered with 1 or 0, not with a result code.
    EXPECT_EQ(KvFileIsExistA(path.c_str()), 0);
    ASSERT_EQ(KvFileWriteA(path.c_str(), "hello", 5, 0), KV_OK);
    EXPECT_EQ(KvFileIsExistA(path.c_str()), 1);
    EXPECT_EQ(Read(path), "hello");
    ASSERT_EQ(KvFileWriteA(path.c_str(), "abc", 3, 0), KV_OK); // rewritten from scratch
    EXPECT_EQ(Read(path), "abc");

    const std::string log = Path("log");
    // A last argument of 1 appends, and creates the file if it is not there yet; 0 replaces the
    // content.
    ASSERT_EQ(KvFileWriteA(log.c_str(), "one,", 4, 1), KV_OK);
    ASSERT_EQ(KvFileWriteA(log.c_str(), "two", 3, 1), KV_OK);
    EXPECT_EQ(Read(log), "one,two");

    const std::string empty = Path("empty");
    ASSERT_EQ(KvFileCreateA(&std::string(empty)[0], 0), KV_OK);
    EXPECT_EQ(Read(empty), "");

    // When the file cannot be opened both outputs keep their old values, so a caller must not take
    // them as results.
    uint8_t *keep = reinterpret_cast<uint8_t *>(0x1);
    uint32_t len = 77;
    EXPECT_EQ(KvFileReadA(Path("missing").c_str(), &keep, &len, 0), KV_ERR_OPEN);
    EXPECT_EQ(keep, reinterpret_cast<uint8_t *>(0x1));
    EXPECT_EQ(len, 77u);

    EXPECT_EQ(KvFileWriteA(path.c_str(), nullptr, 3, 0), KV_ERR_PARAM);
    // Writing zero bytes is refused; an empty file is made with KvFileCreateA, as above.
    EXPECT_EQ(KvFileWriteA(path.c_str(), "x", 0, 0), KV_ERR_PARAM);
    EXPECT_EQ(KvFileWriteA(Path("no/such/dir").c_str(), "x", 1, 0), KV_ERR_OPEN);
    EXPECT_EQ(KvFileIsExistA(nullptr), 0);
}

TEST_F(FileTest, FilesOfFourGibibytesAreRefused)
{
    const std::string path = Path("huge");
    ASSERT_EQ(KvFileWriteA(path.c_str(), "x", 1, 0), KV_OK);
    // 0x100000000 is 4294967296, one more than a 32-bit length can express. Cut to 32 bits it
    // would read as 0.
    ASSERT_EQ(truncate(path.c_str(), 0x100000000ll), 0); // sparse: no disk used
    uint8_t *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(KvFileReadA(path.c_str(), &data, &len, 0), KV_ERR_DATA_LENGTH);
    EXPECT_EQ(data, nullptr);
    // The size of the existing file decides, even though this write would touch just its first
    // byte.
    EXPECT_EQ(KvFileWritePartA(path.c_str(), 0, "y", 1), KV_ERR_DATA_LENGTH);
}

TEST_F(FileTest, PartialReadAndWrite)
{
    const std::string path = Path("p.bin");
    ASSERT_EQ(KvFileWriteA(path.c_str(), "ABCD", 4, 0), KV_OK);
    // The file ends at 4 and the write starts at 10, so bytes 4 to 9 become zeros and the size
    // becomes 12.
    ASSERT_EQ(KvFileWritePartA(path.c_str(), 10, "xy", 2), KV_OK);
    EXPECT_EQ(Read(path), std::string("ABCD\0\0\0\0\0\0xy", 12));
    ASSERT_EQ(KvFileWritePartA(path.c_str(), 1, "bc", 2), KV_OK);
    EXPECT_EQ(Read(path), std::string("AbcD\0\0\0\0\0\0xy", 12));

    uint8_t out[3] = {};
    ASSERT_EQ(KvFileReadPartA(path.c_str(), 1, out, 3), KV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "bcD");
    // One byte remains at offset 11 of 12. Asking for two is an error, not a short read.
    EXPECT_EQ(KvFileReadPartA(path.c_str(), 11, out, 2), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvFileReadPartA(path.c_str(), 0, out, 0), KV_ERR_PARAM);
    EXPECT_EQ(KvFileReadPartA(Path("missing").c_str(), 0, out, 1), KV_ERR_OPEN);
    // Unlike KvFileWriteA, a partial write does not create the file.
    EXPECT_EQ(KvFileWritePartA(Path("missing").c_str(), 0, "x", 1), KV_ERR_OPEN);
    EXPECT_EQ(KvFileWritePartA(path.c_str(), 0, nullptr, 1), KV_ERR_PARAM);
}

TEST_F(FileTest, StreamsAndCreation)
{
    FILE *f = reinterpret_cast<FILE *>(0x1);
    EXPECT_EQ(KvFileOpenA(&f, Path("missing").c_str(), "rb"), KV_ERR_OPEN);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(KvFileOpenA(nullptr, Path("x").c_str(), "wb"), KV_ERR_PARAM);
    ASSERT_EQ(KvFileOpenA(&f, Path("x").c_str(), "wb"), KV_OK);
    EXPECT_EQ(KvFileClose(&f), KV_OK);
    EXPECT_EQ(f, nullptr);
    // Closing clears the pointer, and closing it again while null succeeds.
    EXPECT_EQ(KvFileClose(&f), KV_OK);

    // Directories named before each backslash are made first.
    std::string nested = Path("d1\\d2\\leaf");
    // The path is passed as a writable buffer because it is changed during the call and put back
    // afterwards.
    ASSERT_EQ(KvFileCreateA(&nested[0], 1), KV_OK);
    EXPECT_EQ(nested, Path("d1\\d2\\leaf")); // restored
    struct stat st;
    ASSERT_EQ(stat(Path("d1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Backslash is an ordinary character in a POSIX name, so this is one directory entry beside
    // d1, not a leaf two levels down.
    ASSERT_EQ(stat(Path("d1\\d2\\leaf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // An existing path is left alone.
    std::string existing = Path("x");
    ASSERT_EQ(KvFileWriteA(existing.c_str(), "keep", 4, 0), KV_OK);
    EXPECT_EQ(KvFileCreateA(&existing[0], 0), KV_OK);
    EXPECT_EQ(Read(existing), "keep");

    std::string blocked = Path("x/sub");
    // x is a regular file, so nothing can be made beneath it; the system's errno value itself is
    // returned.
    EXPECT_EQ(KvFileCreateA(&blocked[0], 0), static_cast<KvResult>(ENOTDIR));
    EXPECT_EQ(KvFileCreateA(nullptr, 0), KV_ERR_PARAM);
}

} // namespace
