#include "model/script_card.h"

#include "wire/wire.h"

#include <algorithm>

namespace vt {

Bytes ScriptCard::CommandData(const Bytes &apdu)
{
    if (apdu.size() <= 5)
        return {};
    size_t lc = apdu[4];
    size_t start = 5;
    if (lc == 0 && apdu.size() >= 7) { // extended length
        lc = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
        start = 7;
    }
    if (start > apdu.size())
        return {};
    lc = std::min(lc, apdu.size() - start);
    return Bytes(apdu.begin() + static_cast<long>(start), apdu.begin() + static_cast<long>(start + lc));
}

CardReply ScriptCard::Process(const Bytes &apdu)
{
    for (auto &rule : rules_) {
        if (rule.times == 0 || apdu.size() < rule.prefix.size() ||
            !std::equal(rule.prefix.begin(), rule.prefix.end(), apdu.begin()))
            continue;
        if (rule.times > 0)
            --rule.times;
        CardReply reply;
        reply.sw = rule.sw;
        reply.deferred = rule.defer;
        reply.interim = rule.interim;
        if (rule.echo) {
            reply.data = CommandData(apdu);
        } else if (rule.pattern > 0) {
            reply.data.resize(rule.pattern);
            for (uint32_t i = 0; i < rule.pattern; ++i)
                reply.data[i] = static_cast<uint8_t>(i);
        } else {
            reply.data = rule.data;
        }
        return reply;
    }
    CardReply unknown;
    unknown.sw = 0x6D00; // instruction not supported
    return unknown;
}

Bytes ScriptCard::SaveState() const
{
    Writer w;
    w.U32(static_cast<uint32_t>(rules_.size()));
    for (const auto &r : rules_) {
        w.Blob(r.prefix).Blob(r.data).U16(r.sw).U8(r.echo).U32(r.pattern).U8(r.defer).U8(r.interim).I32(
            r.times);
    }
    return w.Body();
}

bool ScriptCard::LoadState(const Bytes &state)
{
    Reader r(state);
    uint32_t n = r.U32();
    std::vector<ScriptRule> rules;
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        ScriptRule rule;
        rule.prefix = r.Blob();
        rule.data = r.Blob();
        rule.sw = r.U16();
        rule.echo = r.U8() != 0;
        rule.pattern = std::min<uint32_t>(r.U32(), 1u << 16);
        rule.defer = r.U8() != 0;
        rule.interim = r.U8();
        rule.times = r.I32();
        rules.push_back(rule);
    }
    if (!r.Ok())
        return false;
    rules_ = std::move(rules);
    return true;
}

} // namespace vt
