// The command exchange as the token sees it: ENVELOPE chaining, 6AA6 and 61xx
// follow-ups, the single repetition on lost-session codes and the bounds on
// answer size and follow-up rounds.
#include "transport_slot_fake.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a recognisable command of at least 5 bytes. As 7 is odd, the values repeat only every 256
// bytes, so 255-byte pieces that are swapped or lost show up when the test joins them again.
Bytes Extended(uint32_t length)
{
    Bytes c(length);
    for (uint32_t i = 0; i < length; ++i)
        c[i] = (uint8_t)(i * 7 + 1);
    c[4] = 0; // extended-length marker
    return c;
}

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

class ApduSendTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    // Runs one exchange against the fake transport and trims the output to the reported length. On
    // an error the output is emptied, so a test cannot mistake leftover bytes for an answer.
    KvResult Send(const Bytes &command, uint32_t chaining, Bytes *out, uint32_t capacity = 4096)
    {
        ApduSenderContext ctx = {fake::Transmit, chaining, (void *)1, 0};
        out->assign(capacity, 0);
        uint32_t len = capacity;
        KvResult rc = DevApduSend(&ctx, command.data(), (uint32_t)command.size(), out->data(), &len);
        out->resize(rc == 0 ? len : 0);
        return rc;
    }

    const std::vector<Bytes> &Sent() { return fake::world().sent; }
};

