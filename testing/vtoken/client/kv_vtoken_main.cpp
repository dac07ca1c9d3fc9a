// kv-vtoken: command-line control of the virtual token service.
//   kv-vtoken [--socket PATH] <command> [key=value ...]
// Without --socket the path comes from KV_VTOKEN_SOCKET; KV_VTOKEN_ANSWER_MS
// sets how long it waits for the answer.
#include "client/control_client.h"
#include "wire/wire.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Exits with 0 when the service answered "ok", 1 when the command failed, and 2 for a bad timeout
// variable or a bad command line, before anything is sent.
int main(int argc, char **argv)
{
    const char *fromEnvironment = std::getenv("KV_VTOKEN_SOCKET");
    // getenv gives null for an unset variable, which a std::string must not be built from; the
    // empty path leads to the usage text unless --socket replaces it.
    std::string path = fromEnvironment ? fromEnvironment : "";
    int first = 1;
    // Needs a value after the option: a lone "--socket" is not taken here and ends up reported as
    // an unknown option below.
    if (argc > 2 && std::string(argv[1]) == "--socket") {
        path = argv[2];
        first = 3;
    }
    // If this stays 0, ControlClient falls back to its default timeout.
    int answerTimeoutMs = 0;
    if (!vt::AnswerTimeoutFromEnvironment(answerTimeoutMs)) {
        std::fprintf(stderr, "kv-vtoken: %s must be 1 to %d milliseconds\n", vt::kAnswerTimeoutVariable,
                     vt::kMaxAnswerTimeoutMs);
        return 2;
    }
    if (first < argc && std::string(argv[first]).rfind("--", 0) == 0) {
        std::fprintf(stderr, "kv-vtoken: unknown option \"%s\"\n", argv[first]);
        // Leaves no command to run, so the next check prints the usage and exits with 2.
        first = argc;
    }
    if (first >= argc || path.empty()) {
        std::fprintf(
            stderr,
            "usage: %s [--socket PATH] <command> [key=value ...]\n"
            "commands: create kind=hid1|hid2|hidpair|ccid|msd1|msd2 [vid= pid= bus= ports=1.4 plug=0 kernel=1 card=script cardfile=]\n"
            "          plug|unplug|remove id=N; replug id=N ports=P; kernel id=N interface=I bound=0|1\n"
            "          fault id=N name=F [count=N|-1] [value=V]; clear-faults id=N\n"
            "          rule id=N prefix=HEX [sw=9000] [data=HEX|echo=1|pattern=N] [defer=1 interim=E0] [times=N]\n"
            "          clear-rules id=N; complete id=N [sw= data=]; cancel id=N; expire id=N; interim id=N code=E1\n"
            "          switch immediate_timeouts=0|1; seed value=N; counters; list\n"
            "          trace id=N what=commands|executions|frames|problems; clear-trace id=N; reset; shutdown\n",
            argv[0]);
        return 2;
    }
    // The words are joined again with single spaces, so "create" and "kind=ccid" are sent as
    // "create kind=ccid". Shell quoting is not carried over: a space inside an argument looks the
    // same as one between arguments.
    std::string line;
    for (int i = first; i < argc; ++i) {
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    vt::ControlClient client(path, answerTimeoutMs);
    std::vector<std::string> lines;
    std::string error;
    bool ok = client.Command(line, &lines, &error);
    if (!ok) {
        std::fprintf(stderr, "kv-vtoken: %s\n", error.c_str());
        return 1;
    }
    for (const auto &l : lines)
        std::printf("%s\n", l.c_str());
    return 0;
}
