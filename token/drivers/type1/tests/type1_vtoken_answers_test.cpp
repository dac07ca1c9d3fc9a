// What a type-1 change answers through the Slot API when the card does not
// answer: a block read of the change's look-up whose answer is lost is the
// device's failure, not an object that is gone; a token pulled at any card
// command of an attribute change answers its removal to every later call.
#include "type1_vtoken_programs.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

using vt::Bytes;

constexpr uint32_t kKey = 0x5100; // the public-key object of container 1's exchange key

uint32_t App(uint32_t slot) { return SlotMakeAppHandle(slot, 0); }

std::string Hex(KvResult rc)
{
    char text[16];
    snprintf(text, sizeof(text), "%08X", rc);
    return text;
}

// The stored object: the object the container record counts as the
// provider's writes of today make it.
KvResult Store(uint32_t slot, uint32_t id, const Bytes &content)
{
    SlotObjectDelete(App(slot), id);
    uint32_t made = id;
    KvResult rc = SlotObjectCreate(App(slot), id == kKey ? 2 : 0, uint32_t(content.size()), &made);
    return rc == KV_OK ? SlotObjectWrite(App(slot), made, content.data(), uint32_t(content.size())) : rc;
}

// The object's content as a change reads it first, or the failure.
std::string ReadForChange(uint32_t slot, uint32_t id)
{
    const SlotReadForChange reads(kSlotReadsStored);
    Bytes content(4096);
    uint32_t len = uint32_t(content.size());
    const KvResult rc = SlotObjectRead(App(slot), id, content.data(), &len);
    content.resize(rc == KV_OK ? len : 0);
    return rc == KV_OK ? vt::ToHex(content) : "failed " + Hex(rc);
}

class Type1AnswersTest : public t1slot::SlotProgramsTest {};

// Another program with a volume image of its own changes the token, so this
// process's next look-up reads the blocks of the public area again. The
// answer of each of those reads is lost in turn, in the look-up of a change
// of a data object and of a container key's stored object: the change
// answers a failure, never that the object is not there, and afterwards the
// object is listed and reads back whole.
TEST_F(Type1AnswersTest, ALostBlockReadOfAChangesLookUpIsNoMissingObject)
{
    const Bytes content(300, 'k'), changed(300, 'c');
    kvtest::StepChild other({[] {
                                const uint32_t slot = t1slot::StartedSlot();
                                uint32_t id = 0;
                                KvResult rc =
                                    slot ? SlotFileCreateViaNameEx(App(slot), "theirs", 32, 0xFF, 0xFF, &id)
                                         : KV_ERR_SLOT_BAD_SLOT;
                                if (rc == KV_OK)
                                    rc = SlotFileDelete(App(slot), id);
                                while (SlotLibRefCount())
                                    SlotLibFinal();
                                t1slot::ForgetOwnIpc();
                                return Hex(rc);
                            }},
                            true, true);
    ASSERT_TRUE(other.Started());
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    uint32_t cnt = 0, data = 0;
    ASSERT_EQ(KV_OK, SlotCntCreate(slot, "keys", &cnt));
    ASSERT_EQ(KV_OK, SlotObjectCreate(App(slot), 0, uint32_t(content.size()), &data));
    ASSERT_EQ(KV_OK, SlotObjectWrite(App(slot), data, content.data(), uint32_t(content.size())));
    ASSERT_EQ(KV_OK, Store(slot, kKey, content));
    const struct {
        const char *what;
        uint32_t id;
    } rows[] = {{"a data object", data}, {"a container key's stored object", kKey}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto change = [&] {
            const std::string read = ReadForChange(slot, row.id);
            return read != vt::ToHex(content)
                       ? read
                       : Hex(SlotObjectWrite(App(slot), row.id, changed.data(), uint32_t(changed.size())));
        };
        ASSERT_EQ("00000000", other.Run(0));
        ClearTrace();
        ASSERT_EQ("00000000", change());
        const std::vector<t1slot::Sending> sendings = t1slot::Sendings(Trace("commands"));
        size_t reads = 0;
        for (const t1slot::Sending &at : sendings) {
            if (at.head != "80B0")
                continue;
            ++reads;
            SCOPED_TRACE("read #" + std::to_string(at.number));
            ASSERT_EQ(KV_OK, SlotObjectWrite(App(slot), row.id, content.data(), uint32_t(content.size())));
            ASSERT_EQ("00000000", other.Run(0));
            std::string answered;
            AnswerLostAt(at.head, at.number, [&] { answered = change(); });
            EXPECT_NE("00000000", answered);
            EXPECT_EQ(std::string::npos, answered.find(Hex(KV_ERR_T1_NOT_FOUND))) << answered;
            uint32_t listed[64], n = 64;
            ASSERT_EQ(KV_OK, SlotObjectList(App(slot), 0, listed, &n));
            EXPECT_NE(listed + n, std::find(listed, listed + n, row.id));
            const std::string now = ReadForChange(slot, row.id);
            EXPECT_TRUE(now == vt::ToHex(content) || now == vt::ToHex(changed)) << now.substr(0, 40);
        }
        EXPECT_LE(2u, reads) << "the look-up reads blocks of the public area";
    }
    EXPECT_EQ(0, other.End());
}

