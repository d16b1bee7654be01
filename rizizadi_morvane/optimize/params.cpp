/*
 * Checks and unpacks the flat parameter vector. extract_params validates the length, copies k, m
 * and the delta and beta segments into named fields, and derives sigma_obs as exp(zeta).
 */
#include "params.hpp"

#include <cmath>

namespace morvane {

void check_params_length(Index size, int S, int K) {
    // The required length is formed in 64 bits: S + K + 3 can pass INT_MAX.
    const Index required = Index{S} + Index{K} + 3;
    // For example, S = 2 and K = 3 require exactly 8 entries.
    if (size != required) {
        throw std::invalid_argument(
            "params has length " + std::to_string(size) + ", but S=" + std::to_string(S) +
            " and K=" + std::to_string(K) + " require " + std::to_string(required) +
            ". The layout is [k, m, delta(S), beta(K), zeta], length 2 + S + K + 1.");
    }
}

ModelParams extract_params(const VectorView& params, int S, int K) {
    check_params_length(params.size(), S, K);
    const Index required = params.size();
    // zeta is always the last entry, at index S + K + 2.
    const double zeta = params[required - 1];
    return ModelParams{params[0], params[1], params.segment(2, S), params.segment(2 + S, K),
                       zeta, std::exp(zeta)};
}

}  // namespace morvane
