// Applications, containers and PKCS#11 objects of the type-1 driver through
// its operation table, on the virtual token's type-1 card in process; the card
// files are checked with an independent reader.
#include "type1_keyslots.h"
#include "type1_store.h"
#include "type1_volume_card.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdio.h>

namespace {

using namespace t1v;

// Adds two card-side helpers to the volume fixture. Record reads the card's files and not the
// driver's copies, so a test can tell what was stored from what is only cached. SetCount changes
// the card behind the driver's back.
class Type1StoreTest : public VolumeTableTest {
public:
    // The index is 1-based as in the driver's calls: record 2 is bytes 112 to 223 of the table
    // file. Index 0 has no record and must not be passed.
    Bytes Record(uint32_t index)
    {
        const Bytes t = CardFiles()[VolKey(1, KV_T1_TABLE_FILE)].data;
        return Bytes(t.begin() + (index - 1) * 112, t.begin() + index * 112);
    }
    // Rewrites the token record's container count on the card and drops the copies.
    void SetCount(uint8_t count)
    {
        // The find comes first because the write names no file, only an offset. A failed assertion
        // here leaves this helper alone; the calling test goes on.
        ASSERT_EQ(0u, FatVolFind(ctx_, KV_T1_RECORD_FILE, nullptr, 1, nullptr));
        ASSERT_EQ(0u, FatVolWrite(ctx_, KV_T1_REC_COUNT_AT, 1, &count));
        // The count is in the token record and bounds the container search, so both marks are
        // cleared; otherwise the next call could still work from the old count.
        Type1CacheMarkValid(ctx_, KV_T1_VALID_TOKEN_RECORD | KV_T1_VALID_CONTAINERS, false);
    }
};

TEST_F(Type1StoreTest, TheOneApplication)
{
    Open();
    ClearSent();
    // The seed 7 is a value the call must replace, so the 0 checked afterwards is known to come
    // from the driver.
    uint32_t id = 7;
    EXPECT_EQ(0u, table_.DrvAppOpen(slot_, "any", &id));
    EXPECT_EQ(0u, id);
    id = 7;
    EXPECT_EQ(0u, table_.DrvAppCreate(slot_, "x", nullptr, 0, 0, nullptr, 0, 0, 0, &id));
    EXPECT_EQ(0u, id);
    // 255 is taken as well as 0 for the one application, while 1 is refused.
    EXPECT_EQ(0u, table_.DrvAppGetId(slot_, 255, &id));
    EXPECT_EQ(KV_ERR_PARAM, table_.DrvAppGetId(slot_, 1, &id));
    EXPECT_EQ(0u, table_.DrvAppClose(slot_, 0));
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvAppClose(slot_, 2));
    EXPECT_EQ(0u, table_.DrvAppDelete(slot_, "x"));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Type1StoreTest, ContainersCreateFindListAndNames)
{
    Open();
    uint32_t before = Cache()->u4Count10;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "abc", &a));
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "second", &b));
    EXPECT_EQ(1u, a);
    EXPECT_EQ(2u, b);
    EXPECT_EQ(before + 2, Cache()->u4Count10) << "each creation is published";
    // The name stands at offset 0 of the record and a new container has nothing else set, so the
    // other 109 bytes must be zero.
    Bytes expect(112, 0);
    memcpy(expect.data(), "abc", 3);
    EXPECT_EQ(expect, Record(1));
    EXPECT_EQ(KV_ERR_T1_EXISTS, table_.DrvCntCreate(slot_, 0, "abc", &a));

    struct Find {
        const char *name;
        KvResult rc;
        uint32_t index;
    };
    // "ab" and "abcd" are a shorter and a longer neighbour of "abc"; both must miss, which shows
    // that the whole name is compared and not a prefix.
    const Find finds[] = {{"abc", 0, 1}, {"second", 0, 2}, {"ab", 0xE0603104u, 0}, {"abcd", 0xE0603104u, 0}};
    for (const Find &f : finds) {
        SCOPED_TRACE(f.name);
        uint32_t index = 0;
        EXPECT_EQ(f.rc, table_.DrvCntFind(slot_, 0, f.name, &index));
        EXPECT_EQ(f.index, index);
    }
    uint32_t list[8] = {}, count = 0;
    ASSERT_EQ(0u, table_.DrvCntList(slot_, 0, list, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(1u, list[0]);
    EXPECT_EQ(2u, list[1]);

    char names[32];
    // The buffer is filled with a visible byte so that the zeros checked behind the names must
    // have been written by the driver.
    memset(names, 'x', sizeof(names));
    uint32_t len = sizeof(names);
    ASSERT_EQ(0u, table_.DrvCntListName(slot_, 0, names, &len));
    // The list takes 4 bytes for "abc", 7 for "second" and one closing zero, 12 together. The
    // explicit length is needed because the text holds zeros itself.
    EXPECT_EQ(std::string("abc\0second\0\0", 12), std::string(names, len));
    EXPECT_EQ(Bytes(20, 0), Bytes(names + 12, names + 32)) << "zero-filled over the given length";
    len = 11; // "second" fits with its terminator but not with the spare byte
    EXPECT_EQ(KV_ERR_T1_FULL, table_.DrvCntListName(slot_, 0, names, &len));

    // Index 0 lies below the 1-based range, 3 and 8 are places with no container in them, and 9
    // lies past the last place.
    for (uint32_t index : {0u, 3u, 8u, 9u}) {
        uint32_t id = 5;
        EXPECT_EQ(KV_ERR_T1_BAD_CNT, table_.DrvCntGetId(slot_, 0, index, &id)) << index;
    }
    uint32_t id = 5;
    EXPECT_EQ(0u, table_.DrvCntGetId(slot_, 255, 2, &id));
    EXPECT_EQ(0u, id);

    // A record identical to the cached one sends nothing; a changed one only its span.
    ClearSent();
    ASSERT_EQ(0u, Type1WriteContainer(ctx_, 1, expect.data()));
    EXPECT_EQ(0u, Writes());
    // One byte in the middle of the record now differs from the cached copy, so a single write is
    // enough to bring the card up to date.
    expect[70] = 0x42;
    ASSERT_EQ(0u, Type1WriteContainer(ctx_, 1, expect.data()));
    EXPECT_EQ(1u, Writes());
    EXPECT_EQ(expect, Record(1));
    ExpectImageEqualsCard();

    // A used name after a free record is still refused; a freed record is
    // given again only after the others.
    ASSERT_EQ(0u, Type1WriteContainer(ctx_, 1, Bytes(112, 0).data()));
    // Record 1 is now all zero and therefore free, while "second" is still in record 2. A search
    // that stopped at the first free record would create the name twice.
    EXPECT_EQ(KV_ERR_T1_EXISTS, table_.DrvCntCreate(slot_, 0, "second", &a));
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "third", &a));
    EXPECT_EQ(3u, a);
}

