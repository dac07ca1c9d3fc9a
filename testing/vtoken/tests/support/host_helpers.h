// Minimal host-side exchanges over the stand-in library, written from the
// wire formats, for tests that drive a whole virtual token.
#pragma once

#include "model/bytes.h"

#include <libusb.h>

namespace vt {

// Type-1 HID: one report out, one report in; answer payload and frame type.
Bytes Hid1Exchange(libusb_device_handle *h, uint8_t type, const Bytes &payload, uint8_t &answerType,
                   int *result = nullptr);
Bytes Hid1Read(libusb_device_handle *h, uint8_t &answerType, Bytes *raw = nullptr);

// Type-2 HID: the 64-byte report carrying the piece of command that starts
// at `at` (at most 61 bytes, "more" flag and piece counter in byte 1).
Bytes Hid2Piece(const Bytes &command, size_t at, size_t counter);
// Type-2 HID: the command in 61-byte pieces.
int Hid2Send(libusb_device_handle *h, const Bytes &command);
// One 64-byte report read (result: the transfer result).
Bytes Hid2Report(libusb_device_handle *h, int *result = nullptr);
// Pieces until the last one; stops early at a 0xC3/0xC4 report, left in last.
Bytes Hid2Collect(libusb_device_handle *h, Bytes *last = nullptr);

// CCID: the XfrBlock message of an APDU (lengthSkew added to its length field).
Bytes CcidXfrBlock(const Bytes &apdu, int lengthSkew = 0);
// CCID: XfrBlock out, DataBlock in (whole message in raw).
int CcidSend(libusb_device_handle *h, const Bytes &apdu);
Bytes CcidRead(libusb_device_handle *h, int *result = nullptr, Bytes *raw = nullptr, int timeoutMs = 1000);

// Mass storage: wrapper, data phase, status wrapper (raw status in csw).
int MsdWrite(libusb_device_handle *h, uint32_t tag, const Bytes &block, const Bytes &data,
             Bytes *csw = nullptr);
Bytes MsdRead(libusb_device_handle *h, uint32_t tag, const Bytes &block, uint32_t length,
              Bytes *csw = nullptr, int *result = nullptr);
// The 31-byte command block wrapper around a vendor block (16 bytes, zero filled).
Bytes Cbw(uint32_t tag, uint32_t length, bool in, const Bytes &block);
Bytes Type1Block(uint8_t op, uint16_t length);
Bytes Type2Block(uint8_t op);
uint32_t CswTag(const Bytes &csw);

} // namespace vt
