// Token data objects changed while something goes wrong: a create or a
// replace whose card answer is lost or whose process is killed at any card
// command, of values written in one card command or in several, and objects
// another process deleted. What a process started afresh finds is what the
// card holds. Stored content that begins as the library's own marks do is
// the user's all the same.
#include "card_command_kind.h"
#include "kv_registration_cleanup.h"
#include "kv_step_child.h"
#include "p11_vtoken_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace {

using namespace p11vt;

class P11ObjectChangeTest : public P11VtokenTest {
protected:
    // The card commands since the trace was cleared, each as its hex.
    std::vector<std::string> CommandLines()
    {
        return Ok("trace id=" + std::to_string(id_) + " what=commands");
    }
    // Their class and instruction bytes.
    std::vector<std::string> Commands()
    {
        std::vector<std::string> out;
        for (const std::string &line : CommandLines())
            out.push_back(line.substr(0, 4));
        return out;
    }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(id_)); }

    // A public token data object.
    static CK_OBJECT_HANDLE Make(CK_SESSION_HANDLE session, const std::string &label,
                                 const std::string &value)
    {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, TryMake(session, label, value, &h));
        return h;
    }
    static CK_RV TryMake(CK_SESSION_HANDLE session, const std::string &label, const std::string &value,
                         CK_OBJECT_HANDLE *h)
    {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = 1, no = 0;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char *>(value.data()), value.size()}};
        return C_CreateObject(session, t, 5, h);
    }
    static CK_RV SetValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, const std::string &value)
    {
        CK_ATTRIBUTE v = {CKA_VALUE, const_cast<char *>(value.data()), value.size()};
        return C_SetAttributeValue(session, h, &v, 1);
    }
    // The value under a handle; "(rv)" when it cannot be read.
    static std::string Value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h)
    {
        CK_ATTRIBUTE v = {CKA_VALUE, nullptr, 0};
        CK_RV rv = C_GetAttributeValue(session, h, &v, 1);
        std::string out(rv == CKR_OK ? v.ulValueLen : 0, '\0');
        v.pValue = &out[0];
        if (rv == CKR_OK)
            rv = C_GetAttributeValue(session, h, &v, 1);
        return rv == CKR_OK ? out : "(" + std::to_string(rv) + ")";
    }
    // The label under a handle; "(rv)" when it cannot be read.
    static std::string Label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h)
    {
        char text[64] = {};
        CK_ATTRIBUTE v = {CKA_LABEL, text, sizeof(text)};
        const CK_RV rv = C_GetAttributeValue(session, h, &v, 1);
        return rv == CKR_OK ? std::string(text, v.ulValueLen) : "(" + std::to_string(rv) + ")";
    }
    static std::vector<CK_OBJECT_HANDLE> FindLabel(CK_SESSION_HANDLE session, const std::string &label)
    {
        CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG n = 0;
        if (C_FindObjectsInit(session, &byLabel, 1) != CKR_OK)
            return {};
        if (C_FindObjects(session, found.data(), found.size(), &n) != CKR_OK)
            n = 0;
        C_FindObjectsFinal(session);
        found.resize(n);
        return found;
    }

    // Runs work in a child that starts the library afresh, opens a session
    // and finds the one object with the label (when one is given); its
    // output lines come back. Once the child is ready for the work, the
    // trace is cleared; with a command to keep back, the card's answer to
    // its sending of that number is lost and the child is killed once the
    // card has it.
    struct Child {
        std::vector<std::string> lines;
        std::vector<std::string> commands; // the card commands of the work, as hex
    };
    using Work = std::function<std::string(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>;
    Child InChild(const std::string &label, const Work &work, const std::string &keepBack = "",
                  size_t sending = 0, bool traced = false)
    {
        int out[2], go[2];
        EXPECT_EQ(0, pipe(out));
        EXPECT_EQ(0, pipe(go));
        pid_t pid = fork();
        EXPECT_NE(-1, pid);
        if (pid == 0) {
            close(out[0]);
            close(go[1]);
            CK_SLOT_ID ids[4];
            CK_ULONG count = 4;
            CK_SESSION_HANDLE s = 0;
            std::string text = "no session\n";
            if (C_Initialize(nullptr) == CKR_OK && C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK &&
                count == 1 &&
                C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK) {
                const std::vector<CK_OBJECT_HANDLE> found =
                    label.empty() ? std::vector<CK_OBJECT_HANDLE>{0} : FindLabel(s, label);
                char ready = 'r';
                if (write(out[1], &ready, 1) != 1 || read(go[0], &ready, 1) != 1)
                    _exit(2);
                text = found.size() == 1 ? work(s, found[0]) : "found " + std::to_string(found.size()) + "\n";
            }
            if (write(out[1], text.data(), text.size()) != ssize_t(text.size()))
                _exit(2);
            _exit(0);
        }
        close(out[1]);
        close(go[0]);
        Child child;
        char ready = 0;
        EXPECT_EQ(1, read(out[0], &ready, 1));
        ClearTrace();
        if (!keepBack.empty())
            Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=" + keepBack +
               " skip=" + std::to_string(sending));
        EXPECT_EQ(1, write(go[1], "g", 1));
        int status = 0;
        bool reaped = false;
        if (!keepBack.empty()) {
            // A child whose work went another way than the dry run's ends
            // without sending it.
            auto sent = [&] {
                const std::vector<std::string> commands = Commands();
                return size_t(std::count(commands.begin(), commands.end(), keepBack)) > sending;
            };
            while (!sent() && !reaped) {
                reaped = waitpid(pid, &status, WNOHANG) == pid;
                usleep(2000);
            }
            if (!reaped)
                kill(pid, SIGKILL);
        }
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
            text.append(buffer, size_t(n));
        close(out[0]);
        close(go[1]);
        if (!reaped)
            EXPECT_EQ(pid, waitpid(pid, &status, 0));
        kvtest::RemoveRegistrationOf(pid);
        if (!keepBack.empty()) {
            Ok("clear-faults id=" + std::to_string(id_));
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        if (traced)
            child.commands = CommandLines();
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            child.lines.push_back(line);
        return child;
    }
    // The tables below, for values of the size.
    void InterruptedReplace(size_t size);
    // The parts of the interrupted-changes table: creates and replaces
    // interrupted in this program's IPC folder, creates killed in a container.
    enum ChangeParts { kCreates = 1, kReplaces = 2, kInAContainer = 4, kAllChanges = 7 };
    void InterruptedChanges(size_t size, int parts = kAllChanges);

    // The values of the objects with the label, as a process started afresh
    // finds and reads them.
    std::vector<std::string> ValuesFoundAfresh(const std::string &label)
    {
        return InChild("",
                       [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
                           std::string text;
                           for (CK_OBJECT_HANDLE h : FindLabel(s, label))
                               text += Value(s, h) + "\n";
                           return text;
                       })
            .lines;
    }
};

