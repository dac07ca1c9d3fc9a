// The explorer's one table: a row per change of stored content. A row names
// the interface calls it covers, the token types it applies to, how the old
// state is made (setup, in a program of its own on a fresh card), what the
// changing program does before the change (prepare: find what the change
// needs; its card commands are not cut) and the change itself, whose answer
// the program reports.
#pragma once

#include "explorer_api.h"
#include "explorer_survey.h"

#include <functional>
#include <string>
#include <vector>

namespace explorer {

// The answer of a call, with its interface.
struct Answer {
    enum Kind { kP11, kSkf, kSlot } kind = kP11;
    unsigned long code = 0;
    bool Ok() const { return code == 0; }
    // "p11 CKR_OK", "skf 0x0A000023", ...; Parse reads it back.
    std::string Text() const;
    static bool Parse(const std::string &text, Answer *answer);
};
inline Answer P11Answer(CK_RV rv) { return {Answer::kP11, rv}; }
inline Answer SkfAnswer(ULONG rv) { return {Answer::kSkf, rv}; }
inline Answer SlotAnswer(KvResult rc) { return {Answer::kSlot, rc}; }
// Whether a program's text is an answer of success.
bool AnswersSuccess(const std::string &text);

// The token types.
enum TokenType { kType1 = 1, kType2 = 2 };
constexpr unsigned kBothTypes = 3;
inline unsigned TypeBit(int type) { return 1u << (type - 1); }

// The ways a change is cut at a card command.
enum Pass : unsigned {
    // The answer is lost and the program killed once the card ran it.
    kKill = 1,
    // The answer is lost; the program goes on and reports.
    kLost = 2,
    // The token is pulled once the card ran it; the program goes on and
    // reports, then the token is plugged again.
    kPull = 4,
    // A second program read the card before the change (its lists, handles
    // and images kept); the change is cut as by kKill, then the second
    // program makes its next change from what it kept.
    kStale = 8,
    // Not cut: a second program makes and reads objects and files in both
    // areas between the change's prepare and the change itself.
    kBeside = 16,
    // A record the library leaves for the next program (a planted row's
    // change), written by a program without the login, then found by
    // programs logged in.
    kPlanted = 32,
    // Cut as by kKill; then a program started afresh, whose first sending
    // of the row's refusedNext command the card refuses, makes and reads
    // objects and files in both areas (rows that name a command only).
    kRefusedNext = 64,
};
// The passes of a change row's full run.
constexpr unsigned kAllPasses = kKill | kLost | kPull | kStale | kBeside | kRefusedNext;
const char *PassName(Pass pass);
// Every pass, in the order a row runs them.
std::vector<Pass> AllPasses();

// What the change does to the PKCS#11 object it acts on.
enum class Target {
    kNone,    // it acts on no PKCS#11 object it was given
    kKept,    // the object stays (changed, or copied)
    kRemoved, // the object goes
};

// The groups of rows, each a CTest entry per token type: the names are
// those the build's entries use (testing/explorer/CMakeLists.txt).
enum class Group {
    kP11Create,
    kP11Set,
    kP11Copy,
    kP11Destroy,
    kP11Keys,
    kP11Pins,
    kSkfFiles,
    kSkfContainers,
    kSkfDevice,
    kSlot,
    kPlanted
};
const char *GroupName(Group group);
std::vector<Group> AllGroups();

// A step of a program for a token type: "" when it did its work, else
// what failed.
using Work = std::function<std::string(Api &, int type)>;
using Change = std::function<Answer(Api &, int type)>;

struct Row {
    const char *name;
    Group group;
    // The exported names whose card writes the row exercises.
    std::vector<std::string> calls;
    unsigned types;
    Work setup;
    Work prepare;
    Change change;
    Target target = Target::kNone;
    // A change the library refuses (Refused), or one whose result a fresh
    // program does not see: the new state is the old one, which every cut
    // must leave, and its dry run answers expected.
    bool leavesOld = false;
    Answer expected;
    // The passes of the full run; the default run's passes per token type
    // (type 1, type 2), none for a row that is not among the default ones.
    unsigned passes = kAllPasses;
    unsigned defaultPasses[2] = {0, 0};
    // The new state holds values the card drew (generated keys): they are
    // compared by where they appear, not by value.
    bool drawn = false;
    // What a change that answers success makes: for each entry, a line of
    // the new state holding every one of its parts. A dry run that loses
    // part of what it made is not taken for the new state.
    std::vector<std::vector<std::string>> made;
    // A change that only adds (a copy): its new state holds every line of
    // the old one.
    bool addsOnly = false;
    // A change that may be refused with this answer instead (mayRefuse):
    // then it is explored as a refused row.
    bool mayRefuse = false;
    Answer orRefused;
    // The command (class and instruction, hex) the card refuses once, with
    // status 6581, to the first program after a cut of the refused pass,
    // per token type: one that program's start sends to end what a cut
    // change left (empty: the pass does not apply).
    std::string refusedNext[2];
    // A planted row (passes kPlanted): its change writes a record as a
    // program without the login can, and a fresh program that logs in must
    // find the old state, but for the lines of mayGo (each entry the parts
    // of a line): what the planting program could remove itself.
    bool planted = false;
    std::vector<std::vector<std::string>> mayGo;
    // The PINs a survey tries: the user PIN before the change, then the one
    // the change sets.
    std::vector<PinCandidate> pins = {{"old", kUserPin}};
    // The device authentication keys a survey tries, when the change sets one.
    std::vector<KeyCandidate> deviceKeys;
    // Card operations that make the fresh card (after its PINs or its
    // application), per token type.
    std::string cardOps[2];
    // The answers of the dialogs the change asks (the scripted responder's
    // commands, dlg::Answer), given to every program of the row.
    std::vector<std::string> dialogs;
};

const std::vector<Row> &Rows();
// A row's name as an identifier: lower case, runs of other characters as
// one underscore ("c_setattributevalue_public_data_object").
std::string KeyOf(const Row &row);

// The rows of each kind, in explorer_rows_*.cpp.
void AddP11ObjectRows(std::vector<Row> *rows);
void AddP11KeyRows(std::vector<Row> *rows);
void AddSkfRows(std::vector<Row> *rows);
void AddSlotRows(std::vector<Row> *rows);
void AddPlantedRows(std::vector<Row> *rows);

// The classification of every exported name (token/tolven.map and the
// Slot function list): one that only reads or computes, or one that changes
// stored content, which the rows that name it in their calls must cover.
struct Classified {
    const char *name;
    bool writes;
};
const std::vector<Classified> &Classification();

} // namespace explorer
