// Text control commands of the token service: "<command> key=value ...".
// The answer is "ok" or "error: <why>", followed by lines of data.
#include "service/server.h"

#include <libusb.h>
#include <sstream>

namespace vt {

namespace {

using Args = std::map<std::string, std::string>;

bool Number(const Args &args, const std::string &key, long long &out)
{
    auto it = args.find(key);
    if (it == args.end())
        return false;
    try {
        size_t used = 0;
        out = std::stoll(it->second, &used, 0);
        return used == it->second.size();
    } catch (...) {
        return false;
    }
}

long long NumberOr(const Args &args, const std::string &key, long long fallback, bool &bad)
{
    long long v = fallback;
    if (args.count(key) && !Number(args, key, v))
        bad = true;
    return v;
}

bool Hex(const Args &args, const std::string &key, Bytes &out, bool &bad)
{
    auto it = args.find(key);
    if (it == args.end())
        return false;
    if (!FromHex(it->second, out))
        bad = true;
    return true;
}

// Port path written "1.4.2": one to seven ports of 1-255.
bool Ports(const std::string &text, std::vector<uint8_t> &out)
{
    out.clear();
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '.')) {
        try {
            size_t used = 0;
            int v = std::stoi(part, &used, 10);
            if (used != part.size() || v < 1 || v > 255)
                return false;
            out.push_back(static_cast<uint8_t>(v));
        } catch (...) {
            return false;
        }
    }
    return !out.empty() && out.size() <= 7;
}

std::string Error(const std::string &why) { return "error: " + why; }

} // namespace

