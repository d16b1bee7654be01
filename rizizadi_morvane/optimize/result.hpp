// The outcome of one optimizer run, as both optimizers return it.
#pragma once

#include <string>
#include <vector>

#include "types.hpp"

namespace morvane {

/// Filled field by field by the optimizer, then moved into its Python object unchanged.
struct OptimizeResult {
    Vector params;                   ///< optimised vector, layout [k, m, delta(S), beta(K), zeta]
    std::vector<double> loss_trace;  ///< minus log posterior trace, as the optimizer records it
    int n_iterations = 0;            ///< iterations the optimizer made
    int status = 0;                  ///< status code (0 converged; see each optimizer)
    std::string status_message;      ///< human-readable form of status
};

}  // namespace morvane