// Every data object a session finds, as label=value lines, then the free
// public memory of the token as free=N.
std::string Survey(CK_SESSION_HANDLE session, CK_SLOT_ID slot)
{
    std::string text;
    std::vector<CK_OBJECT_HANDLE> all(64);
    CK_ULONG n = 0;
    if (C_FindObjectsInit(session, nullptr, 0) == CKR_OK &&
        C_FindObjects(session, all.data(), all.size(), &n) != CKR_OK)
        n = 0;
    C_FindObjectsFinal(session);
    std::vector<std::string> lines;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
        if (C_GetAttributeValue(session, all[i], t, 2) != CKR_OK)
            continue;
        std::string label(t[0].ulValueLen, '\0'), value(t[1].ulValueLen, '\0');
        t[0].pValue = &label[0];
        t[1].pValue = &value[0];
        if (C_GetAttributeValue(session, all[i], t, 2) == CKR_OK)
            lines.push_back(label + "=" + value);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string &line : lines)
        text += line + "\n";
    CK_TOKEN_INFO info = {};
    return text +
           "free=" + (C_GetTokenInfo(slot, &info) == CKR_OK ? std::to_string(info.ulFreePublicMemory) : "?") +
           "\n";
}

// Empties a folder of this process's own IPC.
void EmptyFolder(const std::string &folder)
{
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// In process 1 of a program with IPC and process ids of its own, once its
// library stopped: ends the processes the library started there (its dialog
// server) and empties the IPC folders, so that the library started next
// shares nothing with the one before and no server is left on an emptied
// folder.
void ForgetOwnIpc()
{
    // A server still being started may fork as it is killed: until no other
    // process is left.
    if (getpid() == 1)
        while (kill(-1, SIGKILL) == 0)
            waitpid(-1, nullptr, 0);
    EmptyFolder("/dev/shm");
    EmptyFolder(KV_IPC_DIR);
}

// A card command of a dry run: its class and instruction bytes, its number
// among the sendings of those bytes, and whether the default run interrupts
// the change there.
struct Sending {
    std::string command;
    size_t number;
    bool tried;
};

// The card commands of a dry run (their hex lines). The default run
// interrupts the change at the first and the last command of a run of one
// kind and at every other command; the entries of the perf label set
// KV_P11_EVERY_COMMAND and interrupt it at every command.
std::vector<Sending> Sendings(const std::vector<std::string> &lines, bool type2)
{
    const char *every = getenv("KV_P11_EVERY_COMMAND");
    std::vector<Sending> out;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string command = lines[i].substr(0, 4), kind = kvtest::CardCommandKind(lines[i], type2);
        const bool inner = i > 0 && i + 1 < lines.size() && !kind.empty() &&
                           kind == kvtest::CardCommandKind(lines[i - 1], type2) &&
                           kind == kvtest::CardCommandKind(lines[i + 1], type2);
        out.push_back({command, seen[command]++, !inner || (every && *every == '1')});
    }
    return out;
}

