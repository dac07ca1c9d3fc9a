// Reads a request's body into a JSON value. The JSON library's reader decodes
// every string into a temporary of its own that it frees without wiping, so
// the Login PIN would stay behind in freed memory: the text of the top-level
// "pin" member is read here instead, into a block that is wiped, and the
// reader is given the body with that text blanked out.
#ifndef KV_REQUEST_BODY_H
#define KV_REQUEST_BODY_H

#include <json/value.h>
#include <string>

// Parses the body (comments allowed, nesting bounded) into value, with the
// "pin" member's text as the body wrote it. A body this walk cannot follow to
// the end of its object never reaches the reader (the reader might decode the
// PIN of it first): it is refused, as is one the reader refuses. False leaves
// value null; its "pin" text, if it held one, is wiped.
bool ReadRequestBody(const std::string &body, Json::Value *value);

// Overwrites the text of a string member (the PIN) inside a parsed value.
void WipeStringMember(const Json::Value &value, const char *name);

#endif
