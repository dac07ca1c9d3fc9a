/*
 * Tests the linked list, its generator of new ids, and the growing byte array. The list works
 * through three callbacks for copying, freeing and comparing, and the test versions keep global
 * counters and flags that show when copies are released and can make copying fail. A replacement
 * for the crypto library's random function does the same for id generation. The array is checked
 * by running random operations on it and on a std::vector side by side, then by fixed cases for
 * growth and refused removals.
 */
#include "kvbase.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

// The test program's own RAND_bytes comes before the crypto library's, so a
// test can make the random pool fail; otherwise it passes the call on.
std::atomic<bool> g_poolFails{false};
// Counts the calls that reach the replacement below, so a test can tell one failed draw from a
// long series of retries.
std::atomic<uint64_t> g_poolDraws{0};

// Needs external linkage and the C name to take the library function's place, which is why it
// stands outside the unnamed namespace. Returning 0 reports failure, as the real function does.
extern "C" int RAND_bytes(unsigned char *buf, int num)
{
    g_poolDraws.fetch_add(1);
    if (g_poolFails.load())
        return 0;
    using Fn = int (*)(unsigned char *, int);
    // RTLD_NEXT finds the definition that comes after this one in the search order; calling
    // RAND_bytes by name would recurse. The lookup is done once.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "RAND_bytes"));
    return real(buf, num);
}

namespace {

// Elements are records whose first word is an id and second a value.
struct Item {
    // The sole field compared, so two items with the same id and different values count as equal.
    uint32_t id;
    int32_t value;
};

// Tests read this to see how many stored copies were given up; the fixture resets it because it
// outlives a single test.
int g_released = 0;
bool g_failDuplicate = false;

// A null return stands for lack of memory, which the list is expected to report as
// KV_ERR_NO_MEMORY.
void *DupItem(const void *elem)
{
    if (g_failDuplicate)
        return nullptr;
    void *copy = std::malloc(sizeof(Item));
    std::memcpy(copy, elem, sizeof(Item));
    return copy;
}
void FreeItem(void *elem)
{
    ++g_released;
    std::free(elem);
}
// Compares instead of subtracting, since the difference of two unsigned ids can wrap and give the
// wrong sign.
int32_t CompareById(const void *stored, const void *key)
{
    const uint32_t a = static_cast<const Item *>(stored)->id, b = static_cast<const Item *>(key)->id;
    return a < b ? -1 : a > b ? 1 : 0;
}

// A null cursor starts at the head, and each element returned serves as the cursor for the next
// call. The loop ends on the first result other than KV_OK, normally the end of the list. Items
// are copied out, so the result stays valid when the list changes.
std::vector<Item> Contents(BlkListTag *list)
{
    std::vector<Item> out;
    void *cur = nullptr;
    while (KvListGetNext(list, cur, &cur) == KV_OK)
        out.push_back(*static_cast<Item *>(cur));
    return out;
}

// Provides an empty list that owns copies of its elements; releasing it in TearDown also has to
// succeed after tests that made copying fail.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_released = 0;
        g_failDuplicate = false;
        ASSERT_EQ(KvListInit(&list_, DupItem, FreeItem, CompareById), KV_OK);
    }
    void TearDown() override { EXPECT_EQ(KvListRelease(list_), KV_OK); }
    BlkListTag *list_ = nullptr;
};