// The codes the provider takes for a token that went.
bool RemovalCode(KvResult rc)
{
    static const std::set<KvResult> kRemoval = {0xE0601001u, 0xE060100Au, 0xE0600010u, 0xE0603000u};
    return kRemoval.count(rc) != 0;
}

// A token pulled at each card command of an attribute change made as the
// provider makes it, in one hold: the look-up for the change, then the
// write (a data object; a container key's stored object written today as
// delete, create and write, or in one marked write). Every call of the
// change answers success or the removal, never what the volume's image
// says without the card (a file that exists, one not found, a write beyond
// it).
TEST_F(Type1AnswersTest, ATokenPulledAtAnyCommandOfAChangeAnswersItsRemoval)
{
    const Bytes older(300, 'o'), newer(310, 'n');
    uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    uint32_t cnt = 0, data = 0;
    ASSERT_EQ(KV_OK, SlotCntCreate(slot, "keys", &cnt));
    ASSERT_EQ(KV_OK, SlotObjectCreate(App(slot), 0, uint32_t(older.size()), &data));
    using Call = std::function<KvResult(uint32_t slot)>;
    auto lookUp = [](uint32_t id) {
        return Call([id](uint32_t s) {
            const SlotReadForChange reads(kSlotReadsStored);
            Bytes content(4096);
            uint32_t len = uint32_t(content.size());
            return SlotObjectRead(App(s), id, content.data(), &len);
        });
    };
    auto write = [&](uint32_t id) {
        return Call([&, id](uint32_t s) {
            return SlotObjectWrite(App(s), id, newer.data(), uint32_t(newer.size()));
        });
    };
    const struct {
        const char *what;
        uint32_t id;
        std::vector<Call> calls;
    } rows[] = {
        {"a data object", data, {lookUp(data), write(data)}},
        {"a container key's stored object, deleted, made and written",
         kKey,
         {lookUp(kKey), [](uint32_t s) { return SlotObjectDelete(App(s), kKey); },
          [&](uint32_t s) {
              uint32_t id = kKey;
              return SlotObjectCreate(App(s), 2, uint32_t(newer.size()), &id);
          },
          write(kKey)}},
        {"a container key's stored object in one marked write",
         kKey,
         {lookUp(kKey),
          [&](uint32_t s) {
              const SlotWholeChange change(1);
              return SlotObjectWrite(App(s), kKey, newer.data(), uint32_t(newer.size()));
          }}},
    };
    // The calls of a change in one hold, with what each answered.
    auto run = [](uint32_t s, const std::vector<Call> &calls) {
        std::vector<KvResult> answers;
        SlotLock(s);
        for (const Call &call : calls)
            answers.push_back(call(s));
        SlotUnlock(s);
        return answers;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(KV_OK, Store(slot, row.id, older));
        ClearTrace();
        const std::vector<KvResult> dry = run(slot, row.calls);
        if (std::count(dry.begin(), dry.end(), KV_OK) != std::ptrdiff_t(dry.size()))
            ADD_FAILURE() << "the change without a pull answered " << Hex(dry.back());
        const std::vector<t1slot::Sending> sendings = t1slot::Sendings(Trace("commands"));
        for (const t1slot::Sending &at : sendings) {
            SCOPED_TRACE("pulled at " + at.head + " #" + std::to_string(at.number));
            ASSERT_EQ(KV_OK, Store(slot, row.id, older));
            ClearTrace();
            Ok("fault " + IdArg() + " name=held_answer prefix=" + at.head +
               " skip=" + std::to_string(at.number));
            std::vector<KvResult> answers;
            std::atomic<bool> done{false};
            std::thread change([&] {
                answers = run(slot, row.calls);
                done = true;
            });
            while (!done && CommandsSent(at.head) <= at.number)
                usleep(2000);
            Ok("unplug " + IdArg());
            change.join();
            Ok("clear-faults " + IdArg());
            for (size_t i = 0; i < answers.size(); ++i)
                EXPECT_TRUE(answers[i] == KV_OK || RemovalCode(answers[i]))
                    << "call " << i << ": " << Hex(answers[i]);
            Ok("plug " + IdArg());
            uint32_t ids[32], count = 0;
            for (int tries = 0; tries < 500 && count != 1; ++tries) {
                count = 32;
                if (SlotList(1, ids, &count) != KV_OK || count != 1)
                    usleep(10000);
            }
            ASSERT_EQ(1u, count);
            slot = ids[0];
            ASSERT_EQ(KV_OK, SlotVerifyPin(slot, 1, "12345678", 8));
        }
    }
}

} // namespace