// A replace interrupted at each of its card commands, the answer lost in
// this process (the card ran the command, every later one times out) or
// the replacing process killed while it waits for the answer. Afterwards a
// process started afresh finds the object with the old or the new value
// (for a moment both, never neither), and a replace that answered CKR_OK
// left the new value under the writer's handle.
void P11ObjectChangeTest::InterruptedReplace(size_t size)
{
    const bool type2 = GetParam().tokenType == 2;
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    // The objects of a case go before the next.
    const std::string older(size, 'o'), newer(size, 'n');
    auto oneOf = [&](const std::string &value) { return value == older || value == newer; };
    auto check = [&](const std::string &label) {
        const std::vector<std::string> values = ValuesFoundAfresh(label);
        EXPECT_FALSE(values.empty()) << "the object is gone";
        for (const std::string &v : values)
            EXPECT_TRUE(oneOf(v)) << v.substr(0, 16);
        // This process finds what the card holds too, reads it and deletes it.
        const std::vector<CK_OBJECT_HANDLE> found = FindLabel(session, label);
        EXPECT_EQ(values.size(), found.size());
        for (CK_OBJECT_HANDLE f : found) {
            EXPECT_TRUE(oneOf(Value(session, f))) << std::hex << f;
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, f));
        }
    };

    // A dry run lists the card commands of a replace in this process.
    CK_OBJECT_HANDLE dry = Make(session, "dry", older);
    ClearTrace();
    ASSERT_EQ(CKR_OK, SetValue(session, dry, newer));
    const auto here = Sendings(CommandLines(), type2);
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(newer, Value(session, dry));
    Ok("switch immediate_timeouts=1");
    for (size_t i = 0; i < here.size(); ++i) {
        if (!here[i].tried)
            continue;
        const std::string label = "L" + std::to_string(i);
        SCOPED_TRACE(label + " answer lost: " + here[i].command + " #" + std::to_string(here[i].number));
        CK_OBJECT_HANDLE h = Make(session, label, older);
        Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=" + here[i].command +
           " skip=" + std::to_string(here[i].number));
        const CK_RV rv = SetValue(session, h, newer);
        Ok("clear-faults id=" + std::to_string(id_));
        const std::string now = Value(session, h);
        if (rv == CKR_OK)
            EXPECT_EQ(newer, now);
        else
            EXPECT_TRUE(oneOf(now)) << now.substr(0, 16);
        check(label);
    }
    Ok("switch immediate_timeouts=0");

    // The same in a child that found the object and replaces its value.
    const Work replace = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
        return std::to_string(SetValue(s, h, newer)) + "\n";
    };
    Make(session, "dry2", older);
    const Child dryChild = InChild("dry2", replace, "", 0, true);
    ASSERT_EQ((std::vector<std::string>{"0"}), dryChild.lines);
    const auto there = Sendings(dryChild.commands, type2);
    for (size_t i = 0; i < there.size(); ++i) {
        if (!there[i].tried)
            continue;
        const std::string label = "K" + std::to_string(i);
        SCOPED_TRACE(label + " killed: " + there[i].command + " #" + std::to_string(there[i].number));
        Make(session, label, older);
        InChild(label, replace, there[i].command, there[i].number);
        check(label);
    }
}

