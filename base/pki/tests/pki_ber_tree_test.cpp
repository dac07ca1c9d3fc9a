// Element tree: parsing, writing back, building, comparing and text output.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "kvbase.h"
#include "pki_test_util.h"

using namespace pkitest;

namespace {

// The input may use longer length forms than DER allows; the written form has the shortest ones.
struct RoundTrip {
    const char *name;
    const char *input;
    const char *written; // DER written back from the parsed tree
};

TEST(PkiBerTree, ParsesAndWritesMinimalDer)
{
    // Shortening an inner length changes the outer ones too. In the nested case the inner sequence
    // takes 9 bytes as read and 6 as written, so the outer length goes from 09 to 06.
    const RoundTrip cases[] = {
        {"empty sequence", "30 00", "30 00"},
        {"long form length", "30 81 03 02 01 05", "30 03 02 01 05"},
        {"zero padded length", "04 82 00 02 AB CD", "04 02 AB CD"},
        {"empty long length", "04 82 00 00", "04 00"},
        {"nested long forms", "30 09 30 82 00 05 04 81 02 AB CD", "30 06 30 04 04 02 AB CD"},
        {"high tag number", "9F 21 01 FF", "9F 21 01 FF"},
        {"nested", "30 08 31 06 30 04 05 00 01 00", "30 08 31 06 30 04 05 00 01 00"},
        {"context constructed", "A3 05 30 03 02 01 07", "A3 05 30 03 02 01 07"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(Hex(c.input));
        ASSERT_EQ(tree.rv, KV_OK);
        EXPECT_EQ(ToHex(Flat(tree.root)), ToHex(Hex(c.written)));
    }
}

TEST(PkiBerTree, NodeFieldsOfParsedElements)
{
    // The tag field packs both identifier octets, giving 0x9F21, and the header is those two plus
    // one length octet. Bit 0x20 of 9F is clear, so the element is primitive.
    Tree high(Hex("9F 21 01 FF"));
    ASSERT_EQ(high.rv, KV_OK);
    EXPECT_EQ(high.root->u2Tag, 0x9F21);
    EXPECT_EQ(high.root->u1HeadLen, 3);
    EXPECT_EQ(high.root->u4Constructed, 0u);

    // An empty sequence still counts as constructed, so code that follows pChild must expect null.
    Tree empty(Hex("30 00"));
    ASSERT_EQ(empty.rv, KV_OK);
    EXPECT_EQ(empty.root->u4Constructed, 1u);
    EXPECT_EQ(empty.root->pChild, nullptr);
    EXPECT_EQ(empty.root->pu1Content, nullptr);

    Tree seq(Hex("30 81 03 02 01 05"));
    ASSERT_EQ(seq.rv, KV_OK);
    EXPECT_EQ(seq.root->u1HeadLen, 2); // minimal, not as read
    ASSERT_NE(seq.root->pChild, nullptr);
    EXPECT_EQ(seq.root->pChild->pParent, seq.root);
}

TEST(PkiBerTree, RefusesMalformedInput)
{
    // The bad length may sit at any level. In the child past its parent, the INTEGER claims two
    // bytes but the sequence has room for one; the 06 after it is in the buffer, so a check
    // against the buffer end alone would miss it.
    const struct {
        const char *name;
        const char *input;
    } cases[] = {
        {"trailing byte", "30 03 02 01 05 00"},
        {"content past the end", "04 05 01 02"},
        {"five significant length bytes", "04 85 01 00 00 00 00"},
        {"length bytes cut", "04 82 01"},
        {"indefinite length", "30 80 02 01 05 00 00"},
        {"tag number of 128 or more", "9F 81 01 01 00"},
        {"child past its parent", "30 03 02 02 05 06"},
        {"identifier only", "30"},
        {"high tag cut", "1F 21"},
        {"nested indefinite", "30 04 30 80 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = Hex(c.input);
        // A marker address that is compared but not dereferenced shows whether a failed parse
        // wrote to the output.
        BlkBerNodeTag *node = reinterpret_cast<BlkBerNodeTag *>(0x1);
        EXPECT_EQ(KvBerTreeDeflat(in.data(), static_cast<uint32_t>(in.size()), &node), KV_ERR_INVALID_DATA);
        EXPECT_EQ(node, reinterpret_cast<BlkBerNodeTag *>(0x1)); // output untouched
    }
}

TEST(PkiBerTree, NestingDepthIsBounded)
{
    // Builds from the inside out: each round wraps the bytes so far in one more SEQUENCE, so depth
    // 1 is 30 00 and depth 2 is 30 02 30 00.
    auto nested = [](uint32_t depth) {
        Bytes der;
        for (uint32_t i = 0; i < depth; ++i) {
            Bytes outer = {0x30};
            uint8_t len[5];
            uint32_t n = KvBerEncodeLen(static_cast<uint32_t>(der.size()), len);
            outer.insert(outer.end(), len, len + n);
            outer.insert(outer.end(), der.begin(), der.end());
            der.swap(outer);
        }
        return der;
    };
    // The limit itself is accepted and one level more is refused. Comparing must also reach the
    // full depth, or equal trees at the limit would count as different.
    Tree deepest(nested(KV_BER_MAX_DEPTH));
    EXPECT_EQ(deepest.rv, KV_OK);
    EXPECT_EQ(KvBerTreeCompare(deepest.root, deepest.root), 1u);
    Tree tooDeep(nested(KV_BER_MAX_DEPTH + 1));
    EXPECT_EQ(tooDeep.rv, KV_ERR_INVALID_DATA);

    // A tree built past the bound is refused when written, freed without recursion.
    BlkBerNodeTag *chain = nullptr;
    ASSERT_EQ(KvDerTreeNewNull(&chain), KV_OK);
    // Each call puts a new parent above the node and stores it back in chain, so the result is a
    // NULL under 10000 sequences.
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(KvDerTreeNewParent(0x30, &chain), KV_OK);
    uint32_t len = 0;
    // The size query succeeds on this tree although the write that follows is refused, so a size
    // alone does not promise that writing will work.
    ASSERT_EQ(KvBerTreeFlat(chain, nullptr, &len), KV_OK);
    Bytes out(len);
    EXPECT_EQ(KvBerTreeFlat(chain, out.data(), &len), KV_ERR_INVALID_DATA);
    // Past the depth bound the comparison gives 0 even for a tree and itself.
    EXPECT_EQ(KvBerTreeCompare(chain, chain), 0u);
    KvBerTreeFree(chain);
}

TEST(PkiBerTree, HeaderReaderAndLengthWriter)
{
    // Values sit on both sides of each change in form: up to 127 one octet holds the length, while
    // 128 needs 81 80. The largest 32-bit length takes five octets, which sets the buffer size
    // below.
    const struct {
        uint32_t length;
        const char *octets;
    } lengths[] = {{0, "00"},
                   {127, "7F"},
                   {128, "81 80"},
                   {255, "81 FF"},
                   {256, "82 01 00"},
                   {65535, "82 FF FF"},
                   {65536, "83 01 00 00"},
                   {0x1000000, "84 01 00 00 00"},
                   {0xFFFFFFFF, "84 FF FF FF FF"}};
    for (const auto &c : lengths) {
        uint8_t out[5];
        const uint32_t n = KvBerEncodeLen(c.length, out);
        // With a null output the writer just counts, and that count must agree with the real
        // write.
        EXPECT_EQ(n, KvBerEncodeLen(c.length, nullptr));
        EXPECT_EQ(ToHex(out, n), ToHex(Hex(c.octets))) << c.length;
    }
    BlkBerElemTag elem;
    std::memset(&elem, 0, sizeof(elem));
    // The header is one tag octet, 83 and three length octets, 5 in all. This reader reports the
    // header size found in the input, unlike a tree node, which holds the minimal one.
    Bytes in = Hex("04 83 00 00 02 AA BB");
    ASSERT_EQ(KvBerParse(in.data(), static_cast<uint32_t>(in.size()), &elem), KV_OK);
    EXPECT_EQ(elem.u4Length, 2u);
    EXPECT_EQ(elem.u1HeadLen, 5); // as read
    BlkBerElemTag *copy = nullptr;
    // KvBerNew hands back an element the caller must release with KvBerFree.
    ASSERT_EQ(KvBerNew(in.data(), static_cast<uint32_t>(in.size()), &copy), KV_OK);
    EXPECT_EQ(ToHex(copy->pu1Content, copy->u4Length), "AA BB");
    KvBerFree(copy);
}

TEST(PkiBerTree, BuildMergeAndChildren)
{
    BlkBerNodeTag *a = nullptr, *b = nullptr, *c = nullptr, *seq = nullptr;
    ASSERT_EQ(KvDerTreeNewInteger(1, &a), KV_OK);
    ASSERT_EQ(KvDerTreeNewInteger(2, &b), KV_OK);
    ASSERT_EQ(KvDerTreeNewInteger(3, &c), KV_OK);

    BlkBerNodeTag *merged = nullptr;
    // OCTET STRING is primitive and cannot hold children. The refused merge must leave both nodes
    // unlinked, since they are merged again below.
    EXPECT_EQ(KvBerTreeMerge(0x04, a, b, &merged), KV_ERR_PARAM);
    EXPECT_EQ(a->pNext, nullptr);
    EXPECT_EQ(a->pParent, nullptr);
    EXPECT_EQ(KvBerTreeAddChild(a, b), KV_ERR_PARAM); // INTEGER is not constructed

    // From here the three integers are reached through the sequence, and the one KvBerTreeFree at
    // the end covers the whole tree.
    ASSERT_EQ(KvBerTreeMerge(0x30, a, b, &seq), KV_OK);
    ASSERT_EQ(KvBerTreeAddChild(seq, c), KV_OK);
    EXPECT_EQ(ToHex(Flat(seq)), "30 09 02 01 01 02 01 02 02 01 03");

    // With room for two of three children, the call fills both slots, reports the needed count of
    // 3 and returns an error. The count must therefore not be used as the number of filled slots
    // after a failure.
    BlkBerNodeTag *slots[2] = {nullptr, nullptr};
    uint32_t count = 2;
    EXPECT_EQ(KvBerTreeGetChildren(seq, slots, &count), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(slots[0], a);
    EXPECT_EQ(slots[1], b);

    BlkBerNodeTag **all = nullptr;
    ASSERT_EQ(KvBerTreeGetChildrenEx(seq, &all, &count), KV_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(all[2], c);
    // The caller frees the array but not the nodes in it, which stay in the tree. The copy into a
    // void pointer is needed because KvMemFree takes the address of one.
    void *block = all;
    KvMemFree(&block);
    // A primitive node has no children: the call succeeds with a null array and count 0, so
    // nothing is left to free.
    ASSERT_EQ(KvBerTreeGetChildrenEx(a, &all, &count), KV_OK);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(count, 0u);

    Bytes der = Flat(seq);
    // On a short buffer this writer leaves the length as it was and does not report the needed
    // size, so callers have to ask for the size first.
    uint32_t shortLen = static_cast<uint32_t>(der.size() - 1);
    EXPECT_EQ(KvBerTreeFlat(seq, der.data(), &shortLen), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, der.size() - 1);

    Tree parsed(der);
    ASSERT_EQ(parsed.rv, KV_OK);
    EXPECT_EQ(KvBerTreeCompare(seq, parsed.root), 1u);
    // Changing 3 to 4 keeps tag and length equal, so the comparison must look at content bytes to
    // see the difference.
    c->pu1Content[0] = 4;
    EXPECT_EQ(KvBerTreeCompare(seq, parsed.root), 0u);
    KvBerTreeFree(seq);
}

TEST(PkiBerTree, ShortIntegers)
{
    // Content is read as signed two's complement: FF is -1, while 00 80 is 128 thanks to its
    // leading zero. Empty content reads as 0. Five bytes are refused with the raw value
    // 0xFFFFFFFF, a different expectation from the named error for a wrong tag.
    const struct {
        const char *der;
        KvResult rv;
        int32_t value;
    } cases[] = {
        {"02 01 FF", KV_OK, -1},
        {"02 02 00 80", KV_OK, 128},
        {"02 00", KV_OK, 0},
        {"02 04 7F FF FF FF", KV_OK, 0x7FFFFFFF},
        {"02 04 80 00 00 00", KV_OK, INT32_MIN},
        {"02 05 00 FF FF FF FF", 0xFFFFFFFFu, 0},
        {"04 01 01", KV_ERR_INVALID_DATA, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        Tree tree(Hex(c.der));
        ASSERT_EQ(tree.rv, KV_OK);
        // The starting value matches no row, so the row expecting 0 proves that the output was
        // written.
        int32_t value = 12345;
        EXPECT_EQ(KvBerGetInteger(tree.root, &value), c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(PkiBerTree, StringTranscoding)
{
    // Form 0 gives UTF-8, 2 gives UTF-16 and 4 gives UTF-32, the last two little-endian, each
    // ended by one zero unit of its own width. U+1F600 becomes the pair D83D DE00, written 3D D8
    // 00 DE. A NUL inside the text is refused, as it would look like the terminator.
    const struct {
        const char *name;
        const char *der;
        uint32_t form;
        KvResult rv;
        const char *out; // bytes with the terminator
    } cases[] = {
        {"BMP to UTF-8", "1E 04 00 41 00 42", 0, KV_OK, "41 42 00"},
        {"BMP to UTF-16", "1E 04 00 41 00 42", 2, KV_OK, "41 00 42 00 00 00"},
        {"BMP to UTF-32", "1E 02 4E 2D", 4, KV_OK, "2D 4E 00 00 00 00 00 00"},
        {"UTF-8 Chinese", "0C 03 E4 B8 AD", 0, KV_OK, "E4 B8 AD 00"},
        {"UTF-8 to UTF-16 pair", "0C 04 F0 9F 98 80", 2, KV_OK, "3D D8 00 DE 00 00"},
        {"BMP surrogate pair", "1E 04 D8 3D DE 00", 0, KV_OK, "F0 9F 98 80 00"},
        {"Universal", "1C 04 00 01 F6 00", 0, KV_OK, "F0 9F 98 80 00"},
        {"Latin-1 byte", "14 01 E9", 0, KV_OK, "C3 A9 00"},
        {"Printable", "13 02 43 4E", 0, KV_OK, "43 4E 00"},
        {"empty", "0C 00", 2, KV_OK, "00 00"},
        {"BMP odd length", "1E 03 00 41 00", 0, KV_ERR_INVALID_DATA, ""},
        {"Universal length", "1C 03 00 00 41", 0, KV_ERR_INVALID_DATA, ""},
        {"overlong", "0C 02 C0 80", 0, KV_ERR_INVALID_DATA, ""},
        {"cut sequence", "0C 02 E4 B8", 0, KV_ERR_INVALID_DATA, ""},
        {"five-byte form", "0C 05 F8 88 80 80 80", 0, KV_ERR_INVALID_DATA, ""},
        {"encoded surrogate", "0C 03 ED A0 80", 0, KV_ERR_INVALID_DATA, ""},
        {"above U+10FFFF", "0C 04 F4 90 80 80", 0, KV_ERR_INVALID_DATA, ""},
        {"lone BMP surrogate", "1E 02 D8 00", 0, KV_ERR_INVALID_DATA, ""},
        {"Universal above range", "1C 04 00 11 00 00", 0, KV_ERR_INVALID_DATA, ""},
        {"NUL character", "13 02 41 00", 0, KV_ERR_INVALID_DATA, ""},
        {"UTF-8 NUL", "0C 01 00", 0, KV_ERR_INVALID_DATA, ""},
        {"OCTET STRING", "04 01 41", 0, KV_ERR_INVALID_DATA, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(Hex(c.der));
        ASSERT_EQ(tree.rv, KV_OK);
        uint32_t size = 0;
        // The size query already validates the text, so malformed strings fail here before a
        // buffer exists.
        ASSERT_EQ(KvBerCopySTRING(tree.root, c.form, nullptr, &size), c.rv);
        if (c.rv != KV_OK)
            continue;
        const Bytes expected = Hex(c.out);
        EXPECT_EQ(size, expected.size());
        Bytes out(size);
        // A buffer one byte short fails but sets the size to what is needed, so a caller can
        // allocate and retry. KvBerTreeFlat does not do this.
        uint32_t shortSize = size - 1;
        EXPECT_EQ(KvBerCopySTRING(tree.root, c.form, out.data(), &shortSize), KV_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortSize, size);
        ASSERT_EQ(KvBerCopySTRING(tree.root, c.form, out.data(), &size), KV_OK);
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }
}

// One line of `openssl asn1parse -inform DER -i`: offset, depth, header and content length.
struct ParseLine {
    uint32_t offset, depth, head, length;
};

std::vector<ParseLine> ReadAsn1Parse(const std::string &path)
{
    std::vector<ParseLine> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        ParseLine line{};
        // Spaces in the format match any run of blanks, which absorbs the column padding. Lines
        // that do not yield all four numbers are dropped.
        if (std::sscanf(text.c_str(), " %u:d=%u hl=%u l=%u", &line.offset, &line.depth, &line.head,
                        &line.length) == 4)
            lines.push_back(line);
    }
    return lines;
}

// Lists the elements in file order, parent before children, by looping over siblings and recursing
// into children. Offsets are summed from the stored header sizes, so they match the file just when
// its lengths are minimal.
void Walk(const BlkBerNodeTag *node, uint32_t offset, uint32_t depth, std::vector<ParseLine> *out)
{
    for (; node != nullptr; node = node->pNext) {
        out->push_back({offset, depth, node->u1HeadLen, node->u4Length});
        // The first child starts right after its parent's header: in 30 03 02 01 05 the sequence
        // is at 0 and the INTEGER at 2.
        if (node->u4Constructed)
            Walk(node->pChild, offset + node->u1HeadLen, depth + 1, out);
        offset += node->u1HeadLen + node->u4Length;
    }
}

// Parses each seed file, writes it back and compares its layout with stored asn1parse output, so
// the tree is checked against an independent reader. A new seed file needs a reference named after
// it with .txt added.
TEST(PkiBerTree, SeedFilesWriteBackAndMatchTheReferenceLayout)
{
    const std::string dir = std::string(KV_PKI_CORPUS_DIR) + "/pki_tree";
    DIR *folder = opendir(dir.c_str());
    ASSERT_NE(folder, nullptr);
    int files = 0;
    while (dirent *entry = readdir(folder)) {
        // Skips the directory's own entries . and .. along with hidden files.
        if (entry->d_name[0] == '.')
            continue;
        SCOPED_TRACE(entry->d_name);
        const Bytes der = ReadFile(dir + "/" + entry->d_name);
        Tree tree(der);
        ASSERT_EQ(tree.rv, KV_OK);
        // Byte equality requires the seeds to be DER already, and the offset comparison below
        // relies on that too.
        EXPECT_EQ(Flat(tree.root), der);
        std::vector<ParseLine> ours;
        Walk(tree.root, 0, 0, &ours);
        const auto reference =
            ReadAsn1Parse(std::string(KV_PKI_DATA_DIR) + "/asn1parse/" + entry->d_name + ".txt");
        // Stops the test on different counts, because the loop indexes both lists with the same
        // number.
        ASSERT_EQ(ours.size(), reference.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].offset, reference[i].offset) << i;
            EXPECT_EQ(ours[i].depth, reference[i].depth) << i;
            EXPECT_EQ(ours[i].head, reference[i].head) << i;
            EXPECT_EQ(ours[i].length, reference[i].length) << i;
        }
        ++files;
    }
    closedir(folder);
    // Without a minimum, an empty folder would pass with nothing checked.
    EXPECT_GE(files, 10);
}

} // namespace
