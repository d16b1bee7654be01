#include "objective.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "blocks.hpp"
#include "hessian.hpp"
#include "logistic_trend.hpp"
#include "params.hpp"

namespace morvane {

namespace {

// Derivative of |d|: the value 0 is taken at the kink, and a NaN stays NaN.
double l1_sign(double d) { return d > 0 ? 1.0 : d < 0 ? -1.0 : d == 0 ? 0.0 : d; }

}  // namespace

void evaluate_objective(const ModelData& data, const VectorView& params, bool include_l1_prior,
                        double& value_out, VectorOut grad_out, Matrix* hessian_out,
                        HessianCache* cache) {
    const Index T = data.T;
    const Index S = data.S;
    const Index K = data.K;
    const ModelParams p = extract_params(params, data.S, data.K);
    if (grad_out.size() != params.size()) {
        throw std::invalid_argument("grad_out has " + std::to_string(grad_out.size()) +
                                    " entries but params has " + std::to_string(params.size()) +
                                    "; the gradient needs one entry per parameter");
    }
    const VectorView& changepoints_t = data.changepoints_t;
    const VectorView& s_m = data.s_m;
    const VectorView& sigmas = data.sigmas;
    const bool logistic = data.trend == LOGISTIC_TREND;
    const bool flat = data.trend == FLAT_TREND;
    const bool uses_A = !flat && S > 0;
    // Multiplicative columns scale the trend, additive ones add to it.
    const bool multiplicative = data.multiplicative;
    const Index n_effects = multiplicative ? 2 : 1;
    const double sigma2 = p.sigma_obs * p.sigma_obs;

    // What A multiplies row by row: the rate changes delta and the offset changes that keep the
    // trend continuous (-s_j delta_j for the linear trend, gamma for the logistic one).
    Vector gamma;
    Matrix dgamma;
    Matrix trend_coefficients(S, 2);
    trend_coefficients.col(0) = p.delta;
    if (logistic) {
        logistic_gamma_and_jacobian(p.k, p.m, p.delta, changepoints_t, gamma, dgamma);
        trend_coefficients.col(1) = gamma;
    } else {
        trend_coefficients.col(1) = -changepoints_t.cwiseProduct(p.delta);
    }

    // One pass over blocks of rows. Per block: the trend g, the prediction
    // y_pred = g (1 + x_mult beta) + x_add beta, the residuals r and r_scaled = r d y_pred / d g;
    // then the transposed products that the gradient needs, accumulated over the blocks:
    //   A_products = A^T [u, v] with (u, v) the trend's two row weights (below),
    //   x_products = x^T r (additive) or x^T [r g, r] (multiplicative);
    // and, when asked, the Hessian's sums over the same block (hessian.hpp).
    Matrix A_products = Matrix::Zero(S, 2);
    Matrix x_products = Matrix::Zero(K, n_effects);
    Eigen::Array2d trend_sums = Eigen::Array2d::Zero();
    double sum_squared_diff = 0.0;

    // The Hessian's blocks hold its Jacobian, S + K + 2 columns wide, in cache.
    const Index width = hessian_out != nullptr ? S + K + 2 : S + K;
    const Index block = std::min(block_rows(width), std::max<Index>(T, 1));
    std::optional<HessianPass> hessian_pass;
    if (hessian_out != nullptr) {
        hessian_pass.emplace(start_hessian_pass(data, dgamma, block, cache));
    }
    Matrix shifts(block, 2);
    Matrix effects(block, n_effects);
    Matrix trend_weights(block, 2);
    Matrix residual_weights(block, n_effects);
    Vector g(block);
    Vector r(block);
    Vector r_scaled(block);
    Vector multiplier(multiplicative && hessian_pass ? block : 0);
    Vector rate(logistic ? block : 0);
    Vector offset(logistic ? block : 0);
    Vector t_minus_offset(logistic ? block : 0);
    Vector weight(logistic ? block : 0);

    for (Index start = 0; start < T; start += block) {
        const Index rows = std::min(block, T - start);
        const auto A_rows = data.A.middleRows(start, rows);
        const auto x_rows = data.x.middleRows(start, rows);
        const auto t_rows = data.t.segment(start, rows).array();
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
            logistic_trend_rows(t_rows.matrix(), data.cap_scaled.segment(start, rows),
                                rate.head(rows), offset.head(rows), g_rows,
                                t_minus_offset.head(rows), weight.head(rows));
        } else if (flat) {
            g_rows.setConstant(p.m);
        } else {
            g_rows = (p.k + shift.col(0).array()) * t_rows + p.m + shift.col(1).array();
        }

        effect.setZero();
        for (const ColumnRun& run : data.runs) {
            effect.col(run.effect).noalias() +=
                x_rows.middleCols(run.start, run.length) * p.beta.segment(run.start, run.length);
        }
        const auto y_rows = data.y_scaled.segment(start, rows).array();
        if (multiplicative) {
            const auto multiplier_rows = 1.0 + effect.col(0).array();
            r_rows = y_rows - (g_rows.array() * multiplier_rows + effect.col(1).array());
            rs_rows = multiplier_rows * r_rows.array();
            residual_weights.col(0).head(rows) = r_rows.cwiseProduct(g_rows);
            residual_weights.col(1).head(rows) = r_rows;
            if (hessian_pass) {
                multiplier.head(rows) = multiplier_rows.matrix();
            }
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
        for (const ColumnRun& run : data.runs) {
            x_products.col(run.effect).segment(run.start, run.length).noalias() +=
                x_rows.middleCols(run.start, run.length).transpose() *
                residual_weights.col(run.effect).head(rows);
        }
        if (hessian_pass) {
            const Index trend_rows = logistic ? rows : 0;
            add_hessian_block(*hessian_pass, data,
                              BlockRows{A_rows, x_rows, data.t.segment(start, rows), g_rows, r_rows,
                                        multiplier.head(multiplicative ? rows : 0),
                                        rate.head(trend_rows), t_minus_offset.head(trend_rows),
                                        weight.head(trend_rows)});
        }
    }

    double value = static_cast<double>(T) * p.zeta + sum_squared_diff / (2.0 * sigma2) +
                   sigma2 / (2.0 * data.sigma_obs_prior_scale * data.sigma_obs_prior_scale) +
                   p.k * p.k / (2.0 * data.sigma_k * data.sigma_k) +
                   p.m * p.m / (2.0 * data.sigma_m * data.sigma_m) +
                   (p.beta.array().square() / (2.0 * sigmas.array().square())).sum();
    if (include_l1_prior) {
        value += p.delta.cwiseAbs().sum() / data.changepoint_prior_scale;
    }
    value_out = value;

    // Gradient of k, m and delta: the priors, then the likelihood through the trend's weights.
    grad_out[0] = p.k / (data.sigma_k * data.sigma_k);
    grad_out[1] = p.m / (data.sigma_m * data.sigma_m);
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
        ddelta = -(A_products.col(0) - changepoints_t.cwiseProduct(A_products.col(1))) / sigma2;
    }
    if (include_l1_prior) {
        ddelta += p.delta.unaryExpr(&l1_sign) / data.changepoint_prior_scale;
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

    const double prior_variance = data.sigma_obs_prior_scale * data.sigma_obs_prior_scale;
    grad_out[2 + S + K] = static_cast<double>(T) - sum_squared_diff / sigma2 + sigma2 / prior_variance;

    if (hessian_pass) {
        *hessian_out = finish_hessian_pass(*hessian_pass, data, p, sum_squared_diff, cache);
    }
}

void minus_log_posterior_and_gradient(const ModelData& data, const VectorView& params,
                                      double& mlp_out, VectorOut grad_out, bool include_l1_prior) {
    evaluate_objective(data, params, include_l1_prior, mlp_out, grad_out);
}

void minus_log_posterior_and_gradient(const ModelInputs& inputs, const VectorView& params,
                                      double& mlp_out, VectorOut grad_out, bool include_l1_prior) {
    const ModelData data = make_model_data(inputs, params.size(), ParamsRule::EXACT);
    evaluate_objective(data, params, include_l1_prior, mlp_out, grad_out);
}

}  // namespace morvane
