#include "explorer_trace.h"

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

std::string KindOf(const std::string &line, bool type2)
{
    // Type 1: select, read, attribute; type 2: information, PIN information,
    // file list, file information, file read.
    static const std::vector<std::string> reads1 = {"00A4", "80B0", "8033"},
                                          reads2 = {"8004", "8014", "8034", "8036", "8038"};
    const std::vector<std::string> &reads = type2 ? reads2 : reads1;
    const std::string head = line.substr(0, 4);
    if (std::find(reads.begin(), reads.end(), head) != reads.end())
        return "read";
    // The data follows a three-byte length.
    constexpr size_t kData = 14, kPiece = 2 * 256;
    if (line.size() < kData + kPiece)
        return "";
    for (size_t at = kData + 2; at < line.size(); at += 2)
        if (line.compare(at, 2, line, kData, 2) != 0)
            return "";
    return head + " filled with " + line.substr(kData, 2);
}

} // namespace

std::vector<Sending> Sendings(const std::vector<std::string> &trace, bool type2)
{
    const std::vector<std::string> lines = CardCommands(trace);
    std::vector<Sending> out;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string command = lines[i].substr(0, 4), kind = KindOf(lines[i], type2);
        const bool inner = i > 0 && i + 1 < lines.size() && !kind.empty() &&
                           kind == KindOf(lines[i - 1], type2) && kind == KindOf(lines[i + 1], type2);
        out.push_back({command, seen[command]++, !inner});
    }
    return out;
}

size_t SentCount(const std::vector<std::string> &trace, const std::string &command)
{
    const std::vector<std::string> lines = CardCommands(trace);
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &line) { return line.compare(0, 4, command) == 0; }));
}

} // namespace explorer
