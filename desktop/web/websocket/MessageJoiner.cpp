#include "MessageJoiner.h"

#include <cstring>
#include <new>

#include "kvbase/kv_common.h"

namespace kvweb {

MessageJoiner::~MessageJoiner()
{
    if (!m_buffer.empty())
        KvMemSafeClear(m_buffer.data(), static_cast<uint32_t>(m_buffer.size()));
}

MessageJoiner::Step MessageJoiner::Add(char *piece, std::size_t length, bool first, bool last,
                                       std::size_t *messageLength)
{
    if (m_buffer.empty()) {
        try {
            m_buffer.assign(kCapacity, '\0');
        } catch (const std::bad_alloc &) {
            KvMemSafeClear(piece, static_cast<uint32_t>(length));
            return Step::NoMemory;
        }
    }
    if (first) {
        Drop();
        m_length = 0;
    }
    // Keep at most the capacity; the rest of an over-long message is only
    // counted. The piece's own copy is wiped once it is kept.
    const std::size_t room = kCapacity - m_kept;
    const std::size_t kept = length < room ? length : room;
    std::memcpy(m_buffer.data() + m_kept, piece, kept);
    KvMemSafeClear(piece, static_cast<uint32_t>(length));
    m_kept += kept;
    m_length += length;
    if (!last)
        return Step::Partial;
    *messageLength = m_length;
    m_length = 0;
    return Step::Complete;
}

void MessageJoiner::Drop()
{
    if (m_kept != 0)
        KvMemSafeClear(m_buffer.data(), static_cast<uint32_t>(m_kept));
    m_kept = 0;
}

} // namespace kvweb
