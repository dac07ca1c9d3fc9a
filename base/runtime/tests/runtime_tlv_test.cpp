/*
 * Drives the TLV tree API from raw bytes to linked nodes and back: input is parsed into a tree or
 * a top-level chain, edited in place, written out again and compared with bytes worked out by
 * hand. The fixture holds one standard codec per test and a helper that writes a tree in two
 * passes, so most checks look at written output as well as node fields. Two further header
 * formats, given as callbacks, run through the same parse and write path. Trees are owned by the
 * test that made them and are freed before the fixture releases the codec.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Node links sit unaligned in the packed record: read them by value before
// handing them to the test macros, which bind references.
template <typename T> T *Link(T *p) { return p; }

// Header {u32 tag, u32 length} in host order; tags 0x8xxxxxxx are constructed.
uint32_t Parse8(const uint8_t *p, uint32_t avail, uint32_t *tag, uint32_t *len, uint32_t *constructed)
{
    // Must come first: it keeps both copies inside the input and keeps avail - 8 below from
    // wrapping.
    if (avail < 8)
        return 0;
    std::memcpy(tag, p, 4);
    std::memcpy(len, p + 4, 4);
    // Compares with the space left instead of adding 8 to the length, since a length of 0xFFFFFFFF
    // plus 8 would wrap to 7 and pass.
    if (*len > avail - 8)
        return 0;
    *constructed = (*tag & 0xF0000000u) == 0x80000000u;
    return 8;
}
uint32_t Write4(uint32_t v, uint8_t *out)
{
    // A null buffer asks for the size alone; the return value is the same in both cases. The copy
    // goes through memcpy because out need not be aligned for a u32.
    if (out != nullptr)
        std::memcpy(out, &v, 4);
    return 4;
}

// Header {u16 tag, u16 length} little-endian; never constructed.
uint32_t Parse4(const uint8_t *p, uint32_t avail, uint32_t *tag, uint32_t *len, uint32_t *constructed)
{
    if (avail < 4)
        return 0;
    *tag = p[0] | p[1] << 8;
    *len = p[2] | p[3] << 8;
    *constructed = 0;
    // The subtraction cannot wrap after the check above. For 01 00 02 00 'h' 'i', avail is 6 and
    // the length 2 equals the 2 bytes left, so the header size 4 is returned.
    return *len <= avail - 4 ? 4 : 0;
}
uint32_t Write2(uint32_t v, uint8_t *out)
{
    if (out != nullptr) {
        out[0] = static_cast<uint8_t>(v);
        out[1] = static_cast<uint8_t>(v >> 8);
    }
    return 2;
}

// `levels` constructed nodes around an empty one: 30 nn 30 nn ... 30 00.
Bytes Nested(uint32_t levels)
{
    // Built from the inside out, so the size of the finished inner part is known when its header
    // is put in front.
    Bytes out = {0x30, 0x00};
    for (uint32_t i = 0; i < levels; ++i) {
        const size_t n = out.size();
        // The short form holds lengths up to 127. Sizes run 2, 4, 6 and so on, so the 64th wrap is
        // the first to see 128 bytes and writes 30 82 00 80. Two length bytes limit the inner part
        // to 65535 bytes.
        Bytes outer = n < 0x80 ? Bytes{0x30, static_cast<uint8_t>(n)}
                               : Bytes{0x30, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        outer.insert(outer.end(), out.begin(), out.end());
        out.swap(outer);
    }
    return out;
}

// Gives each test its own standard codec, which is what three null callbacks select. A test frees
// its trees itself, while the codec still exists.
class TlvTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KvTlvInit(nullptr, nullptr, nullptr, &std_), KV_OK); }
    void TearDown() override { EXPECT_EQ(KvTlvDeinit(std_), KV_OK); }

    // Writes the tree in two passes: a null buffer yields the needed size in len, then a buffer of
    // exactly that size must be enough and len must come back unchanged. The checks are EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    Bytes Flat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node)
    {
        uint32_t len = 0;
        EXPECT_EQ(KvTlvTreeFlat(codec, node, nullptr, &len), KV_OK);
        Bytes out(len);
        EXPECT_EQ(KvTlvTreeFlat(codec, node, out.data(), &len), KV_OK);
        EXPECT_EQ(len, out.size());
        return out;
    }

    BlkTlvCodecTag *std_ = nullptr;
};

TEST_F(TlvTest, StandardCodecHeaders)
{
    struct EncodeCase {
        // Chooses between the tag encoder and the length encoder, so one loop can serve both.
        bool isTag;
        uint32_t value;
        Bytes bytes;
    };
    // Lengths below 0x01000000 take 0x83 and three bytes even when they are small; 0x01000000 is
    // the first that needs 0x84 and four bytes. Tags are written high byte first, in one byte or
    // two as the value needs.
    const EncodeCase encodes[] = {
        {false, 5, {0x83, 0x00, 0x00, 0x05}},
        {false, 0, {0x83, 0x00, 0x00, 0x00}},
        {false, 0x00FFFFFF, {0x83, 0xFF, 0xFF, 0xFF}},
        {false, 0x01000000, {0x84, 0x01, 0x00, 0x00, 0x00}},
        {true, 0x30, {0x30}},
        {true, 0x1F01, {0x1F, 0x01}},
        {true, 0x0101, {0x01, 0x01}},
    };
    for (const EncodeCase &c : encodes) {
        SCOPED_TRACE(c.value);
        uint8_t out[8];
        uint8_t size = 0;
        // Size is capacity on the way in and bytes used on the way out. With a null buffer the
        // call just reports the size.
        ASSERT_EQ(c.isTag ? KvTlvEncodeTag(std_, c.value, nullptr, &size)
                          : KvTlvEncodeLen(std_, c.value, nullptr, &size),
                  KV_OK);
        EXPECT_EQ(size, c.bytes.size());
        size = 1;
        // One-byte encodings fit into a capacity of 1, so the refusal can be provoked only with
        // longer ones.
        if (c.bytes.size() > 1) {
            EXPECT_EQ(c.isTag ? KvTlvEncodeTag(std_, c.value, out, &size)
                              : KvTlvEncodeLen(std_, c.value, out, &size),
                      KV_ERR_BUFFER_TOO_SMALL);
        }
        // Puts the real capacity back after the deliberately small one.
        size = sizeof(out);
        ASSERT_EQ(c.isTag ? KvTlvEncodeTag(std_, c.value, out, &size)
                          : KvTlvEncodeLen(std_, c.value, out, &size),
                  KV_OK);
        EXPECT_EQ(Bytes(out, out + size), c.bytes);
    }
    uint8_t size = 0;
    EXPECT_EQ(KvTlvEncodeTag(nullptr, 1, nullptr, &size), KV_ERR_PARAM);
    EXPECT_EQ(KvTlvEncodeLen(std_, 1, nullptr, nullptr), KV_ERR_PARAM);

    struct ParseCase {
        Bytes input;
        KvResult rc;
        // Compared only when rc is KV_OK; the refused rows carry zeros as filler.
        uint32_t tag, length, headerSize;
    };
    // 128 is the smallest length that does not fit the short form, hence 81 80. The resize fills
    // the value with zeros.
    Bytes long128 = {0x04, 0x81, 0x80};
    long128.resize(3 + 128);
    // Accepted rows show that padded lengths are allowed, that 0x80 means zero length bytes and so
    // length 0, and that 0x1F pulls in a second tag byte. Refused rows cover more than four length
    // bytes, a header cut short, and values longer than the input. With 84 FF FF FF FF the header
    // size plus the length would wrap to 5 in 32 bits, so that row catches a bounds check done by
    // addition.
    const ParseCase parses[] = {
        {{0x04, 0x02, 0x01, 0x02}, KV_OK, 0x04, 2, 2},
        {{0x04, 0x83, 0x00, 0x00, 0x02, 0x01, 0x02}, KV_OK, 0x04, 2, 5},
        {long128, KV_OK, 0x04, 128, 3},
        {{0x04, 0x80}, KV_OK, 0x04, 0, 2},
        {{0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, KV_OK, 0x04, 1, 6},
        {{0x1F, 0x01, 0x01, 0xAA}, KV_OK, 0x1F01, 1, 3},
        {{0x01, 0x01, 0xAA}, KV_OK, 0x01, 1, 2}, // tag 0x0101 is written 01 01 and reads back as tag 1
        {{0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, KV_ERR_INVALID_DATA, 0, 0, 0},
        {{0x04, 0xFF}, KV_ERR_INVALID_DATA, 0, 0, 0},
        {{0x04}, KV_ERR_INVALID_DATA, 0, 0, 0},
        {{0x1F, 0x01}, KV_ERR_INVALID_DATA, 0, 0, 0},
        {{0x04, 0x82, 0x01}, KV_ERR_INVALID_DATA, 0, 0, 0},
        {{0x04, 0x03, 0x01, 0x02}, KV_ERR_INVALID_DATA, 0, 0, 0},
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, KV_ERR_INVALID_DATA, 0, 0, 0},
    };
    for (const ParseCase &c : parses) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        BlkTlvNodeTag *node = nullptr;
        ASSERT_EQ(KvTlvTreeDeflat(std_, c.input.data(), static_cast<uint32_t>(c.input.size()), &node), c.rc);
        if (c.rc != KV_OK) {
            // A refused parse must not hand out a partly built node.
            EXPECT_EQ(node, nullptr);
            continue;
        }
        EXPECT_EQ(node->u4Tag, c.tag);
        EXPECT_EQ(node->u4Length, c.length);
        EXPECT_EQ(node->u1HeaderSize, c.headerSize);
        EXPECT_EQ(KvTlvTreeFree(&node), KV_OK);
        EXPECT_EQ(node, nullptr);
    }
}

TEST_F(TlvTest, TwoLevelTreeParsesAndWritesBack)
{
    // One constructed node 30 with length 6, holding 02 01 05 and 04 01 07 of three bytes each.
    const Bytes input = {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x07};
    BlkTlvNodeTag *tree = nullptr;
    ASSERT_EQ(KvTlvTreeDeflat(std_, input.data(), static_cast<uint32_t>(input.size()), &tree), KV_OK);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->u4Tag, 0x30u);
    EXPECT_EQ(tree->u4Length, 6u);
    // A constructed node has children instead of a value of its own.
    EXPECT_EQ(Link(tree->pu1Value), nullptr);
    EXPECT_EQ(Link(tree->pNext), nullptr);
    const BlkTlvNodeTag *a = tree->pChild;
    ASSERT_NE(a, nullptr);
    const BlkTlvNodeTag *b = a->pNext;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->u4Tag, 2u);
    EXPECT_EQ(Link(a->pu1Value)[0], 0x05);
    EXPECT_EQ(b->u4Tag, 4u);
    EXPECT_EQ(Link(b->pu1Value)[0], 0x07);
    EXPECT_EQ(Link(a->pParent), tree);

    // Short-form lengths are written back in long form, and the written
    // lengths describe what is written, not the parsed header sizes.
    const Bytes expected = {0x30, 0x83, 0x00, 0x00, 0x0C, 0x02, 0x83, 0x00, 0x00,
                            0x01, 0x05, 0x04, 0x83, 0x00, 0x00, 0x01, 0x07};
    // Each child is written as one tag byte, four length bytes and one value byte, so 6 bytes. Two
    // of them make the root length 12 (0x0C) and the whole output 17 bytes.
    EXPECT_EQ(Flat(std_, tree), expected);
    // One byte less than needed. The refused call must leave len as the caller set it.
    uint32_t len = static_cast<uint32_t>(expected.size() - 1);
    Bytes shortOut(len, 0xEE);
    EXPECT_EQ(KvTlvTreeFlat(std_, tree, shortOut.data(), &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, expected.size() - 1);
    EXPECT_EQ(KvTlvTreeFlat(std_, tree, nullptr, nullptr), KV_ERR_PARAM);

    BlkTlvNodeTag *again = nullptr;
    ASSERT_EQ(KvTlvTreeDeflat(std_, expected.data(), static_cast<uint32_t>(expected.size()), &again), KV_OK);
    EXPECT_EQ(Flat(std_, again), expected);
    // The result is 1 for equal and 0 for different, the reverse of memcmp. The first children
    // match although one was parsed from a 5-byte header and the other from a 2-byte one.
    EXPECT_EQ(KvTlvTreeCompare(again->pChild, tree->pChild), 1);
    EXPECT_EQ(KvTlvTreeCompare(again, tree), 0); // lengths differ: 12 against 6
    KvTlvTreeFree(&again);
    KvTlvTreeFree(&tree);
}

TEST_F(TlvTest, MalformedInputLeavesNoTree)
{
    // In the third case the outer length fits, but the second child is a tag without a length. In
    // the fourth the first node is complete and the second claims 5 bytes with 1 left, so a good
    // start does not rescue the chain.
    const Bytes cases[] = {
        {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x07, 0x00}, // one extra byte
        {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01},             // truncated
        {0x30, 0x04, 0x02, 0x01, 0x05, 0x04},                   // bad child inside
        {0x02, 0x01, 0x05, 0x04, 0x05, 0x07},                   // last value runs past the end
    };
    for (const Bytes &c : cases) {
        // A non-null marker that is never dereferenced: it shows that a failed parse leaves the
        // handle untouched, which a null start value could not tell from a handle that was
        // cleared.
        BlkTlvNodeTag *tree = reinterpret_cast<BlkTlvNodeTag *>(0x1);
        BlkTlvNodeTag *keep = tree;
        EXPECT_EQ(KvTlvTreeDeflat(std_, c.data(), static_cast<uint32_t>(c.size()), &tree),
                  KV_ERR_INVALID_DATA);
        EXPECT_EQ(tree, keep);
    }
    // Nesting deeper than the bound is refused instead of recursing on.
    // Nesting within the bound parses; deeper nesting is refused instead of
    // recursing on.
    for (const uint32_t levels : {KV_TLV_MAX_DEPTH, KV_TLV_MAX_DEPTH + 40}) {
        // Holds levels + 1 nodes, counting the empty one in the middle.
        const Bytes nested = Nested(levels);
        BlkTlvNodeTag *tree = nullptr;
        const KvResult expected = levels <= KV_TLV_MAX_DEPTH ? KV_OK : KV_ERR_INVALID_DATA;
        EXPECT_EQ(KvTlvTreeDeflat(std_, nested.data(), static_cast<uint32_t>(nested.size()), &tree),
                  expected);
        if (expected == KV_OK) {
            // Each node is written with a 5-byte header, one tag byte and four length bytes, and
            // no node has a value. Two levels would give 15 bytes.
            EXPECT_EQ(Flat(std_, tree).size(), 5u * (levels + 1));
        }
        KvTlvTreeFree(&tree);
    }

    BlkTlvNodeTag *node = nullptr;
    // Starts at 04 05 07: the node claims 5 value bytes and has 1.
    EXPECT_EQ(KvTlvNewOneNode(std_, cases[3].data() + 3, 3, &node), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvTlvTreeDeflat(std_, nullptr, 3, &node), KV_ERR_PARAM);
    EXPECT_EQ(KvTlvTreeDeflat(nullptr, cases[0].data(), 3, &node), KV_ERR_PARAM);
}

// Follows the lengths of mid and root through adding, moving and deleting. An edit low in the tree
// has to reach each ancestor, because a stale length would make the written bytes unreadable.
TEST_F(TlvTest, EditingKeepsAncestorLengths)
{
    BlkTlvNodeTag *root = nullptr, *mid = nullptr, *leaf = nullptr, *extra = nullptr;
    ASSERT_EQ(KvTlvNewOneNode2(std_, 0x30, 0, nullptr, &root), KV_OK);
    EXPECT_EQ(Link(root->pu1Value), nullptr);
    // New nodes count with the long header they will be written with: 1 tag byte and 4 length
    // bytes.
    EXPECT_EQ(root->u1HeaderSize, 5);
    ASSERT_EQ(KvTlvNewOneNode2(std_, 0x31, 0, nullptr, &mid), KV_OK);
    const uint8_t v[3] = {1, 2, 3};
    ASSERT_EQ(KvTlvNewOneNode2(std_, 0x04, 3, v, &leaf), KV_OK);
    ASSERT_EQ(KvTlvTreeAddChild(std_, root, mid), KV_OK);
    ASSERT_EQ(KvTlvTreeAddChild(std_, mid, leaf), KV_OK);
    // The leaf takes 5 + 3 = 8 bytes. It was added after mid was already under root, so the change
    // has to climb two levels: root is mid's header 5 plus 8, which is 13.
    EXPECT_EQ(mid->u4Length, 8u);
    EXPECT_EQ(root->u4Length, 13u);
    // The tag 0x1F22 needs two bytes, so this node takes 2 + 4 + 1 = 7.
    ASSERT_EQ(KvTlvNewOneNode2(std_, 0x1F22, 1, v, &extra), KV_OK);
    ASSERT_EQ(KvTlvTreeAddSibling(std_, leaf, extra), KV_OK);
    EXPECT_EQ(Link(extra->pParent), mid);
    EXPECT_EQ(mid->u4Length, 8u + 7u);
    EXPECT_EQ(root->u4Length, 20u);

    // Moving a node takes it alone: its following sibling stays behind.
    ASSERT_EQ(KvTlvTreeAddChild(std_, root, leaf), KV_OK);
    EXPECT_EQ(Link(mid->pChild), extra);
    EXPECT_EQ(Link(leaf->pNext), nullptr);
    // Mid loses the 8 bytes of leaf and keeps the 7 of extra. Root now holds mid with 5 + 7 = 12
    // and leaf with 8, so its total is still 20.
    EXPECT_EQ(mid->u4Length, 7u);
    EXPECT_EQ(root->u4Length, 12u + 8u);
    EXPECT_EQ(KvTlvTreeAddChild(std_, leaf, root), KV_ERR_PARAM); // would make a cycle

    const Bytes written = Flat(std_, root);
    BlkTlvNodeTag *parsed = nullptr;
    ASSERT_EQ(KvTlvTreeDeflat(std_, written.data(), static_cast<uint32_t>(written.size()), &parsed), KV_OK);
    // Comparing whole trees works here because both sides count long headers; a tree parsed from
    // short ones would differ in length.
    EXPECT_EQ(KvTlvTreeCompare(parsed, root), 1);
    KvTlvTreeFree(&parsed);

    // The search starts at mid and goes on through its siblings, where leaf comes second.
    EXPECT_EQ(KvTlvFindViaTag(root->pChild, 0x04), leaf);
    EXPECT_EQ(KvTlvFindViaTag2(root->pChild, 0x05), nullptr);
    EXPECT_EQ(KvTlvFindViaTag(root, 0x04), nullptr); // children are not searched

    // Takes mid together with extra below it, so root drops by 12 to 8.
    ASSERT_EQ(KvTlvTreeDelChild(std_, root, 0x31), KV_OK);
    EXPECT_EQ(Link(root->pChild), leaf);
    EXPECT_EQ(root->u4Length, 8u);
    ASSERT_EQ(KvTlvTreeDelChild(std_, root, 0x04), KV_OK);
    EXPECT_EQ(Link(root->pChild), nullptr);
    EXPECT_EQ(root->u4Length, 0u);
    // Deleting a tag that is not there counts as success.
    EXPECT_EQ(KvTlvTreeDelChild(std_, root, 0x04), KV_OK);
    KvTlvTreeFree(&root);

    // A length of 1 without a value is refused; the null value above was fine because its length
    // was 0.
    EXPECT_EQ(KvTlvNewOneNode2(std_, 1, 1, nullptr, &root), KV_ERR_PARAM);
    EXPECT_EQ(KvTlvTreeFree(nullptr), KV_ERR_PARAM);
}

TEST_F(TlvTest, TopLevelChainHeadIsNotMovedWithItsSiblings)
{
    const Bytes input = {0x01, 0x01, 0xAA, 0x02, 0x01, 0xBB};
    BlkTlvNodeTag *chain = nullptr, *parent = nullptr;
    ASSERT_EQ(KvTlvTreeDeflat(std_, input.data(), static_cast<uint32_t>(input.size()), &chain), KV_OK);
    ASSERT_EQ(KvTlvNewOneNode2(std_, 0x30, 0, nullptr, &parent), KV_OK);
    // The head has no parent and still has a node after it, so the move is refused and the box
    // stays empty. Under a parent, as in the test above, a node with a following sibling can be
    // moved.
    EXPECT_EQ(KvTlvTreeAddChild(std_, parent, chain), KV_ERR_PARAM);
    EXPECT_EQ(Link(parent->pChild), nullptr);
    // The last node of the chain is alone and may be moved.
    BlkTlvNodeTag *last = chain->pNext;
    // After the cut both nodes stand alone, which is what lets chain itself be added further down.
    chain->pNext = nullptr;
    ASSERT_EQ(KvTlvTreeAddChild(std_, parent, last), KV_OK);
    // The parsed node counts 2 header bytes and 1 value byte. A node made with KvTlvNewOneNode2
    // would count 6.
    EXPECT_EQ(parent->u4Length, 3u); // parsed nodes keep their short headers
    EXPECT_EQ(KvTlvTreeAddSibling(std_, last, chain), KV_OK);
    EXPECT_EQ(Link(chain->pParent), parent);
    EXPECT_EQ(parent->u4Length, 6u);
    // Written, every length describes what is written.
    EXPECT_EQ(Flat(std_, parent),
              (Bytes{0x30, 0x83, 0, 0, 12, 0x02, 0x83, 0, 0, 1, 0xBB, 0x01, 0x83, 0, 0, 1, 0xAA}));
    // Frees both parsed nodes too, since they are now children of parent; chain must not be freed
    // on its own.
    KvTlvTreeFree(&parent);
}

TEST_F(TlvTest, DeleteByTagMovesTheHandle)
{
    const Bytes input = {0x01, 0x01, 0xAA, 0x02, 0x01, 0xBB, 0x01, 0x01, 0xCC};
    BlkTlvNodeTag *chain = nullptr;
    ASSERT_EQ(KvTlvTreeDeflat(std_, input.data(), static_cast<uint32_t>(input.size()), &chain), KV_OK);
    // Removes the first and the third node in one call, and the handle moves on to the one that is
    // left.
    ASSERT_EQ(KvTlvTreeDelNode(std_, &chain, 0x01), KV_OK);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->u4Tag, 2u);
    EXPECT_EQ(Link(chain->pNext), nullptr);
    ASSERT_EQ(KvTlvTreeDelNode(std_, &chain, 0x02), KV_OK);
    EXPECT_EQ(chain, nullptr);
    // An empty chain is valid input, whereas a missing handle in the next call is an error.
    EXPECT_EQ(KvTlvTreeDelNode(std_, &chain, 0x02), KV_OK);
    EXPECT_EQ(KvTlvTreeDelNode(std_, nullptr, 0x02), KV_ERR_PARAM);
}

// Edits through a node that is not the head of a top-level chain: the node
// leaves the chain, and what stays behind is written without the node.
TEST_F(TlvTest, EditsThroughALaterNodeOfATopLevelChain)
{
    // 02 01 05 | 04 01 07 | 02 01 09: first, second, third.
    const Bytes input = {0x02, 0x01, 0x05, 0x04, 0x01, 0x07, 0x02, 0x01, 0x09};
    // Builds the written form of a node with one value byte, always with the long header, so 6
    // bytes.
    auto node = [](uint8_t tag, uint8_t value) { return Bytes{tag, 0x83, 0, 0, 1, value}; };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes first = node(0x02, 0x05), second = node(0x04, 0x07), third = node(0x02, 0x09);
    struct Nodes {
        // The edits get this by reference and set a pointer to null once its node is gone, so that
        // nothing uses it afterwards.
        BlkTlvNodeTag *first, *second, *third, *box;
    };
    struct EditCase {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture and get the codec
        // and the nodes as arguments.
        KvResult (*edit)(const BlkTlvCodecTag *codec, Nodes &n);
        KvResult result;
        Bytes chain; // the chain from the first node afterwards
        Bytes box;   // the box afterwards (tag 0x30)
    };
    const Bytes emptyBox = {0x30, 0x83, 0, 0, 0};
    const EditCase cases[] = {
        {"delete the second by its tag",
         [](const BlkTlvCodecTag *c, Nodes &n) {
             // A copy, because the call moves the handle it is given.
             BlkTlvNodeTag *handle = n.second;
             const KvResult rc = KvTlvTreeDelNode(c, &handle, 0x04);
             EXPECT_EQ(handle, n.third);
             n.second = nullptr;
             return rc;
         },
         KV_OK, cat({first, third}), emptyBox},
        {"delete from the second every node of the third's tag",
         [](const BlkTlvCodecTag *c, Nodes &n) {
             // Deleting starts at the second node. The first has tag 0x02 as well and must
             // survive, as the expected chain shows.
             BlkTlvNodeTag *handle = n.second;
             const KvResult rc = KvTlvTreeDelNode(c, &handle, 0x02);
             EXPECT_EQ(handle, n.second);
             n.third = nullptr;
             return rc;
         },
         KV_OK, cat({first, second}), emptyBox},
        {"delete the third",
         [](const BlkTlvCodecTag *c, Nodes &n) {
             BlkTlvNodeTag *handle = n.third;
             const KvResult rc = KvTlvTreeDelNode(c, &handle, 0x02);
             // Nothing follows the third node, so the handle ends up null.
             EXPECT_EQ(handle, nullptr);
             n.third = nullptr;
             return rc;
         },
         KV_OK, cat({first, second}), emptyBox},
        {"move the second into a box",
         [](const BlkTlvCodecTag *c, Nodes &n) { return KvTlvTreeAddChild(c, n.box, n.second); }, KV_OK,
         cat({first, third}), cat({{0x30, 0x83, 0, 0, 6}, second})},
        {"move the third into a box",
         [](const BlkTlvCodecTag *c, Nodes &n) { return KvTlvTreeAddChild(c, n.box, n.third); }, KV_OK,
         cat({first, second}), cat({{0x30, 0x83, 0, 0, 6}, third})},
        {"move the second after the last",
         [](const BlkTlvCodecTag *c, Nodes &n) { return KvTlvTreeAddSibling(c, n.third, n.second); }, KV_OK,
         cat({first, third, second}), emptyBox},
        {"move the second after a node of another chain",
         [](const BlkTlvCodecTag *c, Nodes &n) {
             BlkTlvNodeTag *inner = nullptr;
             const uint8_t v = 0x0A;
             EXPECT_EQ(KvTlvNewOneNode2(c, 0x05, 1, &v, &inner), KV_OK);
             // The box holds 6 bytes now and 12 once the second node follows inner.
             EXPECT_EQ(KvTlvTreeAddChild(c, n.box, inner), KV_OK);
             return KvTlvTreeAddSibling(c, inner, n.second);
         },
         KV_OK, cat({first, third}), cat({{0x30, 0x83, 0, 0, 12}, node(0x05, 0x0A), second})},
        {"the node before was put under a parent by hand",
         [](const BlkTlvCodecTag *c, Nodes &n) {
             // Makes the links contradict each other: first claims a parent while second, linked
             // after it, has none. Both the move and the delete must refuse and change nothing.
             n.first->pParent = n.box; // first stays linked to second
             const KvResult added = KvTlvTreeAddChild(c, n.box, n.second);
             BlkTlvNodeTag *handle = n.second;
             EXPECT_EQ(KvTlvTreeDelNode(c, &handle, 0x04), added);
             // Undone before the loop writes and frees the chain, which expects first to be a
             // top-level node again.
             n.first->pParent = nullptr;
             return added;
         },
         KV_ERR_PARAM, cat({first, second, third}), emptyBox},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.what);
        Nodes n{};
        ASSERT_EQ(KvTlvTreeDeflat(std_, input.data(), static_cast<uint32_t>(input.size()), &n.first), KV_OK);
        n.second = n.first->pNext;
        n.third = n.second->pNext;
        ASSERT_EQ(KvTlvNewOneNode2(std_, 0x30, 0, nullptr, &n.box), KV_OK);
        EXPECT_EQ(c.edit(std_, n), c.result);
        // First is a valid start here because no case moves or deletes it.
        EXPECT_EQ(Flat(std_, n.first), c.chain);
        EXPECT_EQ(Flat(std_, n.box), c.box);
        // Each node is freed once: the chain and the box own separate nodes.
        KvTlvTreeFree(&n.first);
        KvTlvTreeFree(&n.box);
    }
}

// A chain cut by hand before a node leaves that node at the head of its own
// chain, even after the part before the cut is freed.
TEST_F(TlvTest, NodeCutOffByHandMovesAfterItsOldChainIsFreed)
{
    const Bytes input = {0x01, 0x01, 0xAA, 0x02, 0x01, 0xBB};
    BlkTlvNodeTag *chain = nullptr, *box = nullptr;
    ASSERT_EQ(KvTlvTreeDeflat(std_, input.data(), static_cast<uint32_t>(input.size()), &chain), KV_OK);
    ASSERT_EQ(KvTlvNewOneNode2(std_, 0x30, 0, nullptr, &box), KV_OK);
    BlkTlvNodeTag *last = chain->pNext;
    // The cut must come before the free, or last would be freed along with the chain.
    chain->pNext = nullptr;
    KvTlvTreeFree(&chain);
    ASSERT_EQ(KvTlvTreeAddChild(std_, box, last), KV_OK);
    EXPECT_EQ(Flat(std_, box), (Bytes{0x30, 0x83, 0, 0, 6, 0x02, 0x83, 0, 0, 1, 0xBB}));
    KvTlvTreeFree(&box);
}

// Unlike the standard codec, these encoders write headers of the same fixed size that their
// parsers read, so the output must equal the input exactly.
TEST_F(TlvTest, CallersCodecsRoundTripByteForByte)
{
    struct CodecCase {
        KvTlvParseFn parse;
        KvTlvEncodeTagFn tag;
        KvTlvEncodeLenFn len;
        Bytes input;
    };
    // Parse8 reads in host order, so these bytes match it on a little-endian host.
    auto le32 = [](uint32_t v) {
        return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    Bytes eight;
    // The first node's length 26 is 8 + 2 for tag 7 plus 8 + 8 for the constructed 0x80000002,
    // which holds the empty node 9. Tag 5 follows at the top level.
    for (const Bytes &part : {le32(0x80000001), le32(26), le32(7), le32(2), Bytes{0xAB, 0xCD},
                              le32(0x80000002), le32(8), le32(9), le32(0), le32(5), le32(3), Bytes{1, 2, 3}})
        eight.insert(eight.end(), part.begin(), part.end());
    const CodecCase cases[] = {
        {Parse8, Write4, Write4, eight},
        {Parse4,
         Write2,
         Write2,
         {0x01, 0x00, 0x02, 0x00, 'h', 'i', 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 'x'}},
    };
    for (const CodecCase &c : cases) {
        BlkTlvCodecTag *codec = nullptr;
        ASSERT_EQ(KvTlvInit(c.parse, c.tag, c.len, &codec), KV_OK);
        BlkTlvNodeTag *tree = nullptr;
        ASSERT_EQ(KvTlvTreeDeflat(codec, c.input.data(), static_cast<uint32_t>(c.input.size()), &tree),
                  KV_OK);
        EXPECT_EQ(Flat(codec, tree), c.input);
        KvTlvTreeFree(&tree);
        KvTlvDeinit(codec);
    }

    BlkTlvCodecTag *codec = nullptr;
    // Callbacks come as a set: one missing among three is refused, though three nulls select the
    // standard codec.
    EXPECT_EQ(KvTlvInit(Parse8, nullptr, Write4, &codec), KV_ERR_PARAM);
    EXPECT_EQ(codec, nullptr);
    EXPECT_EQ(KvTlvInit(nullptr, nullptr, nullptr, nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvTlvDeinit(nullptr), KV_ERR_PARAM);
}

} // namespace