// A create or a replace interrupted at each of its card commands, the answer
// lost in this process or the changing process killed while it waits for
// it: the object is the old or the new one (a create's: none or the new
// one; a type-2 replace, which makes a new object before it deletes the old
// one, may leave both), and after the next change the free space is what it
// was before, as this process, a process started afresh and a program with a
// cache of its own find it. A create is also killed in a program with IPC
// and process ids of its own (a container), whose maker this process cannot
// judge: the create was to be complete within its hold, which has ended.
// The parts named run; each part's set-up is made only when it runs.
void P11ObjectChangeTest::InterruptedChanges(size_t size, int parts)
{
    const bool type2 = GetParam().tokenType == 2;
    const std::string older(size, 'o'), newer(size, 'n');
    kvtest::StepChild own({[] {
                              CK_SLOT_ID ids[4];
                              CK_ULONG count = 4;
                              CK_SESSION_HANDLE s = 0;
                              std::string text = "no session\n";
                              if (C_Initialize(nullptr) == CKR_OK &&
                                  C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count == 1 &&
                                  C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK)
                                  text = Survey(s, ids[0]);
                              C_Finalize(nullptr);
                              ForgetOwnIpc();
                              return text;
                          }},
                          true, true);
    ASSERT_TRUE(own.Started());
    // Contained programs, made before this process starts the library: one
    // lists the card commands of its first create (not the card's first,
    // which makes the application's id cursor too), then one is killed at
    // each.
    CK_SESSION_HANDLE containedSession = 0;
    auto contained = [&](const std::string &label) {
        return std::make_unique<kvtest::StepChild>(
            std::vector<kvtest::StepChild::Step>{
                [&containedSession] {
                    CK_SLOT_ID ids[4];
                    CK_ULONG count = 4;
                    return C_Initialize(nullptr) == CKR_OK && C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK &&
                                   count == 1 &&
                                   C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                 nullptr, &containedSession) == CKR_OK
                               ? std::string("ready")
                               : std::string("no session");
                },
                [&containedSession, label, newer] {
                    CK_OBJECT_HANDLE made = 0;
                    return std::to_string(TryMake(containedSession, label, newer, &made));
                },
                [&containedSession, label] {
                    CK_RV rv = CKR_OK;
                    for (CK_OBJECT_HANDLE h : FindLabel(containedSession, label))
                        rv = C_DestroyObject(containedSession, h);
                    return std::to_string(rv);
                },
            },
            true, true);
    };
    std::vector<Sending> containedCreating;
    for (const bool listed : {false, true}) {
        if (!(parts & kInAContainer))
            break;
        const auto dry = contained("dryn");
        ASSERT_TRUE(dry->Started());
        ASSERT_EQ("ready", dry->Run(0));
        ClearTrace();
        ASSERT_EQ("0", dry->Run(1));
        if (listed)
            containedCreating = Sendings(CommandLines(), type2);
        ASSERT_EQ("0", dry->Run(2));
    }
    std::vector<std::unique_ptr<kvtest::StepChild>> killedContained(containedCreating.size());
    for (size_t i = 0; i < containedCreating.size(); ++i) {
        if (!containedCreating[i].tried)
            continue;
        killedContained[i] = contained("Cn" + std::to_string(i));
        ASSERT_TRUE(killedContained[i]->Started());
    }

    const CK_SLOT_ID slot = Start();
    const CK_SESSION_HANDLE session = Open(slot);
    // The card's first create makes a type-2 application's id cursor as well:
    // it comes before the card is taken as empty, whichever parts run.
    ASSERT_EQ(CKR_OK, C_DestroyObject(session, Make(session, "first", "f")));
    const std::string empty = Survey(session, slot);
    auto afresh = [&] {
        std::string text;
        for (const std::string &line :
             InChild("", [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) { return Survey(s, slot); }).lines)
            text += line + "\n";
        return text;
    };
    EXPECT_EQ(empty, afresh());
    EXPECT_EQ(empty, own.Run(0));
    // What the interrupted change of the label left, and what the next change
    // of this process gives back.
    auto check = [&](const std::string &label, bool create, bool contained) {
        // The object as a program of its own finds it on the card, and a
        // fresh process the same, unless a contained program made the change:
        // the lists this process keeps may be old until its next change.
        const std::string seen = own.Run(0);
        if (!contained)
            EXPECT_EQ(seen, afresh());
        const std::string old = label + "=" + older + "\n", fresh = label + "=" + newer + "\n";
        const bool hasOld = seen.find(old) != std::string::npos,
                   hasNew = seen.find(fresh) != std::string::npos;
        EXPECT_TRUE(create ? !hasOld : type2 ? hasOld || hasNew : hasOld != hasNew) << seen.substr(0, 200);
        auto destroy = [&] {
            const std::vector<CK_OBJECT_HANDLE> found = FindLabel(session, label);
            EXPECT_EQ(size_t(hasOld) + size_t(hasNew), found.size());
            for (CK_OBJECT_HANDLE f : found)
                EXPECT_EQ(CKR_OK, C_DestroyObject(session, f));
        };
        if (!contained)
            destroy();
        // The next change takes back what the interrupted one left.
        ASSERT_EQ(CKR_OK, C_DestroyObject(session, Make(session, "next", "n")));
        if (contained)
            destroy();
        EXPECT_EQ(empty, Survey(session, slot));
        EXPECT_EQ(empty, afresh());
        EXPECT_EQ(empty, own.Run(0));
    };

    // Dry runs list the card commands of both changes.
    ClearTrace();
    const CK_OBJECT_HANDLE dry = Make(session, "dry", older);
    const auto creating = Sendings(CommandLines(), type2);
    ClearTrace();
    ASSERT_EQ(CKR_OK, SetValue(session, dry, newer));
    const auto replacing = Sendings(CommandLines(), type2);
    ASSERT_EQ(CKR_OK, C_DestroyObject(session, dry));

    for (const bool create : {true, false}) {
        if (!(parts & (create ? kCreates : kReplaces)))
            continue;
        const auto &commands = create ? creating : replacing;
        for (size_t i = 0; i < commands.size(); ++i) {
            if (!commands[i].tried)
                continue;
            for (const bool killed : {false, true}) {
                const std::string label =
                    std::string(create ? "C" : "R") + (killed ? "k" : "l") + std::to_string(i);
                SCOPED_TRACE(label + ": " + commands[i].command + " #" + std::to_string(commands[i].number));
                CK_OBJECT_HANDLE h = create ? 0 : Make(session, label, older);
                const Work change = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE found) {
                    CK_OBJECT_HANDLE made = 0;
                    return std::to_string(create ? TryMake(s, label, newer, &made)
                                                 : SetValue(s, found, newer)) +
                           "\n";
                };
                if (killed) {
                    InChild(create ? "" : label, change, commands[i].command, commands[i].number);
                } else {
                    Ok("switch immediate_timeouts=1");
                    Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=" + commands[i].command +
                       " skip=" + std::to_string(commands[i].number));
                    change(session, h);
                    Ok("clear-faults id=" + std::to_string(id_));
                    Ok("switch immediate_timeouts=0");
                }
                check(label, create, false);
            }
        }
    }

    for (size_t i = 0; i < containedCreating.size(); ++i) {
        const std::string label = "Cn" + std::to_string(i);
        const Sending &command = containedCreating[i];
        if (!command.tried)
            continue;
        SCOPED_TRACE(label + " killed in a container: " + command.command + " #" +
                     std::to_string(command.number));
        kvtest::StepChild &child = *killedContained[i];
        ASSERT_EQ("ready", child.Run(0));
        ClearTrace();
        Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=" + command.command +
           " skip=" + std::to_string(command.number));
        ASSERT_TRUE(child.Send(1));
        auto sent = [&] {
            const std::vector<std::string> commands = Commands();
            return size_t(std::count(commands.begin(), commands.end(), command.command)) > command.number;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sent() && std::chrono::steady_clock::now() < until)
            usleep(2000);
        EXPECT_TRUE(sent());
        kill(child.Pid(), SIGKILL);
        child.End();
        Ok("clear-faults id=" + std::to_string(id_));
        check(label, true, true);
    }
    EXPECT_EQ(0, own.End());
}

