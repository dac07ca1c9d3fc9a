// Bulk transports of the token side: CCID messages and the bulk-only mass
// storage transport with both vendor block protocols.
#include "model/ccid_model.h"
#include "model/msd_model.h"
#include "host_helpers.h"
#include "model_bench.h"

#include <cstring>
#include <gtest/gtest.h>

namespace vt {
namespace {

// ---- CCID ---------------------------------------------------------------

struct CcidHost {
    // Members are built in declaration order, so bench must stay above model, which takes its
    // context.
    ModelBench bench;
    CcidModel model{bench.Context()};

    // Data of the next DataBlock after checking its header.
    Bytes Read(uint8_t seq = 0, uint8_t status = 0)
    {
        // 4112 is the host's read size: a 10-byte header and up to 4102 bytes of answer. An answer
        // shorter than a header is returned as empty, because the checks below index up to byte 9.
        Bytes m;
        EXPECT_EQ(model.BulkIn(4112, m), 0);
        if (m.size() < 10)
            return {};
        EXPECT_EQ(m[0], 0x80);
        // The length is little-endian. The top byte is widened first, since shifting it by 24 as
        // an int could reach the sign bit.
        uint32_t n = m[1] | (m[2] << 8) | (m[3] << 16) | (static_cast<uint32_t>(m[4]) << 24);
        EXPECT_EQ(n + 10, m.size());
        EXPECT_EQ(m[6], seq);
        EXPECT_EQ(m[7], status);
        EXPECT_EQ(m[9], 0) << "no chained answers";
        return Bytes(m.begin() + 10, m.end());
    }
    Bytes Exchange(const Bytes &apdu)
    {
        EXPECT_EQ(model.BulkOut(CcidXfrBlock(apdu)), static_cast<int>(apdu.size() + 10));
        return Read();
    }
};

const Bytes kGetResponse = {0x00, 0xC0, 0x00, 0x00, 0x00};

TEST(CcidModel, PowerOnAnswersTheAtrAndCommandsAnswerDataBlocks)
{
    CcidHost h;
    // Byte 6 is the sequence number. The answer must echo the 5, which is why Read is given 5
    // below.
    Bytes powerOn{0x62, 0, 0, 0, 0, 0, 5, 1, 0, 0};
    EXPECT_EQ(h.model.BulkOut(powerOn), 10);
    EXPECT_EQ(h.Read(5), h.bench.card.Atr());
    EXPECT_EQ(h.Exchange(Apdu(0xEE, {1, 2})), (Bytes{1, 2, 0x90, 0x00}));
    Bytes m;
    EXPECT_EQ(h.model.BulkIn(4112, m), TransportModel::kNothingYet) << "one message per command";
}

TEST(CcidModel, LargeAnswersFitTheHostReadOrGoThroughGetResponse)
{
    CcidHost h;
    // 4100 data bytes, 2 status bytes and the 10-byte header make exactly 4112, so this answer
    // still fits one read.
    h.bench.PatternRule(0x10, 4100);
    EXPECT_EQ(h.Exchange(Apdu(0x10)).size(), 4102u);
    h.bench.card.ClearRules();
    // One data byte more no longer fits. The first block carries 4100 data bytes and 61 01, and
    // the GET RESPONSE fetches the last one, whose expected value is the low byte of 4100, that is
    // 4.
    h.bench.PatternRule(0x10, 4101);
    Bytes first = h.Exchange(Apdu(0x10));
    ASSERT_EQ(first.size(), 4102u);
    EXPECT_EQ(first[4100], 0x61);
    EXPECT_EQ(first[4101], 1);
    EXPECT_EQ(h.Exchange({0x00, 0xC0, 0x00, 0x00, 0x01}), (Bytes{static_cast<uint8_t>(4100), 0x90, 0x00}));
    // The fault is set for one use: this answer is sent unsplit and overflows the read, and the
    // next exchange is split as before.
    h.bench.faults.Set(Fault::oversize, 1, 0);
    h.model.BulkOut(CcidXfrBlock(Apdu(0x10)));
    Bytes m;
    EXPECT_EQ(h.model.BulkIn(4112, m), LIBUSB_ERROR_OVERFLOW) << "answer larger than the host's read";
    EXPECT_EQ(h.Exchange(Apdu(0x10)).size(), 4102u) << "the next answer is split again";
}

TEST(CcidModel, MoreTimeAnswersUntilTheAnswerIsReady)
{
    CcidHost h;
    // A count of 3 gives 9060 to the command and to the first two GET RESPONSEs; the third
    // delivers the answer. The execution count of 1 shows that the polling does not run the
    // command again.
    h.bench.faults.Set(Fault::ccid_9060, 3, 0);
    EXPECT_EQ(h.Exchange(Apdu(0xEE, {4})), SwOnly(0x9060));
    EXPECT_EQ(h.Exchange(kGetResponse), SwOnly(0x9060));
    EXPECT_EQ(h.Exchange(kGetResponse), SwOnly(0x9060));
    EXPECT_EQ(h.Exchange(kGetResponse), (Bytes{4, 0x90, 0x00}));
    EXPECT_EQ(h.bench.trace.executions[Apdu(0xEE, {4})], 1);

    // On CCID the interim code 0xE0 is not visible: both the interim state and the busy state
    // after it read as 9060 until Complete supplies the answer.
    h.bench.DeferRule(0x20, 0xE0);
    EXPECT_EQ(h.Exchange(Apdu(0x20)), SwOnly(0x9060));
    EXPECT_EQ(h.Exchange(kGetResponse), SwOnly(0x9060));
    h.bench.commands.Complete(0x9000, {7});
    EXPECT_EQ(h.Exchange(kGetResponse), (Bytes{7, 0x90, 0x00}));
}

TEST(CcidModel, BrokenMessagesGetErrorBlocksOrStall)
{
    CcidHost h;
    // Three bytes are shorter than the 10-byte header, so the transfer stalls. The messages after
    // it have a full header and get a DataBlock with status 0x40 and no data instead. None of them
    // reaches the card.
    EXPECT_EQ(h.model.BulkOut({0x6F, 0, 0}), LIBUSB_ERROR_PIPE);
    h.model.BulkOut(CcidXfrBlock(Apdu(0xEE, {1}), 1));
    EXPECT_EQ(h.Read(0, 0x40), Bytes());
    h.model.BulkOut({0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(h.Read(0, 0x40), Bytes());
    EXPECT_TRUE(h.bench.trace.commands.empty());

    h.bench.faults.Set(Fault::ccid_length_off, 1, 0);
    h.model.BulkOut(CcidXfrBlock(Apdu(0xEE, {1})));
    Bytes m;
    ASSERT_EQ(h.model.BulkIn(4112, m), 0);
    // The length byte claims one more than the data that follows, so header plus claimed length
    // exceeds the received size by one.
    EXPECT_EQ(m[1] + 10u, m.size() + 1) << "length field one too large";
}

// ---- mass storage ---------------------------------------------------------

struct MsdHost {
    // bench is declared before model and is therefore complete when its context is handed over.
    explicit MsdHost(bool typeTwo) : model(bench.Context(), typeTwo) {}
    ModelBench bench;
    MsdModel model;
    uint32_t tag = 0x11223344;

    // Checks the size, signature and tag of the status wrapper but not byte 12, the status. With
    // sameTag false the tag must differ. A failing ASSERT leaves only this helper, and the calling
    // test goes on.
    void ExpectCsw(uint32_t expectTag, bool sameTag = true)
    {
        Bytes csw;
        ASSERT_EQ(model.BulkIn(13, csw), 0);
        ASSERT_EQ(csw.size(), 13u);
        EXPECT_EQ(std::memcmp(csw.data(), "USBS", 4), 0);
        uint32_t got = csw[4] | (csw[5] << 8) | (csw[6] << 16) | (static_cast<uint32_t>(csw[7]) << 24);
        EXPECT_EQ(got == expectTag, sameTag);
    }
    void Write(const Bytes &block, const Bytes &data)
    {
        // A fresh tag for each transfer exposes a status wrapper left over from an earlier one.
        ++tag;
        ASSERT_EQ(model.BulkOut(Cbw(tag, static_cast<uint32_t>(data.size()), false, block)), 31);
        ASSERT_EQ(model.BulkOut(data), static_cast<int>(data.size()));
        ExpectCsw(tag);
    }
    Bytes Read(const Bytes &block, uint32_t length)
    {
        ++tag;
        // Runs the three phases in order: 31-byte wrapper, data, status. EXPECT is used because
        // ASSERT needs a function that returns void.
        EXPECT_EQ(model.BulkOut(Cbw(tag, length, true, block)), 31);
        Bytes data;
        EXPECT_EQ(model.BulkIn(length, data), 0);
        ExpectCsw(tag);
        return data;
    }
};

TEST(MsdModel, TypeOneBlockProtocolAnswersWithLengthPrefix)
{
    MsdHost h(false);
    Bytes command = Apdu(0xEE, {1, 2, 3});
    h.Write(Type1Block(0x04, static_cast<uint16_t>(command.size())), command);
    // The prefix 0, 5 counts the three data bytes and the two status bytes. With nothing pending,
    // the same read gives a ten-byte status frame that starts with 1 instead.
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), (Bytes{0, 5, 1, 2, 3, 0x90, 0x00}));
    EXPECT_EQ(h.Read(Type1Block(0x08, 0), 4096), h.bench.card.StatusBytes());
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), (Bytes{1, 0, 0, 0, 0, 0, 0xFE, 0, 0, 0}))
        << "nothing pending";

