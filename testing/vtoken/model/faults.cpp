/*
 * Maps fault numbers to names and back through one table, which follows the enum order because the
 * same macro list produces both.
 */
#include "model/faults.h"

namespace vt {

namespace {
const char *const kNames[] = {
#define VT_FAULT_NAME(name) #name,
    VT_FAULTS(VT_FAULT_NAME)
#undef VT_FAULT_NAME
};
} // namespace

const char *FaultName(Fault f)
{
    int i = static_cast<int>(f);
    return i >= 0 && i < static_cast<int>(Fault::Count) ? kNames[i] : "?";
}

bool FaultByName(const std::string &name, Fault &out)
{
    // An unknown name leaves out unchanged.
    for (int i = 0; i < static_cast<int>(Fault::Count); ++i) {
        if (name == kNames[i]) {
            out = static_cast<Fault>(i);
            return true;
        }
    }
    return false;
}

} // namespace vt
