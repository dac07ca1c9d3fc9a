// CCID, token side: PC_to_RDR_XfrBlock and PC_to_RDR_IccPowerOn in,
// RDR_to_PC_DataBlock out, with SW 90 60 while an answer is not ready.
#pragma once

#include "model/transport_model.h"

#include <deque>
#include <optional>

namespace vt {

class CcidModel : public TransportModel {
public:
    static constexpr size_t kMaxAnswer = 4102; // the host reads 4,112 bytes with the header
    static constexpr size_t kMaxQueued = 16;

    using TransportModel::TransportModel;
    int BulkOut(const Bytes &data) override;
    int BulkIn(size_t maxLength, Bytes &out) override;
    void PowerLoss() override;

private:
    void Queue(uint8_t seq, const Bytes &data, uint8_t status = 0, uint8_t error = 0);
    void Command(uint8_t seq, const Bytes &apdu);

    std::deque<Bytes> out_;
    std::optional<Bytes> held_; // answer held back behind injected 90 60 answers
};

} // namespace vt
