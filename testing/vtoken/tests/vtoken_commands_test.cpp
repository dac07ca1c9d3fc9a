// Command-level conventions of the token side: ENVELOPE reassembly, 61xx and
// 6AA6 splitting, injected status words, deferred answers.
#include "model_bench.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Lc is a single byte, so a piece may hold at most 255 bytes.
Bytes Envelope(const Bytes &piece)
{
    Bytes e{0x00, 0xC2, 0x00, 0x00, static_cast<uint8_t>(piece.size())};
    return Concat(e, piece);
}

TEST(CommandLayer, EnvelopePiecesAreReassembledAndRunOnTheEmptyEnvelope)
{
    ModelBench b;
    // An extended command of 600 bytes travels as pieces of 255, 255 and 90.
    Bytes command{0x80, 0xEE, 0x00, 0x00, 0x00, 0x02, 0x51};
    // The extended length 0x0251 is 593, which with the 7 header bytes gives 600.
    command = Concat(command, Pattern(593));
    ASSERT_EQ(command.size(), 600u);
    for (size_t at = 0; at < command.size(); at += 255) {
        Bytes piece(command.begin() + at, command.begin() + std::min(command.size(), at + 255));
        Outcome o = b.commands.Execute(Envelope(piece), 4096);
        EXPECT_EQ(o.answer, SwOnly(0x9000));
    }
    // Each piece was acknowledged with 9000, yet the card has seen nothing so far; only the empty
    // envelope below runs the collected command.
    EXPECT_TRUE(b.trace.commands.empty());
    Outcome o = b.commands.Execute({0x00, 0xC2, 0x00, 0x00, 0x00}, 4096);
    ASSERT_EQ(b.trace.commands.size(), 1u);
    EXPECT_EQ(b.trace.commands.back(), command);
    EXPECT_EQ(o.answer, Concat(Pattern(593), SwOnly(0x9000)));
}

TEST(CommandLayer, AnotherCommandDiscardsAPartialEnvelope)
{
    ModelBench b;
    // The command that follows throws this piece away. The empty envelope then has nothing to run
    // and gets 6700.
    b.commands.Execute(Envelope(Apdu(0xEE, {1, 2, 3})), 4096);
    b.commands.Execute(Apdu(0xEE, {9}), 4096);
    EXPECT_EQ(b.commands.Execute({0x00, 0xC2, 0x00, 0x00, 0x00}, 4096).answer, SwOnly(0x6700));
    EXPECT_EQ(b.commands.Execute({0x00, 0xC2, 0x00, 0x00, 0x09, 0x01}, 4096).answer, SwOnly(0x6700))
        << "a piece shorter than its Lc";
}

// One way of cutting an answer. maxAnswer includes the two status bytes, while chunk and pieces
// count data bytes only: a limit of 102 leaves 100 for data, so 250 bytes come as 100, 100 and 50.
// moreSw is 0 where nothing is split.
struct SplitCase {
    const char *name;
    Fault fault; // Fault::Count: no forced split
    uint32_t chunk;
    size_t maxAnswer;
    size_t answerBytes;
    uint16_t moreSw;
    std::vector<size_t> pieces;
};

TEST(CommandLayer, LongAnswersAreSplitAndFetchedPieceByPiece)
{
    const SplitCase cases[] = {
        {"frame limit", Fault::Count, 0, 102, 250, 0x6100, {100, 100, 50}},
        {"fits the frame", Fault::Count, 0, 4096, 250, 0, {250}},
        {"forced 61xx", Fault::split61, 64, 4096, 130, 0x6100, {64, 64, 2}},
        {"forced 6AA6", Fault::split6aa6, 100, 4096, 250, 0x6AA6, {100, 100, 50}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModelBench b;
        b.PatternRule(0x10, static_cast<uint32_t>(c.answerBytes));
        // A forced split applies even though the answer would fit into 4096 bytes.
        if (c.fault != Fault::Count)
            b.faults.Set(c.fault, 1, c.chunk);
        Outcome o = b.commands.Execute(Apdu(0x10), c.maxAnswer);
        Bytes collected;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            ASSERT_EQ(o.kind, Outcome::Answer);
            ASSERT_EQ(o.answer.size(), c.pieces[i] + 2);
            // The last two bytes of each piece are its status word and are kept out of the
            // collected data.
            collected.insert(collected.end(), o.answer.begin(), o.answer.end() - 2);
            uint16_t sw = static_cast<uint16_t>(o.answer[o.answer.size() - 2] << 8 | o.answer.back());
            if (i + 1 == c.pieces.size()) {
                EXPECT_EQ(sw, 0x9000);
                break;
            }
            size_t left = c.answerBytes - collected.size();
            if (c.moreSw == 0x6100) {
                // The low byte announces what is left: 250 bytes in pieces of 100 give 6196 and
                // then 6132. It would be 00 for more than 255 bytes left.
                EXPECT_EQ(sw, 0x6100 | (left > 255 ? 0 : left));
                // The low byte of the status word becomes Le, so the host asks for just the
                // announced number.
                o = b.commands.Execute({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw)}, c.maxAnswer);
            } else {
                // 6AA6 does not say how much is left. The host fetches with instruction A6 instead
                // of C0 and goes on until it sees 9000.
                EXPECT_EQ(sw, 0x6AA6);
                o = b.commands.Execute({0x00, 0xA6, 0x00, 0x00, 0x08}, c.maxAnswer);
            }
        }
        EXPECT_EQ(collected, Pattern(c.answerBytes));
        // Fetching the rest must not run the command again.
        EXPECT_EQ(b.trace.executions[Apdu(0x10)], 1);
    }
}

