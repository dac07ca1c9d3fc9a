// Other programs on the type-1 token of a Slot API test: a fresh process
// that starts the library, sharing the volume image or reading the volume
// from the card; a writer killed while it waits for the answer of a card
// command; a program with IPC and shared memory of its own.
#pragma once

#include "kv_registration_cleanup.h"
#include "kv_step_child.h"
#include "type1_vtoken_slot_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace t1slot {

// The commands the card ran, as hex, from the service's trace: without the
// secure channel's key agreement and wrapper (80 33 4B 4E, 80 33 53 4D),
// which no fault reaches, a wrapped command as its inner one.
inline std::vector<std::string> CardCommands(const std::vector<std::string> &trace)
{
    std::vector<std::string> out;
    for (const std::string &line : trace)
        if (line.compare(0, 8, "80334B4E") != 0 && line.compare(0, 8, "8033534D") != 0)
            out.push_back(line.substr(0, line.find(' ')));
    return out;
}

// In process 1 of a program with IPC and process ids of its own, once its
// library stopped: ends the processes the library started there (its
// dialog server) and empties the IPC folders, so that the library started
// next shares nothing with the one before.
inline void ForgetOwnIpc()
{
    if (getpid() == 1)
        while (kill(-1, SIGKILL) == 0)
            waitpid(-1, nullptr, 0);
    for (const char *folder : {"/dev/shm", KV_IPC_DIR}) {
        if (DIR *d = opendir(folder)) {
            while (const dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlink((std::string(folder) + "/" + e->d_name).c_str());
            closedir(d);
        }
    }
}

// The library started in a process of its own and the token's one slot
// (0 when either failed).
inline uint32_t StartedSlot()
{
    uint32_t ids[32], count = 32;
    return SlotLibInit() == KV_OK && SlotList(1, ids, &count) == KV_OK && count == 1 ? ids[0] : 0u;
}

class SlotProgramsTest : public SlotTokenTest {
protected:
    void SetUpTest() override { DrvStampSetClock(Clock); }
    void TearDownTest() override { DrvStampSetClock(nullptr); }

    // The access stamp of the shared image follows this clock. It stands
    // still, so a fresh process attaches to the image however slowly it
    // starts; moved on by a second, it makes the image stale and the next
    // mount reads the card (forward only: a child's clock must not run
    // ahead of this process's).
    static uint64_t Clock() { return now_; }
    static void MakeImageStale() { now_ += 1000; }

    static uint32_t App(uint32_t slot) { return SlotMakeAppHandle(slot, 0); }
    // The library started, the user PIN verified.
    uint32_t StartLoggedIn()
    {
        uint32_t slot = Start();
        EXPECT_NE(0u, slot);
        EXPECT_EQ(KV_OK, SlotVerifyPin(slot, 1, "12345678", 8));
        return slot;
    }

    // body's text from a child process that starts the library afresh and
    // logs in; with fromCard the shared image is stale to it, so it mounts
    // the volume from the card.
    std::string InFreshProcess(bool fromCard, const std::function<std::string(uint32_t slot)> &body)
    {
        int out[2];
        EXPECT_EQ(0, pipe(out));
        if (fromCard)
            MakeImageStale();
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            const uint32_t slot = StartedSlot();
            std::string text = "no start";
            if (slot && SlotVerifyPin(slot, 1, "12345678", 8) == KV_OK)
                text = body(slot);
            SlotLibFinal();
            ssize_t n = write(out[1], text.data(), text.size());
            _exit(n == ssize_t(text.size()) ? 0 : 1);
        }
        close(out[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
            text.append(buffer, size_t(n));
        close(out[0]);
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        kvtest::RemoveRegistrationOf(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return text;
    }

    // How many card commands since the trace was cleared begin with the
    // class and instruction bytes (hex, "80D6"), as the card ran them.
    size_t CommandsSent(const std::string &head)
    {
        size_t n = 0;
        for (const std::string &line : CardCommands(Trace("commands")))
            n += line.compare(0, head.size(), head) == 0;
        return n;
    }

    // change made by a writer that started the library afresh and logged
    // in, killed once the card has run its command of that head numbered
    // skip (from 0) while it waits for the answer.
    void KilledAt(const std::string &head, size_t skip, const std::function<void(uint32_t slot)> &change)
    {
        int ready[2], go[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(go));
        Ok("switch immediate_timeouts=0");
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            const uint32_t slot = StartedSlot();
            char byte = 0;
            if (slot && SlotVerifyPin(slot, 1, "12345678", 8) == KV_OK && write(ready[1], "r", 1) == 1 &&
                read(go[0], &byte, 1) == 1)
                change(slot);
            _exit(1);
        }
        char byte = 0;
        EXPECT_EQ(1, read(ready[0], &byte, 1));
        ClearTrace();
        Ok("fault " + IdArg() + " name=lost_answer prefix=" + head + " skip=" + std::to_string(skip));
        EXPECT_EQ(1, write(go[1], "g", 1));
        // A writer whose change went another way than the dry run's ends
        // without sending it.
        int status = 0;
        bool reaped = false;
        while (CommandsSent(head) <= skip && !reaped) {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            usleep(2000);
        }
        if (!reaped) {
            kill(pid, SIGKILL);
            EXPECT_EQ(pid, waitpid(pid, &status, 0));
        }
        kvtest::RemoveRegistrationOf(pid);
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            close(fd);
        Ok("clear-faults " + IdArg());
    }

    // change made in this process with the answer of its command of that
    // head numbered skip (from 0) lost: the card runs it, every later
    // transfer times out at once.
    void AnswerLostAt(const std::string &head, size_t skip, const std::function<void()> &change)
    {
        Ok("switch immediate_timeouts=1");
        Ok("fault " + IdArg() + " name=lost_answer prefix=" + head + " skip=" + std::to_string(skip));
        change();
        Ok("clear-faults " + IdArg());
        Ok("switch immediate_timeouts=0");
    }

    static inline uint64_t now_ = 80000;
};

// A card command of a dry run: its class and instruction bytes (hex) and
// its number among the commands of those bytes.
struct Sending {
    std::string head;
    size_t number;
};

inline std::vector<Sending> Sendings(const std::vector<std::string> &trace)
{
    std::vector<Sending> out;
    for (const std::string &line : CardCommands(trace)) {
        const std::string head = line.substr(0, 4);
        size_t number = 0;
        for (const Sending &s : out)
            number += s.head == head;
        out.push_back({head, number});
    }
    return out;
}

} // namespace t1slot
