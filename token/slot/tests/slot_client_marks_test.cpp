// Objects that a program makes and writes through the Slot API the token
// library exports (SlotGetFunctionList), whose content looks like what the
// library keeps on the card for an object it has yet to write: a note of its
// maker, a record a note began with, or the zeros of a file just made. Each is
// the program's own: it reads back whole at once, and after another program
// (IPC folder and shared memory of its own, as a sandbox has) makes its next
// object, it is still listed under its number, read whole by both, and that
// number goes to no other object. Both token types take every shape.
#include "client/skf_client.h"
#include "kv_step_child.h"
#include "vtoken_dialog_fixture.h"
#include "slot/kvslotapi.h"
#include "vtoken_fixture.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPublicData = 0, kPrivateData = 0x8000;
constexpr uint32_t kUserPinKind = 1;
constexpr int kListPolls = 400;
constexpr useconds_t kListPollUs = 25 * 1000;

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + 1 + i * 7);
    return b;
}
void Put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// The first half of an id written as hexadecimal digits in a file.
Bytes IdHalf(const char *path)
{
    std::ifstream in(path);
    std::string text, digits;
    in >> text;
    for (char c : text)
        if (c != '-')
            digits += c;
    Bytes out(8, 0);
    for (size_t i = 0; i < 8 && digits.size() >= 16; ++i)
        out[i] = uint8_t(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return out;
}

// The type-1 note of earlier versions: "Kn", a first record length beyond
// any file, the flag of a create within its hold at byte 14, then zeros to
// the end of the first 128-byte block (17 bytes of it are the file's entry).
Bytes EarlierType1Note(uint8_t flag)
{
    Bytes b = {'K', 'n', 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 3, 4, 5, 6, 7, 8, flag};
    b.resize(128 - 17, 0);
    return Cat(b, Pattern(189, 1));
}

// A type-2 note: "KVMK" with the length 0xFFFFFFFF, this machine and boot,
// this process-id namespace, a process id and start stamp, then the flag of
// a create within its hold.
Bytes Type2Note(uint32_t pid, uint32_t stamp, uint8_t flag)
{
    Bytes b = {'K', 'V', 'M', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
    b = Cat(Cat(b, IdHalf("/etc/machine-id")), IdHalf("/proc/sys/kernel/random/boot_id"));
    struct stat st = {};
    stat("/proc/self/ns/pid", &st);
    for (int i = 0; i < 8; ++i)
        b.push_back(uint8_t(uint64_t(st.st_ino) >> (8 * i)));
    Put32(b, pid);
    Put32(b, stamp);
    b.push_back(flag);
    return Cat(b, Pattern(23, 2));
}

struct Shape {
    const char *what;
    Bytes content;
    uint32_t cls = kPublicData;
};

std::vector<Shape> Shapes()
{
    Bytes almostZeros(40, 0);
    almostZeros.back() = 1;
    Bytes otherRecord = {'K', 'V', 'M', 'K', 0xFE, 0xFF, 0xFF, 0xFF};
    Bytes shortLength = {'K', 'n', 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'H'};
    shortLength.resize(128 - 17, 0);
    return {
        {"earlier type-1 note, within its hold", EarlierType1Note('H')},
        {"earlier type-1 note", EarlierType1Note(0)},
        {"type-2 note of a create within its hold", Type2Note(1, 1, 'H')},
        {"type-2 note of an ended maker", Type2Note(1, 1, 0)},
        {"the type-2 note's record alone", {'K', 'V', 'M', 'K', 0xFF, 0xFF, 0xFF, 0xFF}},
        {"8 zeros", Bytes(8, 0)},
        {"40 zeros", Bytes(40, 0)},
        {"a type-1 block of zeros", Bytes(128, 0)},
        {"two type-1 blocks of zeros", Bytes(256, 0)},
        {"zeros beyond one type-2 command", Bytes(5000, 0)},
        {"40 private zeros", Bytes(40, 0), kPrivateData},
        {"zeros but the last byte", almostZeros},
        {"a record but one length byte the type-2 note's", Cat(otherRecord, Pattern(32, 3))},
        {"type-1 note but a first length that fits", Cat(shortLength, Pattern(20, 4))},
    };
}

std::string Hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof(text), "%X", unsigned(v));
    return text;
}

