// The passes of a second program beside the changing one: the stale pass
// (a program that read the card before the change makes its next change
// after the cut), the beside pass (a program that makes and reads its own
// objects and files between the change's prepare and the change), the
// refused pass (a program started after the cut, refused one command, makes
// and reads its own), and the planted rows (a record left for the next program, written by a
// program without the login).
#include "explorer_cuts.h"

#include "explorer_program.h"
#include "explorer_second.h"

namespace explorer {

namespace {

// Whether a pass whose second program comes after the changing one is gone
// cuts there: the default run leaves out a command that only reads, after
// which the card is as after the one before.
bool CutsAt(const Extent &extent, const Sending &at)
{
    return extent.everyCommand || (at.tried && !at.reads);
}

// The lines that differ between two texts of answers.
std::string AnswersDiff(const std::string &expected, const std::string &seen)
{
    return "    against the answers of the same state uncut:\n" + Diff(expected, seen);
}

std::string Indented(const std::string &text)
{
    std::string out;
    for (const std::string &line : Lines(text))
        out += "      " + line + "\n";
    return out;
}

// The answers of the second program's calls as success or failure: a call
// refused for one reason or another changed nothing either way.
std::string Outcomes(const std::string &answers)
{
    std::string out;
    for (const std::string &line : Lines(answers)) {
        const size_t at = line.rfind(": ");
        Answer a;
        const bool ok = at != std::string::npos && Answer::Parse(line.substr(at + 2), &a) && a.Ok();
        out += line.substr(0, at) + (ok ? ": done\n" : ": not done\n");
    }
    return out;
}

} // namespace

std::string Explorer::ChangeWhole(const Row &row)
{
    const int type = type_;
    Program changer({[&row, type](Api &api) { return row.prepare(api, type); },
                     [&row, type](Api &api) { return row.change(api, type).Text(); }});
    const std::string ready = changer.Run(0);
    const std::string answer = ready.empty() ? changer.Run(1) : "";
    // Killed, as a cut's program is: one that ends closes what it opened
    // on the card (the application, and with it every program's login).
    changer.Kill();
    if (!ready.empty())
        return "prepare: " + ready;
    if (row.expected.Ok() ? !AnswersSuccess(answer) : answer != row.expected.Text())
        return "the change answered " + answer;
    return "";
}

Explorer::Seen Explorer::StaleRun(const Row &row, const std::string &base, bool change, const Sending *at,
                                  std::string *problem)
{
    Seen seen;
    if (!(*problem = Load(base)).empty())
        return seen;
    Program second(StaleSteps());
    const std::string read = second.Run(0);
    if (!read.empty()) {
        *problem = "the second program's read: " + read;
        return seen;
    }
    if (at)
        seen.cut = CutAt(row, kStale, *at, problem);
    else if (change)
        *problem = ChangeWhole(row);
    if (!problem->empty())
        return seen;
    seen.answers = second.Run(1);
    second.End();
    seen.survey = Surveyed(row);
    return seen;
}

PassReport Explorer::Stale(const Row &row, const Extent &extent, const std::vector<Sending> &sendings,
                           const std::string &base)
{
    PassReport p;
    p.pass = kStale;
    // The states a cut must leave: the second program's change on the old
    // state and on the new one.
    std::string problem;
    const Seen onOld = StaleRun(row, base, false, nullptr, &problem);
    Seen onNew;
    if (problem.empty())
        onNew = StaleRun(row, base, true, nullptr, &problem);
    if (!problem.empty()) {
        ++p.cuts;
        p.faults["the uncut runs: " + problem + "\n"].push_back("none");
        return p;
    }
    Survey fresh = onNew.survey;
    if (row.drawn) {
        fresh.content = WithoutDrawn(fresh.content, onOld.survey.content);
        fresh.afterContent = WithoutDrawn(fresh.afterContent, onOld.survey.afterContent);
    }
    for (size_t k = 0; k < sendings.size(); ++k) {
        const Sending &at = sendings[k];
        if (!CutsAt(extent, at))
            continue;
        const std::string where = Where(at, k);
        std::string cutProblem;
        const Seen seen = StaleRun(row, base, true, &at, &cutProblem);
        if (!cutProblem.empty()) {
            ++p.cuts;
            p.faults[cutProblem + "\n"].push_back(where);
            continue;
        }
        const State now = Judge(row, kStale, where, seen.cut, onOld.survey, fresh, seen.survey, &p);
        // The second program's calls succeed or fail as they do on the
        // state the card holds: one that answered success was made, as the
        // survey shows, and none failed where it does not.
        if (now == State::kNeither) {
            // What it answered tells which of its calls went.
            p.notes["the second program's calls answered:\n" + Indented(seen.answers)].push_back(where);
            continue;
        }
        const std::string &expected = now == State::kOld ? onOld.answers : onNew.answers;
        if (Outcomes(seen.answers) != Outcomes(expected))
            p.faults["the second program's change answered otherwise than on the " +
                     std::string(StateName(now)) + " state\n" + AnswersDiff(expected, seen.answers)]
                .push_back(where);
    }
    return p;
}

PassReport Explorer::Beside(const Row &row, const std::string &base, const Survey &old)
{
    PassReport p;
    p.pass = kBeside;
    const int type = type_;
    // A run that cannot be made counts as one with that fault.
    auto fault = [&](const std::string &what) { p.faults[what + "\n"].push_back("beside"); };
    // The reference: the second program's objects and files made first,
    // then the change, prepared after them.
    std::string problem = Load(base);
    std::string made, answer;
    if (problem.empty()) {
        Program second({BesideStep()});
        made = second.Run(0);
        second.End();
        Program changer({[&row, type](Api &api) { return row.prepare(api, type); },
                         [&row, type](Api &api) { return row.change(api, type).Text(); }});
        const std::string ready = changer.Run(0);
        answer = ready.empty() ? changer.Run(1) : "prepare: " + ready;
        changer.End();
    }
    if (!problem.empty() || !made.empty()) {
        ++p.cuts;
        fault("the reference run: " + (problem.empty() ? "the second program: " + made : problem));
        return p;
    }
    Survey reference = Surveyed(row);
    if (row.drawn) {
        reference.content = WithoutDrawn(reference.content, old.content);
        reference.afterContent = WithoutDrawn(reference.afterContent, old.afterContent);
    }
    // The run: prepared first, then the second program, then the change.
    if (!(problem = Load(base)).empty()) {
        ++p.cuts;
        fault(problem);
        return p;
    }
    Program changer({[&row, type](Api &api) { return row.prepare(api, type); },
                     [&row, type](Api &api) { return row.change(api, type).Text(); }});
    const std::string ready = changer.Run(0);
    Program second({BesideStep()});
    made = second.Run(0);
    second.End();
    const std::string seenAnswer = ready.empty() ? changer.Run(1) : "prepare: " + ready;
    changer.End();
    const Survey seen = Surveyed(row);
    if (!made.empty())
        fault("the second program's objects and files, made beside the change's prepare: " + made);
    if (seenAnswer != answer)
        fault("the change answered " + seenAnswer +
              " where, prepared after the second program's objects, it "
              "answered " +
              answer);
    Cut uncut;
    uncut.reached = true;
    Judge(row, kBeside, "beside", uncut, reference, reference, seen, &p);
    return p;
}

Explorer::Seen Explorer::RefusedNextRun(const Row &row, const std::string &base, bool change,
                                        const Sending *at, std::string *problem)
{
    Seen seen;
    if (!(*problem = Load(base)).empty())
        return seen;
    if (at)
        seen.cut = CutAt(row, kRefusedNext, *at, problem);
    else if (change)
        *problem = ChangeWhole(row);
    if (!problem->empty())
        return seen;
    const std::string id = std::to_string(id_);
    Ok("fault id=" + id + " name=sw prefix=" + row.refusedNext[type_ - 1] + " value=0x6581 count=1");
    Program next({FileMakerStep()});
    seen.answers = next.Run(0);
    next.End();
    Ok("clear-faults id=" + id);
    seen.survey = Surveyed(row);
    return seen;
}

PassReport Explorer::RefusedNext(const Row &row, const Extent &extent, const std::vector<Sending> &sendings,
                                 const std::string &base, const Survey &old, const Survey &fresh)
{
    PassReport p;
    p.pass = kRefusedNext;
    // The states a cut must leave once the program after it made its
    // objects and files: those made on the old state and on the new one.
    std::string problem;
    const Seen onOld = RefusedNextRun(row, base, false, nullptr, &problem);
    Seen onNew;
    if (problem.empty())
        onNew = RefusedNextRun(row, base, true, nullptr, &problem);
    if (problem.empty() && !(onOld.answers + onNew.answers).empty())
        problem = "the program after the change: " + onOld.answers + onNew.answers;
    if (!problem.empty()) {
        ++p.cuts;
        p.faults["the uncut runs: " + problem + "\n"].push_back("none");
        return p;
    }
    Survey made = onNew.survey;
    if (row.drawn) {
        made.content = WithoutDrawn(made.content, onOld.survey.content);
        made.afterContent = WithoutDrawn(made.afterContent, onOld.survey.afterContent);
    }
    // Before the change first sends the command, the next program's start
    // has nothing to end with it: the default run cuts from there on.
    size_t first = 0;
    while (first < sendings.size() && sendings[first].command != row.refusedNext[type_ - 1])
        ++first;
    for (size_t k = extent.everyCommand ? 0 : first; k < sendings.size(); ++k) {
        const Sending &at = sendings[k];
        if (!CutsAt(extent, at))
            continue;
        const std::string where = Where(at, k);
        std::string cutProblem;
        const Seen seen = RefusedNextRun(row, base, true, &at, &cutProblem);
        if (!cutProblem.empty()) {
            ++p.cuts;
            p.faults[cutProblem + "\n"].push_back(where);
            continue;
        }
        // What that program made stands; one that could make nothing (its
        // start failed) leaves the card as the cut did.
        if (seen.answers.empty())
            Judge(row, kRefusedNext, where, seen.cut, onOld.survey, made, seen.survey, &p);
        else
            Judge(row, kRefusedNext, where, seen.cut, old, fresh, seen.survey, &p);
    }
    return p;
}

RowReport Explorer::ExplorePlanted(const Row &row, bool plant)
{
    RowReport report;
    report.row = row.name;
    report.type = type_;
    const std::string base = folder_ + "/old.card";
    Survey old;
    bool setup = false;
    std::string problem = SurveyOldState(row, base, &old, &setup);
    if (setup) {
        report.problem = problem;
        return report;
    }
    if (problem.empty() && !plant) {
        Remove();
        return report;
    }
    std::string answer;
    if (problem.empty() && (problem = Load(base)).empty()) {
        const int type = type_;
        Program planter({[&row, type](Api &api) { return row.prepare(api, type); },
                         [&row, type](Api &api) { return row.change(api, type).Text(); }});
        const std::string ready = planter.Run(0);
        Ok("clear-trace id=" + std::to_string(id_));
        answer = ready.empty() ? planter.Run(1) : "";
        report.commands = Sendings(Trace(), type_ == 2).size();
        planter.End();
        if (!ready.empty())
            problem = "the planting program's prepare: " + ready;
        else if (!AnswersSuccess(answer))
            problem = "the planting program answered " + answer;
    }
    if (!problem.empty()) {
        Remove();
        report.problem = problem;
        return report;
    }
    PassReport p;
    p.pass = kPlanted;
    Survey seen = Surveyed(row);
    Remove();
    report.details = "  old state:\n" + old.content + old.room + "  found:\n" + seen.content + seen.room;
    // What the planting program could remove itself may go; the room then
    // differs too.
    if (!row.mayGo.empty()) {
        auto gone = [&](const Survey &s) {
            return Lines(s.afterContent).size() - Lines(WithoutLinesWith(s.afterContent, row.mayGo)).size();
        };
        if (gone(seen) != gone(old))
            seen.room = old.room;
        for (Survey *s : {&old, &seen}) {
            s->content = WithoutLinesWith(s->content, row.mayGo);
            s->afterContent = WithoutLinesWith(s->afterContent, row.mayGo);
        }
    }
    Cut planted;
    planted.reached = true;
    Judge(row, kPlanted, "planted", planted, old, old, seen, &p);
    report.passes.push_back(p);
    return report;
}

} // namespace explorer
