// Token storage for the recording driver: a file area with names, a
// container table with certificates, enrolled fingers, an object store and
// the label, kept per slot. Install() sets the driver's handlers for the
// operations that serve them (after recdrv::Reset, which removes handlers);
// every call is still recorded, and a scripted failure still comes first
// only where a test sets its own handler.
#pragma once

#include "recording_driver.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace recstore {

struct File {
    uint32_t area = 1;
    std::string name;
    std::vector<uint8_t> data;
};

struct Container {
    std::string name;
    bool live = true;
    std::vector<uint8_t> cert[3]; // by key spec 1 and 2
};

struct Store {
    std::map<uint32_t, File> files;                              // by file id
    std::vector<Container> containers;                           // index = container index
    uint32_t maxContainers = 0xFFFFFFFFu;                        // reported in the token information
    std::map<uint32_t, std::map<uint32_t, std::string>> fingers; // PIN type -> finger -> alias
    std::map<uint32_t, std::vector<uint8_t>> objects;            // by object handle
    std::string label;
    uint32_t nextObject = 1;
};

// Forgets every store and installs the handlers.
void Install();
// The store of a slot. Not locked: use it before or after the code under test.
Store &Of(uint32_t slot);
// Adds a file the way DrvFileCreateViaName does; returns its id.
uint32_t AddFile(uint32_t slot, const std::string &name, std::vector<uint8_t> data, uint32_t area = 1);

} // namespace recstore
