#pragma once

#include <cstdint>
#include <string>

// One SRV answer record; the port is not kept because the UTM's ports are fixed.
struct SrvRecord {
    uint16_t priority = 0; // lower is tried first
    uint16_t weight = 0;   // share of the random choice within one priority
    std::string target;    // dotted host name without the trailing dot
};