TEST(CommandLayer, InjectedStatusWordsOnceOrAlways)
{
    ModelBench b;
    b.faults.Set(Fault::sw, 1, 0x6FFA);
    EXPECT_EQ(b.commands.Execute(Apdu(0xEE, {7}), 4096).answer, SwOnly(0x6FFA));
    EXPECT_EQ(b.commands.Execute(Apdu(0xEE, {7}), 4096).answer, (Bytes{7, 0x90, 0x00}))
        << "the repeat is a new command";
    // A count of -1 keeps the fault active for each following command, where 1 is used up by the
    // first.
    b.faults.Set(Fault::sw, -1, 0x6A82);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(b.commands.Execute(Apdu(0xEE, {7}), 4096).answer, SwOnly(0x6A82));
    // One injected run, one normal run and three more injected ones make 5: an injected status
    // word does not keep the command from being counted.
    EXPECT_EQ(b.trace.executions[Apdu(0xEE, {7})], 5);
}

TEST(CommandLayer, DeferredAnswerReportsInterimCodesThenTheFinalAnswer)
{
    ModelBench b;
    // The non-zero code is reported once, by Execute; the polls after it say Busy until SetInterim
    // supplies another code or Complete the answer.
    b.DeferRule(0x20, 0xE0);
    Outcome o = b.commands.Execute(Apdu(0x20), 4096);
    EXPECT_EQ(o.kind, Outcome::Interim);
    EXPECT_EQ(o.code, 0xE0);
    EXPECT_EQ(b.commands.PollDeferred(4096).kind, Outcome::Busy);
    ASSERT_TRUE(b.commands.SetInterim(0xE3));
    o = b.commands.PollDeferred(4096);
    EXPECT_EQ(o.kind, Outcome::Interim);
    EXPECT_EQ(o.code, 0xE3);
    ASSERT_TRUE(b.commands.Complete(0x9000, {1, 2}));
    EXPECT_FALSE(b.commands.Complete(0x9000, {})) << "completed twice";
    o = b.commands.PollDeferred(4096);
    EXPECT_EQ(o.kind, Outcome::Answer);
    EXPECT_EQ(o.answer, (Bytes{1, 2, 0x90, 0x00}));
    // Delivering the answer ends the deferred state, so a late SetInterim is refused.
    EXPECT_FALSE(b.commands.DeferredPending());
    EXPECT_FALSE(b.commands.SetInterim(1));
}

TEST(CommandLayer, GetResponseDeliversADeferredAnswerAndANewCommandDropsIt)
{
    ModelBench b;
    // With code 0 there is no interim report, and Execute says Busy at once.
    b.DeferRule(0x20, 0);
    EXPECT_EQ(b.commands.Execute(Apdu(0x20), 4096).kind, Outcome::Busy);
    EXPECT_EQ(b.commands.Execute({0x00, 0xC0, 0x00, 0x00, 0x00}, 4096).kind, Outcome::Busy);
    b.commands.Complete(0x6FF8, {});
    EXPECT_EQ(b.commands.Execute({0x00, 0xC0, 0x00, 0x00, 0x00}, 4096).answer, SwOnly(0x6FF8));

    EXPECT_EQ(b.commands.Execute(Apdu(0x20), 4096).kind, Outcome::Busy);
    // The new command drops the deferred answer, so the GET RESPONSE below finds nothing to fetch
    // and gets 6985.
    b.commands.Execute(Apdu(0xEE, {1}), 4096);
    EXPECT_FALSE(b.commands.DeferredPending());
    EXPECT_EQ(b.commands.Execute({0x00, 0xC0, 0x00, 0x00, 0x00}, 4096).answer, SwOnly(0x6985));
}

TEST(ScriptCardState, RulesSurviveSaveAndLoadAndDamageIsRefused)
{
    ScriptCard card;
    ScriptRule r;
    r.prefix = {0x00, 0xA4};
    r.data = {1, 2, 3};
    r.sw = 0x6283;
    r.times = 2;
    card.AddRule(r);
    Bytes state = card.SaveState();
    ScriptCard copy;
    ASSERT_TRUE(copy.LoadState(state));
    // The two-byte prefix matches the longer command. The command 00 B0 matches no rule and gets
    // 6D00.
    CardReply reply = copy.Process({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(reply.data, r.data);
    EXPECT_EQ(reply.sw, 0x6283);
    EXPECT_EQ(copy.Process({0x00, 0xB0}).sw, 0x6D00);
    // Cutting off a single byte must be enough for LoadState to refuse the state, and the rule
    // loaded before must remain.
    state.resize(state.size() - 1);
    EXPECT_FALSE(copy.LoadState(state));
    EXPECT_EQ(copy.Rules().size(), 1u) << "a refused state leaves the card as it was";
}

} // namespace
} // namespace vt
