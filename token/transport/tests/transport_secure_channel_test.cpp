// Secure channel against the virtual token (whose side is computed with
// OpenSSL): the three key agreements, the wrapper forms, failed agreements,
// refused wrappers, and two processes sharing a token that keeps one channel.
#include "transport/secure_channel.h"
#include "transport_vtoken_slot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using vt::Bytes;

// Both prefixes are the first four command bytes in hex. Commands compares exactly eight
// characters, so a prefix must keep that length.
const char kAgreePrefix[] = "80334B4E";
const char kWrapperPrefix[] = "8033534D";

// A short command 80 EE 00 00 Lc data that the card echoes.
Bytes EchoCommand(size_t dataLen)
{
    Bytes c = {0x80, 0xEE, 0x00, 0x00};
    // Up to 255 data bytes use a one-byte length; more use 00 and two bytes, so 300 becomes 00 01
    // 2C.
    if (dataLen < 256) {
        c.push_back((uint8_t)dataLen);
    } else {
        c.insert(c.end(), {0x00, (uint8_t)(dataLen >> 8), (uint8_t)dataLen});
    }
    // The values run 01, 08, 0F and so on and repeat only after 256 bytes, so shifted or missing
    // data shows up in a comparison.
    for (size_t i = 0; i < dataLen; ++i)
        c.push_back((uint8_t)(i * 7 + 1));
    return c;
}

// A zero in byte 4 marks the three-byte length, so the data starts at 7 instead of 5. This holds
// only for commands that carry data.
Bytes DataOf(const Bytes &echo) { return Bytes(echo.begin() + (echo[4] ? 5 : 7), echo.end()); }

// Every test gets one token that echoes 80EE commands and refuses 80EF commands with 6A88. The
// tests steer it through faults and judge the host side by the commands in the token's trace.
// FindSlot has to run before a helper uses slot_.
class SecureChannelTest : public vtslot::ServiceSlotTest {
protected:
    void SetUpTest() override
    {
        id_ = Create("kind=hid1");
        Ok("rule id=" + Id() + " prefix=80EE echo=1 sw=9000");
        Ok("rule id=" + Id() + " prefix=80EF sw=6A88");
        UseFilter(0x5E000000u);
    }

    // A count of 1 spoils one use and then ends by itself, while -1 keeps the fault until it is
    // cleared.
    void Fault(const std::string &name, int count, uint32_t value = 0)
    {
        Ok("fault id=" + Id() + " name=" + name + " count=" + std::to_string(count) +
           " value=" + std::to_string(value));
    }

    // Returns the traced commands that start with the prefix, in trace order. The trace keeps
    // growing, so tests call ClearTrace before the exchange they want to count.
    std::vector<Bytes> Commands(const char *prefix)
    {
        std::vector<Bytes> out;
        for (const auto &line : control_->Trace(id_, "commands")) {
            Bytes b;
            if (line.compare(0, 8, prefix) == 0 && vt::FromHex(line, b))
                out.push_back(b);
        }
        return out;
    }
    size_t Agreements() { return Commands(kAgreePrefix).size(); }

    // Returns a reference into the slot layer's own record and not a copy, so that DropSession
    // changes what the next transmit finds.
    DeviceSlotSession &Session()
    {
        DeviceSlotLocal *local = nullptr;
        DevSlotGetRecords(slot_, &local, nullptr);
        return local->session;
    }
    bool SessionUp() { return (Session().flags & KV_SLOT_SESSION_UP) != 0; }
    // Only the host forgets the session; the token is not told. The next transmit must therefore
    // agree on new keys.
    void DropSession() { Session().flags = 0; }

    // The buffer is filled with EE beforehand, so bytes that were never written do not pass for an
    // echo. On an error the answer is emptied, and the code is handed back unchanged.
    KvResult Transmit(uint32_t mode, const Bytes &command, Bytes *answer)
    {
        answer->assign(4096, 0xEE);
        uint32_t len = 4096;
        KvResult rc =
            DevSlotTransmit(slot_, mode, command.data(), (uint32_t)command.size(), answer->data(), &len);
        answer->resize(rc == 0 ? len : 0);
        return rc;
    }
};

