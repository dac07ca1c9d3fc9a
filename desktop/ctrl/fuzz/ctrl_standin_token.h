// A made-up token behind the Slot API client, so that the method service's
// fuzz target runs the real control operations: one token in slot 1, of type
// 1 or 2 and of the older or newer generation, holding two containers (an
// RSA-1024 and an SM2 key pair with their certificates), with fixed answers
// to every call the control operations make. Every byte a call is handed is
// read, so that a length claiming more than its caller holds shows under
// AddressSanitizer.
#pragma once

#include <stdint.h>

struct StandinTokenSettings {
    uint32_t tokenType; // 1 or 2
    bool newer;         // holds the unblock server's key and gives challenges
};

// Resets the token to its fixed state with these settings and binds its
// function table into the Slot API client, as the client binds a loaded
// token library's.
void StandinTokenBind(const StandinTokenSettings &settings);

// The token's serial number and the subjects of its two certificates.
#define STANDIN_SERIAL "STANDIN000000001"
#define STANDIN_RSA_DN "CN=Standin RSA,O=Fuzz"
#define STANDIN_SM2_DN "CN=Standin SM2,O=Fuzz"