TEST_F(Type1StoreTest, ContainerCountsFromTheCard)
{
    Open();
    // The count works as the number of places, not of containers in use: with 0 there is nowhere
    // to create and nothing to search.
    SetCount(0);
    uint32_t index = 0;
    EXPECT_EQ(KV_ERR_T1_NO_ID, table_.DrvCntCreate(slot_, 0, "a", &index));
    EXPECT_EQ(KV_ERR_T1_NO_CNT, table_.DrvCntFind(slot_, 0, "a", &index));
    // One more than the eight places the driver handles, so the value from the card is refused
    // before it can bound a search.
    SetCount(9);
    EXPECT_EQ(KV_ERR_T1_CHAIN, table_.DrvCntFind(slot_, 0, "a", &index));
    // With one place the first creation fills it and the second finds no free index.
    SetCount(1);
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "a", &index));
    EXPECT_EQ(KV_ERR_T1_NO_ID, table_.DrvCntCreate(slot_, 0, "b", &index));
}

TEST_F(Type1StoreTest, BadContainerInputSendsNothing)
{
    Open();
    uint32_t index = 0, list[8];
    char names[8];
    uint32_t len = sizeof(names);
    const std::string longName(65, 'n');
    ClearSent();
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvCntCreate(slot_, 1, "a", &index));
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvCntFind(slot_, 254, "a", &index));
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvCntList(slot_, 3, list, &index));
    // 256 would become the valid application 0 if it were cut to one byte, so this also checks
    // that the full value is compared.
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvCntListName(slot_, 256, names, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvCntCreate(slot_, 0, longName.c_str(), &index));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvCntCreate(slot_, 0, "", &index));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvCntCreate(slot_, 0, nullptr, &index));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvCntList(slot_, 0, nullptr, &index));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvCntListName(slot_, 0, nullptr, &len));
    EXPECT_TRUE(Sent().empty());
}