// Mode 2 needs two agreement commands, modes 3 and 4 need one. The second transmit of each case
// must leave that count as it was and add just its own wrapper, which makes two wrappers in all.
TEST_F(SecureChannelTest, AgreementSucceedsInEveryModeAndKeySize)
{
    FindSlot();
    struct Case {
        uint32_t mode;
        bool longVendorKey;
        size_t agreementCommands;
    } cases[] = {{2, false, 2}, {2, true, 2}, {3, false, 1}, {4, false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " long key " << c.longVendorKey);
        // Removes the long-key fault of an earlier case, which would otherwise stay in force
        // because its count is -1.
        Ok("clear-faults id=" + Id());
        if (c.longVendorKey)
            Fault("sc_rsa2048", -1);
        DropSession();
        ClearTrace();
        Bytes command = EchoCommand(3), answer;
        ASSERT_EQ(0u, Transmit(c.mode, command, &answer));
        EXPECT_EQ(DataOf(command), answer);
        EXPECT_TRUE(SessionUp());
        EXPECT_EQ(c.agreementCommands, Agreements());
        // The session is kept for the next command of the same family.
        ASSERT_EQ(0u, Transmit(c.mode, command, &answer));
        EXPECT_EQ(c.agreementCommands, Agreements());
        EXPECT_EQ(2u, Commands(kWrapperPrefix).size());
    }
}

TEST_F(SecureChannelTest, WrapperPaddingAndLengthForms)
{
    FindSlot();
    // n is the wrapper's data length: the padded command plus 8 bytes. Modes 2 and 3 fill up to
    // 8-byte blocks and mode 4 to 16-byte blocks. EchoCommand(300) has 307 bytes, so mode 3 adds 5
    // and gets 312 + 8 = 320, while mode 4 adds 13 and gets 320 + 8 = 328.
    struct Case {
        uint32_t mode;
        Bytes command;
        uint8_t pad;
        uint32_t n;
        bool chaining;
    } cases[] = {
        {2, EchoCommand(8), 3, 24, false},    // 13 bytes: 80 00 00 appended
        {4, EchoCommand(11), 0, 24, false},   // 16 bytes: whole SM4 block
        {3, EchoCommand(300), 5, 320, false}, // extended command, three-byte wrapper length
        {4, EchoCommand(300), 13, 328, true}, // the same through ENVELOPE pieces
        {4, EchoCommand(2000), 9, 2024, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.command.size());
        uint32_t chaining = c.chaining;
        // Set for every case, because the property would otherwise keep the value of the case
        // before.
        ASSERT_EQ(0u, DevSlotSetProp(slot_, kSlotPropChaining, &chaining, 4));
        ClearTrace();
        Bytes answer;
        ASSERT_EQ(0u, Transmit(c.mode, c.command, &answer));
        EXPECT_EQ(DataOf(c.command), answer);
        auto wrappers = Commands(kWrapperPrefix);
        // One wrapper is expected even with chaining on, so the trace has to show the command
        // joined again and not its pieces.
        ASSERT_EQ(1u, wrappers.size());
        const Bytes &w = wrappers[0];
        size_t header = c.n < 256 ? 5 : 7;
        ASSERT_EQ(header + c.n, w.size());
        if (header == 5) {
            EXPECT_EQ(c.n, w[4]);
        } else {
            EXPECT_EQ((Bytes{0x00, (uint8_t)(c.n >> 8), (uint8_t)c.n}), Bytes(w.begin() + 4, w.begin() + 7));
        }
        // The wrapper data begins with the pad count as a four-byte big-endian number, which tells
        // the token how many bytes to drop after deciphering.
        EXPECT_EQ((Bytes{0, 0, 0, c.pad}), Bytes(w.begin() + (long)header, w.begin() + (long)header + 4));
        // The command never travels in the clear.
        Bytes data = DataOf(c.command);
        // Looks for the first eight data bytes anywhere in the wrapper. Every case in the table
        // must therefore carry at least eight bytes of data.
        EXPECT_EQ(w.end(), std::search(w.begin(), w.end(), data.begin(), data.begin() + 8));
    }
    Bytes answer;
    // The status of the inner command comes back through the channel in the low half of the
    // result: 6A88 gives E0616A88.
    EXPECT_EQ(0xE0616A88u, Transmit(4, {0x80, 0xEF, 0x00, 0x00}, &answer));
}

