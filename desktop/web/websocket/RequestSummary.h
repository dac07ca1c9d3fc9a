// The method and tab of a request for the service's log line, read from the
// request's text where it lies: requests carry PINs and keys, and a parser
// would leave copies of them in freed memory.
#ifndef KV_REQUEST_SUMMARY_H
#define KV_REQUEST_SUMMARY_H

#include <cstddef>

namespace kvweb {

struct RequestSummary {
    bool object = false; // the text is a JSON object
    // The string members "Type" and "TabID" (the last of each name) in at most
    // 64 printable ASCII characters, anything else shown as '?'; "-" when
    // missing or not a string. Member names written with escapes are not
    // recognised.
    char type[65] = "-";
    char tabId[65] = "-";
};

RequestSummary SummariseRequest(const char *text, std::size_t length);

} // namespace kvweb

#endif