// The turn goes round the end of the range to its start; it lives on the
// card, so another program (here: this one after a new hold) goes on from it.
TEST_F(Type1StoreTest, IdsAreGivenInTurnRoundTheirRange)
{
    Open();
    Login();
    // Each class has a two-byte turn in the primary file. Setting its low byte to 0xFF makes the
    // next id 0x2200 + 0xFF = 0x22FF, the last of the range, so the one after it must wrap to
    // 0x2200.
    Primary()[131 + 2 * KV_T1_TURN_SECRET_KEYS] = 0xFF;
    FatVolHoldStarts(ctx_);
    for (uint32_t expect : {0x22FFu, 0x2200u}) {
        uint32_t id = 0;
        ASSERT_EQ(0u, table_.DrvObjectCreate(slot_, 0, 4, 16, &id));
        EXPECT_EQ(expect, id);
        FatVolHoldStarts(ctx_);
    }
    // The turn now stands at 0x2201. Deleting 0x22FF must not move it back.
    ASSERT_EQ(0u, table_.DrvObjectDelete(slot_, 0, 0x22FF));
    uint32_t id = 0;
    ASSERT_EQ(0u, table_.DrvObjectCreate(slot_, 0, 4, 16, &id));
    EXPECT_EQ(0x2201u, id) << "the freed id waits for the others";
}

