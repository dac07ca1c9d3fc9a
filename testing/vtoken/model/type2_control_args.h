// Reading the key=value arguments of the type-2 card's control operations.
#pragma once

#include "model/card.h"

#include <string>

namespace vt {
namespace type2ctl {

inline std::string Error(const std::string &why) { return "error: " + why; }

// A whole number from 0 to max, decimal or 0x-hexadecimal.
inline bool Number(const std::string &v, long long max, long long &out)
{
    try {
        size_t used = 0;
        out = std::stoll(v, &used, 0);
        return used == v.size() && out >= 0 && out <= max;
    } catch (...) {
        return false;
    }
}

inline const std::string *Arg(const ControlArgs &args, const char *name)
{
    auto it = args.find(name);
    return it == args.end() ? nullptr : &it->second;
}

// An optional numeric argument: true when absent (out unchanged) or valid.
inline bool OptionalNumber(const ControlArgs &args, const char *name, long long max, long long &out)
{
    const std::string *v = Arg(args, name);
    return !v || Number(*v, max, out);
}

} // namespace type2ctl
} // namespace vt
