// The checks of the model inputs against each other, made before any numerical work.
#pragma once

#include "types.hpp"

namespace morvane {

/// Checks, in order: T > 0; y_scaled, A and x sized by T (and A by S); one positive prior scale
/// per column of x; s_m empty or one 0/1 mode per column; positive scalar prior scales.
/// Throws std::invalid_argument with a message naming the Python argument at the first failure.
void validate_inputs(const VectorView& t_vec, const VectorView& change_points_vec, const Matrix& A,
                     const Matrix& x, const VectorView& normalized_y_vec, double sigma_obs_prior_scale,
                     double sigma_k, double sigma_m, const VectorView& sigmas, const VectorView& s_m,
                     double changepoint_prior_scale);

/// validate_inputs' checks of the columns' prior scales: K entries, each positive.
void check_column_prior_scales(const VectorView& sigmas, Index K);

/// validate_inputs' check of the Laplace prior's scale: positive (NaN fails).
void check_changepoint_prior_scale(double changepoint_prior_scale);

/// validate_inputs' checks of the column modes: none, or K entries, each 0 or 1.
void check_column_modes(const VectorView& s_m, Index K);

/// validate_inputs' checks of the scalar prior scales: each positive (NaN fails).
void check_scalar_prior_scales(double sigma_obs_prior_scale, double sigma_k, double sigma_m);

}  // namespace morvane
