#include "ClientFrameCheck.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace kvweb {

void ClientFrameReader::Feed(const unsigned char *data, std::size_t length)
{
    std::size_t i = 0;
    while (i < length && !m_unmasked) {
        const unsigned char c = data[i];
        switch (m_state) {
        case State::First:
            m_state = State::Length;
            ++i;
            break;
        case State::Length:
            if (!(c & 0x80))
                m_unmasked = true;
            m_payload = c & 0x7F;
            if (m_payload >= 126) {
                m_bytesLeft = m_payload == 126 ? 2 : 8;
                m_payload = 0;
                m_state = State::ExtendedLength;
            } else {
                m_bytesLeft = 4;
                m_state = State::MaskKey;
            }
            ++i;
            break;
        case State::ExtendedLength:
            m_payload = (m_payload << 8) | c;
            if (--m_bytesLeft == 0) {
                m_bytesLeft = 4;
                m_state = State::MaskKey;
            }
            ++i;
            break;
        case State::MaskKey:
            ++i;
            if (--m_bytesLeft == 0)
                m_state = m_payload == 0 ? State::First : State::Payload;
            break;
        case State::Payload: {
            const std::uint64_t step = std::min<std::uint64_t>(m_payload, length - i);
            i += static_cast<std::size_t>(step);
            m_payload -= step;
            if (m_payload == 0)
                m_state = State::First;
            break;
        }
        }
    }
}

std::size_t RequestReadLength(const unsigned char *data, std::size_t length)
{
    const void *lineEnd = std::memchr(data, '\n', length);
    return lineEnd ? static_cast<std::size_t>(static_cast<const unsigned char *>(lineEnd) - data) + 1
                   : length;
}

namespace {

// Before the handshake, a read looks this far ahead for a line end: a long
// line is handed over in pieces, and a long body is not looked at again and
// again.
constexpr std::size_t kLineLookAhead = 8192;

struct Followed {
    // The socket accepted on the descriptor: a descriptor whose connection
    // went without a callback may come back as another socket.
    dev_t device;
    ino_t inode;
    bool established = false;
    ClientFrameReader frames;
};

// Indexed by descriptor, so that every open connection keeps its record
// however many came and went; as long as the highest descriptor the service
// accepted. Set on the service thread only: other threads' recv() never
// looks further.
thread_local std::vector<std::unique_ptr<Followed>> *t_followed = nullptr;

Followed *Find(int fd)
{
    if (!t_followed || fd < 0 || static_cast<std::size_t>(fd) >= t_followed->size())
        return nullptr;
    return (*t_followed)[static_cast<std::size_t>(fd)].get();
}

bool SameSocket(int fd, const Followed &f)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode;
}

} // namespace

bool FollowConnection(int fd)
{
    if (!t_followed) {
        static std::vector<std::unique_ptr<Followed>> followed;
        t_followed = &followed;
    }
    ForgetConnection(fd);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    try {
        const std::size_t slot = static_cast<std::size_t>(fd);
        if (slot >= t_followed->size())
            t_followed->resize(slot + 1);
        (*t_followed)[slot].reset(new Followed{st.st_dev, st.st_ino});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void ForgetConnection(int fd)
{
    if (Find(fd))
        (*t_followed)[static_cast<std::size_t>(fd)].reset();
}

void ConnectionEstablished(int fd)
{
    if (Followed *f = Find(fd))
        f->established = true;
}

bool UnmaskedFrameSeen(int fd)
{
    const Followed *f = Find(fd);
    return f && f->frames.UnmaskedSeen();
}

} // namespace kvweb

// The recv() that libwebsockets calls (this program's definition, exported,
// comes first in symbol look-up). Before the handshake succeeded, a followed
// connection's read stops after a line end, which the next read finds still
// waiting in the socket; after it, the bytes read are fed to the frame reader.
extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    kvweb::Followed *f = (flags & MSG_PEEK) ? nullptr : kvweb::Find(fd);
    if (f && !f->established) {
        if (!kvweb::SameSocket(fd, *f)) {
            kvweb::ForgetConnection(fd);
        } else {
            const ssize_t waiting =
                recvfrom(fd, buf, std::min(len, kvweb::kLineLookAhead), flags | MSG_PEEK, nullptr, nullptr);
            if (waiting > 0)
                len = kvweb::RequestReadLength(static_cast<const unsigned char *>(buf),
                                               static_cast<std::size_t>(waiting));
        }
        return recvfrom(fd, buf, len, flags, nullptr, nullptr);
    }
    const ssize_t n = recvfrom(fd, buf, len, flags, nullptr, nullptr);
    if (f && n > 0)
        f->frames.Feed(static_cast<const unsigned char *>(buf), static_cast<std::size_t>(n));
    return n;
}
