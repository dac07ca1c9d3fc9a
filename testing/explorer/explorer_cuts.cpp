/*
 * Interrupts a row's change at one card command after another and judges what the card then holds.
 * Explore builds the old state in a card file, surveys it, and runs the change once uncut to learn
 * its commands and the new state. Then, for each pass and command, Load attaches a new copy of the
 * old card, CutAt breaks the change, Surveyed reads the card and Judge compares the result with
 * both states. The attached card is held in id_, one at a time, so each new one first removes the
 * last.
 */
#include "explorer_cuts.h"

#include "explorer_compare.h"
#include "explorer_program.h"
#include "explorer_steps.h"

#include "responder_control.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace explorer {

namespace {

// Indexed by the token type, 1 or 2; the first entry only fills place 0. The list of fresh card
// commands is laid out the same way.
const char *const kCreate[] = {"", "kind=hid1 pid=0xD022 card=type1 ports=1",
                               "kind=hid2 pid=0xC10F card=type2 ports=1"};
// A fresh card: the PINs (type 1) or the application (type 2), and RSA
// key pairs from the test pool, so that the key a setup generates is the
// one the material's envelopes are made for.
const char *const kFreshCard[] = {"", "set user_pin=User1234 so_pin=Admin1234 pins_reset=1",
                                  "app name=KorvAppPlexoraV2 so=Admin1234 user=User1234 tries=6"};
// How long a cut waits for the change to reach its command.
constexpr auto kReachLimit = std::chrono::seconds(120);
// How often it looks: the change waits for the lost or held answer meanwhile,
// and each look costs the service a trace.
constexpr useconds_t kReachPollUs = 10 * 1000;
constexpr const char *kProbeLabel = "explorer next change";

// An empty source counts as a failure too, because inserting no characters sets the output
// stream's failbit.
bool CopyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && out.good();
}

// A data object of each visibility created and destroyed: the change that
// takes back what a cut change left in the public and the private area.
Answer NextChange(Api &api)
{
    // Starts nothing itself, so PKCS#11 must already be up in this program with its session open.
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string label = kProbeLabel, value = "probe";
    CK_RV rv = CKR_OK;
    for (CK_BBOOL *isPrivate : {&no, &yes}) {
        // CKA_TOKEN makes these objects stored on the token; a session object would not have to
        // write to the card at all.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, isPrivate, 1},
                            {CKA_LABEL, &label[0], label.size()},
                            {CKA_VALUE, &value[0], value.size()}};
        CK_OBJECT_HANDLE h = 0;
        rv = api.p11->C_CreateObject(api.session, t, 5, &h);
        if (rv == CKR_OK)
            rv = api.p11->C_DestroyObject(api.session, h);
        // The first failure ends the loop, so the answer is that of the first call that failed,
        // and success means that both objects came and went.
        if (rv != CKR_OK)
            break;
    }
    return P11Answer(rv);
}

// Kind and code must both match, so a code allowed for one interface does not pass when another
// returns it.
bool IsAllowed(Pass pass, const Answer &answer)
{
    for (const Answer &a : AllowedAnswers(pass))
        if (a.kind == answer.kind && a.code == answer.code)
            return true;
    return false;
}

// Without the test for empty, front() would be called on an empty vector, which is undefined.
std::string RoomLine(const std::string &room) { return room.empty() ? "(none)" : Lines(room).front(); }

// The dialogs of a row's programs answered as its script says: every
// program started meanwhile inherits the control's socket, and the
// responder its library starts gets the whole script.
class ScriptedDialogs {
public:
    explicit ScriptedDialogs(const std::vector<std::string> &answers)
    {
        // A row without dialogs gets no control, leaves the environment alone and still counts as
        // listening.
        if (answers.empty())
            return;
        control_ = std::make_unique<dlg::ResponderControl>(true);
        for (const std::string &answer : answers)
            control_->Command(answer);
        // Programs take the socket's name from the environment they inherit, so this object must
        // exist before the first of them starts and last until the final one has ended.
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
    }
    ~ScriptedDialogs()
    {
        if (!control_)
            return;
        // The variable goes first, so that no program started later inherits the name of a control
        // that is ending.
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        control_->EndResponders();
    }
    ScriptedDialogs(const ScriptedDialogs &) = delete;
    ScriptedDialogs &operator=(const ScriptedDialogs &) = delete;
    bool Listening() const { return !control_ || control_->Listening(); }

private:
    std::unique_ptr<dlg::ResponderControl> control_;
};

} // namespace

