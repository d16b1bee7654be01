#include "objective.hpp"

#include <cmath>

#include "design.hpp"
#include "logistic_trend.hpp"
#include "params.hpp"
#include "validate.hpp"

namespace morvane {

namespace {

// Derivative of |d|: the value 0 is taken at the kink, and a NaN stays NaN.
double l1_sign(double d) { return d > 0 ? 1.0 : d < 0 ? -1.0 : d == 0 ? 0.0 : d; }

void check_trend(int trend_indicator, const VectorView& cap_scaled, Index T) {
    if (trend_indicator != LINEAR_TREND && trend_indicator != LOGISTIC_TREND &&
        trend_indicator != FLAT_TREND) {
        throw std::invalid_argument("trend_indicator is " + std::to_string(trend_indicator) +
                                    "; it must be 0 (linear), 1 (logistic) or 2 (flat)");
    }
    if (trend_indicator == LOGISTIC_TREND && cap_scaled.size() != T) {
        throw std::invalid_argument("cap_scaled has " + std::to_string(cap_scaled.size()) +
                                    " entries but t has " + std::to_string(T) +
                                    "; logistic growth needs one capacity per observation");
    }
}

}  // namespace

void minus_log_posterior_and_gradient(const VectorView& params_vec, const VectorView& t_vec,
                                      const VectorView& change_points_vec, const Matrix& A,
                                      const Matrix& x, const VectorView& normalized_y_vec,
                                      double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                      const VectorView& sigmas, const VectorView& s_m,
                                      const VectorView& cap_scaled, int trend_indicator,
                                      double changepoint_prior_scale, double& mlp_out,
                                      VectorOut grad_out, bool include_l1_prior) {
    validate_inputs(t_vec, change_points_vec, A, x, normalized_y_vec, sigma_obs_prior_scale, sigma_k,
                    sigma_m, sigmas, s_m, changepoint_prior_scale);
    const Index T = t_vec.size();
    const Index S = change_points_vec.size();
    const Index K = x.cols();
    const ModelParams p = extract_params(params_vec, narrow_count(S, "the number of changepoints"),
                                         narrow_count(K, "the number of design-matrix columns"));
    if (grad_out.size() != params_vec.size()) {
        throw std::invalid_argument("grad_out has " + std::to_string(grad_out.size()) +
                                    " entries but params has " + std::to_string(params_vec.size()) +
                                    "; the gradient needs one entry per parameter");
    }
    check_trend(trend_indicator, cap_scaled, T);

    const double sigma2 = p.sigma_obs * p.sigma_obs;

    // Trend g at every observation.
    Vector g(T);
    LogisticTrendTerms logistic;
    if (trend_indicator == LOGISTIC_TREND) {
        g = logistic_trend(p.k, p.m, p.delta, t_vec, cap_scaled, A, change_points_vec, logistic);
    } else if (trend_indicator == FLAT_TREND) {
        g.setConstant(p.m);
    } else {
        // Piecewise linear: the rate grows by delta_j and the offset by -s_j delta_j after each
        // changepoint, which keeps the trend continuous; one pass over A gives both.
        Matrix coefficients(S, 2);
        coefficients.col(0) = p.delta;
        coefficients.col(1) = -change_points_vec.cwiseProduct(p.delta);
        Matrix shifts(T, 2);
        shifts.noalias() = A * coefficients;
        g = (p.k + shifts.col(0).array()) * t_vec.array() + p.m + shifts.col(1).array();
    }

    // Prediction: multiplicative columns scale the trend, additive ones add to it.
    const bool multiplicative = (s_m.array() != 0.0).any();
    Vector y_pred;
    Vector multiplier;
    if (multiplicative) {
        Matrix coefficients(K, 2);
        coefficients.col(0) = s_m.cwiseProduct(p.beta);
        coefficients.col(1) = (1.0 - s_m.array()).matrix().cwiseProduct(p.beta);
        Matrix effects(T, 2);
        effects.noalias() = x * coefficients;
        multiplier = (1.0 + effects.col(0).array()).matrix();
        y_pred = g.cwiseProduct(multiplier) + effects.col(1);
    } else {
        y_pred = g;
        y_pred.noalias() += x * p.beta;
    }

    // Residuals; r_scaled is the residual times d y_pred / d g.
    const Vector r = normalized_y_vec - y_pred;
    const Vector r_scaled = multiplicative ? Vector(multiplier.cwiseProduct(r)) : r;
    const double sum_squared_diff = r.squaredNorm();

    double value = static_cast<double>(T) * p.zeta + sum_squared_diff / (2.0 * sigma2) +
                   sigma2 / (2.0 * sigma_obs_prior_scale * sigma_obs_prior_scale) +
                   p.k * p.k / (2.0 * sigma_k * sigma_k) + p.m * p.m / (2.0 * sigma_m * sigma_m) +
                   (p.beta.array().square() / (2.0 * sigmas.array().square())).sum();
    if (include_l1_prior) {
        value += p.delta.cwiseAbs().sum() / changepoint_prior_scale;
    }
    mlp_out = value;

    // Gradient of k, m and delta: the priors, then the likelihood through r_scaled.
    grad_out[0] = p.k / (sigma_k * sigma_k);
    grad_out[1] = p.m / (sigma_m * sigma_m);
    auto ddelta = grad_out.segment(2, S);
    if (trend_indicator == LOGISTIC_TREND) {
        const Vector d_trend = logistic_trend_jacobian_transpose_times(logistic, A, r_scaled) / sigma2;
        grad_out.head(2) -= d_trend.head(2);
        ddelta = -d_trend.tail(S);
    } else if (trend_indicator == FLAT_TREND) {
        grad_out[1] -= r_scaled.sum() / sigma2;
        ddelta.setZero();
    } else {
        // d g_i / d delta_j = A_ij (t_i - s_j), so the delta block is
        // A^T (t r_scaled) - s * (A^T r_scaled), from one pass over A.
        Matrix weighted(T, 2);
        weighted.col(0) = t_vec.cwiseProduct(r_scaled);
        weighted.col(1) = r_scaled;
        Matrix projected(S, 2);
        projected.noalias() = A.transpose() * weighted;
        grad_out[0] -= weighted.col(0).sum() / sigma2;
        grad_out[1] -= r_scaled.sum() / sigma2;
        ddelta = -(projected.col(0) - change_points_vec.cwiseProduct(projected.col(1))) / sigma2;
    }
    if (include_l1_prior) {
        ddelta += p.delta.unaryExpr(&l1_sign) / changepoint_prior_scale;
    }

    // Gradient of beta: multiplicative columns see the residual times the trend.
    auto dbeta = grad_out.segment(2 + S, K);
    if (multiplicative) {
        Matrix residuals(T, 2);
        residuals.col(0) = r.cwiseProduct(g);
        residuals.col(1) = r;
        Matrix projected(K, 2);
        projected.noalias() = x.transpose() * residuals;
        dbeta = -(s_m.cwiseProduct(projected.col(0)) +
                  (1.0 - s_m.array()).matrix().cwiseProduct(projected.col(1))) / sigma2;
    } else {
        dbeta.noalias() = -(x.transpose() * r) / sigma2;
    }
    dbeta.array() += p.beta.array() / sigmas.array().square();

    grad_out[2 + S + K] =
        static_cast<double>(T) - sum_squared_diff / sigma2 + sigma2 / (sigma_obs_prior_scale * sigma_obs_prior_scale);
}

void minus_log_posterior_and_gradient(
    const VectorView& params_vec, const VectorView& t_vec, const VectorView& change_points_vec,
    const VectorView& t_seasonality_vec, const VectorView& normalized_y_vec,
    double sigma_obs_prior_scale, double sigma_k, double sigma_m, const VectorView& sigmas,
    const VectorView& s_m, const VectorView& cap_scaled, int trend_indicator,
    double changepoint_prior_scale, const std::vector<int>& fourier_orders,
    const std::vector<double>& seasonality_periods, const MatrixView& seasonality_conditions,
    const MatrixView& data_columns, double& mlp_out, VectorOut grad_out, bool include_l1_prior) {
    const Matrix x = seasonality_matrix(t_seasonality_vec, fourier_orders, seasonality_periods,
                                        seasonality_conditions, data_columns);
    const Matrix A = changepoint_matrix(t_vec, change_points_vec);
    minus_log_posterior_and_gradient(params_vec, t_vec, change_points_vec, A, x, normalized_y_vec,
                                     sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, s_m, cap_scaled,
                                     trend_indicator, changepoint_prior_scale, mlp_out, grad_out,
                                     include_l1_prior);
}

}  // namespace morvane