TEST_F(ListTest, IterationAndEnd)
{
    // On an empty list the first step already reports the end, and the non-null start value shows
    // that the output is cleared.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(KvListGetNext(list_, nullptr, &out), KV_ERR_END_OF_LIST);
    EXPECT_EQ(out, nullptr);
    for (uint32_t id : {1u, 2u, 3u}) {
        Item it{id, 0};
        ASSERT_EQ(KvListAddTail(list_, &it), KV_OK);
    }
    std::vector<uint32_t> ids;
    for (const Item &it : Contents(list_))
        ids.push_back(it.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
    Item stranger{1, 0}; // equal by id, but not a stored pointer
    // The cursor is looked up by address, not through the compare callback, so iteration needs a
    // pointer that came from the list.
    EXPECT_EQ(KvListGetNext(list_, &stranger, &out), KV_ERR_NOT_FOUND);
    EXPECT_EQ(list_->u4Count, 3u);
}

TEST_F(ListTest, SortedInsertKeepsEqualsInOrder)
{
    // Inserting in this order gives 3, then 1 3, then 1 2 3, and finally the second 2 goes behind
    // the first one. The values 1 and 2 make that order visible.
    const Item items[] = {{3, 0}, {1, 0}, {2, 1}, {2, 2}};
    for (const Item &it : items)
        ASSERT_EQ(KvListAddAscend(list_, const_cast<Item *>(&it)), KV_OK);
    std::vector<std::pair<uint32_t, int32_t>> got;
    for (const Item &it : Contents(list_))
        got.emplace_back(it.id, it.value);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}, {2, 1}, {2, 2}, {3, 0}}));
    EXPECT_EQ(KvListAddAscend(list_, nullptr), KV_ERR_PARAM);
}

TEST_F(ListTest, FindUpdateDelete)
{
    Item a{1, 10}, b{2, 20};
    ASSERT_EQ(KvListAdd(list_, &a), KV_OK);
    // KvListAdd puts an element at the front, so b now comes before a. The position check further
    // down relies on this.
    ASSERT_EQ(KvListAdd(list_, &b), KV_OK);
    void *found = nullptr;
    // A search key is a whole item of which just the id matters; its value of 0 plays no part in
    // the match.
    Item key{1, 0};
    ASSERT_EQ(KvListFind(list_, &key, &found), KV_OK);
    EXPECT_NE(found, &a); // the list holds its own copy
    EXPECT_EQ(static_cast<Item *>(found)->value, 10);
    Item missing{9, 0};
    EXPECT_EQ(KvListFind(list_, &missing, &found), KV_ERR_NOT_FOUND);
    EXPECT_EQ(KvListFind(list_, &key, nullptr), KV_ERR_PARAM);

    Item newer{1, 11};
    // The stored copy is exchanged for a copy of the new item and the old one is freed once, so
    // one release is seen and the count stays at 2.
    ASSERT_EQ(KvListUpdate(list_, &newer), KV_OK);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(list_->u4Count, 2u);
    ASSERT_EQ(KvListFind(list_, &key, &found), KV_OK);
    EXPECT_EQ(static_cast<Item *>(found)->value, 11);
    EXPECT_EQ(Contents(list_)[1].id, 1u); // same position

    Item extra{3, 30};
    ASSERT_EQ(KvListUpdate(list_, &extra), KV_OK); // not present: appended
    EXPECT_EQ(Contents(list_).back().id, 3u);

    EXPECT_EQ(KvListDelete(list_, &key), KV_OK);
    EXPECT_EQ(KvListDelete(list_, &key), KV_ERR_NOT_FOUND);
    EXPECT_EQ(list_->u4Count, 2u);
}

TEST_F(ListTest, FailedDuplicateLeavesListAsItWas)
{
    Item a{1, 10};
    ASSERT_EQ(KvListAdd(list_, &a), KV_OK);
    // An update has to make the new copy before it frees the old one. In the reverse order a
    // failed copy would lose the stored item, and the release count below would be 1 instead of 0.
    g_failDuplicate = true;
    Item newer{1, 11};
    EXPECT_EQ(KvListUpdate(list_, &newer), KV_ERR_NO_MEMORY);
    EXPECT_EQ(KvListAdd(list_, &newer), KV_ERR_NO_MEMORY);
    EXPECT_EQ(KvListAddAscend(list_, &newer), KV_ERR_NO_MEMORY);
    g_failDuplicate = false;
    ASSERT_EQ(list_->u4Count, 1u);
    EXPECT_EQ(Contents(list_)[0].value, 10);
    EXPECT_EQ(g_released, 0);
}