TEST_F(Type1StoreTest, ObjectsIdsDataAndListing)
{
    Open();
    Login();
    // Ids of a class in turn from its base.
    struct Create {
        uint32_t cls, id;
        KvResult rc;
        uint32_t expect;
    };
    // An id of 0 asks the driver to choose: class 4 counts from 0x2200, class 0 from 0x2300 and
    // class 0x8000 from 0x2400. Class 1 has no such choice and needs an explicit id, as used
    // further down. A given id is kept only when it lies in the range of its class, so 0x2200 is
    // refused for class 0.
    const Create creates[] = {
        {4, 0, 0, 0x2200},
        {4, 0, 0, 0x2201},
        {0, 0, 0, 0x2300},
        {0x8000, 0, 0, 0x2400},
        {1, 0, KV_ERR_SLOT_PARAM, 0},
        {7, 0, KV_ERR_SLOT_PARAM, 0},
        {0, 0x2305, 0, 0x2305},
        {0, 0x2200, KV_ERR_SLOT_PARAM, 0},
    };
    for (const Create &c : creates) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cls << " " << c.id);
        uint32_t id = c.id;
        EXPECT_EQ(c.rc, table_.DrvObjectCreate(slot_, 0, c.cls, 16, &id));
        if (c.rc == 0) {
            EXPECT_EQ(c.expect, id);
        }
    }
    ASSERT_EQ(0u, table_.DrvObjectDelete(slot_, 0, 0x2200));
    uint32_t id = 0;
    ASSERT_EQ(0u, table_.DrvObjectCreate(slot_, 0, 4, 16, &id));
    EXPECT_EQ(0x2202u, id) << "a freed id is given again only after the others";

    // Data round trip; an empty object reads back with length 0.
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(0u, table_.DrvObjectWrite(slot_, 0, 0x2201, data.data(), 16));
    uint8_t buf[16];
    // Too small on purpose: the refused read puts the needed 16 into len, and the next read uses
    // that value as its buffer size.
    uint32_t len = 4;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, table_.DrvObjectRead(slot_, 0, 0x2201, buf, &len));
    EXPECT_EQ(16u, len);
    ASSERT_EQ(0u, table_.DrvObjectRead(slot_, 0, 0x2201, buf, &len));
    EXPECT_EQ(data, Bytes(buf, buf + 16));
    EXPECT_EQ(data, CardFiles()[VolKey(2, 0x2201)].data);
    id = 0;
    // The explicit 0x2305 created above did not move the turn of its class, so the id after 0x2300
    // is 0x2301 and not 0x2306.
    ASSERT_EQ(0u, table_.DrvObjectCreate(slot_, 0, 0, 0, &id));
    EXPECT_EQ(0x2301u, id);
    len = sizeof(buf);
    ASSERT_EQ(0u, table_.DrvObjectRead(slot_, 0, 0x2301, buf, &len));
    EXPECT_EQ(0u, len);

    // A key object of container 1: its length and presence go into the record.
    uint32_t cnt = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "keys", &cnt));
    // In a key object id the top digit is the kind, the next the key spec and the low byte the
    // 0-based container. 0x7100 is thus the spec 1 certificate of container 1.
    id = 0x7100;
    ASSERT_EQ(0u, table_.DrvObjectCreate(slot_, 0, 1, 16, &id));
    ASSERT_EQ(0u, table_.DrvObjectWrite(slot_, 0, 0x7100, data.data(), 16));
    Bytes rec = Record(1);
    EXPECT_EQ(16u, Le32(rec, 76));
    EXPECT_EQ(0x02, rec[102]);
    // The spec 2 private key of the same container. Its length and presence have places of their
    // own in the record, at 96 and 65 instead of 76 and 102.
    id = 0x6200;
    ASSERT_EQ(0u, table_.DrvObjectCreate(slot_, 0, 3, 8, &id));
    ASSERT_EQ(0u, table_.DrvObjectWrite(slot_, 0, 0x6200, data.data(), 8));
    EXPECT_EQ(8u, Le32(Record(1), 96));
    EXPECT_EQ(0x02, Record(1)[65]);

    // The count goes in as the capacity of the array and comes back as the number of ids, so it is
    // set again before the second listing.
    uint32_t ids[16], count = 16;
    ASSERT_EQ(0u, table_.DrvObjectList(slot_, 0, 0, ids, &count));
    // Object files in block order, then the container's key objects.
    EXPECT_EQ((std::vector<uint32_t>{0x2300, 0x2305, 0x2301, 0x7100}),
              std::vector<uint32_t>(ids, ids + count));
    count = 16;
    ASSERT_EQ(0u, table_.DrvObjectList(slot_, 0, 1, ids, &count));
    // 0x2202 comes before the older 0x2201 because it took the block that deleting 0x2200 had
    // freed.
    EXPECT_EQ((std::vector<uint32_t>{0x2202, 0x2201, 0x2400, 0x6200}),
              std::vector<uint32_t>(ids, ids + count));

    ASSERT_EQ(0u, table_.DrvObjectDelete(slot_, 0, 0x7100));
    EXPECT_EQ(0u, Le32(Record(1), 76));
    EXPECT_EQ(0x00, Record(1)[102]);
    EXPECT_EQ(0u, CardFiles().count(VolKey(1, 0x7100)));

    // Key object ids must name a container below the count and key spec 1 or 2.
    for (uint32_t bad : {0x7108u, 0x7300u, 0x5000u}) {
        id = bad;
        EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvObjectCreate(slot_, 0, bad >> 12 == 7 ? 1 : 2, 4, &id)) << bad;
    }
    ExpectImageEqualsCard();
}

