// What a page sends the WebSocket service on one connection, through the
// service's own code: the first input byte sets the size of the pieces the
// bytes arrive in (0: all at once), the rest is the byte stream of the
// connection, an HTTP upgrade request and then frames. The harness plays
// libwebsockets' part: it finds the request's end and its Host and Origin,
// which the handshake check judges, and decodes the frames it can, whose
// payload pieces go, as libwebsockets hands them over, to the message joiner;
// every joined message is summarised for the log and answered by the control
// library's method service on a stand-in token. Until the handshake the
// pieces are cut after line ends, as the service's reads are, and none may
// reach past the request's end; from there the frame follower is fed every
// byte in its pieces and must tell an unmasked client frame exactly when the
// harness's decoder has seen one, and never before.
#include "ClientFrameCheck.h"
#include "KvStdWebSocketServer.h"
#include "KvWebOrigin.h"
#include "MessageJoiner.h"
#include "RequestSummary.h"
#include "ctrl_service.h"
#include "ctrl_standin_token.h"
#include "kv_build_settings.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr unsigned kPort = 8672;

// The frames of the stream as libwebsockets reads them, up to the first one
// that ends the connection.
struct Frame {
    std::size_t start;     // first header byte
    std::size_t payloadAt; // first payload byte (past the stream for a cut-off header)
    std::uint64_t length;  // payload length as declared
    unsigned char opcode;
    bool fin;
    bool masked;
    bool refused; // libwebsockets closes the connection on reading its header
    unsigned char mask[4];
};

bool Lower(std::string_view a, const char *b)
{
    if (a.size() != strlen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

// The request head up to its blank line; false when there is none.
bool FindHead(std::string_view stream, std::size_t *end)
{
    const std::size_t blank = stream.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return false;
    *end = blank + 4;
    return true;
}

// The value of the first header of the name, without the spaces around it.
bool Header(std::string_view head, const char *name, std::string *value)
{
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos)
            return false;
        const std::size_t colon = head.find(':', start);
        if (colon != std::string_view::npos && colon < end &&
            Lower(head.substr(start, colon - start), name)) {
            std::string_view text = head.substr(colon + 1, end - colon - 1);
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.remove_suffix(1);
            value->assign(text);
            return true;
        }
        line = end;
    }
    return false;
}

// Decodes the frames from `at` on. The list ends with the first frame
// libwebsockets would close the connection on (reserved bits or opcodes, a
// control frame that is fragmented or long, a length with its top bit set),
// or with the first frame whose header is cut off after its mask bit.
std::vector<Frame> DecodeFrames(const unsigned char *bytes, std::size_t size, std::size_t at)
{
    std::vector<Frame> frames;
    while (at + 2 <= size) {
        Frame f = {};
        f.start = at;
        f.fin = (bytes[at] & 0x80) != 0;
        f.opcode = bytes[at] & 0x0F;
        f.masked = (bytes[at + 1] & 0x80) != 0;
        std::uint64_t length = bytes[at + 1] & 0x7F;
        std::size_t p = at + 2;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        f.payloadAt = SIZE_MAX;
        if (p + extended + (f.masked ? 4 : 0) > size) {
            frames.push_back(f);
            break;
        }
        if (extended != 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i)
                length = length << 8 | bytes[p + i];
            p += extended;
        }
        f.length = length;
        if (f.masked) {
            memcpy(f.mask, bytes + p, 4);
            p += 4;
        }
        f.payloadAt = p;
        const bool control = f.opcode >= 8;
        const bool reservedOpcode = (f.opcode >= 3 && f.opcode <= 7) || f.opcode >= 0xB;
        f.refused = (bytes[at] & 0x70) != 0 || reservedOpcode || (control && (!f.fin || length > 125)) ||
                    (length >> 63) != 0;
        frames.push_back(f);
        if (f.refused)
            break;
        if (length > size - p)
            break;
        at = p + static_cast<std::size_t>(length);
    }
    return frames;
}

