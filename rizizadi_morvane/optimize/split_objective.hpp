// The split reformulation: each delta_j = p_j - q_j with p_j, q_j >= 0, so that the Laplace prior's
// kinked sum |delta_j| / lambda becomes the linear (p_j + q_j) / lambda on a bounded domain.
//
// Split vector z, length n = 2S + K + 3:
//   [k, m, p_0 .. p_{S-1}, q_0 .. q_{S-1}, beta_0 .. beta_{K-1}, zeta]
// The split block (entries 2 .. 2 + 2S - 1) is bounded below by 0; everything else is free.
#pragma once

#include <vector>

#include "types.hpp"

namespace morvane {

/// The objective in split coordinates, built once per optimizer run over inputs that the run
/// has already checked. Views point at the caller's data, which outlives the run.
struct SplitObjective {
    VectorView t;                          ///< observation times
    VectorView changepoints_t;             ///< changepoint times
    Matrix A;                              ///< changepoint matrix, T x S (owned)
    Matrix x;                              ///< design matrix, T x K (owned)
    VectorView y_scaled;                   ///< scaled observations
    double sigma_obs_prior_scale;          ///< prior scale of the noise scale
    double sigma_k;                        ///< prior scale of k
    double sigma_m;                        ///< prior scale of m
    VectorView sigmas;                     ///< prior scale of each column of x
    VectorView s_m;                        ///< mode of each column (may be empty)
    VectorView cap_scaled;                 ///< capacities (may be empty)
    int trend_indicator;                   ///< trend kind
    double changepoint_prior_scale;        ///< scale of the Laplace prior on delta
    int S;                                 ///< number of changepoints
    int K;                                 ///< number of columns, as derived from params' length
    std::vector<double> loss_envelope;     ///< running best of the values produced, strictly falling

    /// The natural vector [k, m, delta, beta, zeta] of a split vector (delta_j = p_j - q_j).
    Vector to_natural(const Vector& z) const;

    /// Value at z, with the linear prior term on the split block; fills grad (resized to z's length)
    /// and records the value in loss_envelope when it is the first or a new best.
    double operator()(const Vector& z, Vector& grad);
};

/// The split vector of a natural vector: p_j = max(delta_j, 0), q_j = max(-delta_j, 0)
/// (a NaN delta gives NaN in both parts).
Vector split_params(const Vector& params, int S, int K);

/// The set-up both optimizers share: checks that params leaves room for S = len(changepoints_t),
/// builds the changepoint and design matrices once, checks the inputs and wraps them in a
/// SplitObjective with K = len(params) - S - 3. Throws std::invalid_argument on bad input.
SplitObjective make_split_objective(const Vector& params, const VectorView& t,
                                    const VectorView& changepoints_t, const VectorView& t_seasonality,
                                    const VectorView& y_scaled, double sigma_obs_prior_scale,
                                    double sigma_k, double sigma_m, const VectorView& sigmas,
                                    const VectorView& s_m, const VectorView& cap_scaled,
                                    int trend_indicator, double changepoint_prior_scale,
                                    const std::vector<int>& fourier_orders,
                                    const std::vector<double>& seasonality_periods,
                                    const MatrixView& seasonality_conditions,
                                    const MatrixView& data_columns);

/// Checks that the design matrix has as many columns as params leaves room for (K), which the core
/// objective would otherwise refuse at the first evaluation with a message about params' length.
void require_design_width(const SplitObjective& objective);

}  // namespace morvane
