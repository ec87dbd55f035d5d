#pragma once
// The limits one run info's processes get together (agent settings keyed by RunID); 0 means none.
// Plain data.

#include <cstdint>

struct CRunLimits
{
    std::uint64_t memoryMaxBytes = 0;
    unsigned cpuQuotaPercent = 0;        // of one core (150: one and a half cores)
    unsigned processMax = 0;

    bool Any() const { return memoryMaxBytes != 0 || cpuQuotaPercent != 0 || processMax != 0; }
};
