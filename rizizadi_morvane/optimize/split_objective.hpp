// The split reformulation: each delta_j = p_j - q_j with p_j, q_j >= 0, so that the Laplace prior's
// kinked sum |delta_j| / lambda becomes the linear (p_j + q_j) / lambda on a bounded domain.
//
// Split vector z, length n = 2S + K + 3:
//   [k, m, p_0 .. p_{S-1}, q_0 .. q_{S-1}, beta_0 .. beta_{K-1}, zeta]
// The split block (entries 2 .. 2 + 2S - 1) is bounded below by 0; everything else is free.
#pragma once

#include <vector>

#include "model_data.hpp"
#include "types.hpp"

namespace morvane {

/// The objective in split coordinates, over model data that outlives it (an optimizer run).
struct SplitObjective {
    const ModelData& data;                 ///< the checked model (S changepoints, K columns)
    std::vector<double> loss_envelope;     ///< running best of the values produced, strictly falling

    /// The natural vector [k, m, delta, beta, zeta] of a split vector (delta_j = p_j - q_j).
    Vector to_natural(const Vector& z) const;

    /// Value at z, with the linear prior term on the split block; fills grad (resized to z's length)
    /// and records the value in loss_envelope when it is the first or a new best. Throws
    /// std::invalid_argument, before anything is written, unless z has length 2S + K + 3.
    double operator()(const Vector& z, Vector& grad);
};

/// The split vector of a natural vector: p_j = max(delta_j, 0), q_j = max(-delta_j, 0)
/// (a NaN delta gives NaN in both parts).
Vector split_params(const Vector& params, int S, int K);

}  // namespace morvane
