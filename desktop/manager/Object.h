// The reference-counting base of every model class: an atomic count that
// starts at 0 and an id from one process-wide counter (the first object
// gets 1). The last Release deletes the object.
#pragma once

#include "ManagerInterfaces.h"

namespace korvane {

class CObject : public virtual IObject {
public:
    CObject();
    // A copy starts with count 0 and an id of its own; assignment keeps both.
    CObject(const CObject &);
    CObject &operator=(const CObject &) { return *this; }

    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetObjedtId() override;

protected:
    ~CObject() override {}

private:
    volatile int32_t m_i4RefCount;
    uint32_t m_u4ObjectId;
};

// Releases an interface pointer that may be null and empties it.
template <typename T> inline void SafeRelease(T *&object)
{
    if (object) {
        object->Release();
        object = nullptr;
    }
}

} // namespace korvane