// The tables with values the card takes in one write; the changes' table in
// its parts, each an entry of its own for its time.
TEST_P(P11ObjectChangeTest, InterruptedReplaceLeavesTheOldOrTheNewObject) { InterruptedReplace(300); }
TEST_P(P11ObjectChangeTest, InterruptedChangesOfCreatesGiveTheirSpaceBack)
{
    InterruptedChanges(300, kCreates);
}
TEST_P(P11ObjectChangeTest, InterruptedChangesOfReplacesGiveTheirSpaceBack)
{
    InterruptedChanges(300, kReplaces);
}
TEST_P(P11ObjectChangeTest, InterruptedChangesInAContainerGiveTheirSpaceBack)
{
    InterruptedChanges(300, kInAContainer);
}

// The same with values written in several card commands (a suite of its own
// for its time): 6,000 bytes take six writes on the type-1 volume and two
// on a type-2 card, which takes about 4 KiB in one command.
class P11MultiWriteChangeTest : public P11ObjectChangeTest {
protected:
    size_t Big() const { return 6000; }
};

TEST_P(P11MultiWriteChangeTest, InterruptedReplaceLeavesTheOldOrTheNewObject) { InterruptedReplace(Big()); }
TEST_P(P11MultiWriteChangeTest, InterruptedChangesGiveTheirSpaceBack) { InterruptedChanges(Big()); }

