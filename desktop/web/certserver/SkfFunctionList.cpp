/*
 * Binds the token library's functions by name at run time and keeps their addresses in one table
 * for the whole program, which GetSKFFunList has to fill before an entry is used.
 */
#include "SkfInterface.h"

#include <cstring>
#include <dlfcn.h>

namespace {

void *m_hDll = nullptr;
SkfFunctionList m_blkSkfFunList;

#define KV_SKF_NAME(name) #name,
const char *const kSkfNames[kSkfFunctionCount] = {KV_SKF_FUNCTIONS(KV_SKF_NAME)};
#undef KV_SKF_NAME

} // namespace

void GetSKFFunList(const char *libraryPath)
{
    // The library stays loaded for the life of the program.
    if (m_hDll == nullptr && libraryPath != nullptr)
        m_hDll = dlopen(libraryPath, RTLD_NOW);
    // Cleared before the early return, so a failed load leaves NULL entries; a later call may try
    // another path.
    std::memset(&m_blkSkfFunList, 0, sizeof(m_blkSkfFunList));
    if (m_hDll == nullptr)
        return;
    for (int i = 0; i < kSkfFunctionCount; ++i)
        m_blkSkfFunList.entry[i] = dlsym(m_hDll, kSkfNames[i]);
}

const SkfFunctionList &SkfTable() { return m_blkSkfFunList; }

const char *SkfFunctionName(SkfFunctionIndex index)
{
    return index >= 0 && index < kSkfFunctionCount ? kSkfNames[index] : "";
}