    h.bench.faults.Set(Fault::sw, 1, 0x6FFA);
    h.Write(Type1Block(0x04, static_cast<uint16_t>(command.size())), command);
    // An injected status word arrives here as the bare two bytes, without the length prefix.
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), SwOnly(0x6FFA));

    h.bench.faults.Set(Fault::msd1_extra, 1, 9);
    h.Write(Type1Block(0x04, static_cast<uint16_t>(command.size())), command);
    // The regular frame has 7 bytes (2 of prefix, 3 of data, 2 of status), and the fault value 9
    // is the number of bytes added.
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096).size(), 7u + 9u);
    EXPECT_EQ(h.bench.trace.executions[command], 3) << "each exchange runs the command once";
}

TEST(MsdModel, TypeOneStatusFramesForBusyAndInterimStates)
{
    MsdHost h(false);
    // The interim code 0xE1 is reported once, in byte 6. Later reads show the busy state 3, 1,
    // 0x60 in bytes 5 to 7 until the command completes.
    h.bench.DeferRule(0x20, 0xE1);
    Bytes command = Apdu(0x20);
    h.Write(Type1Block(0x04, 4), command);
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), (Bytes{1, 0, 0, 0, 0, 0, 0xE1, 0x00, 0, 0}));
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), (Bytes{1, 0, 0, 0, 0, 3, 1, 0x60, 0, 0}));
    h.bench.commands.Complete(0x9000, {});
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), (Bytes{0, 2, 0x90, 0x00}));

    // The value splits into two bytes of the busy frame: 02 goes to byte 5 and 05 to byte 6. The
    // count of 1 lets the next read return the answer.
    h.bench.faults.Set(Fault::busy, 1, 0x0205);
    h.Write(Type1Block(0x04, 6), Apdu(0xEE, {1}));
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), (Bytes{1, 0, 0, 0, 0, 2, 5, 0x60, 0, 0}));
    EXPECT_EQ(h.Read(Type1Block(0xC0, 0x1000), 4096), (Bytes{0, 3, 1, 0x90, 0x00}));
}

