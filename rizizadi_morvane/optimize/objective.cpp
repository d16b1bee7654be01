#include "objective.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "blocks.hpp"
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

// A run of consecutive design-matrix columns of one mode; `effect` 0 is multiplicative (it scales
// the trend), 1 additive (all columns are additive, effect 0, when no column is multiplicative).
struct ColumnRun {
    Index start;
    Index length;
    Index effect;
};

std::vector<ColumnRun> column_runs(const VectorView& s_m, Index K, bool multiplicative) {
    std::vector<ColumnRun> runs;
    for (Index j = 0; j < K; ++j) {
        const Index effect = multiplicative && s_m[j] == 0.0 ? 1 : 0;
        if (runs.empty() || runs.back().effect != effect) {
            runs.push_back(ColumnRun{j, 0, effect});
        }
        ++runs.back().length;
    }
    return runs;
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

    const bool logistic = trend_indicator == LOGISTIC_TREND;
    const bool flat = trend_indicator == FLAT_TREND;
    const bool uses_A = !flat && S > 0;
    // Multiplicative columns scale the trend, additive ones add to it.
    const bool multiplicative = (s_m.array() != 0.0).any();
    const Index n_effects = multiplicative ? 2 : 1;
    const double sigma2 = p.sigma_obs * p.sigma_obs;

    // What A multiplies row by row: the rate changes delta and the offset changes that keep the
    // trend continuous (-s_j delta_j for the linear trend, gamma for the logistic one).
    Vector gamma;
    Matrix dgamma;
    Matrix trend_coefficients(S, 2);
    trend_coefficients.col(0) = p.delta;
    if (logistic) {
        logistic_gamma_and_jacobian(p.k, p.m, p.delta, change_points_vec, gamma, dgamma);
        trend_coefficients.col(1) = gamma;
    } else {
        trend_coefficients.col(1) = -change_points_vec.cwiseProduct(p.delta);
    }
    // Multiplicative and additive columns are disjoint, so each run of columns of one mode is
    // multiplied once, into the effect (0 multiplicative, 1 additive) it belongs to.
    const std::vector<ColumnRun> runs = column_runs(s_m, K, multiplicative);

    // One pass over blocks of rows. Per block: the trend g, the prediction
    // y_pred = g (1 + x_mult beta) + x_add beta, the residuals r and r_scaled = r d y_pred / d g;
    // then the transposed products that the gradient needs, accumulated over the blocks:
    //   A_products = A^T [u, v] with (u, v) the trend's two row weights (below),
    //   x_products = x^T r (additive) or x^T [r g, r] (multiplicative).
    Matrix A_products = Matrix::Zero(S, 2);
    Matrix x_products = Matrix::Zero(K, n_effects);
    Eigen::Array2d trend_sums = Eigen::Array2d::Zero();
    double sum_squared_diff = 0.0;

    const Index block = std::min(block_rows(S + K), std::max<Index>(T, 1));
    Matrix shifts(block, 2);
    Matrix effects(block, n_effects);
    Matrix trend_weights(block, 2);
    Matrix residual_weights(block, n_effects);
    Vector g(block);
    Vector r(block);
    Vector r_scaled(block);
    Vector rate(logistic ? block : 0);
    Vector offset(logistic ? block : 0);
    Vector t_minus_offset(logistic ? block : 0);
    Vector weight(logistic ? block : 0);

    for (Index start = 0; start < T; start += block) {
        const Index rows = std::min(block, T - start);
        const auto A_rows = A.middleRows(start, rows);
        const auto x_rows = x.middleRows(start, rows);
        const auto t_rows = t_vec.segment(start, rows).array();
        auto g_rows = g.head(rows);
        auto r_rows = r.head(rows);
        auto rs_rows = r_scaled.head(rows);
        auto shift = shifts.topRows(rows);
        auto effect = effects.topRows(rows);
        auto u = trend_weights.col(0).head(rows);
        auto v = trend_weights.col(1).head(rows);

        // Products with a block are matrix-vector products, one per coefficient column: each streams
        // the block through the cache once, where a matrix-matrix product would first repack it.
        if (uses_A) {
            shift.col(0).noalias() = A_rows * trend_coefficients.col(0);
            shift.col(1).noalias() = A_rows * trend_coefficients.col(1);
        } else {
            shift.setZero();
        }
        if (logistic) {
            rate.head(rows) = (p.k + shift.col(0).array()).matrix();
            offset.head(rows) = (p.m + shift.col(1).array()).matrix();
            logistic_trend_rows(t_rows.matrix(), cap_scaled.segment(start, rows), rate.head(rows),
                                offset.head(rows), g_rows, t_minus_offset.head(rows),
                                weight.head(rows));
        } else if (flat) {
            g_rows.setConstant(p.m);
        } else {
            g_rows = (p.k + shift.col(0).array()) * t_rows + p.m + shift.col(1).array();
        }

        effect.setZero();
        for (const ColumnRun& run : runs) {
            effect.col(run.effect).noalias() +=
                x_rows.middleCols(run.start, run.length) * p.beta.segment(run.start, run.length);
        }
        const auto y_rows = normalized_y_vec.segment(start, rows).array();
        if (multiplicative) {
            const auto multiplier = 1.0 + effect.col(0).array();
            r_rows = y_rows - (g_rows.array() * multiplier + effect.col(1).array());
            rs_rows = multiplier * r_rows.array();
            residual_weights.col(0).head(rows) = r_rows.cwiseProduct(g_rows);
            residual_weights.col(1).head(rows) = r_rows;
        } else {
            r_rows = y_rows - (g_rows.array() + effect.col(0).array());
            rs_rows = r_rows;
            residual_weights.col(0).head(rows) = r_rows;
        }
        sum_squared_diff += r_rows.squaredNorm();

        // The trend's row weights: d g / d(rate) and d g / d(offset) folded with r_scaled.
        if (logistic) {
            u = t_minus_offset.head(rows).cwiseProduct(weight.head(rows)).cwiseProduct(rs_rows);
            v = rate.head(rows).cwiseProduct(weight.head(rows)).cwiseProduct(rs_rows);
        } else {
            u = t_rows.matrix().cwiseProduct(rs_rows);
            v = rs_rows;
        }
        trend_sums += trend_weights.topRows(rows).colwise().sum().transpose().array();
        if (uses_A) {
            A_products.col(0).noalias() += A_rows.transpose() * u;
            A_products.col(1).noalias() += A_rows.transpose() * v;
        }
        for (const ColumnRun& run : runs) {
            x_products.col(run.effect).segment(run.start, run.length).noalias() +=
                x_rows.middleCols(run.start, run.length).transpose() *
                residual_weights.col(run.effect).head(rows);
        }
    }

    double value = static_cast<double>(T) * p.zeta + sum_squared_diff / (2.0 * sigma2) +
                   sigma2 / (2.0 * sigma_obs_prior_scale * sigma_obs_prior_scale) +
                   p.k * p.k / (2.0 * sigma_k * sigma_k) + p.m * p.m / (2.0 * sigma_m * sigma_m) +
                   (p.beta.array().square() / (2.0 * sigmas.array().square())).sum();
    if (include_l1_prior) {
        value += p.delta.cwiseAbs().sum() / changepoint_prior_scale;
    }
    mlp_out = value;

    // Gradient of k, m and delta: the priors, then the likelihood through the trend's weights.
    grad_out[0] = p.k / (sigma_k * sigma_k);
    grad_out[1] = p.m / (sigma_m * sigma_m);
    auto ddelta = grad_out.segment(2, S);
    if (logistic) {
        // J^T r_scaled = [sum u, -sum v, A^T u] - dgamma^T (A^T v)  (see logistic_trend.hpp).
        Vector jacobian_products(S + 2);
        jacobian_products[0] = trend_sums[0];
        jacobian_products[1] = -trend_sums[1];
        jacobian_products.tail(S) = A_products.col(0);
        jacobian_products.noalias() -= dgamma.transpose() * A_products.col(1);
        grad_out.head(2) -= jacobian_products.head(2) / sigma2;
        ddelta = -jacobian_products.tail(S) / sigma2;
    } else if (flat) {
        grad_out[1] -= trend_sums[1] / sigma2;
        ddelta.setZero();
    } else {
        // d g_i / d delta_j = A_ij (t_i - s_j): the delta block is A^T (t r_scaled) - s A^T r_scaled.
        grad_out[0] -= trend_sums[0] / sigma2;
        grad_out[1] -= trend_sums[1] / sigma2;
        ddelta = -(A_products.col(0) - change_points_vec.cwiseProduct(A_products.col(1))) / sigma2;
    }
    if (include_l1_prior) {
        ddelta += p.delta.unaryExpr(&l1_sign) / changepoint_prior_scale;
    }

    // Gradient of beta: multiplicative columns see the residual times the trend.
    auto dbeta = grad_out.segment(2 + S, K);
    if (multiplicative) {
        dbeta = -(s_m.cwiseProduct(x_products.col(0)) +
                  (1.0 - s_m.array()).matrix().cwiseProduct(x_products.col(1))) /
                sigma2;
    } else {
        dbeta = -x_products.col(0) / sigma2;
    }
    dbeta.array() += p.beta.array() / sigmas.array().square();

    grad_out[2 + S + K] = static_cast<double>(T) - sum_squared_diff / sigma2 +
                          sigma2 / (sigma_obs_prior_scale * sigma_obs_prior_scale);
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