TEST_F(ApduSendTest, ChainingSplitsOnlyExtendedCommandsWhenAsked)
{
    // The 600 bytes split into 255 + 255 + 90, and an empty piece closes the chain. Exactly 255
    // bytes still need that closing piece. The 6-byte command has a zero byte 4 as well but must
    // go out whole, so that byte alone does not decide.
    struct Case {
        const char *what;
        Bytes command;
        uint32_t chaining;
        std::vector<size_t> pieceLengths; // empty: sent unchanged in one exchange
    } cases[] = {
        {"600-byte extended, chaining", Extended(600), 1, {255, 255, 90, 0}},
        {"600-byte extended, no chaining", Extended(600), 0, {}},
        {"6-byte command with byte 4 zero", Bytes{0x00, 0xB0, 0x00, 0x00, 0x00, 0x10}, 1, {}},
        {"short command with Lc", Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 1, {}},
        {"exactly 255 bytes", Extended(255), 1, {255, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::Reset();
        Bytes out;
        ASSERT_EQ(0u, Send(c.command, c.chaining, &out));
        // An empty list means one exchange with the command byte for byte as given.
        if (c.pieceLengths.empty()) {
            ASSERT_EQ(1u, Sent().size());
            EXPECT_EQ(c.command, Sent()[0]);
            continue;
        }
        ASSERT_EQ(c.pieceLengths.size(), Sent().size());
        Bytes joined;
        for (size_t i = 0; i < Sent().size(); ++i) {
            const Bytes &s = Sent()[i];
            // Every piece carries its own 5-byte header, whose last byte is the piece length; the
            // closing piece is the header alone.
            ASSERT_EQ(5 + c.pieceLengths[i], s.size());
            EXPECT_EQ((Bytes{0x00, 0xC2, 0x00, 0x00, (uint8_t)c.pieceLengths[i]}),
                      Bytes(s.begin(), s.begin() + 5));
            joined.insert(joined.end(), s.begin() + 5, s.end());
        }
        // With the headers stripped, the pieces must give back the whole command, including its
        // own header.
        EXPECT_EQ(c.command, joined);
    }
}

TEST_F(ApduSendTest, FollowUpAnswersAreJoinedInOrder)
{
    // The low byte of 61xx is the length asked for in the next C0 command: 0x6110 leads to 00 C0
    // 00 00 10. 6AA6 leads to a fixed A6 command with length 08 instead. Data that comes with
    // either status word counts as part of the answer, so the second case expects 2 + 4 + 8 = 14
    // bytes.
    struct Case {
        const char *what;
        std::vector<fake::Answer> answers;
        std::vector<Bytes> followUps; // commands after the first
        Bytes expected;
    } cases[] = {
        {"61 10, 61 05, 90 00",
         {{Filled(3, 0xA1), 0x6110}, {Filled(0x10, 0xB2), 0x6105}, {Filled(5, 0xC3), 0x9000}},
         {{0x00, 0xC0, 0x00, 0x00, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x05}},
         [] {
             Bytes e = Filled(3, 0xA1);
             Bytes b = Filled(0x10, 0xB2), c = Filled(5, 0xC3);
             e.insert(e.end(), b.begin(), b.end());
             e.insert(e.end(), c.begin(), c.end());
             return e;
         }()},
        {"6A A6 then 61 08",
         {{Filled(2, 0x11), 0x6AA6}, {Filled(4, 0x22), 0x6108}, {Filled(8, 0x33), 0x9000}},
         {{0x00, 0xA6, 0x00, 0x00, 0x08}, {0x00, 0xC0, 0x00, 0x00, 0x08}},
         [] {
             Bytes e = Filled(2, 0x11);
             Bytes b = Filled(4, 0x22), c = Filled(8, 0x33);
             e.insert(e.end(), b.begin(), b.end());
             e.insert(e.end(), c.begin(), c.end());
             return e;
         }()},
        {"6A A6 twice then 90 00",
         {{{}, 0x6AA6}, {{}, 0x6AA6}, {Filled(1, 0x44), 0x9000}},
         {{0x00, 0xA6, 0x00, 0x00, 0x08}, {0x00, 0xA6, 0x00, 0x00, 0x08}},
         Filled(1, 0x44)},
    };
    const Bytes command = {0x80, 0x10, 0x00, 0x00, 0x00};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::Reset();
        fake::world().answers.assign(c.answers.begin(), c.answers.end());
        Bytes out;
        ASSERT_EQ(0u, Send(command, 0, &out));
        EXPECT_EQ(c.expected, out);
        // The exact count also catches a surplus follow-up after 9000.
        ASSERT_EQ(1 + c.followUps.size(), Sent().size());
        for (size_t i = 0; i < c.followUps.size(); ++i)
            EXPECT_EQ(c.followUps[i], Sent()[i + 1]);
    }
}

TEST_F(ApduSendTest, EndlessFollowUpsAndOversizedAnswersEndWithAnError)
{
    const Bytes command = {0x80, 0x10, 0x00, 0x00, 0x00};
    // The fake gives the same answer for ever, so only a limit inside DevApduSend can end the
    // loop. The bound is the first command plus KV_APDU_MAX_ROUNDS follow-ups; the room of 65536
    // bytes takes as many one-byte answers.
    for (uint16_t sw : {0x6110, 0x6AA6}) {
        SCOPED_TRACE(sw);
        fake::Reset();
        fake::world().answers.push_back({Filled(1, 0x55), sw});
        fake::world().repeatLastAnswer = true;
        Bytes out;
        EXPECT_NE(0u, Send(command, 0, &out, 1u << 16));
        EXPECT_LE(Sent().size(), 1u + KV_APDU_MAX_ROUNDS);
    }

    // Two 61xx parts of 40 bytes do not fit in 64: the second is refused and
    // the guard bytes after the caller's room stay as they were.
    fake::Reset();
    // 0x6128 announces 0x28 = 40 more bytes, which makes 80 in total against a room of 64.
    fake::world().answers = {{Filled(40, 0x01), 0x6128}, {Filled(40, 0x02), 0x9000}};
    ApduSenderContext ctx = {fake::Transmit, 0, (void *)1, 0};
    // The last 16 bytes lie beyond the length passed in and serve as guard.
    Bytes buffer(64 + 16, 0xEE);
    uint32_t len = 64;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, DevApduSend(&ctx, command.data(), 5, buffer.data(), &len));
    // The first part did fit, yet the length must be 0, so a caller never takes a partial answer
    // for a full one.
    EXPECT_EQ(0u, len);
    EXPECT_EQ(Filled(16, 0xEE), Bytes(buffer.begin() + 64, buffer.end()));
}

