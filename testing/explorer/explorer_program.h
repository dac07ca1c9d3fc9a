// A program of the explorer: a child of the test with IPC, shared memory and
// process ids of its own (kvtest::StepChild), so that it shares only the
// token with the programs before and after it, as a program started afresh
// does. It loads the token library itself and runs, on request, the steps it
// was given; ending it finalizes the interfaces it started. Killing it kills
// everything it started (its dialog server too). A step that takes longer
// than kStepSeconds ends the program.
#pragma once

#include "explorer_api.h"

#include "kv_step_child.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace explorer {

constexpr unsigned kStepSeconds = 180;

class Program {
public:
    using Step = std::function<std::string(Api &)>;

    // Forks the program: make it before anything in the test process could
    // load the library (nothing does).
    explicit Program(std::vector<Step> steps);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool Started() const { return child_->Started(); }
    // The text of step index; "(no answer)" when the program ended first.
    std::string Run(size_t index) { return child_->Run(index); }
    // Starts step index without waiting; Answer() gives its text.
    bool Send(size_t index) { return child_->Send(index); }
    std::string Answer() { return child_->Answer(); }
    // Whether the program ended by itself (it is then reaped).
    bool Ended();
    // Kills the program and what it started, and reaps it.
    void Kill();
    // Finalizes the interfaces the program started and lets it end; its
    // exit status.
    int End();

private:
    std::unique_ptr<Api> api_;
    std::vector<Step> steps_;
    std::unique_ptr<kvtest::StepChild> child_;
    size_t stopStep_ = 0;
    bool ended_ = false;
};

} // namespace explorer