TEST_F(Type1StoreTest, FilterKeyPairIdsAndContainerHandles)
{
    Open();
    uint32_t cnt = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "c", &cnt));
    uint32_t ids[] = {0x2200, 0x2300, 0x7100, 0x9999, 0x2301, 0x7300, 0x2301};
    uint32_t count = 7;
    ASSERT_EQ(0u, table_.DrvObjectFilter(slot_, 0, 0, ids, &count));
    ASSERT_EQ(3u, count);
    // The filter works in place: a kept id moves to the front and its old place becomes 0. 0x2300
    // moves from 1 to 0, then 0x2301 from 4 to 1 and from 6 to 2. Duplicates are kept, and entries
    // past the count are leftovers that callers must not use.
    EXPECT_EQ((std::vector<uint32_t>{0x2300, 0x2301, 0x2301, 0x9999, 0, 0x7300, 0}),
              std::vector<uint32_t>(ids, ids + 7));
    uint32_t keys[] = {0x2200, 0x7100, 0x7300};
    count = 3;
    ASSERT_EQ(0u, table_.DrvObjectFilter(slot_, 0, 1, keys, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(0x7100u, keys[0]);

    // Containers are named by their 1-based index; the ids carry the 0-based
    // one, so each id maps back to the container it came from.
    uint32_t pub = 0, pri = 0, cert = 0;
    // Container 4 with key spec 2 gives low byte 4 - 1 = 3 and second digit 2; the top digit 5, 6
    // or 7 tells public key, private key and certificate apart.
    ASSERT_EQ(0u, table_.DrvObjectGetKeyPairId(slot_, 0, 4, 2, &pub, &pri, &cert));
    EXPECT_EQ(0x5203u, pub);
    EXPECT_EQ(0x6203u, pri);
    EXPECT_EQ(0x7203u, cert);
    // Spec 0x11 gives the same id digit as spec 1, and outputs the caller does not want may be
    // null.
    ASSERT_EQ(0u, table_.DrvObjectGetKeyPairId(slot_, 0, 1, 0x11, nullptr, &pri, nullptr));
    EXPECT_EQ(0x6100u, pri);
    EXPECT_EQ(KV_ERR_T1_BAD_CNT, table_.DrvObjectGetKeyPairId(slot_, 0, 0, 1, &pub, &pri, &cert));

    uint32_t index = 0, spec = 0;
    ASSERT_EQ(0u, table_.DrvObjectGetCntHandle(slot_, 0, 0x6203, &index, &spec));
    EXPECT_EQ(4u, index);
    EXPECT_EQ(2u, spec);
    // Only container 1 was created, yet all eight indices map both ways: the mapping is computed
    // from the numbers and does not ask whether the container exists.
    for (uint32_t i = 1; i <= 8; ++i) {
        ASSERT_EQ(0u, table_.DrvObjectGetKeyPairId(slot_, 0, i, 1, &pub, &pri, &cert));
        for (uint32_t id : {pub, pri, cert}) {
            ASSERT_EQ(0u, table_.DrvObjectGetCntHandle(slot_, 0, id, &index, &spec)) << std::hex << id;
            EXPECT_EQ(i, index) << std::hex << id;
            EXPECT_EQ(1u, spec);
        }
    }
    // The refusals in turn: an id that is no key object, a key spec of 3, and an application other
    // than 0.
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvObjectGetCntHandle(slot_, 0, 0x2300, &index, &spec));
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvObjectGetCntHandle(slot_, 0, 0x7300, &index, &spec));
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvObjectGetCntHandle(slot_, 1, 0x6203, &index, &spec));
}