// With neither buffer nor length the follow-up is still fetched, hence two commands sent, and the
// result is that of the last status word. A null context is refused with a parameter error.
TEST_F(ApduSendTest, AnswersWithoutABufferAreDropped)
{
    fake::world().answers = {{Filled(10, 0x01), 0x610A}, {Filled(10, 0x02), 0x9000}};
    ApduSenderContext ctx = {fake::Transmit, 0, (void *)1, 0};
    const uint8_t command[5] = {0x80, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(0u, DevApduSend(&ctx, command, 5, nullptr, nullptr));
    EXPECT_EQ(2u, Sent().size());
    EXPECT_EQ(KV_ERR_DEV_PARAM, DevApduSend(nullptr, command, 5, nullptr, nullptr));
}

// Slot-level exchange on a slot backed by the made-up transport.
class SlotTransmitTest : public ::testing::Test {
protected:
    // Brings up the slot layer with a single fake device and keeps pointers to its local and
    // shared records, so tests can set and inspect flags directly. TearDown closes the layer again
    // for the next test.
    void SetUp() override
    {
        fake::Reset();
        fake::Plug(0x2B4CC10F, 1);
        DeviceFilterBlock filter = fake::OpenFilter();
        ASSERT_EQ(0u, DevSlotInit(&filter));
        // The count goes in as the room of the array and comes back as the number of slots found.
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
        ASSERT_EQ(0u, DevSlotGetRecords(slot_, &local_, &record_));
        // Forgets whatever the setup sent, so a test counts only its own commands.
        fake::world().sent.clear();
    }
    void TearDown() override { EXPECT_EQ(0u, DevSlotFinal()); }

    uint32_t slot_ = 0;
    DeviceSlotLocal *local_ = nullptr;
    DeviceSlotRecord *record_ = nullptr;
};

// A login keeper of the test: how it answers, its calls, and the slot it
// sends one command of its own to, as a verification would.
struct TestKeeper {
    static KvResult verified;
    static uint32_t calls, sendsTo;
    // Sends through DevSlotTransmit from inside another DevSlotTransmit call, so its command takes
    // the next scripted answer. An error of its own command wins over the preset result.
    static KvResult Keep(uint32_t slot)
    {
        ++calls;
        // Only zero or nonzero matters here; the command goes to the slot passed in.
        if (!sendsTo)
            return verified;
        const uint8_t verify[] = {0x80, 0x18, 0x00, 0x01, 0x00};
        uint8_t out[16];
        uint32_t len = sizeof(out);
        const KvResult own = DevSlotTransmit(slot, kTransmitPlain, verify, sizeof(verify), out, &len);
        return own != 0 ? own : verified;
    }
};
KvResult TestKeeper::verified = 0;
uint32_t TestKeeper::calls = 0, TestKeeper::sendsTo = 0;

TEST_F(SlotTransmitTest, LostSessionCodesRepeatTheCommandOnce)
{
    const Bytes command = {0x80, 0x20, 0x00, 0x00, 0x00};
    Bytes wait = {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0x00, 0x00};
    // 6FFB and 6FFF drop the session flag and 6FFA keeps it, but each allows one repetition in
    // total: 6FFA followed by 6FFB stops after two sends with the third answer unused. The wait
    // command is not repeated at all. 6982 calls the keeper, and the command is repeated only if
    // the keeper succeeds: command, verification and repetition make three sends.
    struct Case {
        const char *what;
        Bytes command;
        std::vector<uint16_t> sws;
        KvResult expected;
        size_t sends;
        bool sessionKept;
        // With a login keeper: whether it sends its verification, and what
        // it answers; the calls it gets.
        enum { kNoKeeper, kSendsAndVerifies, kSendsAndFails, kHasNoLogin } keeper = kNoKeeper;
        uint32_t keeperCalls = 0;
    } cases[] = {
        {"6FFB for ever", command, {0x6FFB, 0x6FFB, 0x6FFB}, 0xE0616FFBu, 2, false},
        {"6FFF then success", command, {0x6FFF, 0x9000}, 0, 2, false},
        {"6FFA for ever", command, {0x6FFA, 0x6FFA, 0x6FFA}, 0xE0616FFAu, 2, true},
        {"6FFA then 6FFB", command, {0x6FFA, 0x6FFB, 0x9000}, 0xE0616FFBu, 2, false},
        {"wait command answered 6FFB", wait, {0x6FFB, 0x9000}, 0xE0616FFBu, 1, false},
        {"other status word", command, {0x6982, 0x9000}, 0xE0616982u, 1, true},
        {"login lost, kept", command, {0x6982, 0x9000, 0x9000}, 0, 3, true, Case::kSendsAndVerifies, 1},
        {"login lost, kept, refused again",
         command,
         {0x6982, 0x9000, 0x6982, 0x9000},
         0xE0616982u,
         3,
         true,
         Case::kSendsAndVerifies,
         1},
        {"login lost, the keeper's verification refused",
         command,
         {0x6982, 0x6982, 0x9000},
         0xE0616982u,
         2,
         true,
         Case::kSendsAndFails,
         1},
        {"login lost, no login of this process",
         command,
         {0x6982, 0x9000},
         0xE0616982u,
         1,
         true,
         Case::kHasNoLogin,
         1},
        {"other status word with a keeper",
         command,
         {0x6A82, 0x9000},
         0xE0616A82u,
         1,
         true,
         Case::kSendsAndVerifies,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::world().sent.clear();
        fake::world().answers.clear();
        // Answers are used up in order by the command, the keeper's verification and the
        // repetition alike. Surplus entries would let a needless repetition succeed and so be
        // noticed.
        for (uint16_t sw : c.sws)
            fake::world().answers.push_back({{}, sw});
        // The flag is raised by hand, without a real secure setup, just to see which codes clear
        // it.
        local_->session.flags = KV_SLOT_SESSION_UP;
        TestKeeper::calls = 0;
        // The comparison yields 0 or 1, which is enough for the keeper's test for nonzero.
        TestKeeper::sendsTo = c.keeper == Case::kSendsAndVerifies || c.keeper == Case::kSendsAndFails;
        TestKeeper::verified = c.keeper == Case::kHasNoLogin ? 0xE060300Du : 0;
        DevSlotSetLoginKeeper(c.keeper == Case::kNoKeeper ? nullptr : TestKeeper::Keep);
        uint8_t out[16];
        uint32_t len = sizeof(out);
        EXPECT_EQ(c.expected, DevSlotTransmit(slot_, kTransmitPlain, c.command.data(),
                                              (uint32_t)c.command.size(), out, &len));
        // The keeper is taken out after each case so that it does not act in later cases or tests.
        DevSlotSetLoginKeeper(nullptr);
        EXPECT_EQ(c.sends, fake::world().sent.size());
        EXPECT_EQ(c.sessionKept, (local_->session.flags & KV_SLOT_SESSION_UP) != 0);
        EXPECT_EQ(c.keeperCalls, TestKeeper::calls);
    }
}

TEST_F(SlotTransmitTest, ChainingFlagAndGoneTokenFollowTheRecord)
{
    Bytes command = Extended(600);
    uint32_t on = 1;
    // The property is a 32-bit value, so its size is passed as 4.
    ASSERT_EQ(0u, DevSlotSetProp(slot_, kSlotPropChaining, &on, 4));
    uint8_t out[16];
    uint32_t len = sizeof(out);
    ASSERT_EQ(0u, DevSlotTransmit(slot_, kTransmitPlain, command.data(), 600, out, &len));
    // The same split as at exchange level: 255, 255, 90 and the empty closing piece.
    EXPECT_EQ(4u, fake::world().sent.size());

    // 6FF2 must end the exchange after one send; the 9000 behind it would turn a wrong repetition
    // into a success.
    fake::world().answers = {{{}, 0x6FF2}, {{}, 0x9000}};
    fake::world().sent.clear();
    // The call above replaced the length with that of its answer, so the room is set again.
    len = sizeof(out);
    EXPECT_EQ(0xE0616FF2u, DevSlotTransmit(slot_, kTransmitPlain, out, 5, out, &len));
    EXPECT_EQ(1u, fake::world().sent.size());
    // Comparing the whole flag word shows that the chaining setting outlives the error and that no
    // flag other than these two remains.
    EXPECT_EQ(KV_SLOT_IN_USE | KV_SLOT_CHAINING, record_->flags);
}

TEST_F(SlotTransmitTest, BadSlotsAndModesAreRefused)
{
    const uint8_t command[5] = {0x80, 0x20, 0x00, 0x00, 0x00};
    uint8_t out[8];
    // Slot numbers start at 1, so 0, 33 and the largest value are bad numbers, while 2 is a valid
    // number with no device behind it. The last two cases use the plugged slot 1, so only the mode
    // can be the cause of the error.
    struct Case {
        uint32_t slot, mode;
        KvResult expected;
    } cases[] = {
        {0, 0, KV_ERR_DEV_BAD_SLOT},  {33, 0, KV_ERR_DEV_BAD_SLOT}, {0xFFFFFFFFu, 0, KV_ERR_DEV_BAD_SLOT},
        {2, 0, KV_ERR_DEV_NO_DEVICE}, {1, 5, KV_ERR_DEV_PARAM},     {1, 0xFFFFFFFFu, KV_ERR_DEV_PARAM},
    };
    for (const Case &c : cases) {
        // The length is both input and output, so each case starts with a fresh one.
        uint32_t len = sizeof(out);
        EXPECT_EQ(c.expected, DevSlotTransmit(c.slot, c.mode, command, 5, out, &len))
            << c.slot << " " << c.mode;
    }
}

} // namespace
