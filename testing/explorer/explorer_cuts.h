// The explorer's engine: for a row and a token type, the old state made on
// a fresh card and kept as a card file; a dry run of the change from that
// card, its card commands and the new state; then, for every cut place and
// pass, the change made again from the same card and cut there, and a
// program started afresh that surveys the card, makes the next change and
// surveys it again with the free room. What is neither the old nor the new
// state, and answers that do not fit what the card holds, are the row's
// faults.
#pragma once

#include "explorer_compare.h"
#include "explorer_rows.h"
#include "explorer_trace.h"

#include "client/control_client.h"

#include <map>
#include <string>
#include <vector>

namespace explorer {

// The answers a cut change may give besides success, per pass: one table,
// so that what counts as naming the failure is decided in one place.
const std::vector<Answer> &AllowedAnswers(Pass pass);

// What the cuts of one pass found.
struct PassReport {
    Pass pass;
    size_t cuts = 0;
    size_t neither = 0;                    // cuts whose content was neither the old nor the new state
    size_t notReached = 0;                 // the change went another way and never sent the command
    std::map<std::string, size_t> answers; // lost and pull passes: each answer seen
    // Each fault found, with the cut places ("3 (80D6 #1)") it was found at.
    std::map<std::string, std::vector<std::string>> faults;
    // What tells more of a fault, with the cut places (not counted).
    std::map<std::string, std::vector<std::string>> notes;
    size_t FaultCount() const;
};

struct RowReport {
    std::string row;
    int type = 0;
    std::string problem; // the row could not be explored (setup, dry run)
    size_t commands = 0; // the cut places of the dry run
    std::vector<PassReport> passes;
    // The dry run's commands and the surveys of the old and the new state.
    std::string details;
    // The report's lines: "row type pass: N cuts, M neither" and the faults.
    std::string Text() const;
    bool Failed() const;
};

// How much of a row a run explores.
struct Extent {
    bool everyCommand; // else only the tried ones
    unsigned passes;
};

class Explorer {
public:
    // folder: where the card files go (the service's own temporary folder).
    Explorer(vt::ControlClient &control, std::string folder, int type);
    RowReport Explore(const Row &row, const Extent &extent);

private:
    struct Survey {
        std::string content;      // before the next change
        std::string next;         // its answer
        std::string afterContent; // after it
        std::string room;         // the free room after it
    };
    struct Cut {
        Answer answer;
        bool answered = false;
        bool reached = false;
    };

    // What the second program of the stale pass answered, and the survey
    // after it.
    struct Seen {
        Survey survey;
        std::string answers;
        Cut cut;
    };

    std::string Ok(const std::string &command);
    std::vector<std::string> Trace();
    // A token made from a copy of the card file (the device replaces the last one).
    std::string Load(const std::string &cardFile);
    void Remove();
    std::string MakeOldState(const Row &row, const std::string &cardFile);
    // The row's old state made into cardFile and surveyed by a program started
    // afresh, whose next change must succeed: "" or what failed (*setup: the
    // state could not be made, "setup: ...").
    std::string SurveyOldState(const Row &row, const std::string &cardFile, Survey *old, bool *setup);
    Survey Surveyed(const Row &row);
    Cut CutAt(const Row &row, Pass pass, const Sending &at, std::string *problem);
    // The state the survey finds (before the next change), with the faults.
    State Judge(const Row &row, Pass pass, const std::string &where, const Cut &cut, const Survey &old,
                const Survey &fresh, const Survey &seen, PassReport *report);
    // The passes of a second program (explorer_second_passes.cpp): the
    // stale pass at every cut place tried, the beside pass once.
    PassReport Stale(const Row &row, const Extent &extent, const std::vector<Sending> &sendings,
                     const std::string &base);
    // The row's change made whole by a program: "" or what failed.
    std::string ChangeWhole(const Row &row);
    // One run of the stale pass from the card file: the change not made
    // (change false), made whole (at null), or cut at that place.
    Seen StaleRun(const Row &row, const std::string &base, bool change, const Sending *at,
                  std::string *problem);
    PassReport Beside(const Row &row, const std::string &base, const Survey &old);
    // The refused pass at every cut place tried; old and fresh: the states
    // a cut leaves when the program after it could make nothing.
    PassReport RefusedNext(const Row &row, const Extent &extent, const std::vector<Sending> &sendings,
                           const std::string &base, const Survey &old, const Survey &fresh);
    // One run of it from the card file: the change made whole (at null) or
    // cut at that place, or not made (change false).
    Seen RefusedNextRun(const Row &row, const std::string &base, bool change, const Sending *at,
                        std::string *problem);
    // A planted row: the old state, then (plant) the planting and what a
    // fresh program finds.
    RowReport ExplorePlanted(const Row &row, bool plant);

    vt::ControlClient &control_;
    std::string folder_;
    int type_;
    uint32_t id_ = 0;
};

} // namespace explorer