// Each fault spoils one agreement in a different place, and all of them must end in the same code,
// E061FFFF. No wrapper may follow a failed agreement, since there would be no agreed keys to
// encipher it with.
TEST_F(SecureChannelTest, FailedAgreementGivesSetupErrorAndLeavesTheFlagClear)
{
    FindSlot();
    struct Case {
        uint32_t mode;
        const char *fault;
        uint32_t value;
    } cases[] = {
        {2, "sc_vendor_block", 0},   {2, "sc_digest", 0}, {2, "sc_token_sig", 0},
        {2, "sc_block_type", 0},     {2, "sc_length", 0}, {3, "sc_vendor_block", 0},
        {3, "sc_vendor_padding", 0}, {3, "sc_digest", 0}, {3, "sc_token_sig", 0},
        {3, "sc_block_type", 0},     {3, "sc_length", 0}, {3, "sc_length", 1},
        {4, "sc_vendor_block", 0},   {4, "sc_digest", 0}, {4, "sc_token_sig", 0},
        {4, "sc_length", 0},         {4, "sc_length", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.fault << " " << c.value);
        DropSession();
        Fault(c.fault, 1, c.value);
        ClearTrace();
        Bytes answer;
        EXPECT_EQ(0xE061FFFFu, Transmit(c.mode, EchoCommand(4), &answer));
        EXPECT_FALSE(SessionUp());
        EXPECT_TRUE(Commands(kWrapperPrefix).empty());
        // The next command agrees again.
        EXPECT_EQ(0u, Transmit(c.mode, EchoCommand(4), &answer));
        EXPECT_TRUE(SessionUp());
    }
    // A token that is gone during the agreement is reported as such.
    DropSession();
    // A status word from the token is passed on in the low half of the code, here 6FF2, instead of
    // the general FFFF.
    Fault("sw", 1, 0x6FF2);
    Bytes gone;
    EXPECT_EQ(0xE0616FF2u, Transmit(4, EchoCommand(4), &gone));
    EXPECT_FALSE(SessionUp());
    // Also with the long vendor key, whose block holds the whole modulus.
    Fault("sc_rsa2048", -1);
    for (const char *fault : {"sc_length", "sc_digest"}) {
        SCOPED_TRACE(fault);
        DropSession();
        Fault(fault, 1, 0);
        Bytes answer;
        EXPECT_EQ(0xE061FFFFu, Transmit(2, EchoCommand(4), &answer));
        EXPECT_FALSE(SessionUp());
    }
}

// When a wrapper fails, the host agrees on new keys once and sends the command once more, and the
// caller sees only the good answer. The repetition is limited to one, so a token that keeps
// failing cannot hold the caller in a loop.
TEST_F(SecureChannelTest, RefusedWrapperCausesOneNewAgreementAndOneResend)
{
    FindSlot();
    struct Case {
        const char *fault;
        uint32_t value;
    } cases[] = {
        {"sw", 0x6A82},           // the token refuses the wrapper
        {"sc_forget", 0},         // the token no longer knows the session (6FFB)
        {"sc_wrapped_answer", 0}, // empty enciphered answer: inconsistent
    };
    for (uint32_t mode : {2u, 4u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " " << c.fault);
            Bytes command = EchoCommand(5), answer;
            // Brings up a session of this mode first, so that the fault strikes a wrapper and the
            // agreements counted later come from the recovery alone.
            ASSERT_EQ(0u, Transmit(mode, command, &answer));
            size_t before = Agreements();
            Fault(c.fault, 1, c.value);
            ClearTrace();
            ASSERT_EQ(0u, Transmit(mode, command, &answer));
            EXPECT_EQ(DataOf(command), answer);
            // The recovery costs one agreement, which is two commands in mode 2 and one in mode 4.
            // The earlier count only appears in the failure message.
            EXPECT_EQ(mode == 2 ? 2u : 1u, Agreements()) << before;
            EXPECT_EQ(2u, Commands(kWrapperPrefix).size());
        }
    }
    // An answer that is not whole blocks is reported, not retried.
    Fault("sc_wrapped_answer", 1, 1);
    ClearTrace();
    Bytes answer;
    EXPECT_EQ(0xE061FFFEu, Transmit(4, EchoCommand(5), &answer));
    EXPECT_EQ(1u, Commands(kWrapperPrefix).size());
    // A session that keeps being lost ends after one repetition.
    Fault("sc_wrapped_answer", -1, 0);
    ClearTrace();
    EXPECT_EQ(0xE0616FFBu, Transmit(4, EchoCommand(5), &answer));
    EXPECT_EQ(2u, Commands(kWrapperPrefix).size());
}