TEST_F(ListTest, DeleteAllTravelAndMerge)
{
    for (uint32_t id : {1u, 2u, 1u, 3u}) {
        Item it{id, 0};
        ASSERT_EQ(KvListAddTail(list_, &it), KV_OK);
    }
    int visited = 0;
    // A non-zero return from the callback becomes the result of the traversal. Id 3 is last, so
    // the four elements are visited before 7 comes back.
    auto countUntilThree = [](void *elem, void *user) -> int32_t {
        ++*static_cast<int *>(user);
        return static_cast<Item *>(elem)->id == 3 ? 7 : 0;
    };
    EXPECT_EQ(KvListTravel(list_, countUntilThree, &visited), 7u);
    EXPECT_EQ(visited, 4);
    EXPECT_EQ(KvListTravel(list_, nullptr, nullptr), KV_ERR_PARAM);

    // Both items with id 1 go in one call. The key is a local item, so with a null compare
    // argument the match must come from the list's own callback.
    Item one{1, 0};
    EXPECT_EQ(KvListDeleteAll(list_, &one, nullptr), KV_OK);
    EXPECT_EQ(list_->u4Count, 2u);
    EXPECT_EQ(g_released, 2);

    BlkListTag *source = nullptr;
    // This list has no callbacks and stores the addresses of the two local items as they are;
    // releasing it must not free them.
    ASSERT_EQ(KvListInit(&source, nullptr, nullptr, nullptr), KV_OK);
    Item two{2, 22}, four{4, 44};
    ASSERT_EQ(KvListAddTail(source, &two), KV_OK);
    ASSERT_EQ(KvListAddTail(source, &four), KV_OK);
    // Id 2 exists already and takes the value 22 in its old place, while id 4 is appended. The
    // target makes its own copies through its callback, as it later frees three items and the
    // source's were local variables.
    EXPECT_EQ(KvListMerge(source, list_), KV_OK);
    std::vector<std::pair<uint32_t, int32_t>> got;
    for (const Item &it : Contents(list_))
        got.emplace_back(it.id, it.value);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int32_t>>{{2, 22}, {3, 0}, {4, 44}}));
    EXPECT_EQ(KvListMerge(nullptr, list_), KV_ERR_PARAM);
    EXPECT_EQ(KvListRelease(source), KV_OK);

    g_released = 0;
    // A null key removes the remaining elements but keeps the list itself, which TearDown still
    // releases.
    EXPECT_EQ(KvListDeleteAll(list_, nullptr, nullptr), KV_OK);
    EXPECT_EQ(list_->u4Count, 0u);
    EXPECT_EQ(list_->pHead, nullptr);
    EXPECT_EQ(g_released, 3);
}

