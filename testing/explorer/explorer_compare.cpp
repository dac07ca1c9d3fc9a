/*
 * Compares surveys as bags of text lines, where order does not count but repeats do. Lines does
 * the splitting; Diff and HoldsAll keep a count per line, and HasAll is the test by which
 * HasLineWith and WithoutLinesWith pick lines. WithoutDrawn makes surveys with freshly drawn
 * values comparable: Mask cuts the values out of each line, and numbers showing which places share
 * a value are put back.
 */
#include "explorer_compare.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace explorer {

namespace {

// A survey line with its drawn values taken out: the line with a mark in
// their places, and the values in order.
struct Masked {
    std::string text;
    // Runs parallel to at: drawn[k] is the value whose mark starts at at[k].
    std::vector<std::string> drawn;
    std::vector<size_t> at; // where each mark starts in text
};

// With an old text that lacks the value, "id 0123456789abcdef ok" becomes "id <drawn> ok", with
// the value in drawn and 3 in at. A value found anywhere in the old text stays as it is.
Masked Mask(const std::string &line, const std::string &old)
{
    // The pattern has no word boundary: a run of 40 hex digits gives two values of 16, and its
    // last 8 digits stay in the text.
    static const std::regex digest("[0-9a-f]{16}");
    static const std::string mark = "<drawn>";
    Masked m;
    size_t last = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), digest); it != std::sregex_iterator();
         ++it) {
        const size_t at = size_t(it->position());
        m.text += line.substr(last, at - last);
        if (old.find(it->str()) == std::string::npos) {
            m.at.push_back(m.text.size());
            m.drawn.push_back(it->str());
            m.text += mark;
        } else {
            m.text += it->str();
        }
        last = at + it->str().size();
    }
    m.text += line.substr(last);
    return m;
}

} // namespace

const char *StateName(State s) { return s == State::kOld ? "old" : s == State::kNew ? "new" : "neither"; }

// A newline at the end adds no empty line, but blank lines in between are kept. An empty text
// gives no lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each line's count goes down for the reference and up for seen. With a, a, b against a, c the
// counts are a -1, b -1 and c +1, which print as "- a", "- b" and "+ c"; lines that balance to 0
// print nothing.
std::string Diff(const std::string &reference, const std::string &seen)
{
    std::map<std::string, int> count;
    for (const std::string &line : Lines(reference))
        --count[line];
    for (const std::string &line : Lines(seen))
        ++count[line];
    std::string out;
    for (const auto &c : count)
        for (int i = 0; i < std::abs(c.second); ++i)
            out += (c.second < 0 ? "      - " : "      + ") + c.first + "\n";
    return out;
}

std::string Difference(const std::string &old, const std::string &fresh, const std::string &seen)
{
    return "    against the old state:\n" + Diff(old, seen) + "    against the new state:\n" +
           Diff(fresh, seen);
}

namespace {

// The parts are plain substrings in any order. An empty list of parts holds for every line, so an
// empty entry would make WithoutLinesWith drop the whole survey.
bool HasAll(const std::string &line, const std::vector<std::string> &parts)
{
    for (const std::string &part : parts)
        if (line.find(part) == std::string::npos)
            return false;
    return true;
}

} // namespace

bool HasLineWith(const std::string &survey, const std::vector<std::string> &parts)
{
    for (const std::string &line : Lines(survey))
        if (HasAll(line, parts))
            return true;
    return false;
}

std::string WithoutLinesWith(const std::string &survey, const std::vector<std::vector<std::string>> &entries)
{
    std::string out;
    for (const std::string &line : Lines(survey))
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const std::vector<std::string> &parts) { return HasAll(line, parts); }))
            out += line + "\n";
    return out;
}

bool HoldsAll(const std::string &survey, const std::string &reference)
{
    std::map<std::string, int> count;
    for (const std::string &line : Lines(survey))
        ++count[line];
    // Each reference line uses up one of the survey's. If the reference has a line twice and the
    // survey once, the second use brings the count to -1 and the answer is false; extra survey
    // lines do no harm.
    for (const std::string &line : Lines(reference))
        if (--count[line] < 0)
            return false;
    return true;
}

std::string Joined(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &part : parts)
        out += (out.empty() ? "" : ", ") + part;
    return out;
}

std::string WithoutDrawn(const std::string &text, const std::string &old)
{
    std::vector<Masked> lines;
    for (const std::string &line : Lines(text))
        lines.push_back(Mask(line, old));
    // Sorting by masked text puts lines that differ only in drawn values side by side, so a look
    // at both neighbours is enough to tell whether a line stands alone.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Masked &a, const Masked &b) { return a.text < b.text; });
    // Numbers go to values in the order of the lines that no other line
    // matches once masked: their order does not hang on the values.
    std::map<std::string, size_t> number;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool alone = (i == 0 || lines[i - 1].text != lines[i].text) &&
                           (i + 1 == lines.size() || lines[i + 1].text != lines[i].text);
        for (const std::string &value : lines[i].drawn)
            if (alone && !number.count(value))
                number.emplace(value, number.size() + 1);
    }
    std::vector<std::string> out;
    for (const Masked &m : lines) {
        std::string line = m.text;
        // Marks are filled from the last to the first, because an insertion shifts the text after
        // it and would spoil the later positions. Six characters into "<drawn>" is just before the
        // ">", so number 1 gives "<drawn 1>".
        for (size_t k = m.at.size(); k-- > 0;) {
            const auto n = number.find(m.drawn[k]);
            if (n != number.end())
                line.insert(m.at[k] + 6, " " + std::to_string(n->second)); // "<drawn" then the number
        }
        out.push_back(line);
    }
    // The inserted numbers can change how lines compare, so the order by masked text no longer
    // holds.
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const std::string &line : out)
        joined += line + "\n";
    return joined;
}

} // namespace explorer
