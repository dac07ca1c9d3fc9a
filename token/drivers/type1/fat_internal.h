// Helpers the type-1 command files share.
#pragma once

#include "kvtype1.h"

KvResult FatSelectKeyFile(uint32_t slot, uint16_t fileId);
// Sends a command that carries key material: through the secure channel
// unless the build sends such commands plain.
KvResult FatSendKeyMaterial(uint32_t slot, const uint8_t *cmd, uint32_t len);

uint32_t FatPutHead(uint8_t *cmd, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
// Writes 00 len_hi len_lo at cmd[at]; returns the position after it.
uint32_t FatPutExtLen(uint8_t *cmd, uint32_t at, uint32_t len);
uint32_t FatPutU16(uint8_t *p, uint32_t at, uint32_t v);
uint16_t FatGetU16(const uint8_t *p);
uint32_t FatGetU32(const uint8_t *p);

// The removal (the token went) a card command of the slot's hold answered,
// 0 while none did: the rest of the hold answers it, not what the volume's
// image says in the card's place. Forgotten when a hold or a context starts.
KvResult FatRemovalAnswered(uint32_t slot);
void FatForgetRemoval(uint32_t slot);

// Loads the device-information cache and returns the maximum lengths.
KvResult FatMaxLengths(uint32_t slot, uint32_t *maxReply, uint32_t *maxCommand);

class FatWipedBuffer {
public:
    explicit FatWipedBuffer(uint32_t size);
    ~FatWipedBuffer();
    FatWipedBuffer(const FatWipedBuffer &) = delete;
    FatWipedBuffer &operator=(const FatWipedBuffer &) = delete;
    uint8_t *data() { return data_; }
    uint32_t size() const { return size_; }

private:
    uint8_t *data_ = nullptr;
    uint32_t size_;
};