TEST_F(Type1StoreTest, CertificatesAndContainerInformation)
{
    Open();
    uint32_t cnt = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "certs", &cnt));
    const uint32_t unit = ctx_->blkGeom.u4UnitSize;
    // Two and a half units, so the certificate takes three units and the last is only partly
    // filled; its true length must come from the stored length.
    Bytes cert(2 * unit + unit / 2);
    for (size_t i = 0; i < cert.size(); ++i)
        cert[i] = (uint8_t)(i * 7 + 1);
    uint32_t len = 0;
    EXPECT_EQ(KV_ERR_T1_CERT, table_.DrvCntReadCert(slot_, 0, cnt, 1, nullptr, &len));
    ClearSent();
    ASSERT_EQ(0u, table_.DrvCntWriteCert(slot_, 0, cnt, 1, cert.data(), (uint32_t)cert.size()));
    // Units, then the table, then the record: the writes in the order sent,
    // each named by the file selected before it.
    std::string order;
    uint16_t selected = 0;
    // In these commands byte 1 is the instruction. 0xA4 selects a file, with its id in bytes 5 and
    // 6; 0xD6 writes to the selected file, with the offset in bytes 2 and 3. The selection has to
    // be followed because a write alone does not say which file it changes.
    for (const Bytes &c : Sent()) {
        if (c[1] == 0xA4 && c.size() >= 7)
            selected = (uint16_t)(c[5] << 8 | c[6]);
        else if (c[1] == 0xD6) {
            char step = selected == 0x5555 ? 'u' : (c[2] << 8 | c[3]) == 153 ? 't' : 'r';
            // Repeated writes of one kind count once, so several unit writes still give a single
            // "u" and the check does not depend on the unit size.
            if (order.empty() || order.back() != step)
                order += step;
        }
    }
    // The record goes last, so a write that fails earlier never leaves a record that names a
    // certificate not fully stored.
    EXPECT_EQ("utr", order);
    EXPECT_EQ(cert, ReadCert(Primary(), Certs(), 1));
    Bytes rec = Record(cnt);
    EXPECT_EQ(1, rec[102]);
    EXPECT_EQ(1, rec[106]);
    EXPECT_EQ(cert.size(), Le32(rec, 108));
    // An occupied place is refused, not overwritten, even by shorter data.
    EXPECT_EQ(KV_ERR_T1_EXISTS, table_.DrvCntWriteCert(slot_, 0, cnt, 1, cert.data(), 4));

    len = 0;
    ASSERT_EQ(0u, table_.DrvCntReadCert(slot_, 0, cnt, 1, nullptr, &len));
    EXPECT_EQ(cert.size(), len);
    Bytes back(len);
    len = 10;
    // A short buffer is refused but len still receives the full length, which the next call relies
    // on.
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, table_.DrvCntReadCert(slot_, 0, cnt, 1, back.data(), &len));
    EXPECT_EQ(cert.size(), len);
    ASSERT_EQ(0u, table_.DrvCntReadCert(slot_, 0, cnt, 1, back.data(), &len));
    EXPECT_EQ(cert, back);
    // A second certificate takes the next free units.
    ASSERT_EQ(0u, table_.DrvCntWriteCert(slot_, 0, cnt, 2, cert.data(), 8));
    EXPECT_EQ(Bytes(cert.begin(), cert.begin() + 8), ReadCert(Primary(), Certs(), 2));
    // Units are kept as a bit mask. The first certificate holds bits 0 to 2, so the 8-byte one
    // gets the next bit, 1 << 3 = 0x08.
    EXPECT_EQ(0x08u, Le32(Primary(), 161 + 8)) << "unit 3 after units 0-2";

    BlkCntInfoTag info;
    // The fill pattern makes any checked field the driver leaves unset show up as 0xCC bytes.
    memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(0u, table_.DrvCntGetInfo(slot_, 0, cnt, &info));
    EXPECT_STREQ("certs", info.szName);
    EXPECT_EQ(5u, info.u4NameLen);
    EXPECT_EQ(cnt, info.u1Index);
    // Key spec 1 is reported as the exchange key and key spec 2 as the signing key, so the long
    // certificate appears here and the 8-byte one under blkSignKey.
    EXPECT_EQ(KV_CNT_KEY_CERT, info.blkExchangeKey.u4Flags);
    EXPECT_EQ(cert.size(), info.blkExchangeKey.u4CertLen);
    EXPECT_EQ(8u, info.blkSignKey.u4CertLen);
    EXPECT_EQ(KV_ERR_T1_BAD_CNT, table_.DrvCntGetInfo(slot_, 0, cnt + 1, &info));
    ExpectImageEqualsCard();
}

TEST_F(Type1StoreTest, ChangeLabel)
{
    Open();
    uint8_t *rec = nullptr;
    // Loads the record so that its copy is valid beforehand; without this the later check that the
    // mark is cleared could pass without the label change doing anything.
    ASSERT_EQ(0u, Type1LoadTokenRecord(ctx_, &rec));
    uint32_t before = Cache()->u4Count10;
    ASSERT_EQ(0u, table_.DrvChangeLabel(slot_, "new label", 9));
    Bytes card = CardFiles()[VolKey(1, KV_T1_RECORD_FILE)].data;
    // The label field is 33 bytes from offset 4: 32 for the text, zero-filled, and the last for
    // its length. That is why a label of 33 characters is refused below.
    Bytes field(33, 0);
    memcpy(field.data(), "new label", 9);
    field[32] = 9;
    EXPECT_EQ(field, Bytes(card.begin() + 4, card.begin() + 37));
    EXPECT_FALSE(Type1CacheValid(ctx_, KV_T1_VALID_TOKEN_RECORD));
    EXPECT_EQ(before + 1, Cache()->u4Count10);
    ClearSent();
    const std::string longLabel(33, 'l');
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvChangeLabel(slot_, longLabel.c_str(), 33));
    EXPECT_TRUE(Sent().empty());
}

// A self-signed P-256 certificate with the given validity (UTC).
Bytes MakeCert(const char *notBefore, const char *notAfter)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    ASN1_TIME_set_string(X509_getm_notBefore(x), notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(x), notAfter);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"dates", -1, -1, 0);
    // Using the subject as issuer makes the certificate self-signed. Names, dates and key must all
    // be in place before the signing call, as the signature covers them.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    int n = i2d_X509(x, nullptr);
    Bytes der(n > 0 ? n : 0);
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and der
    // keeps its own start.
    unsigned char *p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