// Gives the failures a change may report when its answer is lost or its token pulled, for each of
// the three interfaces. The other passes get an empty list, so there IsAllowed accepts nothing.
// The lists are static, which keeps the returned reference valid.
const std::vector<Answer> &AllowedAnswers(Pass pass)
{
    // A lost answer: the token did not answer in time.
    static const std::vector<Answer> lost = {
        P11Answer(CKR_DEVICE_ERROR), SkfAnswer(gmt::SAR_TIMEOUTERR),
        SlotAnswer(0xE060100Du), // the transfer timed out
    };
    // A pulled token: the device went.
    static const std::vector<Answer> pulled = {
        P11Answer(CKR_DEVICE_REMOVED),    P11Answer(CKR_SESSION_HANDLE_INVALID),
        P11Answer(CKR_TOKEN_NOT_PRESENT), SkfAnswer(gmt::SAR_DEVICE_REMOVED),
        SlotAnswer(0xE0601001u), // no device
        SlotAnswer(0xE060100Au), // the device could not be opened
        SlotAnswer(0xE0600010u), // the token is absent
        SlotAnswer(0xE0603000u), // the slot is gone
    };
    static const std::vector<Answer> none;
    return pass == kLost ? lost : pass == kPull ? pulled : none;
}

size_t PassReport::FaultCount() const
{
    size_t n = 0;
    // Faults map a text to the places where it occurred, and the places are counted: one text at
    // three cuts and another at one make 4.
    for (const auto &f : faults)
        n += f.second.size();
    return n;
}

std::string RowReport::Text() const
{
    const std::string head = row + " | type" + std::to_string(type);
    // A problem means that the states or the dry run were no good, so it takes the place of all
    // the figures.
    if (!problem.empty())
        return head + " | not explored: " + problem + "\n";
    std::string text = head + " | " + std::to_string(commands) + " card commands\n";
    for (const PassReport &p : passes) {
        text += head + " | " + PassName(p.pass) + ": " + std::to_string(p.cuts) + " cuts, " +
                std::to_string(p.neither) + " neither";
        if (p.notReached)
            text += ", " + std::to_string(p.notReached) + " not reached";
        if (!p.faults.empty())
            text += ", " + std::to_string(p.FaultCount()) + " faults";
        if (!p.answers.empty()) {
            text += "; answers:";
            for (const auto &a : p.answers)
                text += " " + a.first + " x" + std::to_string(a.second) + ",";
            // Takes off the comma that the last answer left behind.
            text.pop_back();
        }
        text += "\n";
        // Faults come before notes, both in one layout: the places, then the text they share.
        for (const auto *list : {&p.faults, &p.notes})
            for (const auto &f : *list) {
                text += "  " + std::string(PassName(p.pass)) + " at";
                for (const std::string &where : f.second)
                    text += " " + where + ",";
                // The comma after the last place becomes the colon before the text. The text
                // brings its own newline, which Judge puts at the end of the key.
                text.back() = ':';
                text += " " + f.first;
            }
    }
    return text;
}

// Notes and cuts that were not reached do not fail a row; a problem or at least one fault does.
bool RowReport::Failed() const
{
    if (!problem.empty())
        return true;
    for (const PassReport &p : passes)
        if (!p.faults.empty())
            return true;
    return false;
}

// The type must be 1 or 2, since it indexes the card tables above and, less one, the row's arrays.
// The control client is kept by reference and must outlive the explorer.
Explorer::Explorer(vt::ControlClient &control, std::string folder, int type)
    : control_(control), folder_(std::move(folder)), type_(type)
{
}

// An empty result is success and anything else is the error text, so steps can be chained on
// problem.empty().
std::string Explorer::Ok(const std::string &command)
{
    std::vector<std::string> lines;
    std::string error;
    if (control_.Command(command, &lines, &error))
        return "";
    return command + ": " + error;
}

std::vector<std::string> Explorer::Trace() { return control_.Trace(id_, "commands"); }

// Zero in id_ means that no card is attached, so calling this again does nothing. The id is
// forgotten even if the command fails.
void Explorer::Remove()
{
    if (id_)
        Ok("remove id=" + std::to_string(id_));
    id_ = 0;
}