// Modes 2 and 3 share one kind of session and mode 4 has its own. Going from 4 to 3 needs an
// agreement, 3 to 2 does not, and going back to 4 needs another, because the slot does not keep
// the replaced session.
TEST_F(SecureChannelTest, SessionOfTheOtherFamilyIsReplaced)
{
    FindSlot();
    Bytes command = EchoCommand(6), answer;
    ASSERT_EQ(0u, Transmit(4, command, &answer));
    ClearTrace();
    ASSERT_EQ(0u, Transmit(3, command, &answer));
    EXPECT_EQ(DataOf(command), answer);
    EXPECT_EQ(1u, Agreements());
    ASSERT_EQ(0u, Transmit(2, command, &answer)); // same family: the session stays
    EXPECT_EQ(1u, Agreements());
    ASSERT_EQ(0u, Transmit(4, command, &answer));
    EXPECT_EQ(2u, Agreements());
    // Byte 4 is the length byte of the agreement command, so 0x44 means 68 bytes of data.
    EXPECT_EQ(0x44, Commands(kAgreePrefix).back().at(4)); // the SM2 agreement
}

// Valid slot numbers run from 1 to 32, so 0 and 33 are the nearest refused values. Mode 5 is
// refused by the general entry, and mode 1 by the secure one when it is called directly.
TEST_F(SecureChannelTest, BadSlotIdsAndModes)
{
    FindSlot();
    Bytes answer;
    for (uint32_t slot : {0u, 33u, 0xFFFFFFFFu}) {
        uint32_t len = 16;
        answer.assign(16, 0);
        EXPECT_EQ(0xE0601002u, DevSlotTransmit(slot, 4, answer.data(), 5, answer.data(), &len)) << slot;
    }
    EXPECT_EQ(0xE0601004u, Transmit(5, EchoCommand(1), &answer));
    DeviceSlotLocal *local = nullptr;
    DeviceSlotRecord *shared = nullptr;
    ASSERT_EQ(0u, DevSlotGetRecords(slot_, &local, &shared));
    EXPECT_EQ(0xE0601004u, DevSlotSecureTransmit(local, shared, 1, answer.data(), 5, nullptr, nullptr));
}