std::string Server::Control(const std::string &line)
{
    std::stringstream in(line);
    std::string command, word;
    in >> command;
    Args args;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            args[word] = "1";
        else
            args[word.substr(0, eq)] = word.substr(eq + 1);
    }
    bool bad = false;
    long long idValue = 0;
    Device *d = Number(args, "id", idValue) && idValue > 0 && idValue <= 0xFFFFFFFF
                    ? DeviceById(static_cast<uint32_t>(idValue))
                    : nullptr;
    static const std::set<std::string> global = {"create", "switch", "seed", "counters", "reset", "shutdown", "list"};
    if (!global.count(command) && !d)
        return Error(command.empty() ? "empty command" : "no device with that id");

    std::ostringstream out;
    out << "ok";
    if (command == "create") {
        DeviceKind kind;
        if (!DeviceKindByName(args.count("kind") ? args["kind"] : "", kind))
            return Error("kind must be hid1, hid2, hidpair, ccid, msd1 or msd2");
        auto dev = std::make_unique<Device>(nextDevice_, kind, random_);
        dev->vid = static_cast<uint16_t>(NumberOr(args, "vid", dev->vid, bad));
        dev->pid = static_cast<uint16_t>(NumberOr(args, "pid", dev->pid, bad));
        dev->bus = static_cast<uint8_t>(NumberOr(args, "bus", dev->bus, bad));
        dev->kernelDriverAtPlug = NumberOr(args, "kernel", 0, bad) != 0;
        if (args.count("ports") && !Ports(args["ports"], dev->ports))
            return Error("ports must be 1 to 7 numbers 1-255 joined by dots");
        if (args.count("card") && !dev->UseCard(args["card"]))
            return Error("unknown card kind");
        if (args.count("cardfile")) {
            dev->cardFile = args["cardfile"];
            std::string why;
            if (!dev->LoadCard(why))
                return Error(why);
        }
        if (bad)
            return Error("bad number");
        Device &ref = *dev;
        devices_[nextDevice_] = std::move(dev);
        out << "\nid=" << nextDevice_++;
        if (NumberOr(args, "plug", 1, bad))
            PlugDevice(ref);
    } else if (command == "plug") {
        PlugDevice(*d);
    } else if (command == "unplug") {
        UnplugDevice(*d);
    } else if (command == "replug") {
        std::vector<uint8_t> ports = d->ports;
        if (args.count("ports") && !Ports(args["ports"], ports))
            return Error("ports must be 1 to 7 numbers 1-255 joined by dots");
        UnplugDevice(*d);
        d->ports = ports;
        PlugDevice(*d);
    } else if (command == "remove") {
        UnplugDevice(*d);
        devices_.erase(d->id);
    } else if (command == "kernel") {
        long long number = NumberOr(args, "interface", 0, bad);
        if (bad || d->InterfaceIndex(static_cast<uint8_t>(number)) < 0)
            return Error("no such interface");
        if (NumberOr(args, "bound", 1, bad))
            d->kernelDriver.insert(static_cast<uint8_t>(number));
        else
            d->kernelDriver.erase(static_cast<uint8_t>(number));
    } else if (command == "fault") {
        Fault f;
        if (!FaultByName(args.count("name") ? args["name"] : "", f))
            return Error("unknown fault");
        long long count = NumberOr(args, "count", 1, bad);
        long long value = NumberOr(args, "value", 0, bad);
        if (bad || count < -1 || count > 1000000 || value < 0 || value > 0xFFFFFFFFLL)
            return Error("bad count or value");
        if (f == Fault::stall) {
            if (d->InterfaceOfEndpoint(static_cast<uint8_t>(value)) < 0)
                return Error("no bulk endpoint with that address");
            d->stalled.insert(static_cast<uint8_t>(value));
        } else if (f == Fault::claim_held) {
            if (d->InterfaceIndex(static_cast<uint8_t>(value)) < 0)
                return Error("no such interface");
            d->claims[static_cast<uint8_t>(value)] = 0;
        }
        d->faults.Set(f, static_cast<int>(count), static_cast<uint32_t>(value));
        if (f == Fault::sw) {
            Bytes prefix;
            long long skip = NumberOr(args, "skip", 0, bad);
            Hex(args, "prefix", prefix, bad);
            if (bad || skip < 0 || skip > 1000000)
                return Error("bad prefix or skip");
            d->faults.Match(f, prefix, static_cast<int>(skip));
        }
    } else if (command == "clear-faults") {
        d->faults.Clear();
    } else if (command == "switch") {
        if (args.count("immediate_timeouts"))
            immediateTimeouts_ = NumberOr(args, "immediate_timeouts", 0, bad) != 0;
        if (bad)
            return Error("bad number");
    } else if (command == "seed") {
        long long seed = NumberOr(args, "value", 1, bad);
        if (bad)
            return Error("bad number");
        random_.Seed(static_cast<uint64_t>(seed));
    } else if ((command == "rule" || command == "clear-rules") && !d->scriptCard) {
        return Error("the card of this token is not scriptable");
    } else if (command == "rule") {
        ScriptRule rule;
        Hex(args, "prefix", rule.prefix, bad);
        Hex(args, "data", rule.data, bad);
        Bytes swBytes;
        if (Hex(args, "sw", swBytes, bad)) {
            if (swBytes.size() != 2)
                return Error("sw must be four hex digits");
            rule.sw = static_cast<uint16_t>(swBytes[0] << 8 | swBytes[1]);
        }
        rule.echo = NumberOr(args, "echo", 0, bad) != 0;
        rule.pattern = static_cast<uint32_t>(NumberOr(args, "pattern", 0, bad));
        rule.defer = NumberOr(args, "defer", 0, bad) != 0;
        rule.times = static_cast<int>(NumberOr(args, "times", -1, bad));
        Bytes interim;
        if (Hex(args, "interim", interim, bad) && interim.size() == 1)
            rule.interim = interim[0];
        if (bad || rule.pattern > 65536)
            return Error("bad rule");
        d->scriptCard->AddRule(rule);
        d->PersistCard();
    } else if (command == "clear-rules") {
        d->scriptCard->ClearRules();
        d->PersistCard();
    } else if (command == "complete" || command == "cancel" || command == "expire") {
        uint16_t sw = command == "cancel" ? 0x6FF8 : command == "expire" ? 0x6FF9 : 0x9000;
        Bytes data;
        Hex(args, "data", data, bad);
        if (args.count("sw") && !bad) {
            Bytes swBytes;
            if (!FromHex(args["sw"], swBytes) || swBytes.size() != 2)
                return Error("sw must be four hex digits");
            sw = static_cast<uint16_t>(swBytes[0] << 8 | swBytes[1]);
        }
        if (bad)
            return Error("bad data");
        if (!d->commands.Complete(sw, data))
            return Error("no deferred answer is waiting");
    } else if (command == "interim") {
        Bytes code;
        if (!Hex(args, "code", code, bad) || bad || code.size() != 1)
            return Error("code must be two hex digits");
        if (!d->commands.SetInterim(code[0]))
            return Error("no deferred answer is waiting");
    } else if (command == "card") {
        auto op = args.find("op");
        if (op == args.end())
            return Error("op is missing");
        std::string answer = d->card->Control(op->second, args);
        d->PersistCard();
        ServeParked();
        return answer;
    } else if (command == "counters") {
        return Counters(args);
    } else if (command == "trace") {
        return TraceOf(*d, args.count("what") ? args["what"] : "commands");
    } else if (command == "clear-trace") {
        d->trace.Clear();
    } else if (command == "list") {
        for (auto &entry : devices_) {
            const Device &dev = *entry.second;
            out << "\nid=" << dev.id << " vid=" << dev.vid << " pid=" << dev.pid << " plugged=" << dev.plugged
                << " instance=" << dev.instance;
        }
    } else if (command == "reset") {
        for (auto &entry : devices_)
            UnplugDevice(*entry.second);
        devices_.clear();
        calls_.fill(0);
        malformed_ = 0;
        immediateTimeouts_ = false;
        random_.Seed(1);
    } else if (command == "shutdown") {
        stop_ = true;
    } else {
        return Error("unknown command");
    }
    ServeParked(); // a completion or an unplug may end a held transfer
    return out.str();
}

std::string Server::Counters(const std::map<std::string, std::string> &args)
{
    (void)args;
    std::ostringstream out;
    out << "ok";
    for (size_t i = 0; i < calls_.size(); ++i)
        out << "\ncalls." << FnName(static_cast<Fn>(i)) << "=" << calls_[i];
    long long refs = 0, handles = 0, claims = 0;
    for (auto &entry : connections_) {
        const Connection &c = *entry.second;
        if (c.dead)
            continue;
        for (auto &r : c.refs)
            refs += r.second;
        handles += c.handle ? 1 : 0;
    }
    for (auto &entry : devices_)
        for (auto &claim : entry.second->claims)
            claims += claim.second != 0 ? 1 : 0;
    out << "\nrefs=" << refs << "\nhandles=" << handles << "\nclaims=" << claims << "\nmalformed=" << malformed_;
    return out.str();
}

std::string Server::TraceOf(Device &d, const std::string &what)
{
    std::ostringstream out;
    out << "ok";
    if (what == "commands") {
        for (size_t i = 0; i < d.trace.commands.size(); ++i)
            out << "\n"
                << ToHex(d.trace.commands[i])
                << (i < d.trace.unwrappedFlags.size() && d.trace.unwrappedFlags[i] ? " unwrapped" : "");
    } else if (what == "executions") {
        for (const auto &e : d.trace.executions)
            out << "\n" << ToHex(e.first) << " " << e.second;
    } else if (what == "frames") {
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