std::string Explorer::Load(const std::string &cardFile)
{
    // The last card may still be using the work file, so it is removed before that file is
    // overwritten. Cutting a copy leaves cardFile as it was for the next cut.
    Remove();
    const std::string work = folder_ + "/cut.card";
    if (!CopyFile(cardFile, work))
        return "cannot copy " + cardFile;
    std::string error;
    id_ = control_.Create(std::string(kCreate[type_]) + " cardfile=" + work, &error);
    return id_ ? "" : "create: " + error;
}

// Sets setup to true only when the old state could not be made. A card that does not load, or an
// old state on which the next change fails, comes back as a problem with setup false.
std::string Explorer::SurveyOldState(const Row &row, const std::string &cardFile, Survey *old, bool *setup)
{
    std::string problem = MakeOldState(row, cardFile);
    if ((*setup = !problem.empty()))
        return "setup: " + problem;
    if ((problem = Load(cardFile)).empty())
        *old = Surveyed(row);
    // Later cuts are measured by how the next change behaves on this state, so it has to succeed
    // here first.
    if (problem.empty() && !AnswersSuccess(old->next))
        problem = "the next change of the old state answered " + old->next;
    return problem;
}

std::string Explorer::MakeOldState(const Row &row, const std::string &cardFile)
{
    Remove();
    // A file left by an earlier row would otherwise bring its content into the new card.
    unlink(cardFile.c_str());
    std::string error;
    id_ = control_.Create(std::string(kCreate[type_]) + " cardfile=" + cardFile, &error);
    if (!id_)
        return "create: " + error;
    std::string problem = Ok("card id=" + std::to_string(id_) + " op=" + kFreshCard[type_]);
    // Each step runs only if those before it succeeded, so problem keeps the first failure.
    if (problem.empty())
        problem = Ok("card id=" + std::to_string(id_) + " op=rsa-pool on=1");
    if (problem.empty() && !row.cardOps[type_ - 1].empty())
        problem = Ok("card id=" + std::to_string(id_) + " op=" + row.cardOps[type_ - 1]);
    if (problem.empty()) {
        const int type = type_;
        Program setup({[&row, type](Api &api) { return row.setup(api, type); }});
        problem = setup.Started() ? setup.Run(0) : "the setup program did not start";
        setup.End();
    }
    // Also reached after a failed step, so the half made card does not stay attached.
    Remove();
    return problem;
}

// Runs in one program and in a fixed order: content, next change, content again, free room. The
// room therefore belongs to the state after the next change, and Judge compares it with that one.
// The survey itself changes the card, so the card has to be loaded anew before another cut.
Explorer::Survey Explorer::Surveyed(const Row &row)
{
    const std::vector<PinCandidate> pins = row.pins;
    const std::vector<KeyCandidate> keys = row.deviceKeys;
    Program surveyor({
        [pins, keys](Api &api) { return SurveyContent(api, pins, keys); },
        [](Api &api) { return NextChange(api).Text(); },
        [pins, keys](Api &api) { return SurveyContent(api, pins, keys); },
        [](Api &api) { return SurveyRoom(api); },
    });
    Survey s;
    s.content = surveyor.Run(0);
    s.next = surveyor.Run(1);
    s.afterContent = surveyor.Run(2);
    s.room = surveyor.Run(3);
    surveyor.End();
    return s;
}

