// The card commands of a change, as the device's trace shows them, and the
// places a cut can be made: each command the card runs itself (a command
// that came wrapped counts as its inner command; the secure channel's own
// commands never reach the card and take no fault), named as a fault names
// it: its class and instruction bytes and its number among the sendings of
// those bytes.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace explorer {

struct Sending {
    std::string command; // class and instruction, hex
    size_t number;       // the sendings of the same bytes before it
    bool tried;          // the default run cuts here
    bool reads;          // it only reads: a cut after it leaves the card as one before it
};

// The cut places of a trace (the lines of "trace what=commands"). The
// default run cuts at the first and the last command of a run of one kind
// and at every other command: a command that only reads the card leaves it
// as the command before; a write of one byte value over a whole piece (the
// value's own bytes, or zeros over old content) leaves it as its neighbours
// in such a run, but for how far the run got.
std::vector<Sending> Sendings(const std::vector<std::string> &trace, bool type2);

// A cut place as the report names it: the command's place in the dry run,
// its class and instruction and its number among those ("3 (80D6 #1)").
std::string Where(const Sending &at, size_t k);

// How many sendings of the class and instruction a trace shows.
size_t SentCount(const std::vector<std::string> &trace, const std::string &command);

// The trace keeps this many commands: a longer change cannot be listed.
constexpr size_t kTraceKeeps = 512;

} // namespace explorer
