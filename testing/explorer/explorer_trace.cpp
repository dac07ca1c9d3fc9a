/*
 * Reduces a trace to the commands the card runs and works out from them which cut places to try.
 * The listing and the count share one filter, so their numbers agree. Runs are judged after
 * filtering, so a channel command between two reads does not split them.
 */
#include "explorer_trace.h"

#include "card_command_kind.h"

#include <algorithm>
#include <map>

namespace explorer {

namespace {

// The secure channel's key agreement and wrapper (80 33 4B 4E, 80 33 53 4D).
bool ChannelCommand(const std::string &line)
{
    return line.compare(0, 8, "80334B4E") == 0 || line.compare(0, 8, "8033534D") == 0;
}

// The commands the card runs, as hex without the trace's marks.
std::vector<std::string> CardCommands(const std::vector<std::string> &trace)
{
    std::vector<std::string> out;
    for (const std::string &line : trace) {
        if (ChannelCommand(line))
            continue;
        out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
}

} // namespace

std::vector<Sending> Sendings(const std::vector<std::string> &trace, bool type2)
{
    const std::vector<std::string> lines = CardCommands(trace);
    std::vector<Sending> out;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string command = lines[i].substr(0, 4), kind = kvtest::CardCommandKind(lines[i], type2);
        // Without the check for an empty kind, three unrelated commands in a row would pass as a
        // run and the middle one would go untried. Of four reads in a row, the first and fourth
        // are tried.
        const bool inner = i > 0 && i + 1 < lines.size() && !kind.empty() &&
                           kind == kvtest::CardCommandKind(lines[i - 1], type2) &&
                           kind == kvtest::CardCommandKind(lines[i + 1], type2);
        // Numbers start at 0, counted separately for each four digits.
        out.push_back({command, seen[command]++, !inner, kind == "read"});
    }
    return out;
}

std::string Where(const Sending &at, size_t k)
{
    return std::to_string(k) + " (" + at.command + " #" + std::to_string(at.number) + ")";
}

size_t SentCount(const std::vector<std::string> &trace, const std::string &command)
{
    const std::vector<std::string> lines = CardCommands(trace);
    // A command longer than four digits matches no line.
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &line) { return line.compare(0, 4, command) == 0; }));
}

} // namespace explorer
