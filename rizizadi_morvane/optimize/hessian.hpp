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

#include "types.hpp"

namespace morvane {

/// What the Hessians of one fit share: the Gram matrix of the Jacobian's columns that do not depend
/// on the parameters (the linear or flat trend's when no column is multiplicative, and the
/// additive columns of x). Filled by the first Hessian, read by the later ones; it belongs to the
/// inputs it was filled from. For a linear trend with additive columns it is all of J^T J, and each
/// later Hessian costs a pass of O(T (S + K)) rather than O(T (S + K)^2).
struct HessianCache {
    Matrix fixed_gram;
    bool filled = false;
};

/// The Hessian of the objective without its Laplace term (which is piecewise linear in delta and
/// adds nothing away from delta_j = 0), on ready-built A (T x S) and x (T x K). The inputs must have
/// passed the core objective's checks; the length of `params` is checked here. One pass over
/// blocks of rows: J^T J is accumulated block by block as a rank update (no T x n^2 temporary).
/// With a `cache`, the part of J^T J that the parameters do not change is computed once.
Matrix minus_log_posterior_hessian(const VectorView& params, const VectorView& t,
                                   const VectorView& changepoints_t, const Matrix& A,
                                   const Matrix& x, const VectorView& y_scaled,
                                   double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                   const VectorView& sigmas, const VectorView& s_m,
                                   const VectorView& cap_scaled, int trend_indicator,
                                   HessianCache* cache = nullptr);

}  // namespace morvane