// A create interrupted at each of its card commands (the answer lost) in
// blocks that last held an object a replace left behind: its switch to the
// new content was answered, the answer lost, so the old content was never
// overwritten; its label is as long as the create's, so that its stale
// attribute list would line up with the new one. The create is never found
// with bytes it did not write, by this process or one started afresh, and
// the next change gives its space back.
TEST_P(P11MultiWriteChangeTest, InterruptedCreateOverALeftObjectIsNeverFoundWithItsBytes)
{
    const CK_SLOT_ID slot = Start();
    const CK_SESSION_HANDLE session = Open(slot);
    const std::string older(Big(), 'o'), newer(Big(), 'n'), made(Big(), 'm');
    // Dry runs: the card commands of a replace and of a create.
    ClearTrace();
    const CK_OBJECT_HANDLE dry = Make(session, "dry", older);
    const bool type2 = GetParam().tokenType == 2;
    const auto creating = Sendings(CommandLines(), type2);
    ClearTrace();
    ASSERT_EQ(CKR_OK, SetValue(session, dry, newer));
    const std::vector<std::string> lines = CommandLines();
    ASSERT_EQ(CKR_OK, C_DestroyObject(session, dry));
    // The switch is the write before the first that carries zeros only (the
    // old content's); on a card without it, the replace's last command.
    size_t at = lines.size() - 1;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].compare(0, 4, "80D6") == 0 && lines[i].size() >= 14 + 256 &&
            lines[i].find_first_not_of('0', 14) == std::string::npos) {
            at = i - 1;
            break;
        }
    }
    const auto replacing = Sendings(lines, type2);
    ASSERT_LT(at, replacing.size());
    const std::string empty = Survey(session, slot);

    Ok("switch immediate_timeouts=1");
    for (size_t i = 0; i < creating.size(); ++i) {
        if (!creating[i].tried)
            continue;
        const std::string label = "M" + std::to_string(i), leftLabel = "L" + std::to_string(i);
        SCOPED_TRACE(label + " answer lost: " + creating[i].command + " #" +
                     std::to_string(creating[i].number));
        const CK_OBJECT_HANDLE left = Make(session, leftLabel, older);
        Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=" + replacing[at].command +
           " skip=" + std::to_string(replacing[at].number));
        SetValue(session, left, newer);
        Ok("clear-faults id=" + std::to_string(id_));
        Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=" + creating[i].command +
           " skip=" + std::to_string(creating[i].number));
        CK_OBJECT_HANDLE h = 0;
        TryMake(session, label, made, &h);
        Ok("clear-faults id=" + std::to_string(id_));
        Ok("switch immediate_timeouts=0");
        // How much of a value is the create's own.
        auto own = [&](const std::string &v) {
            return v == made ? "all"
                             : std::to_string(std::min(v.find_first_not_of('m'), v.size())) + " bytes";
        };
        for (const std::string &v : ValuesFoundAfresh(label))
            EXPECT_EQ("all", own(v)) << "afresh";
        for (CK_OBJECT_HANDLE f : FindLabel(session, label)) {
            EXPECT_EQ("all", own(Value(session, f))) << "here";
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, f));
        }
        for (CK_OBJECT_HANDLE f : FindLabel(session, leftLabel))
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, f));
        ASSERT_EQ(CKR_OK, C_DestroyObject(session, Make(session, "next", "n")));
        EXPECT_EQ(empty, Survey(session, slot));
        Ok("switch immediate_timeouts=1");
    }
    Ok("switch immediate_timeouts=0");
}

// A data object whose stored attribute list begins as the library's note of
// an unfinished object did (a vendor attribute whose type reads "Kn", its
// value putting the mark of a create written within its hold where that note
// keeps it) is the user's: it stays through this program's next create and
// another program's, which takes another number, and reads back whole.
TEST_P(P11ObjectChangeTest, ContentThatBeginsAsAMakerNoteStays)
{
    const CK_SLOT_ID slot = Start();
    const CK_SESSION_HANDLE session = Open(slot);
    ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    const CK_ATTRIBUTE_TYPE kKn = 0x80006E4B;
    std::string mark(16, 'v');
    mark[6] = 'H';
    // The rest of the first block zero, as a create leaves it.
    std::string zeros = mark + std::string(400, '\0');
    const struct {
        const char *what;
        bool isPrivate;
        const std::string &value;
    } rows[] = {
        {"public", false, mark},
        {"private", true, mark},
        {"public, zeros after the mark", false, zeros},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string label = std::string("N") + row.what;
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = 1, priv = row.isPrivate;
        CK_ATTRIBUTE t[] = {{kKn, const_cast<char *>(row.value.data()), row.value.size()},
                            {CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &priv, 1},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char *>("kept"), 4}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, C_CreateObject(session, t, 6, &h));
        auto stays = [&](const char *after) {
            SCOPED_TRACE(after);
            EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{h}, FindLabel(session, label));
            std::string value(row.value.size(), '\0');
            CK_ATTRIBUTE v = {kKn, &value[0], value.size()};
            EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, h, &v, 1));
            EXPECT_EQ(row.value, value);
            EXPECT_EQ("kept", Value(session, h));
        };
        const CK_OBJECT_HANDLE next = Make(session, "next", "n");
        stays("this program's next create");
        const Child other = InChild("", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
            CK_OBJECT_HANDLE theirs = 0;
            const CK_RV rv = TryMake(s, "theirs", "t", &theirs); // before theirs is read
            return std::to_string(rv) + " " + std::to_string(theirs) + "\n";
        });
        ASSERT_EQ(1u, other.lines.size());
        EXPECT_EQ(0u, other.lines[0].find("0 ")) << other.lines[0];
        EXPECT_NE("0 " + std::to_string(h), other.lines[0]);
        stays("another program's create");
        for (CK_OBJECT_HANDLE f : FindLabel(session, "theirs"))
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, f));
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, next));
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, h));
    }
}

