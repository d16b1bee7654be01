// MAP fit by a proximal Newton method with exact second derivatives.
//
// The objective is F(theta) = L(theta) + rho * sum_j |delta_j|, with L the smooth part of the minus
// log posterior (minus_log_posterior_and_gradient without its Laplace term), rho = 1 / lambda and
// theta = [k, m, delta(S), beta(K), zeta]. The Laplace term is kept as it is (no split variables):
// each iteration
//   1. builds the exact Hessian H of L (one pass over the data, with L and its gradient);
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
// promises, pg^T H^-1 pg / 2, is below decrement_tolerance * max(1, |F|) (settings.hpp). That is an
// optimum verified to first and second order, not a step that stalled. One factorisation of H on
// the free coordinates serves that test and the first system of step 2.
#pragma once

#include <string>
#include <vector>

#include "model_data.hpp"
#include "settings.hpp"
#include "types.hpp"

namespace morvane {

/// The Gaussian (Laplace) approximation of the posterior at a point, from the exact Hessian H of the
/// smooth part L of the minus log posterior.
///
/// The Laplace prior's kink holds a delta_j at exactly zero where |dL/d delta_j| <= rho: there the
/// posterior is not smooth, and such deltas are held at zero. The Gaussian is on the other
/// coordinates, `free` (every k, m, beta and zeta, and the deltas that are not held), with
/// covariance H_FF^-1. For each held delta the record keeps what a one-dimensional approximation
/// of its own marginal needs, exp(-g d - c d^2 / 2 - rho |d|): the gradient g of L and the
/// curvature c left once the free coordinates are integrated out, the diagonal of the Schur
/// complement H_ZZ - H_ZF H_FF^-1 H_FZ.
struct PosteriorApproximation {
    std::vector<Index> free;      ///< the Gaussian's coordinates, increasing
    Matrix covariance;            ///< H_FF^-1 (empty when H_FF is not positive definite)
    double log_det_hessian = 0.0; ///< log det H_FF
    std::vector<Index> held;      ///< the deltas held at zero, increasing
    Vector held_gradient;         ///< dL/d delta_j of each held delta
    Vector held_curvature;        ///< its Schur complement curvature
    bool positive_definite = false;  ///< whether H_FF is (else nothing but `free` and `held` is set)
};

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
    /// The posterior's approximation at `params`, from the Hessian and factorisation the last
    /// optimality test made there; not positive definite (and empty) when the run ended before
    /// one (a start or a Hessian that is not finite).
    PosteriorApproximation posterior;
};

/// Fits the model from `params` (never written back), whose length the data were checked
/// against; the solver's outcome is in the result, bad settings are thrown.
SecondOrderResult second_order_fit(const ModelData& data, Vector params, bool verbose,
                                   const SecondOrderSettings& settings = {});

/// Builds and checks the model data with the checks and messages of `optimize`
/// (ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS, the trend's errors thrown), then fits.
SecondOrderResult second_order_fit(const ModelInputs& inputs, Vector params, bool verbose,
                                   const SecondOrderSettings& settings = {});

/// The posterior's approximation at `params` (length checked against the data), from one build and
/// factorisation of the Hessian: what a run of the solver returns at its end point, for a point
/// another optimizer found.
PosteriorApproximation second_order_posterior(const ModelData& data, const VectorView& params);

/// The same from the inputs of `optimize`, with its checks.
PosteriorApproximation second_order_posterior(const ModelInputs& inputs, const Vector& params);

/// What the solver sees at one point.
struct Derivatives {
    double value = 0.0;  ///< minus log posterior, Laplace term included
    Vector gradient;     ///< gradient of the smooth part (the Laplace term left out)
    Matrix hessian;      ///< its exact Hessian
};

/// The value, gradient and Hessian at `params` (length checked against the data), in one pass.
Derivatives second_order_derivatives(const ModelData& data, const VectorView& params);

/// The same from the inputs of `optimize`, with its checks.
Derivatives second_order_derivatives(const ModelInputs& inputs, const Vector& params);

}  // namespace morvane