// A program that loads the token library of this build and uses its Slot
// API on the one token, step by step (its steps are listed in Steps()).
class SlotProgram {
public:
    enum : size_t { kStart, kDropNext, kStop, kRows };

    explicit SlotProgram(const std::vector<Shape> &shapes) : child_(Steps(shapes), true) {}
    bool Started() const { return child_.Started(); }
    std::string Run(size_t step) { return child_.Run(step); }
    // The steps of a row: make the shape's object and read it back; find
    // it in the list; delete it; make this program's next object, of the
    // shape's class, as the rows' are made.
    std::string Make(size_t row) { return child_.Run(kRows + kPerRow * row); }
    std::string Check(size_t row) { return child_.Run(kRows + kPerRow * row + 1); }
    std::string Drop(size_t row) { return child_.Run(kRows + kPerRow * row + 2); }
    std::string Next(size_t row) { return child_.Run(kRows + kPerRow * row + 3); }
    int End() { return child_.End(); }

private:
    static constexpr size_t kPerRow = 4;
    struct State {
        skfclient::Library library;
        BlkSlotFunTag f = {};
        uint32_t app = 0;
        uint32_t next = 0; // the object of Next
        std::vector<uint32_t> made;
    };

    // "whole" when the object reads back as written, else what it read.
    static std::string ReadBack(State &s, uint32_t object, const Bytes &content)
    {
        Bytes read(content.size() + 64);
        uint32_t len = uint32_t(read.size());
        const KvResult rc = s.f.SlotObjectRead(s.app, object, read.data(), &len);
        if (rc != 0)
            return "read " + Hex(rc);
        read.resize(len);
        return read == content ? "whole" : "read " + std::to_string(len) + " other bytes";
    }
    static std::vector<uint32_t> List(State &s, uint32_t cls)
    {
        uint32_t handles[1024], count = 1024;
        if (s.f.SlotObjectList(s.app, cls == kPrivateData ? 1 : 0, handles, &count) != 0)
            return {};
        return std::vector<uint32_t>(handles, handles + count);
    }
    static std::string Make(State &s, uint32_t cls, const Bytes &content, uint32_t *object)
    {
        *object = 0; // a new object, not one made again under its handle
        KvResult rc = s.f.SlotObjectCreate(s.app, cls, uint32_t(content.size()), object);
        if (rc == 0)
            rc = s.f.SlotObjectWrite(s.app, *object, content.data(), uint32_t(content.size()));
        return rc == 0 ? std::string() : "make " + Hex(rc);
    }