// What the service does with a whole message: the log line's summary and
// the method service's answer.
void Serve(const char *data, std::size_t length)
{
    if (length == 0)
        return;
    const std::size_t kept = length < kvweb::MessageJoiner::kCapacity ? length : 0;
    const kvweb::RequestSummary summary = kvweb::SummariseRequest(data, kept);
    for (const char *text : {summary.type, summary.tabId}) {
        const std::size_t n = strnlen(text, sizeof summary.type);
        if (n == sizeof summary.type)
            __builtin_trap();
        for (std::size_t i = 0; i < n; ++i)
            if (text[i] < 0x20 || text[i] >= 0x7F)
                __builtin_trap();
    }
    std::vector<char> answer = KvStdWebSocketsServer::Answer(data, length);
    if (!answer.empty() && answer.back() != '\0')
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1u << 20)
        return 0;
    static const bool bound = [] {
        StandinTokenBind({1, false});
        return KvStdWebSocketsServer::Bind(KvStdDataStreamIn, KvStdDataStreamOut);
    }();
    (void)bound;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    // The connection's bytes in a copy of their own, as they lie in the
    // service's receive buffer: libwebsockets unmasks in place.
    std::vector<unsigned char> stream(data + 1, data + size);
    const std::string_view text(reinterpret_cast<const char *>(stream.data()), stream.size());

    std::size_t headEnd = 0;
    const bool complete = FindHead(text, &headEnd);
    bool allowed = false;
    std::vector<Frame> frames;
    if (complete) {
        const std::string_view head = text.substr(0, headEnd);
        std::string host, origin;
        const bool hasHost = Header(head, "host", &host);
        const bool hasOrigin = Header(head, "origin", &origin);
        allowed = hasHost && kvweb::RequestAllowed(host, hasOrigin, origin, kPort, KV_WEB_ALLOWED_ORIGINS);
        frames = DecodeFrames(stream.data(), stream.size(), headEnd);
    }
    kvweb::ClientFrameReader reader;
    kvweb::MessageJoiner joiner;
    bool established = false;
    bool inMessage = false;
    std::size_t frame = 0;      // the frame whose payload comes next
    std::uint64_t frameFed = 0; // its payload bytes already handed over
    std::size_t fed = 0;
    std::size_t headersSeen = 0; // frames whose mask bit was fed
    bool unmaskedSent = false;   // among them, one without a mask
    while (fed < stream.size()) {
        std::size_t take = stream.size() - fed < piece ? stream.size() - fed : piece;
        if (!established) {
            take = kvweb::RequestReadLength(stream.data() + fed, take);
            if (complete && fed < headEnd && fed + take > headEnd)
                __builtin_trap(); // a read took bytes past the request's end
            fed += take;
            if (!complete || fed < headEnd)
                continue;
            if (!allowed)
                return 0; // the handshake is refused and the connection closed
            established = true;
            continue;
        }
        reader.Feed(stream.data() + fed, take);
        fed += take;
        // Past a frame's header that libwebsockets refuses, the connection is
        // closed: what the follower makes of later bytes does not count.
        const bool refusedBefore = !frames.empty() && frames.back().refused && frames.back().payloadAt < fed;
        for (; headersSeen < frames.size() && frames[headersSeen].start + 1 < fed; ++headersSeen)
            unmaskedSent |= !frames[headersSeen].masked;
        if (!refusedBefore && reader.UnmaskedSeen() != unmaskedSent)
            __builtin_trap();
        if (reader.UnmaskedSeen())
            return 0; // the service closes the connection with 1002
        // The payload pieces that arrived with these bytes, frame by frame;
        // the service closes the connection on an unmasked frame, a binary
        // one, and libwebsockets on any protocol error.
        while (frame < frames.size()) {
            const Frame &f = frames[frame];
            if (f.payloadAt > fed)
                break;
            if (f.refused || f.opcode == 8)
                return 0;
            const std::uint64_t available = std::min<std::uint64_t>(f.length, fed - f.payloadAt);
            if (f.opcode >= 8) {
                // A ping or pong: answered by libwebsockets once whole.
                if (available < f.length)
                    break;
                ++frame;
                continue;
            }
            // A binary frame, a continuation with no message begun, or a new
            // message inside one.
            if (frameFed == 0 && (f.opcode == 2 || (f.opcode == 0) != inMessage))
                return 0;
            const std::uint64_t now = available - frameFed;
            if (now > 0 || f.length == 0) {
                char *at = reinterpret_cast<char *>(stream.data() + f.payloadAt + frameFed);
                for (std::uint64_t i = 0; i < now; ++i)
                    at[i] = static_cast<char>(at[i] ^ (f.masked ? f.mask[(frameFed + i) % 4] : 0));
                const bool first = f.opcode == 1 && frameFed == 0;
                const bool last = f.fin && available == f.length;
                std::size_t length = 0;
                if (joiner.Add(at, static_cast<std::size_t>(now), first, last, &length) ==
                    kvweb::MessageJoiner::Step::Complete) {
                    Serve(joiner.Data(), length);
                    joiner.Drop();
                }
                inMessage = !last;
                frameFed = available;
            }
            if (available < f.length)
                break;
            ++frame;
            frameFed = 0;
        }
    }
    return 0;
}
