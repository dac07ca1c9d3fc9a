// HID report framing of the token side, written from the fixed vectors of
// both report protocols: type-1 size classes, status frames, transport-level
// key setup and encrypted frames; type-2 pieces, counters and busy reports.
#include "model/hid1_model.h"
#include "model/hid2_model.h"
#include "model/token_crypto.h"
#include "host_helpers.h"
#include "host_rsa_key.h"
#include "model_bench.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace vt {
namespace {

// ---- type 1 -------------------------------------------------------------

struct LayoutCase {
    // One size class: length is payload plus 3 header bytes plus padding, for example 6 + 3 + 7 =
    // 16.
    size_t payload;
    uint8_t id;
    size_t length;
    size_t padding;
};

TEST(Hid1Layout, SizeClassesFollowTheFixedVectors)
{
    // Most cases come in pairs around a class boundary. A payload of 269 fills a report of 272
    // exactly; 270 moves to the next class of 336 and needs 63 bytes of padding. The largest
    // payload, 3341, fills 3344, the size the host reads.
    const LayoutCase cases[] = {
        {5, 1, 8, 0},        {6, 2, 16, 7},         {269, 34, 272, 0},
        {270, 35, 336, 63},  {525, 38, 528, 0},     {526, 39, 656, 127},
        {1037, 42, 1040, 0}, {1038, 43, 1296, 255}, {3341, 51, 3344, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        Hid1Layout l = Hid1LayoutFor(c.payload);
        EXPECT_EQ(l.reportId, c.id);
        EXPECT_EQ(l.length, c.length);
        EXPECT_EQ(l.padding, c.padding);
        Bytes frame = Hid1Frame(4, Pattern(c.payload));
        ASSERT_EQ(frame.size(), c.length);
        EXPECT_EQ(frame[0], c.id);
        EXPECT_EQ(frame[1], c.padding);
        EXPECT_EQ(frame[2], 4);
    }
}

// Payload of a token frame after checking its header; frame type in `type`.
Bytes Payload(const Bytes &frame, uint8_t &type)
{
    EXPECT_GE(frame.size(), 3u);
    // Works out the payload size from the received frame and looks up its class again, so a frame
    // that is larger than its payload needs is caught too.
    EXPECT_EQ(Hid1LayoutFor(frame.size() - 3 - frame[1]).length, frame.size());
    type = frame[2];
    return Bytes(frame.begin() + 3, frame.end() - frame[1]);
}

struct Hid1Host {
    ModelBench bench;
    Hid1Model model{bench.Context()};

    Bytes Exchange(uint8_t type, const Bytes &payload, uint8_t &answerType)
    {
        Bytes report = Hid1Frame(type, payload);
        // The high byte 3 selects a feature report, and the low byte is the report id, which must
        // agree with the first byte of the data.
        EXPECT_EQ(model.SetReport(0x0300 | report[0], report), static_cast<int>(report.size()));
        return Read(answerType);
    }
    Bytes Read(uint8_t &answerType)
    {
        Bytes out;
        // Asks for id 0x33 (51), the largest class with 3344 bytes. The token may answer with a
        // smaller frame that has its own id in byte 0.
        EXPECT_GT(model.GetReport(0x0333, 3344, out), 0);
        return Payload(out, answerType);
    }
};

TEST(Hid1Model, PlainCommandAndStatusRequest)
{
    Hid1Host h;
    uint8_t type = 0;
    EXPECT_EQ(h.Exchange(4, Apdu(0xEE, {1, 2, 3}), type), (Bytes{1, 2, 3, 0x90, 0x00}));
    EXPECT_EQ(type, 4);
    // Frame type 8 asks for the card status, and the answer has the same type. Status frames about
    // the exchange itself have type 0, as the read after this one shows.
    EXPECT_EQ(h.Exchange(8, {}, type), h.bench.card.StatusBytes());
    EXPECT_EQ(type, 8);
    EXPECT_EQ(h.Read(type), (Bytes{0, 0, 0, 0xFE, 0x00})) << "nothing pending: an error status";
    EXPECT_EQ(type, 0);
}

TEST(Hid1Model, MalformedReportsAreRefused)
{
    Hid1Host h;
    // Two bytes cannot hold the three-byte header. The second report has 8 bytes but claims 9 of
    // padding, so no payload size fits it.
    EXPECT_EQ(h.model.SetReport(0x0301, {1, 0}), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(h.model.SetReport(0x0301, {1, 9, 4, 0, 0, 0, 0, 0}), LIBUSB_ERROR_PIPE)
        << "padding beyond the report";
    uint8_t type = 0;
    // An unknown frame type is accepted as a transfer and refused only in the answer, with a
    // type-0 status frame and an entry in the trace.
    EXPECT_EQ(h.Exchange(0x77, {1}, type), (Bytes{0, 0, 0, 0xFF, 0x00}));
    EXPECT_FALSE(h.bench.trace.problems.empty());
}

TEST(Hid1Model, DeferredAnswerShowsInterimThenBusyThenTheAnswer)
{
    Hid1Host h;
    h.bench.DeferRule(0x20, 0xE0);
    uint8_t type = 0;
    // The interim code 0xE0 appears in byte 3 once; the next read shows the busy state 3, 1, 0x60.
    // The completed answer then comes in a frame of type 4.
    EXPECT_EQ(h.Exchange(4, Apdu(0x20), type), (Bytes{0, 0, 0, 0xE0, 0x00}));
    EXPECT_EQ(h.Read(type), (Bytes{0, 0, 3, 1, 0x60}));
    h.bench.commands.Complete(0x9000, {5});
    EXPECT_EQ(h.Read(type), (Bytes{5, 0x90, 0x00}));
    EXPECT_EQ(type, 4);
}

struct StatusFaultCase {
    Fault fault;
    uint32_t value;
    Bytes status;
};

TEST(Hid1Model, BusyWorkingAndReadyStatusesComeBeforeTheAnswer)
{
    // Each status must appear for two reads before the answer. A busy value of 0x0203 is shown as
    // the bytes 2 and 3, while 0 gives the default 3 and 1.
    const StatusFaultCase cases[] = {
        {Fault::busy, 0x0203, {0, 0, 2, 3, 0x60}},
        {Fault::busy, 0, {0, 0, 3, 1, 0x60}},
        {Fault::still_working, 0, {0, 0, 0, 0x86, 0x00}},
    };
    for (const auto &c : cases) {
        Hid1Host h;
        h.bench.faults.Set(c.fault, 2, c.value);
        uint8_t type = 0;
        EXPECT_EQ(h.Exchange(4, Apdu(0xEE, {1}), type), c.status);
        EXPECT_EQ(h.Read(type), c.status);
        EXPECT_EQ(h.Read(type), (Bytes{1, 0x90, 0x00}));
    }
    Hid1Host h;
    // Here the status only announces the answer, and the host has to fetch it with GET RESPONSE.
    h.bench.faults.Set(Fault::answer_ready, 1, 0);
    uint8_t type = 0;
    EXPECT_EQ(h.Exchange(4, Apdu(0xEE, {1}), type), (Bytes{0, 0, 0, 0, 0xC0}));
    EXPECT_EQ(h.Exchange(4, {0x00, 0xC0, 0x00, 0x00, 0x00}, type), (Bytes{1, 0x90, 0x00}));
    EXPECT_EQ(h.bench.trace.executions.size(), 1u) << "the fetch is not a command";
}

TEST(Hid1Model, FrameFaultsBreakTheHeader)
{
    // Each predicate looks at the raw frame, since Payload would already fail on the broken
    // header. The id 52 is one above the largest class, and the padding fault claims more bytes
    // than follow the header.
    const std::pair<Fault, std::function<bool(const Bytes &)>> cases[] = {
        {Fault::hid1_id0, [](const Bytes &f) { return f[0] == 0; }},
        {Fault::hid1_id_big, [](const Bytes &f) { return f[0] == 52; }},
        {Fault::hid1_frame_type, [](const Bytes &f) { return f[2] == 0x55; }},
        {Fault::hid1_padding, [](const Bytes &f) { return f[1] > f.size() - 3; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(FaultName(c.first));
        Hid1Host h;
        h.bench.faults.Set(c.first, 1, 0);
        Bytes report = Hid1Frame(4, Apdu(0xEE, {1}));
        // The host's own report is well formed; the fault affects only the token's answer.
        h.model.SetReport(0x0300 | report[0], report);
        Bytes out;
        ASSERT_GT(h.model.GetReport(0x0333, 3344, out), 0);
        EXPECT_TRUE(c.second(out));
    }
}

// ---- transport-level encryption (frames 32 and 36) ----------------------

Bytes Encrypt36(const Bytes &id, const Bytes &key, const Bytes &command)
{
    Bytes plain = command;
    uint8_t pad = static_cast<uint8_t>((8 - plain.size() % 8) % 8);
    for (uint8_t i = 0; i < pad; ++i)
        plain.push_back(i == 0 ? 0x80 : 0);
    Bytes cipher;
    EXPECT_TRUE(Des3Ecb(key, plain, true, cipher));
    return Concat(Concat({pad}, id), cipher);
}

TEST(Hid1Session, KeySetupAnswerDecryptsToIdentifierAndKeyAndCarriesEncryptedCommands)
{
    Hid1Host h;
    HostRsaKey rsa;
    uint8_t type = 0;
    Bytes answer = h.Exchange(32, rsa.SetupPayload(), type);
    ASSERT_EQ(type, 32);
    // One leading byte and the 128-byte RSA block.
    ASSERT_EQ(answer.size(), 129u);
    EXPECT_EQ(answer[0], 0);
    Bytes x = rsa.RawDecrypt(Bytes(answer.begin() + 1, answer.end())); // frame bytes 4..131
    ASSERT_EQ(x.size(), 128u);
    EXPECT_EQ(x[0], 0);
    // The block ends with the session data: 4 bytes of identifier at 108 and 16 bytes of key from
    // 112 to the end.
    Bytes id(x.begin() + 108, x.begin() + 112);
    Bytes key(x.begin() + 112, x.end());

    // A 16-byte command needs no padding block.
    Bytes command = Apdu(0xEE, Pattern(11));
    ASSERT_EQ(command.size(), 16u);
    Bytes reply = h.Exchange(36, Encrypt36(id, key, command), type);
    ASSERT_EQ(type, 36);
    // The shortest possible reply has the padding count, the identifier and one cipher block: 1 +
    // 4 + 8 = 13.
    ASSERT_GE(reply.size(), 13u);
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), id);
    Bytes plain;
    ASSERT_TRUE(Des3Ecb(key, Bytes(reply.begin() + 5, reply.end()), false, plain));
    uint8_t pad = reply[0];
    ASSERT_LT(pad, 8);
    // The answer is 11 data bytes and a status word, 13 in all, so 3 bytes of padding fill it up
    // to 16 and are cut off here.
    plain.resize(plain.size() - pad);
    EXPECT_EQ(plain, Concat(Pattern(11), SwOnly(0x9000)));
    EXPECT_EQ(h.bench.trace.commands.back(), command);

    Bytes other = id;
    // One changed bit in the identifier is enough for a refusal. It comes unencrypted, as a plain
    // answer of frame type 4.
    other[0] ^= 1;
    EXPECT_EQ(h.Exchange(36, Encrypt36(other, key, command), type), SwOnly(0x6FFB));
    EXPECT_EQ(type, 4);
    Bytes broken = Encrypt36(id, key, command);
    broken.pop_back();
    EXPECT_EQ(h.Exchange(36, broken, type), SwOnly(0x6A80)) << "ciphertext not a multiple of 8";
    // The token answers with an identifier that is not the one of the session, so a host has to
    // compare it before it uses the reply.
    h.bench.faults.Set(Fault::hid1_ident, 1, 0);
    reply = h.Exchange(36, Encrypt36(id, key, command), type);
    EXPECT_NE(Bytes(reply.begin() + 1, reply.begin() + 5), id);
    h.model.PowerLoss();
    EXPECT_EQ(h.Exchange(36, Encrypt36(id, key, command), type), SwOnly(0x6FFB)) << "keys die with power";
}

TEST(Hid1Session, RefusedOrMalformedKeySetup)
{
    Hid1Host h;
    HostRsaKey rsa;
    uint8_t type = 0;
    // The fault value picks the form of the refusal: 0 answers 6D00 in a frame of type 4, and 1
    // below answers with a status frame of type 0.
    h.bench.faults.Set(Fault::refuse_keysetup, 1, 0);
    EXPECT_EQ(h.Exchange(32, rsa.SetupPayload(), type), SwOnly(0x6D00));
    EXPECT_EQ(type, 4);
    h.bench.faults.Set(Fault::refuse_keysetup, 1, 1);
    EXPECT_EQ(h.Exchange(32, rsa.SetupPayload(), type), (Bytes{0, 0, 0, 0xFF, 0x00}))
        << "as a frame type the token does not know";
    EXPECT_EQ(type, 0);
    EXPECT_EQ(h.Exchange(32, {0x00, 0x01}, type), SwOnly(0x6A80));
}

// ---- type 2 -------------------------------------------------------------

struct Hid2Host {
    ModelBench bench;
    Hid2Model model{bench.Context()};

    // Sends a command in 61-byte pieces; returns the control bytes used.
    std::vector<uint8_t> Send(const Bytes &command)
    {
        // Every report is 64 bytes long with the id, a control byte, the data length and up to 61
        // data bytes. The position moves on by the length byte of the piece just sent, and the do
        // loop sends one report even for an empty command.
        std::vector<uint8_t> controls;
        size_t at = 0, counter = 0;
        do {
            Bytes r = Hid2Piece(command, at, counter++);
            controls.push_back(r[1]);
            EXPECT_EQ(model.SetReport(0x0321, r), 64);
            at += r[2];
        } while (at < command.size());
        return controls;
    }
    Bytes Read()
    {
        Bytes out;
        EXPECT_EQ(model.GetReport(0x0321, 64, out), 64);
        return out;
    }
    // Collects answer pieces; the control bytes seen go to controls.
    Bytes Collect(std::vector<uint8_t> &controls)
    {
        Bytes answer;
        for (int i = 0; i < 200; ++i) {
            Bytes r = Read();
            controls.push_back(r[1]);
            if (r[1] == 0xC3 || r[1] == 0xC4)
                return answer;
            answer.insert(answer.end(), r.begin() + 3, r.begin() + 3 + r[2]);
            if ((r[1] & 0xF0) == 0)
                break;
        }
        return answer;
    }
};

// A size and the control bytes it must produce. The high nibble is 2 while more pieces follow and
// 0 on the last one; the low nibble counts the pieces. So 62 bytes travel as 0x20 with 61 bytes
// and 0x01 with one.
struct PieceCase {
    size_t bytes;
    std::vector<uint8_t> controls;
};

TEST(Hid2Model, PiecesOfCommandsAndAnswersFollowTheFixedVectors)
{
    // The counter has only four bits: with 17 pieces it runs from 0 to 15, and the last piece
    // starts again at 0, which gives 0x00.
    const PieceCase cases[] = {
        {61, {0x00}},
        {62, {0x20, 0x01}},
        {130, {0x20, 0x21, 0x02}},
        {61 * 17,
         {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
          0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        Hid2Host h;
        // Command of c.bytes bytes, extended so that any length fits.
        Bytes command = Concat({0x80, 0xEE, 0x00, 0x00, 0x00, static_cast<uint8_t>((c.bytes - 7) >> 8),
                                static_cast<uint8_t>(c.bytes - 7)},
                               Pattern(c.bytes - 7));
        // The extended header takes 7 bytes, so the data is c.bytes - 7 long: a size of 1037
        // carries 1030 bytes, written as 04 06.
        EXPECT_EQ(h.Send(command), c.controls);
        EXPECT_EQ(h.bench.trace.commands.back(), command);
        // The echo answers c.bytes - 7 data bytes + SW: make it c.bytes with a rule.
        h.bench.card.ClearRules();
        // The rule gives c.bytes - 2 data bytes, and the status word brings the answer to c.bytes.
        // It is therefore cut like the command, and the same control bytes are expected.
        h.bench.PatternRule(0x11, static_cast<uint32_t>(c.bytes - 2));
        h.Send(Apdu(0x11));
        std::vector<uint8_t> controls;
        EXPECT_EQ(h.Collect(controls), Concat(Pattern(c.bytes - 2), SwOnly(0x9000)));
        EXPECT_EQ(controls, c.controls);
    }
}

TEST(Hid2Model, StatusRequestAndRefusedReports)
{
    Hid2Host h;
    // A report with nothing but its id, so control and length are both 0, is a status request and
    // not an empty command.
    Bytes status(64, 0);
    status[0] = 0x21;
    EXPECT_EQ(h.model.SetReport(0x0321, status), 64);
    std::vector<uint8_t> controls;
    EXPECT_EQ(h.Collect(controls), h.bench.card.StatusBytes());

    Bytes bad = status;
    // Each report from here breaks a single field of the valid one: the id, then a length of 62
    // where 61 is the maximum, then a control byte with the high nibble 4.
    bad[0] = 0x22;
    EXPECT_EQ(h.model.SetReport(0x0321, bad), LIBUSB_ERROR_PIPE);
    bad = status;
    bad[2] = 62;
    EXPECT_EQ(h.model.SetReport(0x0321, bad), LIBUSB_ERROR_PIPE);
    bad = status;
    bad[1] = 0x41;
    EXPECT_EQ(h.model.SetReport(0x0321, bad), LIBUSB_ERROR_PIPE);

    // A piece out of order is dropped with the partial command.
    Bytes piece = status;
    // The first piece has counter 0 and announces more; the second claims to be the last but has
    // counter 2 where 1 is due. Nothing runs, and the next read gives 0xC3.
    piece[1] = 0x20;
    piece[2] = 61;
    h.model.SetReport(0x0321, piece);
    piece[1] = 0x02;
    h.model.SetReport(0x0321, piece);
    EXPECT_TRUE(h.bench.trace.commands.empty());
    EXPECT_EQ(h.Read()[1], 0xC3);
}

TEST(Hid2Model, BusyInterimRepeatAndBrokenPieces)
{
    {
        Hid2Host h;
        h.bench.DeferRule(0x20, 0xE2);
        h.Send(Apdu(0x20));
        Bytes r = h.Read();
        // A busy report with length 1 carries the interim code as its data byte. Once that has
        // been shown, the length is 0 until the command completes.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x21, 0xC3, 1, 0xE2}));
        r = h.Read();
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{0x21, 0xC3, 0}));
        h.bench.commands.Complete(0x6FF9, {});
        std::vector<uint8_t> controls;
        EXPECT_EQ(h.Collect(controls), SwOnly(0x6FF9));
    }
    {
        Hid2Host h;
        // The token discards the command and answers 0xC4, so the host has to send all of it
        // again. Only the second sending reaches the card.
        h.bench.faults.Set(Fault::repeat, 1, 0);
        h.Send(Apdu(0xEE, {1}));
        EXPECT_EQ(h.Read()[1], 0xC4);
        EXPECT_TRUE(h.bench.trace.commands.empty()) << "the token asked for the command again";
        h.Send(Apdu(0xEE, {1}));
        std::vector<uint8_t> controls;
        EXPECT_EQ(h.Collect(controls), (Bytes{1, 0x90, 0x00}));
    }
    // The regular answer is one piece of 3 bytes with control 0x00, so none of these predicates
    // would hold without its fault.
    const std::pair<Fault, std::function<bool(const Bytes &)>> broken[] = {
        {Fault::hid2_length, [](const Bytes &r) { return r[2] == 62; }},
        {Fault::hid2_control, [](const Bytes &r) { return (r[1] & 0xF0) == 0x40; }},
        {Fault::hid2_counter, [](const Bytes &r) { return (r[1] & 0x0F) != 0; }},
        {Fault::busy, [](const Bytes &r) { return r[1] == 0xC3 && r[2] == 0; }},
    };
    for (const auto &b : broken) {
        SCOPED_TRACE(FaultName(b.first));
        // A new host for each case keeps a broken exchange from affecting the next one.
        Hid2Host h;
        h.bench.faults.Set(b.first, 1, 0);
        h.Send(Apdu(0xEE, {1}));
        EXPECT_TRUE(b.second(h.Read()));
    }
}

} // namespace
} // namespace vt
