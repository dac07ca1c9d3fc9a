// The events of a channel as its processes name them: the channel's name, the
// event's suffix and the identity of the channel's block, here of the block
// the name finds in the IPC folder now.
#pragma once

#include "runtime/comm_channel.h"
#include "runtime/ipc_name.h"
#include "runtime/ipc_object_file.h"

#include <sys/ipc.h>
#include <sys/stat.h>

#include <string>

namespace kvtest {

// The event's name; empty when the folder holds no block of the channel.
inline std::string ChannelEventName(const std::string &channel, const char *suffix)
{
    char path[kv::kIpcPathSize] = {0};
    struct stat block;
    if (!kv::FileName2Path(channel.c_str(), kv::kObjectKindShm, path, sizeof path) ||
        lstat(path, &block) != 0)
        return std::string();
    kv::ChannelFileId id;
    id.device = static_cast<uint64_t>(block.st_dev);
    id.inode = static_cast<uint64_t>(block.st_ino);
    return kv::ChannelEventName(channel, suffix, id);
}

// The event's System V key; 0 when the folder holds no block of the channel.
inline key_t ChannelEventKey(const std::string &channel, const char *suffix)
{
    const std::string name = ChannelEventName(channel, suffix);
    return name.empty() ? 0 : static_cast<key_t>(kv::IpcEventKey(name.c_str()));
}

} // namespace kvtest