TEST_F(Type1StoreTest, DatesMoveToUtcPlus8)
{
    // Each date is eight hours after the UTC time: 16:30 on 31 December becomes 00:30 on 1
    // January. The cases cross a year end, February in a common and a leap year, and a 30-day
    // month. 15:59:59 is the last second that stays on its day, and 16:00:00 the first that does
    // not.
    const struct {
        const char *utc, *date;
    } cases[] = {
        {"20231231163000", "20240101"}, {"20230228170000", "20230301"}, {"20240228170000", "20240229"},
        {"20230430200000", "20230501"}, {"20230430155959", "20230430"}, {"20231130160000", "20231201"},
    };
    for (const auto &c : cases) {
        // The result is exactly eight digits with no terminator, so it is compared by length.
        char out[8];
        ASSERT_EQ(0u, Type1DateUtc8(c.utc, out)) << c.utc;
        EXPECT_EQ(std::string(c.date), std::string(out, 8)) << c.utc;
    }
}

TEST_F(Type1StoreTest, DeviceParameters)
{
    Open();
    uint32_t value = 0x12345678, len = 4, out = 0;
    ClearSent();
    // Parameter 9 is a four-byte value that is set and read back without a command to the card.
    ASSERT_EQ(0u, table_.DrvSetDevParam(slot_, 9, (const uint8_t *)&value, 4, 0));
    ASSERT_EQ(0u, table_.DrvGetDevParam(slot_, 9, (uint8_t *)&out, &len));
    EXPECT_EQ(value, out);
    len = 3;
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, table_.DrvGetDevParam(slot_, 9, (uint8_t *)&out, &len));
    // Parameter 10 can be set, as below, but not read; 11 is refused when set.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvGetDevParam(slot_, 10, (uint8_t *)&out, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvSetDevParam(slot_, 11, (const uint8_t *)&value, 4, 0));
    EXPECT_TRUE(Sent().empty());

    uint32_t cnt = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "dated", &cnt));
    // The second word is the container and the third the key spec whose certificate supplies the
    // dates. Before a certificate is stored there, the call fails.
    const uint32_t words[3] = {0, cnt, 1};
    EXPECT_EQ(KV_ERR_T1_CERT, table_.DrvSetDevParam(slot_, 10, (const uint8_t *)words, 12, 0));
    Bytes cert = MakeCert("20231231163000Z", "20240228170000Z");
    ASSERT_FALSE(cert.empty());
    ASSERT_EQ(0u, table_.DrvCntWriteCert(slot_, 0, cnt, 1, cert.data(), (uint32_t)cert.size()));
    ASSERT_EQ(0u, table_.DrvSetDevParam(slot_, 10, (const uint8_t *)words, 12, 0));
    Bytes expect = {1, 1, 17, 2};
    // Both ends of the validity move to the next day in UTC+8: 16:30 on 31 December gives
    // 20240101, and 17:00 on 28 February 2024 gives 20240229.
    for (char ch : std::string("2024010120240229"))
        expect.push_back((uint8_t)ch);
    EXPECT_EQ(expect, Bytes(Primary().begin() + 225, Primary().begin() + 225 + expect.size()));
    ClearSent();
    ASSERT_EQ(0u, table_.DrvSetDevParam(slot_, 10, (const uint8_t *)words, 12, 0));
    EXPECT_EQ(0u, Writes()) << "a second call changes nothing";
    ExpectImageEqualsCard();
}

// The peak resident size of this process in KiB.
uint64_t PeakKiB()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    uint64_t kib = 0;
    // VmHWM is the highest resident size so far, not the current one, so a buffer already freed
    // still shows. The result stays 0 when the line cannot be read.
    while (f && fgets(line, sizeof(line), f))
        if (sscanf(line, "VmHWM: %lu kB", &kib) == 1)
            break;
    if (f)
        fclose(f);
    return kib;
}