// Two processes, each with its own session, on a token that keeps one channel.
TEST_F(SecureChannelTest, TwoProcessesOnATokenWithOneChannelEachRecoverOnce)
{
    // With a single channel, each agreement by one process pushes out the session of the other.
    // Both must then recover with one new agreement whenever their turn comes.
    Fault("sc_channels", -1, 1);
    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    // Gives 0 for a correct echo, 1 for wrong data, and the error code otherwise. The term with
    // round adds nothing to the value.
    auto run = [&](int round) -> uint32_t {
        Bytes command = EchoCommand(9), answer;
        KvResult rc = Transmit(4, command, &answer);
        return rc != 0 ? rc : (answer == DataOf(command) ? 0u : 1u) + (uint32_t)round * 0;
    };
    // The fork comes before FindSlot, and the child starts the slot layer itself, so the two
    // processes hold separate sessions.
    pid_t pid = fork();
    if (pid == 0) {
        // Child: starts after the parent's first command, then alternates.
        uint32_t go = 0, result = 0;
        // Waits for the parent's first go. The child leaves through _exit on every path, so the
        // inherited test clean-up does not run twice, and the exit codes 2 to 6 tell which step
        // failed.
        if (read(toChild[0], &go, 4) != 4 || DevSlotInit(&filter_) != 0)
            _exit(2);
        uint32_t ids[32], count = 32;
        if (DevSlotEnumerate(ids, &count) != 0 || count != 1)
            _exit(3);
        slot_ = ids[0];
        for (int round = 0; round < 2; ++round) {
            // The go for round 0 was already read before the start, so only later rounds wait
            // here.
            if (round > 0 && read(toChild[0], &go, 4) != 4)
                _exit(4);
            DevSlotLock(slot_, 5000);
            // Results are combined with OR, so an error in the first round still decides the exit
            // code after a good second one.
            result |= run(round);
            DevSlotUnlock(slot_);
            if (write(toParent[1], &result, 4) != 4)
                _exit(5);
        }
        DevSlotFinal();
        _exit(result == 0 ? 0 : 6);
    }
    FindSlot();
    uint32_t childResult = 0xFFFF, go = 1;
    for (int round = 0; round < 2; ++round) {
        ClearTrace();
        // The lock covers the agreement and the wrapped command together, so the other process
        // cannot replace the channel between them.
        ASSERT_EQ(0u, DevSlotLock(slot_, 5000));
        EXPECT_EQ(0u, run(round)) << round;
        DevSlotUnlock(slot_);
        // First round: the first agreement; second: one new agreement after the child's.
        EXPECT_EQ(1u, Agreements()) << round;
        // Cleared before the child is let go, so the clear cannot wipe the child's agreement.
        ClearTrace();
        ASSERT_EQ(4, write(toChild[1], &go, 4));
        ASSERT_EQ(4, read(toParent[0], &childResult, 4));
        EXPECT_EQ(0u, childResult);
        // The trace is the token's and not the process's, so the parent can count the child's
        // agreement here.
        EXPECT_EQ(1u, Agreements()) << "child round " << round;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

} // namespace

// A type 1 block is 00 01, at least eight FF bytes, a 00 separator and then the data. The offset
// is that of the first data byte, 2 + FF count + 1, so 8 gives 11 and 105 gives 108. A result of 0
// means refused, as with seven FF bytes, type 2, or a size of 64 or 129.
TEST(SecureChannelBlocks, Type1OffsetAndVendorKeys)
{
    auto block = [](uint32_t len, uint32_t ffCount, uint8_t type) {
        Bytes b(len, 0x5A);
        b[0] = 0;
        b[1] = type;
        for (uint32_t i = 0; i < ffCount; ++i)
            b[2 + i] = 0xFF;
        b[2 + ffCount] = 0;
        return b;
    };
    // The last case has 125 FF bytes, and the offset 128 equals the block length. The block counts
    // as well formed but has no data, so a caller must compare the offset with the length before
    // reading.
    struct Case {
        Bytes block;
        uint32_t offset;
    } cases[] = {
        {block(128, 8, 1), 11}, {block(256, 105, 1), 108}, {block(128, 7, 1), 0}, {block(128, 8, 2), 0},
        {block(64, 8, 1), 0},   {block(129, 8, 1), 0},     {Bytes(128, 0xFF), 0}, {block(128, 125, 1), 128},
    };
    // The index is tied to the order of the table above; a case inserted before it would move this
    // change to another block.
    cases[6].block[0] = 0;
    cases[6].block[1] = 1; // FF to the end: no 00 separator
    for (const Case &c : cases)
        EXPECT_EQ(c.offset, DevPkcs1Type1Offset(c.block.data(), (uint32_t)c.block.size())) << c.block.size();
    EXPECT_EQ(0u, DevPkcs1Type1Offset(nullptr, 128));

    const uint8_t *modulus = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0u, DevSecureVendorKey(7, &modulus, &len));
    EXPECT_EQ(128u, len);
    // The top bit must be set, so the modulus uses its full 1024 bits and has no leading zeros.
    // The same is checked for the 256-byte key.
    EXPECT_NE(0, modulus[0] & 0x80);
    ASSERT_EQ(0u, DevSecureVendorKey(0, &modulus, &len));
    EXPECT_EQ(256u, len);
    EXPECT_NE(0, modulus[0] & 0x80);
    EXPECT_NE(nullptr, DevSecureVendorSm2Key());
}