// A replace the token has no room for (the new content goes beside the old
// until it is complete) changes nothing and answers CKR_DEVICE_MEMORY.
TEST_P(P11ObjectChangeTest, ReplaceWithoutRoomAnswersDeviceMemory)
{
    const CK_SLOT_ID slot = Start();
    const CK_SESSION_HANDLE session = Open(slot);
    CK_TOKEN_INFO info = {};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
    // A token object holds at most 32 KiB, far less than a type-2 card: a
    // file fills the card but 5,000 bytes.
    if (GetParam().tokenType == 2) {
        ASSERT_GT(info.ulFreePublicMemory, 5000u);
        Card("file app=" + std::string(profile_->szAppName) +
             " name=filler size=" + std::to_string(info.ulFreePublicMemory - 5000));
        info.ulFreePublicMemory = 5000;
    }
    const std::string big(info.ulFreePublicMemory * 6 / 10, 'b');
    const CK_OBJECT_HANDLE h = Make(session, "big", big);
    EXPECT_EQ(CKR_DEVICE_MEMORY, SetValue(session, h, std::string(big.size(), 'c')));
    EXPECT_EQ(big, Value(session, h));
    EXPECT_EQ(CKR_OK, C_DestroyObject(session, h));
}

// A replaced object keeps its handle in this process while a new object,
// made here or by another process, may be stored where it was: each object
// has a handle of its own, the search gives each once, and each handle reads
// and destroys its own object.
TEST_P(P11ObjectChangeTest, ReplacedObjectKeepsItsHandleBesideNewObjects)
{
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "made here" : "made by another process");
        const CK_OBJECT_HANDLE replaced = Make(session, "same", "old");
        ASSERT_EQ(CKR_OK, SetValue(session, replaced, "replaced"));
        CK_OBJECT_HANDLE made = 0;
        if (here) {
            made = Make(session, "same", "new");
        } else {
            const Child child = InChild("", [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
                return std::to_string(Make(s, "same", "new") != 0) + "\n";
            });
            ASSERT_EQ((std::vector<std::string>{"1"}), child.lines);
        }
        std::map<std::string, CK_OBJECT_HANDLE> byValue;
        for (CK_OBJECT_HANDLE h : FindLabel(session, "same"))
            byValue[Value(session, h)] = h;
        ASSERT_EQ(2u, byValue.size());
        EXPECT_EQ(replaced, byValue["replaced"]);
        ASSERT_NE(byValue.end(), byValue.find("new"));
        EXPECT_NE(replaced, byValue["new"]);
        if (here)
            EXPECT_EQ(made, byValue["new"]);
        for (const auto &entry : byValue) {
            SCOPED_TRACE(entry.first);
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, entry.second));
            EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, SetValue(session, entry.second, "gone"));
        }
        EXPECT_TRUE(FindLabel(session, "same").empty());
        EXPECT_TRUE(ValuesFoundAfresh("same").empty());
    }
}

// An object another process deleted: every object function on its handle
// answers that the handle is invalid, not what the card answered.
TEST_P(P11ObjectChangeTest, ObjectAnotherProcessDeletedIsAnInvalidHandle)
{
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    const struct {
        const char *what;
        std::function<CK_RV(CK_OBJECT_HANDLE)> call;
    } rows[] = {
        {"C_GetAttributeValue",
         [&](CK_OBJECT_HANDLE h) {
             CK_ATTRIBUTE v = {CKA_VALUE, nullptr, 0};
             return C_GetAttributeValue(session, h, &v, 1);
         }},
        {"C_GetObjectSize",
         [&](CK_OBJECT_HANDLE h) {
             CK_ULONG size = 0;
             return C_GetObjectSize(session, h, &size);
         }},
        {"C_SetAttributeValue", [&](CK_OBJECT_HANDLE h) { return SetValue(session, h, "later"); }},
        {"C_CopyObject",
         [&](CK_OBJECT_HANDLE h) {
             CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char *>("copy"), 4};
             CK_OBJECT_HANDLE copy = 0;
             return C_CopyObject(session, h, &label, 1, &copy);
         }},
        {"C_DestroyObject", [&](CK_OBJECT_HANDLE h) { return C_DestroyObject(session, h); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string label = std::string("G") + row.what;
        CK_OBJECT_HANDLE h = Make(session, label, "value");
        ASSERT_EQ("value", Value(session, h));
        const Child child = InChild(label, [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE found) {
            return std::to_string(C_DestroyObject(s, found)) + "\n";
        });
        ASSERT_EQ((std::vector<std::string>{"0"}), child.lines);
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, row.call(h));
        EXPECT_TRUE(FindLabel(session, label).empty());
    }
}

