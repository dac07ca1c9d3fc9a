// Card commands a program sends as they are, through SKF_Transmit, as any
// program may without the login: what the planted rows write their records
// with (type 2: the application's files, its containers' ids, the label;
// type 1: the volume's public card file).
#pragma once

#include "explorer_api.h"

#include <string>
#include <vector>

namespace explorer {

class RawCard {
public:
    // SKF started, no PIN verified.
    explicit RawCard(Api &api) : api_(api) {}

    // Type 2. The application of the name, opened: its card id.
    ULONG OpenApp(const std::string &name);
    ULONG Files(std::vector<std::string> *names);
    ULONG CreateFile(const std::string &name, uint32_t size, uint32_t readRights, uint32_t writeRights);
    // Written in pieces of one command each.
    ULONG WriteFile(const std::string &name, uint32_t offset, const Bytes &data);
    ULONG ReadFile(const std::string &name, uint32_t offset, uint16_t length, Bytes *data);
    ULONG ContainerId(const std::string &name, uint16_t *id);

    // Type 1: a card file selected, read and written.
    ULONG Select(uint16_t fileId);
    ULONG ReadBinary(uint32_t offset, uint32_t length, Bytes *data);
    ULONG UpdateBinary(uint32_t offset, const Bytes &data);

private:
    ULONG Send(const Bytes &command, Bytes *answer = nullptr);

    Api &api_;
    uint16_t app_ = 0;
    bool longNames_ = false;
};

} // namespace explorer
