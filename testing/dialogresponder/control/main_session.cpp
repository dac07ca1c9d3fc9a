// Finds dialog servers of the token library's main dialog session left by an
// earlier test program. The dialog service is one per user: such a server
// (an idle one ends within seconds) would answer this program's token
// library, which then starts none with this program's responder control.
#include "responder_control.h"

#include "kv_build_settings.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace dlg {
namespace {

// The first argument of a process, from /proc/<pid>/cmdline.
std::string FirstArgument(const std::string &dir)
{
    std::string args;
    if (FILE *f = fopen((dir + "/cmdline").c_str(), "re")) {
        char buffer[512];
        const size_t n = fread(buffer, 1, sizeof buffer, f);
        args.assign(buffer, n);
        fclose(f);
    }
    const size_t first = args.find('\0');
    if (first == std::string::npos)
        return std::string();
    const size_t second = args.find('\0', first + 1);
    return args.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

bool Running(const std::string &dir)
{
    char state = 'Z';
    if (FILE *stat = fopen((dir + "/stat").c_str(), "re")) {
        if (fscanf(stat, "%*d (%*[^)]) %c", &state) != 1)
            state = 'Z';
        fclose(stat);
    }
    return state != 'Z';
}

} // namespace

std::vector<pid_t> MainSessionServers()
{
    std::vector<pid_t> pids;
    // The session name as the token library forms it: the test edition's
    // product code and this user.
    const std::string session = std::string(KV_TEST_PRODUCT_CODE) + "_" + std::to_string(getuid());
    char server[PATH_MAX];
    DIR *proc = realpath(KV_PATH_DIALOG_SERVER, server) ? opendir("/proc") : nullptr;
    if (!proc)
        return pids;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        char exe[PATH_MAX];
        const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (n <= 0)
            continue;
        exe[n] = '\0';
        if (strcmp(exe, server) == 0 && Running(dir) && FirstArgument(dir) == session)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

bool WaitNoMainSessionServer(int timeoutMs, std::string *left)
{
    std::vector<pid_t> pids = MainSessionServers();
    for (int waited = 0; !pids.empty() && waited < timeoutMs; waited += 50) {
        usleep(50 * 1000);
        pids = MainSessionServers();
    }
    if (left) {
        left->clear();
        for (pid_t pid : pids)
            *left += (left->empty() ? "" : " ") + std::to_string(pid);
    }
    return pids.empty();
}

} // namespace dlg
