// What a program finds on the token, as sorted text lines, so that two
// surveys compare as text and their difference reads as lines: the token's
// PIN flags and tries left and which PIN logs in; every PKCS#11 object with
// its class and the attributes that matter (long values as a digest); every
// SKF application, container (type, each half's public key and certificate)
// and file (size, rights, content); the Slot API's stored objects (their
// stored bytes, which show more than the attributes), the files of a type-1
// token's areas (those made by id, which SKF does not list, by id and
// content) and the enrolled fingers with their aliases. Handles and ids are
// left out, but for files that have no name. The free room (C_GetTokenInfo's
// free memory, SKF's free space) is a survey of its own: it is compared only
// after the next change, which takes back what an interrupted change left.
#pragma once

#include "explorer_api.h"

#include <string>
#include <vector>

namespace explorer {

// The PIN types of the fingers of the user and of the SO.
constexpr uint32_t kFingersOfUser = 6;
constexpr uint32_t kFingersOfSo = 7;

// A PIN the survey tries, by name ("old", "new"), in order; the first that
// logs in is reported and used for the rest of the survey.
struct PinCandidate {
    std::string name;
    std::string pin;
};

// A device authentication key the survey tries, by name, in order; the
// first that authenticates is reported. Each key that fails costs a try of
// the token's device key.
struct KeyCandidate {
    std::string name;
    Bytes key;
};

// The survey of the token's content (starts the three interfaces).
std::string SurveyContent(Api &api, const std::vector<PinCandidate> &pins,
                          const std::vector<KeyCandidate> &deviceKeys = {});

// SKF device authentication with the key: the card's challenge of 8 bytes
// and 8 zero bytes under SM4-ECB.
ULONG Authenticate(Api &api, const Bytes &key);
// The survey of the free room.
std::string SurveyRoom(Api &api);

// A short digest of bytes (the first 16 hex digits of their SHA-256).
std::string Digest(const Bytes &bytes);

} // namespace explorer