TEST_F(ListTest, NewIdsAvoidUsedAndReservedValues)
{
    // 0x02000002 cut to its low 24 bits is 2, so the ids 1 and 2 both count as taken.
    Item a{1, 0}, b{0x02000002, 0}; // only the low 24 bits count
    ASSERT_EQ(KvListAdd(list_, &a), KV_OK);
    ASSERT_EQ(KvListAdd(list_, &b), KV_OK);
    // The generated ids are not added, so the list stays the same over 2000 rounds. The valid
    // range ends at 0xFFFFFE; 0 and 0xFFFFFF are kept out.
    for (int i = 0; i < 2000; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(KvListGenNewId(list_, &id), KV_OK);
        ASSERT_LE(id, 0xFFFFFEu);
        ASSERT_NE(id, 0u);
        ASSERT_NE(id, 1u);
        ASSERT_NE(id, 2u);
    }
    EXPECT_EQ(KvListGenNewId(list_, nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvListGenNewId(nullptr, nullptr), KV_ERR_PARAM);
}

TEST_F(ListTest, NewIdFollowsTheRandomPool)
{
    // The list is not empty, so a drawn id also has to pass the comparison with a stored one.
    Item a{1, 0};
    ASSERT_EQ(KvListAdd(list_, &a), KV_OK);
    const struct {
        bool poolFails;
        KvResult result;
    } cases[] = {{false, KV_OK}, {true, KV_ERR_RANDOM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.poolFails ? "failing pool" : "working pool");
        g_poolFails = c.poolFails;
        g_poolDraws = 0;
        uint32_t id = 0;
        EXPECT_EQ(KvListGenNewId(list_, &id), c.result);
        // Reset right after the call, before further checks, so the failing pool cannot spill over
        // into another test.
        g_poolFails = false;
        // A failure is returned at once, not after drawing again and again.
        EXPECT_LE(g_poolDraws.load(), 4u);
        if (c.result == KV_OK) {
            EXPECT_NE(id, 0u);
        }
    }
}

// Without callbacks the list stores the pointers themselves, compares addresses and frees no
// elements. x and y hold the same number, yet searching for y does not find x.
TEST(List, PointerEqualityWithoutCallbacks)
{
    BlkListTag *list = nullptr;
    EXPECT_EQ(KvListInit(nullptr, nullptr, nullptr, nullptr), KV_ERR_PARAM);
    ASSERT_EQ(KvListInit(&list, nullptr, nullptr, nullptr), KV_OK);
    int x = 1, y = 1;
    ASSERT_EQ(KvListAdd(list, &x), KV_OK);
    ASSERT_EQ(KvListAdd(list, nullptr), KV_OK); // NULL elements may be stored
    void *found = nullptr;
    EXPECT_EQ(KvListFind(list, &y, &found), KV_ERR_NOT_FOUND);
    ASSERT_EQ(KvListFind(list, &x, &found), KV_OK);
    EXPECT_EQ(found, &x);
    EXPECT_EQ(KvListAddAscend(list, &y), KV_OK); // no compare: becomes the head
    EXPECT_EQ(list->pHead->pvElem, &y);
    EXPECT_EQ(KvListRelease(list), KV_OK);
    EXPECT_EQ(KvListAdd(nullptr, &x), KV_ERR_PARAM);
}

// The array against a std::vector model under random appends and removals.
void ExpectSameAsModel(BlkArrayTag *array, const std::vector<uint8_t> &model, uint32_t count)
{
    // A failed ASSERT leaves this helper alone, not the loop that calls it.
    ASSERT_EQ(KvArrayGetSize(array), model.size());
    ASSERT_EQ(KvArrayGetCount(array), count);
    // Before the first append there may be no storage to compare, and the size and count have been
    // checked by then.
    if (array->pu1Data == nullptr)
        return;
    ASSERT_LE(array->u4Size + 2ull, array->u4Capacity + 2ull);
    ASSERT_EQ(std::memcmp(KvArrayGetData(array), model.data(), model.size()), 0);
    // Two zero bytes are kept behind the data and are not part of the size, so each operation that
    // moves the end has to write them again.
    ASSERT_EQ(array->pu1Data[model.size()], 0);
    ASSERT_EQ(array->pu1Data[model.size() + 1], 0);
}

TEST(Array, MatchesVectorModel)
{
    // A fixed seed repeats the same sequence in each run, so a failure can be reproduced. Of ten
    // draws, six append, two remove a range, one removes from the head and one removes by pointer.
    std::mt19937 rng(12345);
    BlkArrayTag *array = nullptr;
    ASSERT_EQ(KvArrayInit(&array), KV_OK);
    std::vector<uint8_t> model;
    uint32_t count = 0;
    for (int step = 0; step < 3000; ++step) {
        const uint32_t op = rng() % 10;
        if (op < 6) {
            // About one piece in three can reach 8999 bytes to force growth; the others stay below
            // 40. Length 0 occurs too and still counts as one element.
            const uint32_t len = rng() % 3 == 0 ? rng() % 9000 : rng() % 40;
            std::vector<uint8_t> piece(len);
            for (auto &b : piece)
                b = static_cast<uint8_t>(rng() | 1);
            // The pieces consist of odd bytes, hence not zero, so old data left behind the end
            // cannot pass for the two terminating zeros.
            ASSERT_EQ(KvArrayAppend(array, piece.data(), len), KV_OK);
            model.insert(model.end(), piece.begin(), piece.end());
            ++count;
        } else if (op < 8) {
            // The offset may equal the size, which is one past the last byte and has to be refused
            // even for a length of 0.
            const uint32_t off = model.empty() ? 0 : rng() % (model.size() + 1);
            const uint32_t len = rng() % 64;
            // The offset is tested first, so the subtraction cannot go below zero.
            const bool fits = off < model.size() && model.size() - off >= len;
            ASSERT_EQ(KvArrayRemoveData(array, off, len), fits ? KV_OK : KV_ERR_PARAM);
            if (fits) {
                model.erase(model.begin() + off, model.begin() + off + len);
                // A removal lowers the count by one however many bytes it takes, and the count
                // stops at 0. Bytes can therefore remain while the count is already 0.
                if (count > 0)
                    --count;
            }
        } else if (op < 9) {
            const uint32_t len = rng() % 64;
            std::vector<uint8_t> head(len);
            // The count is examined before the length: with a count of 0 the answer is
            // KV_ERR_NOT_FOUND even if there are bytes left.
            KvResult expected = count == 0 ? KV_ERR_NOT_FOUND : len > model.size() ? KV_ERR_PARAM : KV_OK;
            ASSERT_EQ(KvArrayRemoveHead(array, head.data(), len), expected);
            if (expected == KV_OK) {
                ASSERT_TRUE(std::equal(head.begin(), head.end(), model.begin()));
                model.erase(model.begin(), model.begin() + len);
                --count;
            }
        } else if (!model.empty()) {
            const uint32_t off = rng() % model.size();
            const uint32_t len = rng() % 64;
            const bool fits = model.size() - off >= len;
            KvResult expected = count == 0 ? KV_ERR_NOT_FOUND : fits ? KV_OK : KV_ERR_PARAM;
            // The element is named by an address inside the array's storage, fetched anew here
            // because an append may have moved it.
            ASSERT_EQ(KvArrayRemoveElement(array, KvArrayGetData(array) + off, len), expected);
            if (expected == KV_OK) {
                model.erase(model.begin() + off, model.begin() + off + len);
                --count;
            }
        }
        // Runs after refused operations as well, which shows that they change nothing.
        ExpectSameAsModel(array, model, count);
    }
    ASSERT_EQ(KvArrayReleaseEx(&array), KV_OK);
    EXPECT_EQ(array, nullptr);
}

TEST(Array, GrowthSteps)
{
    BlkArrayTag *array = nullptr;
    ASSERT_EQ(KvArrayAssureInit(&array), KV_OK);
    BlkArrayTag *same = array;
    // A second call finds the array in place and must keep it, or its content would be lost.
    ASSERT_EQ(KvArrayAssureInit(&array), KV_OK);
    EXPECT_EQ(array, same);

    const uint8_t five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(KvArrayAppend(array, five, 5), KV_OK);
    // Five bytes already reserve a full step of 50.
    EXPECT_EQ(array->u4Capacity, 50u);
    EXPECT_EQ(array->u4Step, 50u);
    EXPECT_EQ(KvArrayGetSize(array), 5u);
    EXPECT_EQ(KvArrayGetCount(array), 1u);
    std::vector<uint8_t> big(5000, 7);
    ASSERT_EQ(KvArrayAppend(array, big.data(), 5000), KV_OK);
    // 5005 bytes are needed now. The capacity of 5050 equals the old 50 plus the 5000 appended,
    // and the step has risen to 4096.
    EXPECT_EQ(array->u4Capacity, 5050u);
    EXPECT_EQ(array->u4Step, 4096u);

    // Many small pieces: capacity at least doubles, so reallocations stay few.
    uint32_t reallocations = 0;
    uint8_t *last = KvArrayGetData(array);
    // Half a million bytes arrive in pieces of five. Doubling from 5050 reaches that in 7 moves,
    // whereas growing by 4096 at a time would take over 120, so the limit of 20 tells the two
    // apart. A block enlarged in place is not counted.
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(KvArrayAppend(array, five, 5), KV_OK);
        if (KvArrayGetData(array) != last) {
            ++reallocations;
            last = KvArrayGetData(array);
        }
    }
    EXPECT_LT(reallocations, 20u);

    // Removing the whole content keeps the storage, which must then start with the two zeros.
    ASSERT_EQ(KvArrayRemoveData(array, 0, KvArrayGetSize(array)), KV_OK);
    EXPECT_EQ(KvArrayGetSize(array), 0u);
    EXPECT_EQ(KvArrayGetData(array)[0], 0);
    EXPECT_EQ(KvArrayGetData(array)[1], 0);

    ASSERT_EQ(KvArrayAppend(array, five, 5), KV_OK);
    // Clearing resets size and count but keeps the capacity, so the array can be filled again
    // without a new allocation.
    const uint32_t capacity = array->u4Capacity;
    ASSERT_EQ(KvArrayClear(array), KV_OK);
    EXPECT_EQ(KvArrayGetSize(array), 0u);
    EXPECT_EQ(KvArrayGetCount(array), 0u);
    EXPECT_EQ(array->u4Capacity, capacity);
    EXPECT_EQ(KvArrayGetData(array)[0], 0);
    EXPECT_EQ(KvArrayAppend(array, nullptr, 0), KV_OK);
    EXPECT_EQ(KvArrayAppend(array, nullptr, 1), KV_ERR_PARAM);
    EXPECT_EQ(KvArrayRelease(array), KV_OK);
}

