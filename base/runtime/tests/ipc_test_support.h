// Helpers shared by the ipc tests: names unique to one test process and the
// places where a named object leaves traces.
#ifndef KV_TESTS_IPC_TEST_SUPPORT_H
#define KV_TESTS_IPC_TEST_SUPPORT_H

#include "runtime/ipc_name.h"
#include "runtime/ipc_object_file.h"

#include "kvbase.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

// A name no other test process uses.
inline std::string UniqueName(const std::string &what) { return "t" + std::to_string(getpid()) + " " + what; }

inline std::string ObjectPath(const std::string &name, int32_t kind)
{
    char path[kv::kIpcPathSize] = {0};
    return kv::FileName2Path(name.c_str(), kind, path, sizeof(path)) ? path : "";
}

inline bool PathExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// True while a semaphore set exists for the event name.
inline bool EventSetExists(const std::string &name)
{
    key_t key = static_cast<key_t>(kv::IpcEventKey(name.c_str()));
    return semget(key, 0, 0) >= 0 || errno != ENOENT;
}

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

#endif