// Another long-lived process found objects before this one replaced them
// and made more: each handle it holds names the object it found, or answers
// that it is invalid, never another object. First form: D1 replaced, then
// D2 made; the other process reads and destroys through D1's handle. Second
// form: E1 and E2 replaced in turn; it writes through E1's handle. The other
// process shares this one's cache, or has its own (and then makes a change
// of its own before it searches: its lists may be old until then).
TEST_P(P11ObjectChangeTest, HandlesAnotherProcessHoldsNeverNameAnotherObject)
{
    const std::string invalid = "(" + std::to_string(CKR_OBJECT_HANDLE_INVALID) + ")";
    struct Other {
        CK_SESSION_HANDLE session = 0;
        std::map<std::string, CK_OBJECT_HANDLE> found;
        std::unique_ptr<kvtest::StepChild> child;
    } others[2];
    for (bool ownIpc : {false, true}) {
        Other &o = others[ownIpc];
        auto find = [&o, ownIpc](const std::string &label) {
            if (ownIpc) {
                CK_OBJECT_HANDLE scratch = Make(o.session, "scratch", "s");
                C_DestroyObject(o.session, scratch);
            }
            const std::vector<CK_OBJECT_HANDLE> all = FindLabel(o.session, label);
            o.found[label] = all.size() == 1 ? all[0] : 0;
            return std::to_string(all.size());
        };
        o.child = std::make_unique<kvtest::StepChild>(
            std::vector<kvtest::StepChild::Step>{
                [&o] {
                    CK_SLOT_ID ids[4];
                    CK_ULONG count = 4;
                    if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK ||
                        count != 1 ||
                        C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &o.session) != CKR_OK)
                        return std::string("no session");
                    return std::to_string(Login(o.session, CKU_USER, kUserPin));
                },
                [=] { return find("D1"); },
                [&o] { return Label(o.session, o.found["D1"]); },
                [&o] { return std::to_string(C_DestroyObject(o.session, o.found["D1"])); },
                [=] { return find("E1") + find("E2"); },
                [&o] { return std::to_string(SetValue(o.session, o.found["E1"], "theirs")); },
                [] { return std::to_string(C_Finalize(nullptr)); },
            },
            ownIpc);
        ASSERT_TRUE(o.child->Started());
    }
    const CK_SLOT_ID slot = Start();
    const CK_SESSION_HANDLE session = Open(slot);
    ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    // The values of the objects with the label as the card holds them: a
    // change of this process first brings its lists up to date with what a
    // program with a cache of its own changed.
    auto valuesOf = [&](const std::string &label) {
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, Make(session, "scratch", "s")));
        std::vector<std::string> values;
        for (CK_OBJECT_HANDLE h : FindLabel(session, label))
            values.push_back(Value(session, h));
        return values;
    };
    for (bool ownIpc : {false, true}) {
        SCOPED_TRACE(ownIpc ? "the other process has a cache of its own"
                            : "the other process shares the cache");
        kvtest::StepChild &other = *others[ownIpc].child;
        ASSERT_EQ("0", other.Run(0));
        const CK_OBJECT_HANDLE d1 = Make(session, "D1", "d1");
        ASSERT_EQ("1", other.Run(1));
        ASSERT_EQ(CKR_OK, SetValue(session, d1, "d1 replaced"));
        const CK_OBJECT_HANDLE d2 = Make(session, "D2", "d2");
        const std::string label = other.Run(2);
        EXPECT_TRUE(label == "D1" || label == invalid) << label;
        const std::string destroyed = other.Run(3);
        EXPECT_TRUE(destroyed == "0" || destroyed == std::to_string(CKR_OBJECT_HANDLE_INVALID)) << destroyed;
        EXPECT_EQ(std::vector<std::string>{"d2"}, valuesOf("D2"));
        EXPECT_EQ(destroyed == "0" ? std::vector<std::string>{} : std::vector<std::string>{"d1 replaced"},
                  valuesOf("D1"));

        const CK_OBJECT_HANDLE e1 = Make(session, "E1", "e1"), e2 = Make(session, "E2", "e2");
        ASSERT_EQ("11", other.Run(4));
        ASSERT_EQ(CKR_OK, SetValue(session, e1, "e1 replaced"));
        ASSERT_EQ(CKR_OK, SetValue(session, e2, "e2 replaced"));
        const std::string written = other.Run(5);
        EXPECT_TRUE(written == "0" || written == std::to_string(CKR_OBJECT_HANDLE_INVALID)) << written;
        EXPECT_EQ(std::vector<std::string>{"e2 replaced"}, valuesOf("E2"));
        EXPECT_EQ(std::vector<std::string>{written == "0" ? "theirs" : "e1 replaced"}, valuesOf("E1"));
        EXPECT_EQ("0", other.Run(6));
        const pid_t pid = other.Pid();
        EXPECT_EQ(0, other.End());
        kvtest::RemoveRegistrationOf(pid);
        for (CK_OBJECT_HANDLE h : {d1, d2, e1, e2})
            C_DestroyObject(session, h);
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11ObjectChangeTest, ::testing::ValuesIn(kKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Tokens, P11MultiWriteChangeTest, ::testing::ValuesIn(kKinds), KindName);

} // namespace
