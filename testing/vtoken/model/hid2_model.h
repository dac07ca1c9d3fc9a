// Type-2 HID report protocol, token side: 64-byte reports with id 0x21, a
// control byte (piece counter, "more" bit, busy/error/repeat codes) and up
// to 61 data bytes per piece.
#pragma once

#include "model/transport_model.h"

namespace vt {

class Hid2Model : public TransportModel {
public:
    static constexpr size_t kReport = 64;
    static constexpr size_t kPiece = 61;
    static constexpr size_t kMaxAnswer = 4112; // the host collects into 4,112 bytes

    using TransportModel::TransportModel;
    int SetReport(uint16_t value, const Bytes &data) override;
    int GetReport(uint16_t value, size_t length, Bytes &out) override;
    void PowerLoss() override;

private:
    void RunCommand(const Bytes &apdu);
    void TakeOutcome(const Outcome &o);
    Bytes NextPiece();

    Bytes incoming_;
    bool receiving_ = false;
    uint8_t expected_ = 0;
    Bytes stream_; // answer still to send
    bool streaming_ = false;
    uint8_t counter_ = 0;
    bool waiting_ = false;
    bool hasInterim_ = false;
    uint8_t interim_ = 0;
    bool repeatAsked_ = false;
};

} // namespace vt
