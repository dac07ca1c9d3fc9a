// Text control commands of the token service: "<command> key=value ...".
// The answer is "ok" or "error: <why>", followed by lines of data.
#include "service/server.h"

#include <libusb.h>
#include <sstream>

namespace vt {

namespace {

using Args = std::map<std::string, std::string>;

// The control commands: name, whether the command acts on a device (id=N),
// and the keys it takes besides id ("*": any key, the card reads its own).
struct CommandInfo {
    const char *name;
    // When true, RunControl finds the device before any branch runs and refuses the command if
    // there is none, so those branches use the device pointer without a null test.
    bool device;
    // Separated by spaces. The text is also shown to the user when a key is refused.
    const char *keys;
};

// A command needs a row here and a branch in RunControl. Without the row it is refused before the
// branches are reached; without the branch it falls through to the last else, which also answers
// that the command is unknown.
const CommandInfo kCommands[] = {
    {"create", false, "kind vid pid bus ports plug kernel card cardfile"},
    {"plug", true, ""},
    {"unplug", true, ""},
    {"replug", true, "ports"},
    {"remove", true, ""},
    {"kernel", true, "interface bound"},
    {"fault", true, "name count value prefix skip"},
    {"clear-faults", true, ""},
    {"switch", false, "immediate_timeouts"},
    {"rule", true, "prefix sw data echo pattern defer interim times"},
    {"clear-rules", true, ""},
    {"complete", true, "sw data"},
    {"cancel", true, "sw data"},
    {"expire", true, "sw data"},
    {"interim", true, "code"},
    {"counters", false, ""},
    {"card", true, "*"},
    {"trace", true, "what"},
    {"clear-trace", true, ""},
    {"seed", false, "value"},
    {"list", false, ""},
    {"reset", false, ""},
    {"shutdown", false, ""},
};

const CommandInfo *FindCommand(const std::string &name)
{
    for (const CommandInfo &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string CommandNames()
{
    std::string names;
    for (const CommandInfo &c : kCommands)
        names += (names.empty() ? "" : " ") + std::string(c.name);
    return names;
}

bool TakesKey(const CommandInfo &command, const std::string &key)
{
    // The id is not part of the key lists. It is allowed exactly where the command acts on a
    // device, so "list id=1" is refused.
    if (key == "id")
        return command.device;
    if (std::string(command.keys) == "*")
        return true;
    std::stringstream keys(command.keys);
    std::string k;
    // Compares whole words, so "port" is not accepted where "ports" is listed.
    while (keys >> k)
        if (k == key)
            return true;
    return false;
}

// Numbers of the arguments: decimal or 0x-hexadecimal, within the range the
// key allows; the first value out of place is kept as the reason of the refusal.
class Numbers {
public:
    explicit Numbers(const Args &args) : args_(args) {}

    // A missing key gives the fallback as it is, without a range check, so a caller may pass a
    // value outside the range to mark absence. A bad value gives the fallback as well, so Bad()
    // has to be asked before the result is acted on.
    long long Get(const std::string &key, long long low, long long high, long long fallback)
    {
        auto it = args_.find(key);
        if (it == args_.end())
            return fallback;
        const std::string &text = it->second;
        bool negative = !text.empty() && text[0] == '-';
        unsigned long long magnitude = 0;
        long long v = 0;
        // The sign is taken off first and the magnitude held to 2^62, so both the cast to a signed
        // number and the negation stay in range.
        bool ok = ParseNumber(negative ? text.substr(1) : text, 0, 1ull << 62, magnitude);
        if (ok) {
            v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
            // For count=-1 with a low bound of -1 the magnitude is 1, v is -1 and the value
            // passes. "-0" is refused although it equals 0.
            ok = v >= low && v <= high && !(negative && magnitude == 0);
        }
        if (!ok) {
            if (problem_.empty())
                problem_ =
                    key + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
            return fallback;
        }
        return v;
    }
    bool Flag(const std::string &key, bool fallback) { return Get(key, 0, 1, fallback ? 1 : 0) != 0; }
    // Optional hexadecimal bytes; true when the key is there.
    bool Hex(const std::string &key, Bytes &out)
    {
        auto it = args_.find(key);
        if (it == args_.end())
            return false;
        // Malformed text still returns true, because the key is there. Callers that look at the
        // length of the bytes therefore test Bad() as well.
        if (!FromHex(it->second, out) && problem_.empty())
            problem_ = key + " must be hexadecimal bytes";
        return true;
    }
    bool Bad() const { return !problem_.empty(); }
    const std::string &Problem() const { return problem_; }

private:
    // Held by reference, so the argument map must outlive this object.
    const Args &args_;
    std::string problem_;
};

// Port path written "1.4.2": one to seven ports of 1-255.
bool Ports(const std::string &text, std::vector<uint8_t> &out)
{
    // On failure the ports read so far stay in out, so a caller that must keep its old path passes
    // a copy.
    out.clear();
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '.')) {
        unsigned long long v = 0;
        // ParseNumber also takes hexadecimal, which a port path does not allow, hence the separate
        // test for the 0x prefix.
        if (!ParseNumber(part, 1, 255, v) || part.rfind("0x", 0) == 0)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    // getline gives no empty last part for "1.4.", which would otherwise pass as "1.4", so the
    // final dot is tested by itself. The test for an empty list comes first and keeps back() off
    // an empty string.
    return !out.empty() && out.size() <= 7 && text.back() != '.';
}

std::string Error(const std::string &why) { return "error: " + why; }

// The first port path, one port deep and then two, that no device of the bus
// has: two devices created without ports= are two devices to the host.
std::vector<uint8_t> FreePortPath(const std::map<uint32_t, std::unique_ptr<Device>> &devices, uint8_t bus)
{
    // Unplugged devices count too, since they stay in the map until they are removed.
    auto used = [&](const std::vector<uint8_t> &path) {
        for (const auto &entry : devices)
            if (entry.second->bus == bus && entry.second->ports == path)
                return true;
        return false;
    };
    // Hub 0 stands for the paths of one port. With {1} and {2} taken on the bus the result is {3};
    // after {255} the search goes on with {1, 1}.
    for (unsigned hub = 0; hub <= 255; ++hub) {
        for (unsigned port = 1; port <= 255; ++port) {
            std::vector<uint8_t> path;
            if (hub != 0)
                path.push_back(static_cast<uint8_t>(hub));
            path.push_back(static_cast<uint8_t>(port));
            if (!used(path))
                return path;
        }
    }
    // Reached only when all 65280 paths of the bus (255 + 255 * 255) are taken.
    return {1};
}

} // namespace

std::string Server::Control(const std::string &line)
{
    // A command that fails inside is refused; it never ends the service.
    try {
        // Changes made before an exception are not undone; only the answer turns into an error.
        return RunControl(line);
    } catch (const std::exception &e) {
        return Error(std::string("the command failed: ") + e.what());
    } catch (...) {
        return Error("the command failed");
    }
}

// Checks the words of the line against the command table, finds the device, then runs one branch.
// Branches that change something mostly fall through to ServeParked and the "ok" text at the end;
// refusals return early.
std::string Server::RunControl(const std::string &line)
{
    std::stringstream in(line);
    std::string command, word;
    in >> command;
    if (command.empty())
        return Error("empty command");
    const CommandInfo *info = FindCommand(command);
    if (!info)
        return Error("unknown command \"" + command + "\"; the commands are: " + CommandNames());
    Args args;
    // Words end at white space, so a value, such as the path in cardfile, cannot contain a space.
    while (in >> word) {
        size_t eq = word.find('=');
        // Only the first equals sign splits the word: "cardfile=a=b" gives the value "a=b", and an
        // empty value is allowed, but an empty key is not.
        if (eq == std::string::npos || eq == 0)
            return Error("arguments are key=value, not \"" + word + "\"");
        std::string key = word.substr(0, eq);
        if (!TakesKey(*info, key))
            return Error(command + " takes no argument " + key +
                         (*info->keys ? std::string(" (it takes ") + info->keys + ")" : std::string()));
        // emplace leaves an existing entry alone and reports false, which is how a repeated key is
        // noticed.
        if (!args.emplace(key, word.substr(eq + 1)).second)
            return Error(key + " given twice");
    }
    Numbers numbers(args);
    Device *d = nullptr;
    if (info->device) {
        // The fallback 0 lies below the lowest valid id, so a missing or malformed id gets the
        // same answer as an unknown one.
        long long idValue = numbers.Get("id", 1, 0xFFFFFFFF, 0);
        d = idValue > 0 ? DeviceById(static_cast<uint32_t>(idValue)) : nullptr;
        if (!d)
            return Error("no device with that id");
    }

    std::ostringstream out;
    out << "ok";
    if (command == "create") {
        DeviceKind kind;
        if (!DeviceKindByName(args.count("kind") ? args["kind"] : "", kind))
            return Error("kind must be hid1, hid2, hidpair, ccid, msd1 or msd2");
        // The device stays outside the table until every argument has been accepted. A refusal on
        // the way simply destroys it and does not use up the id.
        auto dev = std::make_unique<Device>(nextDevice_, kind, random_);
        dev->vid = static_cast<uint16_t>(numbers.Get("vid", 0, 0xFFFF, dev->vid));
        dev->pid = static_cast<uint16_t>(numbers.Get("pid", 0, 0xFFFF, dev->pid));
        dev->bus = static_cast<uint8_t>(numbers.Get("bus", 1, 255, defaultBus_));
        dev->kernelDriverAtPlug = numbers.Flag("kernel", false);
        bool plug = numbers.Flag("plug", true);
        if (numbers.Bad())
            return Error(numbers.Problem());
        // The bus must be set by now, because a path counts as free only with respect to its bus.
        if (!args.count("ports"))
            dev->ports = FreePortPath(devices_, dev->bus);
        else if (!Ports(args["ports"], dev->ports))
            return Error("ports must be 1 to 7 numbers 1-255 joined by dots");
        if (args.count("card") && !dev->UseCard(args["card"]))
            return Error("unknown card kind");
        if (args.count("cardfile")) {
            dev->cardFile = args["cardfile"];
            std::string why;
            if (!dev->LoadCard(why))
                return Error(why);
        }
        // Taken before the move, which leaves dev empty. The Device itself does not move, so the
        // reference stays valid for plugging it in below.
        Device &ref = *dev;
        devices_[nextDevice_] = std::move(dev);
        out << "\nid=" << nextDevice_++;
        if (plug)
            PlugDevice(ref);
    } else if (command == "plug") {
        PlugDevice(*d);
    } else if (command == "unplug") {
        UnplugDevice(*d);
    } else if (command == "replug") {
        // The new path is parsed into a copy, so a bad one is refused while the device is still
        // plugged in with its old path. After that the path changes only between the unplug and
        // the plug.
        std::vector<uint8_t> ports = d->ports;
        if (args.count("ports") && !Ports(args["ports"], ports))
            return Error("ports must be 1 to 7 numbers 1-255 joined by dots");
        UnplugDevice(*d);
        d->ports = ports;
        PlugDevice(*d);
    } else if (command == "remove") {
        // Unplugged while the object still exists; the erase destroys it, and d must not be used
        // after that.
        UnplugDevice(*d);
        devices_.erase(d->id);
    } else if (command == "kernel") {
        long long number = numbers.Get("interface", 0, 255, 0);
        bool bound = numbers.Flag("bound", true);
        if (numbers.Bad())
            return Error(numbers.Problem());
        if (d->InterfaceIndex(static_cast<uint8_t>(number)) < 0)
            return Error("no such interface");
        if (bound)
            d->kernelDriver.insert(static_cast<uint8_t>(number));
        else
            d->kernelDriver.erase(static_cast<uint8_t>(number));
    } else if (command == "fault") {
        Fault f;
        if (!FaultByName(args.count("name") ? args["name"] : "", f))
            return Error("unknown fault");
        long long count = numbers.Get("count", -1, 1000000, 1);
        long long value = numbers.Get("value", 0, 0xFFFFFFFFLL, 0);
        if (numbers.Bad())
            return Error("bad count or value: " + numbers.Problem());
        if (f == Fault::stall) {
            if (d->InterfaceOfEndpoint(static_cast<uint8_t>(value)) < 0)
                return Error("no bulk endpoint with that address");
            d->stalled.insert(static_cast<uint8_t>(value));
        } else if (f == Fault::claim_held) {
            if (d->InterfaceIndex(static_cast<uint8_t>(value)) < 0)
                return Error("no such interface");
            // Marks the interface as claimed with holder 0. Counters leaves claims of holder 0 out
            // of its total.
            d->claims[static_cast<uint8_t>(value)] = 0;
        }
        d->faults.Set(f, static_cast<int>(count), static_cast<uint32_t>(value));
        // Only these three faults are given a prefix and a skip count; when the keys are missing
        // they are an empty prefix and 0.
        if (f == Fault::sw || f == Fault::lost_answer || f == Fault::held_answer) {
            Bytes prefix;
            long long skip = numbers.Get("skip", 0, 1000000, 0);
            numbers.Hex("prefix", prefix);
            if (numbers.Bad())
                return Error("bad prefix or skip: " + numbers.Problem());
            d->faults.Match(f, prefix, static_cast<int>(skip));
        }
    } else if (command == "clear-faults") {
        d->faults.Clear();
    } else if (command == "switch") {
        // The current setting is the fallback, so the command without its argument changes
        // nothing.
        bool immediate = numbers.Flag("immediate_timeouts", immediateTimeouts_);
        if (numbers.Bad())
            return Error(numbers.Problem());
        immediateTimeouts_ = immediate;
    } else if (command == "seed") {
        // Parsed directly because Numbers::Get stops at 2^62, while a seed may use all 64 bits.
        // The default of 1 is the seed that reset sets as well.
        unsigned long long seed = 1;
        if (args.count("value") && !ParseNumber(args["value"], 0, ~0ull, seed))
            return Error("value must be a number from 0 to 2^64-1");
        random_.Seed(static_cast<uint64_t>(seed));
    } else if ((command == "rule" || command == "clear-rules") && !d->scriptCard) {
        return Error("the card of this token is not scriptable");
    } else if (command == "rule") {
        // The branch above has already turned away devices without a script card, so this one and
        // clear-rules can use the pointer as it is.
        ScriptRule rule;
        numbers.Hex("prefix", rule.prefix);
        numbers.Hex("data", rule.data);
        Bytes swBytes;
        // The length is judged only when the hexadecimal text was good; malformed text is reported
        // by the common Bad() test further down.
        if (numbers.Hex("sw", swBytes) && !numbers.Bad()) {
            if (swBytes.size() != 2)
                return Error("sw must be four hex digits");
            // High byte first: sw=9000 gives 0x90 << 8 | 0x00, which is 0x9000.
            rule.sw = static_cast<uint16_t>(swBytes[0] << 8 | swBytes[1]);
        }
        rule.echo = numbers.Flag("echo", false);
        rule.pattern = static_cast<uint32_t>(numbers.Get("pattern", 0, 65536, 0));
        rule.defer = numbers.Flag("defer", false);
        rule.times = static_cast<int>(numbers.Get("times", -1, 1000000, -1));
        Bytes interim;
        if (numbers.Hex("interim", interim) && !numbers.Bad()) {
            if (interim.size() != 1)
                return Error("interim must be two hex digits");
            rule.interim = interim[0];
        }
        // Tested once after all keys are read and before AddRule, so a line with a bad value adds
        // no rule.
        if (numbers.Bad())
            return Error("bad rule: " + numbers.Problem());
        d->scriptCard->AddRule(rule);
        d->PersistCard();
    } else if (command == "clear-rules") {
        d->scriptCard->ClearRules();
        d->PersistCard();
    } else if (command == "complete" || command == "cancel" || command == "expire") {
        // The three commands differ only in this default status; an explicit sw= replaces it, and
        // all of them end in the same Complete call.
        uint16_t sw = command == "cancel" ? 0x6FF8 : command == "expire" ? 0x6FF9 : 0x9000;
        Bytes data, swBytes;
        numbers.Hex("data", data);
        if (numbers.Hex("sw", swBytes) && !numbers.Bad()) {
            if (swBytes.size() != 2)
                return Error("sw must be four hex digits");
            sw = static_cast<uint16_t>(swBytes[0] << 8 | swBytes[1]);
        }
        if (numbers.Bad())
            return Error("bad data: " + numbers.Problem());
        if (!d->commands.Complete(sw, data))
            return Error("no deferred answer is waiting");
    } else if (command == "interim") {
        Bytes code;
        // Hex comes first because it fills code. A missing key, malformed text and a wrong length
        // all get the one message.
        if (!numbers.Hex("code", code) || numbers.Bad() || code.size() != 1)
            return Error("code must be two hex digits");
        if (!d->commands.SetInterim(code[0]))
            return Error("no deferred answer is waiting");
    } else if (command == "card") {
        auto op = args.find("op");
        if (op == args.end())
            return Error("op is missing");
        // The card receives the whole argument map, id and op included.
        std::string answer = d->card->Control(op->second, args);
        d->PersistCard();
        // This branch returns the card's own answer and so bypasses the ServeParked call at the
        // end; it has to make the call itself.
        ServeParked();
        return answer;
    } else if (command == "counters") {
        return Counters(args);
    } else if (command == "trace") {
        return TraceOf(*d, args.count("what") ? args["what"] : "commands");
    } else if (command == "clear-trace") {
        d->trace.Clear();
    } else if (command == "list") {
        // Listed in order of id, as the map is sorted by it. The vid and pid come out in decimal,
        // so 0x1234 shows as 4660.
        for (auto &entry : devices_) {
            const Device &dev = *entry.second;
            out << "\nid=" << dev.id << " vid=" << dev.vid << " pid=" << dev.pid << " plugged=" << dev.plugged
                << " instance=" << dev.instance;
        }
    } else if (command == "reset") {
        // Devices are unplugged one by one before the map is cleared, while the objects still
        // exist. nextDevice_ is not set back, so ids given out before a reset are not used again.
        for (auto &entry : devices_)
            UnplugDevice(*entry.second);
        devices_.clear();
        calls_.fill(0);
        // Counters adds this number to one of the call counts, so it has to be cleared together
        // with calls_. The pointer may be null.
        if (notices_)
            notices_->quietChecks.store(0);
        malformed_ = 0;
        immediateTimeouts_ = false;
        random_.Seed(1);
    } else if (command == "shutdown") {
        // Only raises a flag; the answer is still built and returned as for other commands.
        stop_ = true;
    } else {
        return Error("unknown command \"" + command + "\"; the commands are: " + CommandNames());
    }
    ServeParked(); // a completion or an unplug may end a held transfer
    return out.str();
}

std::string Server::Counters(const std::map<std::string, std::string> &args)
{
    (void)args;
    std::ostringstream out;
    out << "ok";
    for (size_t i = 0; i < calls_.size(); ++i) {
        uint64_t calls = calls_[i];
        // Quiet checks are counted outside calls_ and belong to this one function: 3 calls and 5
        // quiet checks are reported as 8.
        if (static_cast<Fn>(i) == Fn::handle_events_timeout_completed && notices_)
            calls += notices_->quietChecks.load();
        out << "\ncalls." << FnName(static_cast<Fn>(i)) << "=" << calls;
    }
    long long refs = 0, handles = 0, claims = 0, held = 0, timingOut = 0;
    for (auto &entry : connections_) {
        const Connection &c = *entry.second;
        if (c.dead)
            continue;
        // Adds up the counts, not the entries, so one entry with a count of 2 contributes 2.
        for (auto &r : c.refs)
            refs += r.second;
        handles += c.handle ? 1 : 0;
        held += c.held ? 1 : 0;
        timingOut += c.parked && c.parked->timeoutOnly ? 1 : 0;
    }
    // Claims are taken from the devices rather than the connections, and an entry with holder 0,
    // as the claim_held fault leaves, is not counted.
    for (auto &entry : devices_)
        for (auto &claim : entry.second->claims)
            claims += claim.second != 0 ? 1 : 0;
    out << "\nrefs=" << refs << "\nhandles=" << handles << "\nclaims=" << claims << "\nheld=" << held
        << "\ntiming_out=" << timingOut << "\nmalformed=" << malformed_;
    return out.str();
}

std::string Server::TraceOf(Device &d, const std::string &what)
{
    std::ostringstream out;
    out << "ok";
    if (what == "commands") {
        // The flags run parallel to the commands by index. Where the flag list is shorter, the
        // command is printed without the mark.
        for (size_t i = 0; i < d.trace.commands.size(); ++i)
            out << "\n"
                << ToHex(d.trace.commands[i])
                << (i < d.trace.unwrappedFlags.size() && d.trace.unwrappedFlags[i] ? " unwrapped" : "");
    } else if (what == "executions") {
        for (const auto &e : d.trace.executions)
            out << "\n" << ToHex(e.first) << " " << e.second;
    } else if (what == "frames") {
        // The first byte of a frame is a printable mark and the rest is its data: the bytes 0x3E
        // 0x01 print as ">", a space and the hexadecimal form of 0x01. A recorded frame must
        // therefore hold at least that one byte.
        for (const Bytes &b : d.trace.frames)
            out << "\n" << static_cast<char>(b[0]) << " " << ToHex(Bytes(b.begin() + 1, b.end()));
    } else if (what == "problems") {
        for (const std::string &p : d.trace.problems)
            out << "\n" << p;
    } else {
        return Error("what must be commands, executions, frames or problems");
    }
    return out.str();
}

} // namespace vt
