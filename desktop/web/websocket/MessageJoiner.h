// Joins the fragments of one text message of a WebSocket connection, up to a
// bound: the first kCapacity bytes are kept, the rest only counted. Every
// byte that passes is wiped where it came from, and the kept bytes are wiped
// when the next message starts or the joiner goes.
#ifndef KV_MESSAGE_JOINER_H
#define KV_MESSAGE_JOINER_H

#include <cstddef>
#include <vector>

namespace kvweb {

class MessageJoiner {
public:
    // Messages of this many bytes or more are over-long: their bytes are not
    // kept, only counted.
    static constexpr std::size_t kCapacity = 10240;

    enum class Step { Partial, Complete, NoMemory };

    MessageJoiner() = default;
    ~MessageJoiner();
    MessageJoiner(const MessageJoiner &) = delete;
    MessageJoiner &operator=(const MessageJoiner &) = delete;

    // One piece of a message as it arrived (wiped once taken): `first` when it
    // starts a message, `last` when it ends one. Complete gives the message's
    // whole length in *length and its first min(length, kCapacity) bytes in
    // Data() until Drop; NoMemory when the buffer cannot be had (the piece
    // is wiped all the same).
    Step Add(char *piece, std::size_t length, bool first, bool last, std::size_t *messageLength);
    const char *Data() const { return m_buffer.data(); }
    // Wipes the kept bytes of the message that was handed over.
    void Drop();

private:
    // kCapacity bytes from the first piece on, so that it never moves.
    std::vector<char> m_buffer;
    std::size_t m_kept = 0;
    std::size_t m_length = 0;
};

} // namespace kvweb

#endif