// Runs the change in a program of its own and breaks it at the given sending, on the card that
// Load attached. Prepare is a separate step, so its commands are neither cut nor counted. A failed
// prepare is returned through problem and nothing is cut.
Explorer::Cut Explorer::CutAt(const Row &row, Pass pass, const Sending &at, std::string *problem)
{
    const int type = type_;
    Program changer({[&row, type](Api &api) { return row.prepare(api, type); },
                     [&row, type](Api &api) { return row.change(api, type).Text(); }});
    Cut cut;
    const std::string ready = changer.Run(0);
    if (!ready.empty()) {
        *problem = "prepare: " + ready;
        return cut;
    }
    const std::string id = std::to_string(id_);
    // The number is how many sendings of the same command go before this one: with 2, the fault
    // lets two pass and strikes the third.
    const std::string fault = " prefix=" + at.command + " skip=" + std::to_string(at.number);
    // Cleared after prepare, as in the dry run, so that both count sendings from the start of the
    // change.
    Ok("clear-trace id=" + id);
    // The number counts from 0, so number 2 is reached once the trace shows three sendings.
    auto reached = [&] { return SentCount(Trace(), at.command) > at.number; };
    // Until the card ran the command, or the change ended without it.
    auto awaitReach = [&] {
        const auto until = std::chrono::steady_clock::now() + kReachLimit;
        while (!reached() && !changer.Ended() && std::chrono::steady_clock::now() < until)
            usleep(kReachPollUs);
        // Looks once more, since the command may have run between the last look and the program's
        // end.
        return reached();
    };
    std::string text;
    // The stale and refused passes cut as the kill pass does: their second
    // program comes after the changing one is gone.
    if (pass == kKill || pass == kStale || pass == kRefusedNext) {
        // The fault is in place before the change is sent, or a quick change could pass the
        // command uncut. Send does not wait for the answer, which leaves this side free to watch
        // the trace and kill the program.
        Ok("fault id=" + id + " name=lost_answer" + fault);
        changer.Send(1);
        cut.reached = awaitReach();
        changer.Kill();
        Ok("clear-faults id=" + id);
        return cut;
    }
    if (pass == kLost) {
        // This switch names no card, so unlike the card's faults it would not go away with the
        // card and has to be turned back below.
        Ok("switch immediate_timeouts=1");
        Ok("fault id=" + id + " name=lost_answer" + fault);
        // Run returns with the change's answer, so one look at the trace afterwards is enough and
        // no polling is needed.
        text = changer.Run(1);
        cut.reached = reached();
        Ok("clear-faults id=" + id);
        Ok("switch immediate_timeouts=0");
        changer.End();
    } else {
        Ok("fault id=" + id + " name=held_answer" + fault);
        changer.Send(1);
        cut.reached = awaitReach();
        // A change that ended before the command has nothing to interrupt, so its token stays
        // plugged in.
        if (cut.reached)
            Ok("unplug id=" + id);
        // The hold is lifted after the unplugging, so that the token is gone before the change
        // could receive the held answer.
        Ok("clear-faults id=" + id);
        text = changer.Answer();
        changer.End();
        // Plugged in again only once the changing program has ended, so that it never meets the
        // returned token, and before the survey, which needs it.
        if (cut.reached)
            Ok("plug id=" + id);
    }
    cut.answered = Answer::Parse(text, &cut.answer);
    return cut;
}

