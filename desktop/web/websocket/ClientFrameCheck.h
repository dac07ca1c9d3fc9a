// Follows the bytes a client sends on a WebSocket connection, to find the
// frames it sent unmasked. libwebsockets 4.1 serves such frames like masked
// ones and does not tell which a frame was; a client's frame must be masked
// and an unmasked one closes its connection with 1002.
//
// The follower sits in this program's recv(), which libwebsockets calls for
// every read of a connection. Only connections given to FollowConnection on
// the service thread are followed; every other recv() passes straight on.
#ifndef KV_CLIENT_FRAME_CHECK_H
#define KV_CLIENT_FRAME_CHECK_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvweb {

// The frame-header reader of one connection, fed every byte the connection
// received, in order: HTTP request heads until the handshake succeeded, then
// frame after frame. Frames a client sent before it saw the handshake's
// answer wait for its end.
class ClientFrameReader {
public:
    ClientFrameReader() = default;
    ~ClientFrameReader();
    ClientFrameReader(const ClientFrameReader &) = delete;
    ClientFrameReader &operator=(const ClientFrameReader &) = delete;

    void Feed(const unsigned char *data, std::size_t length);
    // The handshake succeeded: the early frames, and all that comes from now
    // on, are read as frames.
    void Established();
    bool UnmaskedSeen() const { return m_unmasked; }

private:
    void FeedFrames(const unsigned char *data, std::size_t length);
    void KeepEarlyFrameByte(unsigned char c);
    void DropEarlyFrames();

    enum class State { First, Length, ExtendedLength, MaskKey, Payload };
    bool m_established = false;
    int m_headNewlines = 0; // line ends in a row, an empty line's CR aside
    bool m_atRequestStart = false;
    bool m_framesBegun = false;
    std::vector<unsigned char> m_earlyFrames;
    bool m_earlyFramesLost = false;
    bool m_followed = true;
    State m_state = State::First;
    unsigned m_bytesLeft = 0;    // of the extended length or the mask key
    std::uint64_t m_payload = 0; // payload bytes still to skip
    bool m_unmasked = false;
};

// Starts following a connection just accepted on this descriptor (the thread
// that calls it is the service thread); a descriptor followed before starts
// again from its first request.
void FollowConnection(int fd);
void ForgetConnection(int fd);
// The established connection's handshake is over.
void ConnectionEstablished(int fd);
// A followed connection sent a frame without its mask.
bool UnmaskedFrameSeen(int fd);

} // namespace kvweb

#endif
