// How the single passes over the data cut the rows into blocks.
#pragma once

#include <algorithm>

#include "types.hpp"

namespace morvane {

/// Rows per block of a pass over the data whose per-row work spans `width` columns: a block's
/// rows of A and x stay in cache between the products that predict and the transposed products
/// that accumulate derivatives, so each matrix is read from memory once per pass.
inline Index block_rows(Index width) {
    constexpr Index TARGET_BYTES = 256 * 1024;
    return std::clamp<Index>(TARGET_BYTES / (8 * std::max<Index>(width, 1)), 64, 8192);
}

}  // namespace morvane