// Compares the survey after a cut with the old and the new one and files what is wrong under the
// place of the cut. Returns the state found before the next change. The fresh survey must already
// be masked when the row draws values, because only the seen one is masked here.
State Explorer::Judge(const Row &row, Pass pass, const std::string &where, const Cut &cut, const Survey &old,
                      const Survey &fresh, const Survey &seen, PassReport *report)
{
    ++report->cuts;
    report->notReached += cut.reached ? 0 : 1;
    // The text is the key, so the same fault at several cuts becomes one entry with a list of
    // places.
    auto fault = [&](const std::string &what) { report->faults[what + "\n"].push_back(where); };
    const std::string content = row.drawn ? WithoutDrawn(seen.content, old.content) : seen.content;
    const std::string after =
        row.drawn ? WithoutDrawn(seen.afterContent, old.afterContent) : seen.afterContent;
    // Old is tested first, so where both states read the same, as in a row that leaves the old
    // state, the result is old.
    auto stateOf = [](const std::string &s, const std::string &o, const std::string &n) {
        return s == o ? State::kOld : s == n ? State::kNew : State::kNeither;
    };
    const State now = stateOf(content, old.content, fresh.content);
    const State later = stateOf(after, old.afterContent, fresh.afterContent);
    const State room = stateOf(seen.room, old.room, fresh.room);
    // Compared with the room of the state the card ended in, not through the value of room: if
    // both states have equal room, room says old even though it fits the new state as well.
    const bool roomFits = seen.room == (later == State::kNew ? fresh.room : old.room);
    // These three cases exclude each other, so a cut gets one state fault at most, and the
    // earliest survey that went wrong is the one reported.
    if (now == State::kNeither) {
        ++report->neither;
        fault("the card holds neither the old nor the new state\n" +
              Difference(old.content, fresh.content, content));
    } else if (later == State::kNeither) {
        ++report->neither;
        fault("after the next change the card holds neither the old nor the new state (the " +
              std::string(StateName(now)) + " one before it)\n" +
              Difference(old.afterContent, fresh.afterContent, after));
    } else if (now != later) {
        fault(std::string("the next change turned the ") + StateName(now) + " state into the " +
              StateName(later) + " one");
    }
    // When the later state is neither of the two, there is no room to expect and the comparison is
    // left out.
    if (later != State::kNeither && !roomFits)
        fault("after the next change the card holds the " + std::string(StateName(later)) +
              " state with the free room of " + (room == State::kNeither ? "neither" : StateName(room)) +
              " (" + RoomLine(seen.room) + "; old state: " + RoomLine(old.room) +
              ", new state: " + RoomLine(fresh.room) + ")");
    // The next change answers as it does on the state the card holds (a
    // token initialised anew may refuse it before a login).
    const std::string &expectedNext = later == State::kNew ? fresh.next : old.next;
    if (!AnswersSuccess(seen.next) && seen.next != expectedNext)
        fault("the next change answered " + seen.next);
    // Only the lost and pull passes hear the cut change's answer.
    if (pass != kLost && pass != kPull)
        return now;
    if (!cut.answered) {
        fault("the changing program gave no answer");
        return now;
    }
    ++report->answers[cut.answer.Text()];
    // A success is wrong if the row expects a refusal. Otherwise it is wrong when the card is not
    // in the new state, unless the row is meant to leave the old one.
    if (cut.answer.Ok() && !row.expected.Ok())
        fault("the change answered success where it is refused");
    else if (cut.answer.Ok() && now != State::kNew && !row.leavesOld)
        fault("the change answered success, and the card holds the " + std::string(StateName(now)) +
              " state");
    // The row's own refusal is a proper answer in these passes too, though the list of the pass
    // does not contain it.
    const bool refusal = !row.expected.Ok() && cut.answer.Text() == row.expected.Text();
    if (!cut.answer.Ok() && !refusal && !IsAllowed(pass, cut.answer))
        fault("the change answered " + cut.answer.Text() + ", not an answer of the " + PassName(pass) +
              " pass");
    const bool gone = cut.answer.kind == Answer::kP11 && cut.answer.code == CKR_OBJECT_HANDLE_INVALID;
    // An invalid object handle is believed in two cases: the row has no target object, or its
    // target is one to be removed and the card already holds the new state.
    if (gone && row.target != Target::kNone && !(row.target == Target::kRemoved && now == State::kNew))
        fault("the change answered that the object is gone, and the card holds it (the " +
              std::string(StateName(now)) + " state)");
    return now;
}

