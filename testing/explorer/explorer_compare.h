// How the explorer compares surveys: as multisets of text lines, their
// differences as the lines one has and the other lacks, and values the card
// drew afresh by where they appear.
#pragma once

#include <string>
#include <vector>

namespace explorer {

enum class State { kOld, kNew, kNeither };
const char *StateName(State s);

std::vector<std::string> Lines(const std::string &text);
// The lines of seen that the reference lacks (+) and those it has that seen
// lacks (-), each as often as it is missing.
std::string Diff(const std::string &reference, const std::string &seen);
// The survey's difference from the old and from the new state.
std::string Difference(const std::string &old, const std::string &fresh, const std::string &seen);
// Whether a line of the survey holds every one of the parts.
bool HasLineWith(const std::string &survey, const std::vector<std::string> &parts);
// The survey without the lines that hold every part of one of the entries.
std::string WithoutLinesWith(const std::string &survey, const std::vector<std::vector<std::string>> &entries);
// Whether every line of the reference is in the survey (as often).
bool HoldsAll(const std::string &survey, const std::string &reference);
std::string Joined(const std::vector<std::string> &parts);

// Values the card drew afresh (digests the old state does not hold) read
// as marks numbered in the order the sorted survey first shows them, so that
// a state with drawn keys compares by where each drawn value appears and
// which places share one; a value shown only in lines that differ in nothing
// else cannot be told apart from its neighbour's and reads as an unnumbered
// mark. The lines are sorted again, as a survey's are.
std::string WithoutDrawn(const std::string &text, const std::string &old);

} // namespace explorer
