// USB mass storage (bulk-only transport), token side, with the two vendor
// block protocols that carry token commands: type 1 ("KVKEY" blocks with
// status frames) and type 2 ("GMCAPIDFS" blocks, answer held back until ready).
#pragma once

#include "model/transport_model.h"

#include <deque>
#include <optional>

namespace vt {

class MsdModel : public TransportModel {
public:
    static constexpr size_t kMaxAnswer1 = 4094; // 4,096-byte read, 2 bytes of length
    static constexpr size_t kMaxAnswer2 = 4112;
    static constexpr size_t kMaxData = 65536 + 16;
    static constexpr size_t kMaxQueued = 32;

    MsdModel(ModelContext ctx, bool typeTwo) : TransportModel(ctx), typeTwo_(typeTwo) {}
    int BulkOut(const Bytes &data) override;
    int BulkIn(size_t maxLength, Bytes &out) override;
    void PowerLoss() override;

private:
    struct Cbw {
        Bytes tag;
        uint32_t length = 0;
        bool in = false;
        Bytes block;
    };
    void CommandOut(const Cbw &cbw, const Bytes &data);
    void CommandIn(const Cbw &cbw);
    void QueueStatus(const Bytes &tag, uint8_t status);
    void RunCommand(const Bytes &apdu);
    Bytes Type1Answer(const Outcome &o);
    Bytes Type2Answer(const Bytes &answer) const;
    size_t MaxAnswer() const { return typeTwo_ ? kMaxAnswer2 : kMaxAnswer1; }

    bool typeTwo_;
    std::optional<Cbw> expectData_;
    std::deque<Bytes> in_;
    std::optional<Outcome> answer_; // answer of the last command, not yet fetched
    bool waiting_ = false;          // deferred answer outstanding
    std::optional<Bytes> heldTag_;  // type 2: data phase held until the answer is ready
};

} // namespace vt
