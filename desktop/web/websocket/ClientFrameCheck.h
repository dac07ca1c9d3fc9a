// Follows the bytes a client sends on a WebSocket connection, to find the
// frames it sent unmasked. libwebsockets 4.1 serves such frames like masked
// ones and does not tell which a frame was; a client's frame must be masked
// and an unmasked one closes its connection with 1002.
//
// The follower sits in this program's recv(), which libwebsockets calls for
// every read of a connection. Until the handshake succeeded, a followed
// connection is read one line at a time: libwebsockets ends a request head
// with a line end and answers the upgrade while it parses that byte, so when
// the connection is established the library has read exactly the bytes of the
// requests before it (heads, bodies, whatever they were) and every later byte
// is a frame's. Only connections given to FollowConnection on the service
// thread are followed; every other recv() passes straight on.
#ifndef KV_CLIENT_FRAME_CHECK_H
#define KV_CLIENT_FRAME_CHECK_H

#include <cstddef>
#include <cstdint>

namespace kvweb {

// The frame-header reader of one connection, fed every byte the connection
// received after its handshake's request, in order.
class ClientFrameReader {
public:
    void Feed(const unsigned char *data, std::size_t length);
    bool UnmaskedSeen() const { return m_unmasked; }

private:
    enum class State { First, Length, ExtendedLength, MaskKey, Payload };
    State m_state = State::First;
    unsigned m_bytesLeft = 0;    // of the extended length or the mask key
    std::uint64_t m_payload = 0; // payload bytes still to skip
    bool m_unmasked = false;
};

// How many of the bytes at hand a read hands over before the handshake
// succeeded: up to and with the first line end, or all when there is none.
std::size_t RequestReadLength(const unsigned char *data, std::size_t length);

// Starts following a connection just accepted on this descriptor (the thread
// that calls it is the service thread); a descriptor followed before starts
// again from its first request. False when the connection cannot be
// followed: it must not be served.
bool FollowConnection(int fd);
void ForgetConnection(int fd);
// The established connection's handshake is over: its frames begin.
void ConnectionEstablished(int fd);
// A followed connection sent a frame without its mask.
bool UnmaskedFrameSeen(int fd);

} // namespace kvweb

#endif
