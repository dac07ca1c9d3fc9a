/*
 * Each command travels over a connection of its own: Command opens the service's socket, sends one
 * framed request, reads one framed answer and closes the socket, so nothing but the path and the
 * timeout lasts between calls. The answer's text is split into a verdict line and result lines.
 * Create, Counters and Trace only build a command line, hand it to Command and parse the result
 * lines they get back.
 */
#include "client/control_client.h"

#include "wire/wire.h"

#include <sstream>
#include <unistd.h>

namespace vt {

int ControlClient::AnswerTimeout() const
{
    return answerTimeoutMs_ > 0 ? answerTimeoutMs_ : kDefaultAnswerTimeoutMs;
}

bool ControlClient::Command(const std::string &line, std::vector<std::string> *lines, std::string *error)
{
    int fd = ConnectService(path_, AnswerTimeout());
    if (fd < 0) {
        if (error)
            *error = "service not reachable at " + path_;
        return false;
    }
    Writer w;
    w.U8(static_cast<uint8_t>(Op::Control)).Text(line);
    Bytes answer;
    bool sent = Exchange(fd, w.Body(), answer, AnswerTimeout());
    close(fd);
    // Decoded even when the exchange failed; the fields count only once sent, Ok() and a zero
    // result have all been checked below.
    Reader r(answer);
    int32_t result = r.I32();
    std::string text = r.Text();
    if (!sent || !r.Ok() || result != 0) {
        if (error)
            *error = "no answer from the service (waited up to " + std::to_string(AnswerTimeout()) + " ms)";
        return false;
    }
    std::stringstream in(text);
    std::string first, next;
    std::getline(in, first);
    if (lines) {
        // Filled before the verdict is looked at, so a refusal replaces the caller's old lines
        // too, while a missing answer leaves them untouched.
        lines->clear();
        while (std::getline(in, next))
            lines->push_back(next);
    }
    if (first != "ok") {
        if (error)
            *error = first;
        return false;
    }
    return true;
}

uint32_t ControlClient::Create(const std::string &args, std::string *error)
{
    std::vector<std::string> lines;
    unsigned long long id = 0;
    // The first result line must read like "id=7", of which "7" is parsed. The range starts at 1,
    // which keeps 0 free to mean failure.
    if (!Command("create " + args, &lines, error) || lines.empty() || lines[0].rfind("id=", 0) != 0 ||
        !ParseNumber(lines[0].substr(3), 1, 0xFFFFFFFF, id))
        return 0;
    return static_cast<uint32_t>(id);
}

std::map<std::string, long long> ControlClient::Counters()
{
    std::map<std::string, long long> counters;
    std::vector<std::string> lines;
    if (!Command("counters", &lines))
        return counters;
    for (const auto &l : lines) {
        size_t eq = l.find('=');
        if (eq == std::string::npos)
            continue;
        std::string text = l.substr(eq + 1);
        bool negative = !text.empty() && text[0] == '-'; // references a client gave back twice
        unsigned long long value = 0;
        // The limit is the largest long long, so the value fits with either sign: "refs=-2" is
        // parsed as 2 and stored as -2. A line whose value does not parse is left out of the map.
        if (ParseNumber(negative ? text.substr(1) : text, 0, ~0ull >> 1, value))
            counters[l.substr(0, eq)] =
                negative ? -static_cast<long long>(value) : static_cast<long long>(value);
    }
    return counters;
}

std::vector<std::string> ControlClient::Trace(uint32_t id, const std::string &what)
{
    std::vector<std::string> lines;
    Command("trace id=" + std::to_string(id) + " what=" + what, &lines);
    return lines;
}

} // namespace vt
