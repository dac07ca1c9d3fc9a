// Type-1 HID report protocol, token side: size-classed reports carrying a
// frame type (0 status, 4 plain command, 8 status request, 32 key setup,
// 36 encrypted command) and the transport-level 3DES session keys.
#pragma once

#include "model/transport_model.h"

#include <deque>
#include <map>
#include <optional>

namespace vt {

struct Hid1Layout {
    uint8_t reportId;
    size_t length;  // whole report
    size_t padding; // trailing zero bytes
};

// Size class of a report carrying payloadBytes behind the 3-byte header.
Hid1Layout Hid1LayoutFor(size_t payloadBytes);
// Whole report: id, padding count, frame type, payload, zero padding.
Bytes Hid1Frame(uint8_t frameType, const Bytes &payload);

class Hid1Model : public TransportModel {
public:
    static constexpr size_t kMaxPayload = 3341; // the host reads 3,344-byte reports
    static constexpr size_t kMaxSessions = 64;

    using TransportModel::TransportModel;
    int SetReport(uint16_t value, const Bytes &data) override;
    int GetReport(uint16_t value, size_t length, Bytes &out) override;
    void PowerLoss() override;

private:
    struct Reply {
        uint8_t type;
        Bytes payload;
    };
    void RunCommand(const Bytes &apdu);
    void KeySetup(const Bytes &payload);
    void EncryptedCommand(const Bytes &payload);
    void TakeOutcome(const Outcome &o);
    Reply AnswerReply(const Bytes &answer);
    static Reply Status(uint8_t b5, uint8_t b6, uint8_t b7);
    size_t MaxAnswer() const { return session_ ? kMaxPayload - 5 - 7 : kMaxPayload; }

    std::optional<Reply> reply_;
    std::optional<Reply> announced_; // held back behind an "answer ready" status
    bool waiting_ = false;           // a deferred answer is outstanding
    std::optional<Bytes> session_;   // identifier of the command being answered encrypted
    std::map<Bytes, Bytes> keys_;    // identifier -> 3DES key
    std::deque<Bytes> keyOrder_;
};

} // namespace vt
