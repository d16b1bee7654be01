// The flat parameter vector [k, m, delta(S), beta(K), zeta] and its unpacked record.
#pragma once

#include "types.hpp"

namespace morvane {

/// The parameter vector unpacked into named fields (copies; the vector itself is only read).
struct ModelParams {
    double k;          ///< base growth rate of the trend
    double m;          ///< offset of the trend
    Vector delta;      ///< rate change at each changepoint, length S
    Vector beta;       ///< coefficient of each design-matrix column, length K
    double zeta;       ///< logarithm of the noise scale
    double sigma_obs;  ///< noise standard deviation, exp(zeta), unclamped
};

/// Throws std::invalid_argument unless a parameter vector of `size` entries fits S changepoints and
/// K columns: size == S + K + 3.
void check_params_length(Index size, int S, int K);

/// Unpacks `params` (length S + K + 3). Throws std::invalid_argument on a length mismatch.
ModelParams extract_params(const VectorView& params, int S, int K);

}  // namespace morvane
