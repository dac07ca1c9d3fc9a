// Sizes and offsets of the PKCS#11 structures as the reference header lays
// them out, in a fixed order.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct LayoutFact {
    std::string name;
    size_t value;
};

std::vector<LayoutFact> ReferenceLayout();
