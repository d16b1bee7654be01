// MAP fit by a proximal Newton method with exact second derivatives.
//
// The objective is F(theta) = L(theta) + rho * sum_j |delta_j|, with L the smooth part of the minus
// log posterior (minus_log_posterior_and_gradient without its Laplace term), rho = 1 / lambda and
// theta = [k, m, delta(S), beta(K), zeta]. The Laplace term is kept as it is (no split variables):
// each iteration
//   1. builds the exact Hessian H of L (minus_log_posterior_hessian, one pass over the data);
//   2. minimises the quadratic model of L plus the exact Laplace term,
//        g^T d + d^T (H + mu D) d / 2 + rho |theta_delta + d_delta|_1,
//      exactly (minimize_l1_quadratic), which sets whole groups of deltas to zero or frees them
//      in one step. Where the model is not convex, zeta's coupling with the rest is dropped from
//      it first (the residuals are then far from their fit, and the coupling is what makes it
//      indefinite); mu = 0 unless the model still is not positive definite, then it rises
//      (D being H's diagonal) until it is;
//   3. takes the longest of 1, 1/2, 1/4, ... of that step that lowers F by a fraction of the
//      model's first-order decrease, raising the damping when none does, so F never rises;
//   4. sets zeta to its best value for the new residuals (a closed form), which lowers F again.
// Optimality is measured on the orthant of the point (every delta_j != 0 keeps its sign; a
// delta_j = 0 is free only where |dL/d delta_j| > rho, in the direction that lowers F), where F is
// smooth with gradient the minimum-norm subgradient pg: the run stops with status 0 when the
// undamped Hessian on the free coordinates is positive definite and the decrease the model still
// promises, pg^T H^-1 pg / 2, is below DECREMENT_TOLERANCE * max(1, |F|). That is an optimum verified
// to first and second order, not a step that stalled.
#pragma once

#include <string>
#include <vector>

#include "types.hpp"

namespace morvane {

/// Tolerances and limits of the second-order solver.
namespace second_order_settings {
/// Status 0 when half the squared Newton decrement is at most this fraction of max(1, |F|).
constexpr double DECREMENT_TOLERANCE = 1e-12;
/// Newton steps at most; status 2 when reached. The fuzz build stops sooner, as the other
/// optimizers do there (see convergence.hpp).
#ifdef MORVANE_FUZZ_MAX_ITERATIONS
constexpr int MAX_ITERATIONS = MORVANE_FUZZ_MAX_ITERATIONS;
#else
constexpr int MAX_ITERATIONS = 200;
#endif
/// Change of zeta (the log of the noise scale) below which its best value for the current
/// residuals is not worth an evaluation.
constexpr double NOISE_SCALE_TOLERANCE = 1e-10;
/// Halvings of a step before the damping is raised.
constexpr int MAX_HALVINGS = 40;
/// Fraction of the predicted decrease that a step must achieve.
constexpr double ARMIJO_FRACTION = 1e-4;
/// Damping, relative to the Hessian's diagonal: its first value when a step needs one, the factor
/// by which it grows after each failure, and its largest value.
constexpr double MIN_DAMPING = 1e-9;
constexpr double DAMPING_FACTOR = 10.0;
constexpr double MAX_DAMPING = 1e12;
}  // namespace second_order_settings

/// The outcome of one run of the second-order solver.
struct SecondOrderResult {
    Vector params;              ///< end point, layout [k, m, delta(S), beta(K), zeta]
    double objective = 0.0;     ///< minus log posterior there, Laplace term included
    double optimality = 0.0;    ///< decrease the local quadratic model still promises there
                                ///< (half the squared Newton decrement); inf where not convex
    double projected_gradient = 0.0;  ///< largest entry of the minimum-norm subgradient there
    int n_iterations = 0;       ///< Newton steps taken
    int status = 0;             ///< 0 converged, 1 stopped without reaching it, 2 iteration cap
    std::string status_message; ///< human-readable form of status
};

/// Fits the model from `params` (never written back). Takes the inputs of `optimize`, with the
/// same checks and messages; input errors are thrown, the solver's outcome is in the result.
SecondOrderResult second_order_fit(Vector params, const VectorView& t,
                                   const VectorView& changepoints_t,
                                   const VectorView& t_seasonality, const VectorView& y_scaled,
                                   double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                   const VectorView& sigmas, const VectorView& s_m,
                                   const VectorView& cap_scaled, int trend_indicator,
                                   double changepoint_prior_scale,
                                   const std::vector<int>& fourier_orders,
                                   const std::vector<double>& seasonality_periods,
                                   const MatrixView& seasonality_conditions,
                                   const MatrixView& data_columns, bool verbose);

/// What the solver sees at one point.
struct Derivatives {
    double value = 0.0;  ///< minus log posterior, Laplace term included
    Vector gradient;     ///< gradient of the smooth part (the Laplace term left out)
    Matrix hessian;      ///< its exact Hessian
};

/// The value, gradient and Hessian at `params`, from the inputs of `optimize` and with its checks.
Derivatives second_order_derivatives(const Vector& params, const VectorView& t,
                                     const VectorView& changepoints_t,
                                     const VectorView& t_seasonality, const VectorView& y_scaled,
                                     double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                     const VectorView& sigmas, const VectorView& s_m,
                                     const VectorView& cap_scaled, int trend_indicator,
                                     double changepoint_prior_scale,
                                     const std::vector<int>& fourier_orders,
                                     const std::vector<double>& seasonality_periods,
                                     const MatrixView& seasonality_conditions,
                                     const MatrixView& data_columns);

}  // namespace morvane