    static std::vector<kvtest::StepChild::Step> Steps(const std::vector<Shape> &shapes)
    {
        auto st = std::make_shared<State>();
        std::vector<kvtest::StepChild::Step> steps(kRows + kPerRow * shapes.size());
        steps[kStart] = [st] {
            State &s = *st;
            std::string missing;
            if (!s.library.Load(&missing))
                return "no library:" + missing;
            auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(
                dlsym(s.library.module, "SlotGetFunctionList"));
            s.f.u4Size = sizeof(s.f);
            if (!get || get(&s.f) != 0 || s.f.SlotLibInit() != 0)
                return std::string("no Slot API");
            uint32_t slots[32], count = 0;
            for (int i = 0; i < kListPolls && count == 0; ++i) {
                count = 32;
                if (s.f.SlotList(1, slots, &count) != 0)
                    count = 0;
                if (count == 0)
                    usleep(kListPollUs);
            }
            if (count != 1)
                return "tokens " + std::to_string(count);
            KvResult rc = s.f.SlotAppOpen(slots[0], skfclient::kType2App, &s.app);
            if (rc == 0)
                rc = s.f.SlotVerifyPin(s.app, kUserPinKind, skfclient::kUserPin,
                                       uint32_t(strlen(skfclient::kUserPin)));
            return rc == 0 ? std::string("ready") : "open " + Hex(rc);
        };
        steps[kDropNext] = [st] { return Hex(st->f.SlotObjectDelete(st->app, st->next)); };
        steps[kStop] = [st] { return Hex(st->f.SlotLibFinal()); };
        for (size_t row = 0; row < shapes.size(); ++row) {
            const Shape shape = shapes[row];
            steps[kRows + kPerRow * row] = [st, shape] {
                uint32_t object = 0;
                const std::string failed = Make(*st, shape.cls, shape.content, &object);
                if (!failed.empty())
                    return failed;
                st->made.push_back(object);
                return Hex(object) + " " + ReadBack(*st, object, shape.content);
            };
            // Found by its content in the list: its number.
            steps[kRows + kPerRow * row + 1] = [st, shape] {
                for (uint32_t object : List(*st, shape.cls))
                    if (ReadBack(*st, object, shape.content) == "whole")
                        return Hex(object) + " whole";
                return std::string("not found");
            };
            steps[kRows + kPerRow * row + 2] = [st, shape] {
                for (uint32_t object : st->made)
                    if (ReadBack(*st, object, shape.content) == "whole")
                        return Hex(st->f.SlotObjectDelete(st->app, object));
                return std::string("none");
            };
            steps[kRows + kPerRow * row + 3] = [st, shape] {
                const std::string failed = Make(*st, shape.cls, Pattern(16, 9), &st->next);
                return failed.empty() ? Hex(st->next) : failed;
            };
        }
        return steps;
    }

    kvtest::StepChild child_;
};

class SlotClientMarksTest : public dlg::VtokenDialogTest, public ::testing::WithParamInterface<int> {
protected:
    // A token of the parameter's type, with the test PINs and application.
    void Token()
    {
        using namespace skfclient;
        if (GetParam() == 1) {
            const uint32_t id = Create("kind=hid1 pid=0xD022 card=type1");
            Ok("card id=" + std::to_string(id) + " op=set user_pin=" + kUserPin + " so_pin=" + kSoPin +
               " pins_reset=1");
        } else {
            const uint32_t id = Create("kind=hid2 pid=0xC10F card=type2");
            Ok("card id=" + std::to_string(id) + " op=app name=" + kType2App + " so=" + kSoPin +
               " user=" + kUserPin);
        }
    }
};

TEST_P(SlotClientMarksTest, ContentShapedLikeAMarkIsTheWritersAfterAnotherProgramsCreate)
{
    const std::vector<Shape> shapes = Shapes();
    Token();
    SlotProgram writer(shapes), other(shapes);
    ASSERT_TRUE(writer.Started() && other.Started()) << "no IPC of their own";
    ASSERT_EQ("ready", writer.Run(SlotProgram::kStart));
    ASSERT_EQ("ready", other.Run(SlotProgram::kStart));
    for (size_t row = 0; row < shapes.size(); ++row) {
        SCOPED_TRACE(shapes[row].what);
        const std::string made = writer.Make(row);
        const std::string number = made.substr(0, made.find(' '));
        EXPECT_EQ(number + " whole", made) << "read back by its writer";
        // The other program's next object takes another number, and reads
        // the first one whole.
        const std::string next = other.Next(row);
        EXPECT_EQ(std::string::npos, next.find(' ')) << next;
        EXPECT_NE(number, next) << "its number went to the next object";
        EXPECT_EQ(number + " whole", other.Check(row));
        EXPECT_EQ(number + " whole", writer.Check(row)) << "after the other program's create";
        EXPECT_EQ("0", other.Run(SlotProgram::kDropNext));
        EXPECT_EQ("0", writer.Drop(row));
    }
    EXPECT_EQ("0", writer.Run(SlotProgram::kStop));
    EXPECT_EQ("0", other.Run(SlotProgram::kStop));
    EXPECT_EQ(0, writer.End());
    EXPECT_EQ(0, other.End());
}

INSTANTIATE_TEST_SUITE_P(Types, SlotClientMarksTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "type" + std::to_string(p.param);
                         });

} // namespace