TEST(MsdModel, TypeTwoBlockProtocolHoldsTheDataPhaseUntilReady)
{
    MsdHost h(true);
    Bytes command = Apdu(0xEE, {9});
    // The data phase starts with 0x12 and a two-byte length. The command is 6 bytes long, so its
    // prefix is 12 00 06; the answer of one data byte and a status word comes back as 12 00 03.
    h.Write(Type2Block(0x01), Concat({0x12, 0, static_cast<uint8_t>(command.size())}, command));
    EXPECT_EQ(h.Read(Type2Block(0x02), 65536), (Bytes{0x12, 0, 3, 9, 0x90, 0x00}));
    EXPECT_EQ(h.Read(Type2Block(0xFF), 65536), Concat({0x12, 0, 4}, h.bench.card.StatusBytes()));

    h.bench.DeferRule(0x20, 0);
    h.Write(Type2Block(0x01), {0x12, 0, 4, 0x80, 0x20, 0, 0});
    ASSERT_EQ(h.model.BulkOut(Cbw(77, 65536, true, Type2Block(0x02))), 31);
    Bytes data;
    // Unlike type one, no busy frame is sent: the wrapper is accepted, but neither data nor status
    // comes until Complete. The same read is then repeated without a new wrapper.
    EXPECT_EQ(h.model.BulkIn(65536, data), TransportModel::kNothingYet);
    h.bench.commands.Complete(0x6FF8, {});
    ASSERT_EQ(h.model.BulkIn(65536, data), 0);
    EXPECT_EQ(data, (Bytes{0x12, 0, 2, 0x6F, 0xF8}));
    h.ExpectCsw(77);
}

TEST(MsdModel, BrokenWrappersAndWrongTags)
{
    MsdHost h(true);
    Bytes cbw = Cbw(1, 0, true, Type2Block(0xFF));
    // Breaks the signature of a wrapper that is otherwise well formed. The second attempt is one
    // byte short of the required 31.
    cbw[0] = 'X';
    EXPECT_EQ(h.model.BulkOut(cbw), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(h.model.BulkOut(Bytes(30, 0)), LIBUSB_ERROR_PIPE);

    // Data announced with a wrong inner length: refused with a failed status.
    ASSERT_EQ(h.model.BulkOut(Cbw(5, 6, false, Type2Block(0x01))), 31);
    // The 6 bytes match the wrapper, but the inner length says 9 while only 3 bytes follow. The
    // transfer itself succeeds, and the refusal shows as status 1 in the wrapper, with no command
    // run.
    ASSERT_EQ(h.model.BulkOut({0x12, 0, 9, 1, 2, 3}), 6);
    Bytes csw;
    ASSERT_EQ(h.model.BulkIn(13, csw), 0);
    EXPECT_EQ(csw[12], 1);
    EXPECT_TRUE(h.bench.trace.commands.empty());

    // The data phase stays intact and only the status wrapper has a wrong tag. The transfer is
    // written out because Read insists on a matching one.
    h.bench.faults.Set(Fault::csw_tag, 1, 0);
    ++h.tag;
    ASSERT_EQ(h.model.BulkOut(Cbw(h.tag, 65536, true, Type2Block(0xFF))), 31);
    Bytes data;
    ASSERT_EQ(h.model.BulkIn(65536, data), 0);
    h.ExpectCsw(h.tag, false);
}

} // namespace
} // namespace vt
