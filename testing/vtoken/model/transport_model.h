// The token side of one USB interface: turns the host's transfers into
// commands for the command layer and its answers back into transfers.
#pragma once

#include "model/command_layer.h"

#include <libusb.h>

namespace vt {

// Everything a model works with, owned by its device.
struct ModelContext {
    CommandLayer &commands;
    Card *&card;
    Faults &faults;
    Trace &trace;
    Random &random;
};

class TransportModel {
public:
    // BulkIn result when nothing is queued yet: the service holds the transfer.
    static constexpr int kNothingYet = 1;

    explicit TransportModel(ModelContext ctx) : ctx_(ctx) {}
    virtual ~TransportModel() = default;

    // HID SET_REPORT: bytes accepted or a libusb error.
    virtual int SetReport(uint16_t /*value*/, const Bytes & /*data*/) { return LIBUSB_ERROR_PIPE; }
    // HID GET_REPORT: bytes returned in out or a libusb error.
    virtual int GetReport(uint16_t /*value*/, size_t /*length*/, Bytes & /*out*/)
    {
        return LIBUSB_ERROR_PIPE;
    }
    virtual int BulkOut(const Bytes & /*data*/) { return LIBUSB_ERROR_PIPE; }
    // 0 with the next queued message in out, kNothingYet, or a libusb error.
    virtual int BulkIn(size_t /*maxLength*/, Bytes & /*out*/) { return LIBUSB_ERROR_PIPE; }
    // The device lost power: framing state is gone.
    virtual void PowerLoss() = 0;

protected:
    ModelContext ctx_;
};

} // namespace vt
