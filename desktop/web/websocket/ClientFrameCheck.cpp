#include "ClientFrameCheck.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "kvbase/kv_common.h"

namespace kvweb {

namespace {

// Frames a client sends before it saw the handshake's answer are kept up to
// this many bytes; a client that sends more is not followed.
constexpr std::size_t kMaxEarlyFrames = 4096;

} // namespace

ClientFrameReader::~ClientFrameReader() { DropEarlyFrames(); }

void ClientFrameReader::DropEarlyFrames()
{
    // Frames may carry a request in clear (a mask of zeros).
    if (!m_earlyFrames.empty())
        KvMemSafeClear(m_earlyFrames.data(), static_cast<uint32_t>(m_earlyFrames.size()));
    m_earlyFrames.clear();
}

void ClientFrameReader::Feed(const unsigned char *data, std::size_t length)
{
    if (m_established) {
        FeedFrames(data, length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        // After a request head comes another request (a method in capitals)
        // or the client's first frame, sent before the handshake's answer.
        if (m_atRequestStart) {
            m_atRequestStart = false;
            m_framesBegun = !(c >= 'A' && c <= 'Z');
        }
        if (m_framesBegun) {
            KeepEarlyFrameByte(c);
            continue;
        }
        // A head ends with an empty line ("\r\n" or a bare "\n").
        if (c == '\n') {
            if (++m_headNewlines == 2) {
                m_headNewlines = 0;
                m_atRequestStart = true;
            }
        } else if (c != '\r') {
            m_headNewlines = 0;
        }
    }
}

void ClientFrameReader::KeepEarlyFrameByte(unsigned char c)
{
    if (m_earlyFramesLost)
        return;
    if (m_earlyFrames.size() == kMaxEarlyFrames) {
        DropEarlyFrames();
        m_earlyFramesLost = true;
        return;
    }
    // Never moved while it grows: no copy is left behind.
    if (m_earlyFrames.capacity() == 0)
        m_earlyFrames.reserve(kMaxEarlyFrames);
    m_earlyFrames.push_back(c);
}

void ClientFrameReader::Established()
{
    if (m_established)
        return;
    m_established = true;
    // A client that sent too much before the handshake's answer is not followed.
    m_followed = !m_earlyFramesLost;
    FeedFrames(m_earlyFrames.data(), m_earlyFrames.size());
    DropEarlyFrames();
}

void ClientFrameReader::FeedFrames(const unsigned char *data, std::size_t length)
{
    std::size_t i = 0;
    while (m_followed && i < length && !m_unmasked) {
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

namespace {

struct Followed {
    int fd;
    std::unique_ptr<ClientFrameReader> reader;
};

// Set on the service thread only: other threads' recv() never looks further.
thread_local std::vector<Followed> *t_followed = nullptr;

// Connections the library dropped without a callback that would forget them
// must not make the list grow without end.
constexpr std::size_t kMaxFollowed = 256;

Followed *Find(int fd)
{
    if (!t_followed)
        return nullptr;
    for (Followed &f : *t_followed) {
        if (f.fd == fd)
            return &f;
    }
    return nullptr;
}

} // namespace

void FollowConnection(int fd)
{
    if (!t_followed) {
        static std::vector<Followed> followed;
        t_followed = &followed;
    }
    ForgetConnection(fd);
    try {
        if (t_followed->size() >= kMaxFollowed)
            t_followed->erase(t_followed->begin());
        t_followed->push_back(Followed{fd, std::make_unique<ClientFrameReader>()});
    } catch (const std::bad_alloc &) {
        // Not followed: its frames are served unchecked.
    }
}

void ForgetConnection(int fd)
{
    if (!t_followed)
        return;
    t_followed->erase(std::remove_if(t_followed->begin(), t_followed->end(),
                                     [fd](const Followed &f) { return f.fd == fd; }),
                      t_followed->end());
}

void ConnectionEstablished(int fd)
{
    if (Followed *f = Find(fd))
        f->reader->Established();
}

bool UnmaskedFrameSeen(int fd)
{
    const Followed *f = Find(fd);
    return f && f->reader->UnmaskedSeen();
}

} // namespace kvweb

// The recv() that libwebsockets calls (this program's definition, exported,
// comes first in symbol look-up): the bytes read are fed to the connection's
// reader.
extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    const ssize_t n = recvfrom(fd, buf, len, flags, nullptr, nullptr);
    if (n > 0 && !(flags & MSG_PEEK)) {
        if (kvweb::Followed *f = kvweb::Find(fd))
            f->reader->Feed(static_cast<const unsigned char *>(buf), static_cast<std::size_t>(n));
    }
    return n;
}
