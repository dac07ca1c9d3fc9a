// A heap block for a secret (a PIN, a key, a request that carries one): zeroed
// when made, wiped before it is freed.
#pragma once

#include "kvbase.h"

template <typename T> struct Secret {
    T *p = nullptr;
    uint32_t size = 0;
    Secret() = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    KvResult Alloc(uint32_t n = sizeof(T))
    {
        size = n;
        return KvMemAlloc(reinterpret_cast<void **>(&p), nullptr, n);
    }
    ~Secret()
    {
        if (p != nullptr)
            KvMemSafeClear(p, size);
        KvMemFree(reinterpret_cast<void **>(&p));
    }
};
