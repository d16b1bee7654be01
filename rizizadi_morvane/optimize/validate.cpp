/*
 * Checks the model inputs against each other before any numerical work. validate_inputs first
 * requires at least one observation, then sizes y_scaled, the changepoint matrix A and the
 * seasonality matrix x against the T observations, and A also against the S changepoints. It then
 * hands the column prior scales, the column modes, the changepoint scale and the scalar scales to
 * the separate check functions, in that order. Every check throws std::invalid_argument through
 * fail, so a call reports only the earliest problem it meets.
 */
#include "validate.hpp"

namespace morvane {

namespace {

// Every failure leaves through here as std::invalid_argument; [[noreturn]] tells the compiler that
// control never comes back from a call.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

std::string count(Index n) { return std::to_string(n); }

}  // namespace

void check_column_prior_scales(const VectorView& sigmas, Index K) {
    if (sigmas.size() != K) {
        fail("sigmas has " + count(sigmas.size()) + " entries but the design matrix has " + count(K) +
             " columns; there must be one prior scale per column");
    }
    // A NaN scale compares false and passes; zero and negative scales fail.
    if ((sigmas.array() <= 0.0).any()) {
        fail("every entry of sigmas must be positive");
    }
}

void check_changepoint_prior_scale(double changepoint_prior_scale) {
    // It must compare greater than zero, so NaN fails here.
    if (!(changepoint_prior_scale > 0)) {
        fail("changepoint_prior_scale must be positive");
    }
}

void check_column_modes(const VectorView& s_m, Index K) {
    // An empty s_m passes both checks, since the size test allows zero entries and all() over no
    // entries is true.
    if (s_m.size() != 0 && s_m.size() != K) {
        fail("s_m has " + count(s_m.size()) + " entries but the design matrix has " + count(K) +
             " columns; there must be one mode indicator per column, or none at all");
    }
    // The comparison is exact, so 0.5, NaN and any value other than exactly 0.0 or 1.0 fail.
    if (!((s_m.array() == 0.0) || (s_m.array() == 1.0)).all()) {
        fail("s_m must hold only 0 (additive) or 1 (multiplicative)");
    }
}

void check_scalar_prior_scales(double sigma_obs_prior_scale, double sigma_k, double sigma_m) {
    // The scalar scales must compare greater than zero, so NaN fails here.
    if (!(sigma_obs_prior_scale > 0)) {
        fail("sigma_obs_prior_scale must be positive");
    }
    // One message covers both scales, so it does not say which of the two failed.
    if (!(sigma_k > 0) || !(sigma_m > 0)) {
        fail("sigma_k and sigma_m must be positive");
    }
}

void validate_inputs(const VectorView& t_vec, const VectorView& change_points_vec, const Matrix& A,
                     const Matrix& x, const VectorView& normalized_y_vec, double sigma_obs_prior_scale,
                     double sigma_k, double sigma_m, const VectorView& sigmas, const VectorView& s_m,
                     double changepoint_prior_scale) {
    const Index T = t_vec.size();
    const Index S = change_points_vec.size();
    const Index K = x.cols();
    // T is checked first because every later size comparison is made against it.
    if (T == 0) {
        fail("t is empty; there is nothing to fit");
    }
    if (normalized_y_vec.size() != T) {
        fail("y_scaled has " + count(normalized_y_vec.size()) + " entries but t has " + count(T) +
             "; they index the same observations and must be the same length");
    }
    // A must have one row per observation and one column per changepoint; with no changepoints it
    // must be T by 0.
    if (A.rows() != T || A.cols() != S) {
        fail("the changepoint matrix is " + count(A.rows()) + "x" + count(A.cols()) + " but t has " +
             count(T) + " entries and changepoints_t has " + count(S));
    }
    if (x.rows() != T) {
        fail("the seasonality matrix has " + count(x.rows()) + " rows but t has " + count(T) +
             "; t_seasonality must cover the same observations as t");
    }
    // K comes from x's columns, so sigmas and s_m are each sized against the seasonality matrix
    // rather than against each other.
    check_column_prior_scales(sigmas, K);
    check_column_modes(s_m, K);
    check_changepoint_prior_scale(changepoint_prior_scale);
    check_scalar_prior_scales(sigma_obs_prior_scale, sigma_k, sigma_m);
}

}  // namespace morvane
