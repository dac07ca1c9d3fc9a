// What an interruption at a card command leaves, as a kind of command: one
// that only reads the card leaves it as the command before ("read"); a write
// of one byte value over a whole piece (the value's own bytes, or zeros over
// old content) leaves it as its neighbours in such a run, but for how far the
// run got ("<command> filled with <byte>"). Any other command is a kind of
// its own (""). A line is a card command as hex, the trace's marks left out.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace kvtest {

inline std::string CardCommandKind(const std::string &line, bool type2)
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

} // namespace kvtest
