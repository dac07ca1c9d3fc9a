#include "explorer_program.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace explorer {

namespace {

// Process 1 of a namespace ignores signals it has no handler for.
void EndAtAlarm(int) { _exit(124); }

// The first child of a process: the program's process 1, which the
// process the test started waits for.
pid_t FirstChild(pid_t pid)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    return children >> child ? child : 0;
}

// How long (ms) a killed program's process 1 may take to go.
constexpr int kKillWaits = 5000;

} // namespace

Program::Program(std::vector<Step> steps) : api_(std::make_unique<Api>()), steps_(std::move(steps))
{
    std::vector<kvtest::StepChild::Step> wrapped;
    for (size_t i = 0; i < steps_.size(); ++i)
        wrapped.push_back([this, i] {
            signal(SIGALRM, EndAtAlarm);
            alarm(kStepSeconds);
            std::string text = steps_[i](*api_);
            alarm(0);
            return text;
        });
    stopStep_ = wrapped.size();
    wrapped.push_back([this] {
        api_->Stop();
        return std::string("stopped");
    });
    child_ = std::make_unique<kvtest::StepChild>(std::move(wrapped), true, true);
}

Program::~Program() { End(); }

bool Program::Ended()
{
    siginfo_t info = {};
    return child_->Pid() <= 0 ||
           (waitid(P_PID, id_t(child_->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0);
}

void Program::Kill()
{
    if (child_->Pid() > 0 && !ended_) {
        // Process 1 only: the process waiting for it reaps it, once every
        // process of the namespace is gone, and ends, so that no process
        // left behind reaches the token after the cut and the program's
        // time is counted with the test's.
        const pid_t first = FirstChild(child_->Pid());
        kill(first > 0 ? first : child_->Pid(), SIGKILL);
        for (int i = 0; i < kKillWaits && !Ended(); ++i)
            usleep(1000);
        if (!Ended())
            kill(child_->Pid(), SIGKILL);
    }
    ended_ = true;
    child_->End();
}

int Program::End()
{
    if (!ended_ && child_->Pid() > 0 && !Ended())
        child_->Run(stopStep_);
    ended_ = true;
    return child_->End();
}

} // namespace explorer
