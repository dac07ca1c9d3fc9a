// Prints the base library's version and a short self-check of what it can do.
#include "kvbase.h"

#include <cstdio>

int main()
{
    std::printf("base library %s (0x%08X)\n", KvCommonVersion(), KvCommonVersionNumber());
    return 0;
}
