// The exact matrix of second derivatives of the minus log posterior, in the layout of the
// parameter vector [k, m, delta(S), beta(K), zeta].
//
// With the prediction y_pred = g (1 + x_mult beta) + x_add beta, its Jacobian J with respect to
// w = [k, m, delta, beta], the residuals r = y - y_pred and sigma = exp(zeta):
//   d2/dw2     = (J^T J - sum_i r_i d2 y_pred_i / dw2) / sigma^2 + the normal priors' 1 / scale^2,
//   d2/dw dzeta = 2 J^T r / sigma^2,
//   d2/dzeta2   = 2 sum r^2 / sigma^2 + 2 sigma^2 / sigma_obs_prior_scale^2.
// The prediction's own second derivatives are the trend's (logistic only; the linear and flat
// trends are linear in k, m and delta), scaled by the multiplier, and the cross terms between the
// trend and the multiplicative columns: d2 y_pred_i / d theta_trend d beta_j = dg_i / d theta_trend
// x_ij for a multiplicative column j.
#pragma once

#include <vector>

#include "model_data.hpp"
#include "types.hpp"

namespace morvane {

struct ModelParams;

/// What the Hessians of one fit share: the Gram matrix of the Jacobian's columns that do not depend
/// on the parameters (the linear or flat trend's when no column is multiplicative, and the
/// additive columns of x). Filled by the first Hessian, read by the later ones; it belongs to the
/// model data it was filled from. For a linear trend with additive columns it is all of J^T J,
/// and each later Hessian costs a pass of O(T (S + K)) rather than O(T (S + K)^2).
struct HessianCache {
    Matrix fixed_gram;
    bool filled = false;
};

/// The Hessian of the objective without its Laplace term (which is piecewise linear in delta and
/// adds nothing away from delta_j = 0) at `params` (length S + K + 3, checked), computed in the
/// objective's one pass over blocks of rows (evaluate_objective): J^T J is accumulated block by
/// block as a rank update (no T x n^2 temporary). With a `cache`, the part of J^T J that the
/// parameters do not change is computed once.
Matrix minus_log_posterior_hessian(const ModelData& data, const VectorView& params,
                                   HessianCache* cache = nullptr);

// The Hessian's part of the objective's pass: evaluate_objective starts it, hands it each block
// of rows with what it computed there, and finishes it after the last block.

/// The columns of the prediction's Jacobian J as the pass builds them: first those that change
/// with the parameters (the trend's when it is logistic or scales multiplicative columns, and the
/// multiplicative columns, scaled by the trend), then those that do not (the linear or flat
/// trend's otherwise, and the additive columns of x), whose Gram matrix a cache can keep. The flat
/// trend's columns for k and delta are zero and left out.
struct JacobianLayout {
    std::vector<Index> parameters;  ///< the parameter of each column of J
    std::vector<Index> trend;       ///< the trend's parameters with a column: [k, m, delta] or [m]
    Index trend_position = 0;       ///< the first trend column of J
    std::vector<Index> x_position;  ///< the column of J of each column of x
    Index varying = 0;              ///< the first `varying` columns change with the parameters
};

/// One block of rows as the objective's pass computed it.
struct BlockRows {
    MatrixView A;               ///< the block's rows of A
    MatrixView x;               ///< the block's rows of x
    VectorView t;               ///< observation times
    VectorView trend;           ///< the trend g
    VectorView residuals;       ///< r = y - y_pred
    VectorView multiplier;      ///< 1 + x_mult beta; empty without multiplicative columns
    VectorView rate;            ///< logistic trend only (else empty): k + A delta,
    VectorView t_minus_offset;  ///< t - (m + A gamma),
    VectorView weight;          ///< and d g / d z (logistic_trend_rows)
};

/// The sums the Hessian accumulates over the blocks, with the scratch of one block.
struct HessianPass {
    JacobianLayout layout;
    Matrix dgamma;             ///< the logistic offset shifts' Jacobian (logistic trend only)
    bool fixed_gram_known;     ///< the cache holds the Gram matrix of the fixed columns
    Matrix gram;               ///< J^T J, lower triangle, in J's order
    Vector jacobian_residuals; ///< J^T r
    Matrix cross;              ///< sum_i r_i G_i x_ij over the trend's columns G (multiplicative)
    Matrix curvature;          ///< logistic: sum_i c_i d2 g_i without its d2 gamma part, and
    Matrix mixed;              ///< its mixed part, whose sum with its transpose it loses,
    Vector gamma_weights;      ///< with the weights of d2 gamma; c_i = r_i (1 + x_mult beta)_i
    Matrix jacobian;           ///< scratch: one block's J
    Matrix dz;                 ///< scratch (logistic): d z / d(k, m, delta), z = (t - offset) rate
    Matrix d_offset;           ///< scratch (logistic): d offset / d(k, m, delta)
    Matrix scaled;             ///< scratch (logistic)
};

/// The pass's sums, zero, for blocks of at most `block` rows.
HessianPass start_hessian_pass(const ModelData& data, const Matrix& dgamma, Index block,
                               const HessianCache* cache);

/// Adds one block's terms.
void add_hessian_block(HessianPass& pass, const ModelData& data, const BlockRows& rows);

/// The Hessian from the sums, the parameters and the residuals' sum of squares; fills `cache`
/// on its first use, or reads it.
Matrix finish_hessian_pass(HessianPass& pass, const ModelData& data, const ModelParams& p,
                           double sum_squared, HessianCache* cache);

}  // namespace morvane