TEST(Array, RemovalErrorsChangeNothing)
{
    BlkArrayTag *array = nullptr;
    ASSERT_EQ(KvArrayInit(&array), KV_OK);
    // The first byte is a marker: it must still be 0xEE after the failed call, as nothing may be
    // copied out on an error.
    uint8_t out[8] = {0xEE};
    EXPECT_EQ(KvArrayRemoveHead(array, out, 1), KV_ERR_NOT_FOUND);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(KvArrayRemoveElement(array, out, 1), KV_ERR_NOT_FOUND);
    EXPECT_EQ(KvArrayRemoveData(array, 0, 0), KV_ERR_PARAM);

    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(KvArrayAppend(array, data, 4), KV_OK);
    // Offset 4 is the end of the data and is refused even though no bytes are asked for.
    EXPECT_EQ(KvArrayRemoveData(array, 4, 0), KV_ERR_PARAM);
    EXPECT_EQ(KvArrayRemoveData(array, 2, 3), KV_ERR_PARAM);
    // Added in 32 bits, 1 and 0xFFFFFFFF give 0, so a check on the sum would let this pass. The
    // length has to be compared with what is left after the offset.
    EXPECT_EQ(KvArrayRemoveData(array, 1, 0xFFFFFFFF), KV_ERR_PARAM);
    EXPECT_EQ(KvArrayRemoveHead(array, out, 5), KV_ERR_PARAM);
    EXPECT_EQ(KvArrayRemoveElement(array, out, 1), KV_ERR_PARAM); // outside the data
    // The address is valid, but just one byte remains there and two are asked for.
    EXPECT_EQ(KvArrayRemoveElement(array, KvArrayGetData(array) + 3, 2), KV_ERR_PARAM);
    EXPECT_EQ(KvArrayGetSize(array), 4u);
    EXPECT_EQ(std::memcmp(KvArrayGetData(array), data, 4), 0);

    // A null array is reported with different codes: a handle error by the head and element
    // removals, a parameter error by the range removal. The getters return null or 0, and
    // releasing null succeeds.
    EXPECT_EQ(KvArrayRemoveHead(nullptr, out, 1), KV_ERR_HANDLE);
    EXPECT_EQ(KvArrayRemoveElement(nullptr, out, 1), KV_ERR_HANDLE);
    EXPECT_EQ(KvArrayRemoveData(nullptr, 0, 1), KV_ERR_PARAM);
    EXPECT_EQ(KvArrayGetData(nullptr), nullptr);
    EXPECT_EQ(KvArrayGetSize(nullptr), 0u);
    EXPECT_EQ(KvArrayRelease(nullptr), KV_OK);
    EXPECT_EQ(KvArrayReleaseEx(nullptr), KV_OK);
    EXPECT_EQ(KvArrayReleaseEx(&array), KV_OK);
}

} // namespace