// Each check up to the list of sendings adds to one problem text, and if any is set no cut is
// made. After that, trouble with a single cut becomes a fault of its pass and the remaining cuts
// go on.
RowReport Explorer::Explore(const Row &asked, const Extent &extent)
{
    if (asked.planted)
        return ExplorePlanted(asked, extent.passes & kPlanted);
    // A change that may be refused instead is explored as refused once its
    // dry run answers the refusal.
    Row row = asked;
    RowReport report;
    report.row = row.name;
    report.type = type_;
    // Lives to the end of the method, as each program started below needs the scripted answers.
    const ScriptedDialogs dialogs(row.dialogs);
    if (!dialogs.Listening()) {
        report.problem = "the dialog responder's control does not listen";
        return report;
    }
    const std::string base = folder_ + "/old.card";
    Survey old;
    bool setup = false;
    std::string problem = SurveyOldState(row, base, &old, &setup);
    if (setup) {
        report.problem = problem;
        return report;
    }
    // The dry run.
    std::vector<std::string> trace;
    // The dry run uses a copy as well, so the base file still holds the old state when the cuts
    // begin.
    if (problem.empty() && (problem = Load(base)).empty()) {
        const int type = type_;
        Program changer({[&row, type](Api &api) { return row.prepare(api, type); },
                         [&row, type](Api &api) { return row.change(api, type).Text(); }});
        const std::string ready = changer.Run(0);
        Ok("clear-trace id=" + std::to_string(id_));
        const std::string answer = ready.empty() ? changer.Run(1) : "";
        // Read before the program ends, so that commands sent while it closes its interfaces are
        // not taken for part of the change.
        trace = Trace();
        changer.End();
        // From here on row describes the refusal, and the checks below and all cuts go by that
        // version.
        if (row.mayRefuse && answer == row.orRefused.Text())
            row = Refused(row, row.orRefused);
        // The order gives the earliest cause. A trace that is exactly full is refused too, because
        // it cannot be told from one that has dropped commands, and the sendings would then be
        // numbered wrongly.
        if (!ready.empty())
            problem = "prepare: " + ready;
        else if (row.expected.Ok() ? !AnswersSuccess(answer) : answer != row.expected.Text())
            problem =
                "the dry run answered " + answer + (row.expected.Ok() ? "" : ", not " + row.expected.Text());
        else if (trace.size() >= kTraceKeeps)
            problem = "the change sends more commands than the trace keeps";
    }
    Survey fresh;
    // The card of the dry run is still attached, so this survey shows the state the finished
    // change left.
    if (problem.empty())
        fresh = Surveyed(row);
    Remove();
    // Each run draws other values, so the new state is kept with marks in their place. Otherwise
    // no cut that completed the change could ever match it.
    if (problem.empty() && row.drawn) {
        fresh.content = WithoutDrawn(fresh.content, old.content);
        fresh.afterContent = WithoutDrawn(fresh.afterContent, old.afterContent);
    }
    // The dry run must show the effect the row promises, or the old and new states would be no
    // measure for the cuts.
    if (problem.empty() && row.leavesOld && fresh.content != old.content)
        problem = "the change left the card changed where it should not\n" + Diff(old.content, fresh.content);
    if (problem.empty() && !row.leavesOld && fresh.content == old.content)
        problem = "the change answered success and left the card as it was (success for what did not happen)";
    if (problem.empty() && row.addsOnly && !row.leavesOld && !HoldsAll(fresh.content, old.content))
        problem = "the change answered success and lost or changed lines of the old state (a copy keeps what "
                  "it copies)\n" +
                  Diff(old.content, fresh.content);
    // The parts of an entry must all be found in one line; spread over several lines they do not
    // count.
    for (const std::vector<std::string> &parts : row.made)
        if (problem.empty() && !HasLineWith(fresh.content, parts))
            problem = "the change answered success without making a line with " + Joined(parts) + ":\n" +
                      fresh.content;
    if (!problem.empty()) {
        report.problem = problem;
        return report;
    }
    const std::vector<Sending> sendings = Sendings(trace, type_ == 2);
    report.commands = sendings.size();
    report.details = "  commands:";
    // A command marked "(-)" is one the cuts pass over unless the extent asks for every command.
    for (const Sending &s : sendings)
        report.details += " " + s.command + (s.tried ? "" : "(-)");
    report.details +=
        "\n  old state:\n" + old.content + old.room + "  new state:\n" + fresh.content + fresh.room;
    for (Pass pass : {kKill, kLost, kPull}) {
        // A pass runs only if both the extent and the row have its bit.
        if (!(extent.passes & row.passes & pass))
            continue;
        PassReport p;
        p.pass = pass;
        for (size_t k = 0; k < sendings.size(); ++k) {
            const Sending &at = sendings[k];
            // Skipping does not renumber: k still counts in the full list, so a place is named
            // alike with either extent.
            if (!extent.everyCommand && !at.tried)
                continue;
            // The last cut and its survey have both changed the card, so each cut starts from a
            // new copy of the old state.
            std::string cutProblem = Load(base);
            Cut cut;
            if (cutProblem.empty())
                cut = CutAt(row, pass, at, &cutProblem);
            // A cut that could not be carried out is counted and reported as a fault, so it cannot
            // pass for a good result.
            if (!cutProblem.empty()) {
                ++p.cuts;
                p.faults[cutProblem + "\n"].push_back(Where(at, k));
                continue;
            }
            const Survey seen = Surveyed(row);
            Judge(row, pass, Where(at, k), cut, old, fresh, seen, &p);
        }
        report.passes.push_back(p);
    }
    if (extent.passes & row.passes & kStale)
        report.passes.push_back(Stale(row, extent, sendings, base));
    if (extent.passes & row.passes & kBeside)
        report.passes.push_back(Beside(row, base, old));
    // The row keeps its refused next changes per token type, and with none for this type the pass
    // is left out of the report.
    if ((extent.passes & row.passes & kRefusedNext) && !row.refusedNext[type_ - 1].empty())
        report.passes.push_back(RefusedNext(row, extent, sendings, base, old, fresh));
    Remove();
    return report;
}

} // namespace explorer