// A container record (a damaged volume, or another process's shared cache)
// that claims a certificate longer than its slot of the certificate table:
// refused before a buffer of the claimed size is made.
TEST_F(Type1StoreTest, ACertificateLengthBeyondItsTableSlotAllocatesNothing)
{
    Open();
    uint32_t cnt = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "claims", &cnt));
    Bytes cert = MakeCert("20231231163000Z", "20240228170000Z");
    ASSERT_EQ(0u, table_.DrvCntWriteCert(slot_, 0, cnt, 1, cert.data(), (uint32_t)cert.size()));
    uint8_t *rec = nullptr;
    // rec points into the driver's own copy, so the change below reaches the next call without a
    // write to the card.
    ASSERT_EQ(0u, Type1ResolveContainer(ctx_, cnt, &rec));
    // 256 MiB, far above the 16 MiB of growth allowed at the end, so filling a buffer of this size
    // could not pass as ordinary noise.
    const uint32_t claimed = 0x10000000;
    memcpy(rec + Type1KeyBlockAt(1) + KV_T1_KB_CERT_LEN, &claimed, 4);
    // The peak starts again from the present size.
    FILE *reset = fopen("/proc/self/clear_refs", "w");
    ASSERT_NE(nullptr, reset);
    // Writing 5 to clear_refs resets the peak resident size on Linux. Without it an earlier,
    // higher peak could hide a new allocation.
    fputs("5", reset);
    fclose(reset);
    const uint64_t before = PeakKiB();
    const uint32_t words[3] = {0, cnt, 1};
    EXPECT_EQ(KV_ERR_T1_CERT, table_.DrvSetDevParam(slot_, 10, (const uint8_t *)words, 12, 0));
    EXPECT_LT(PeakKiB(), before + 16 * 1024) << "a buffer of the claimed length was made";
}

TEST_F(Type1StoreTest, AFailedTableWriteLeavesTheRecord)
{
    Open();
    uint32_t cnt = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "fails", &cnt));
    Bytes before = Record(cnt);
    Bytes cert(40, 0x5A);
    // Fails only writes at offset 153, where the certificate table is. The units before it go
    // through, so the failure falls between the units and the record.
    wire().fail = [](const Bytes &c) { return c[1] == 0xD6 && (c[2] << 8 | c[3]) == 153; };
    EXPECT_EQ(KV_T1_SW(0x6A80), table_.DrvCntWriteCert(slot_, 0, cnt, 2, cert.data(), 40));
    wire().fail = nullptr;
    EXPECT_EQ(before, Record(cnt));
    uint32_t len = 0;
    EXPECT_EQ(KV_ERR_T1_CERT, table_.DrvCntReadCert(slot_, 0, cnt, 2, nullptr, &len));
}

// A container record held back for its stored object goes on the card only
// over the record the span took: a container another program made in its
// place meanwhile (while the span stood aside for a person) stays, and the
// object's write answers that the container is not the one it was.
TEST_F(Type1StoreTest, AHeldRecordIsNotWrittenOverAnotherProgramsContainer)
{
    Open();
    uint32_t cnt = 0;
    const Bytes key(60, 0x4B);
    Bytes other(112, 0);
    memcpy(other.data(), "theirs", 6);
    {
        // While this object lives, a new container's record is held back from the card. The inner
        // block ends its life before the last check, which therefore also covers what happens when
        // the span closes.
        const SlotCreation span;
        ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "mine", &cnt));
        EXPECT_EQ(Bytes(112, 0), Record(cnt)) << "the record waits for its object";
        // The other program's container, in a hold of its own.
        FatVolHoldStarts(ctx_);
        ASSERT_EQ(0u, FatVolFind(ctx_, KV_T1_TABLE_FILE, nullptr, 1, nullptr));
        ASSERT_EQ(0u, FatVolWrite(ctx_, (cnt - 1) * 112, 112, other.data()));
        FatVolHoldStarts(ctx_);
        // Drops the cached containers so that the driver has to meet the other program's record
        // instead of its own earlier copy.
        Type1CacheMarkValid(ctx_, KV_T1_VALID_CONTAINERS, false);
        const SlotWholeChange change(1);
        // 0x6200 + cnt - 1 is the spec 2 private key of the container created above; writing it is
        // what would release the held record.
        EXPECT_EQ(KV_ERR_T1_BAD_CNT, table_.DrvObjectWrite(slot_, 0, 0x6200 + cnt - 1, key.data(), 60));
    }
    EXPECT_EQ(other, Record(cnt));
}

} // namespace
