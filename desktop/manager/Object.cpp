#include "Object.h"

#include "kvbase.h"

namespace korvane {

namespace {
// Ids are taken by atomic pre-increment.
volatile int32_t g_u4ObjectIdNext = 0;
} // namespace

CObject::CObject() : m_i4RefCount(0), m_u4ObjectId(uint32_t(KvAtomicAdd32(&g_u4ObjectIdNext, 1) + 1)) {}

CObject::CObject(const CObject &) : CObject() {}

uint32_t CObject::AddRef() { return uint32_t(KvAtomicAdd32(&m_i4RefCount, 1) + 1); }

uint32_t CObject::Release()
{
    // The base library's atomics answer the value before the change.
    int32_t left = KvAtomicSub32(&m_i4RefCount, 1) - 1;
    if (left == 0)
        delete this;
    return uint32_t(left);
}

uint32_t CObject::GetObjedtId() { return m_u4ObjectId; }

} // namespace korvane
