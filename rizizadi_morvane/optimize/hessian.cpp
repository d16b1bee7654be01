#include "hessian.hpp"

#include <utility>
#include <vector>

#include "blocks.hpp"
#include "logistic_trend.hpp"
#include "objective.hpp"
#include "params.hpp"

namespace morvane {

namespace {

// The columns of the prediction's Jacobian J as the pass builds them: first those that change with
// the parameters (the trend's when it is logistic or scales multiplicative columns, and the
// multiplicative columns, scaled by the trend), then those that do not (the linear or flat trend's
// otherwise, and the additive columns of x), whose Gram matrix a cache can keep. The flat trend's
// columns for k and delta are zero and left out.
struct JacobianLayout {
    std::vector<Index> parameters;  // the parameter of each column of J
    std::vector<Index> trend;       // the trend's parameters with a column: [k, m, delta] or [m]
    Index trend_position = 0;       // the first trend column of J
    std::vector<Index> x_position;  // the column of J of each column of x
    Index varying = 0;              // the first `varying` columns change with the parameters

    JacobianLayout(Index S, Index K, const VectorView& s_m, bool flat, bool trend_varies)
        : x_position(static_cast<std::size_t>(K)) {
        if (flat) {
            trend.push_back(1);
        } else {
            for (Index i = 0; i < S + 2; ++i) {
                trend.push_back(i);
            }
        }
        const auto is_multiplicative = [&s_m](Index j) { return s_m.size() > 0 && s_m[j] != 0.0; };
        const auto add_trend = [this] {
            trend_position = static_cast<Index>(parameters.size());
            parameters.insert(parameters.end(), trend.begin(), trend.end());
        };
        const auto add_x = [&](bool multiplicative) {
            for (Index j = 0; j < K; ++j) {
                if (is_multiplicative(j) == multiplicative) {
                    x_position[static_cast<std::size_t>(j)] = static_cast<Index>(parameters.size());
                    parameters.push_back(S + 2 + j);
                }
            }
        };
        if (trend_varies) {
            add_trend();
        }
        add_x(true);
        varying = static_cast<Index>(parameters.size());
        if (!trend_varies) {
            add_trend();
        }
        add_x(false);
    }

    Index columns() const { return static_cast<Index>(parameters.size()); }
    Index trend_columns() const { return static_cast<Index>(trend.size()); }
};

// The runs of consecutive multiplicative columns of x, as [first, count) pairs.
std::vector<std::pair<Index, Index>> multiplicative_runs(const VectorView& s_m) {
    std::vector<std::pair<Index, Index>> runs;
    for (Index j = 0; j < s_m.size(); ++j) {
        if (s_m[j] == 0.0) {
            continue;
        }
        if (!runs.empty() && runs.back().first + runs.back().second == j) {
            ++runs.back().second;
        } else {
            runs.emplace_back(j, 1);
        }
    }
    return runs;
}



}  // namespace

Matrix minus_log_posterior_hessian(const VectorView& params, const VectorView& t,
                                   const VectorView& changepoints_t, const Matrix& A,
                                   const Matrix& x, const VectorView& y_scaled,
                                   double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                   const VectorView& sigmas, const VectorView& s_m,
                                   const VectorView& cap_scaled, int trend_indicator,
                                   HessianCache* cache) {
    const Index T = t.size();
    const Index S = changepoints_t.size();
    const Index K = x.cols();
    const ModelParams p = extract_params(params, narrow_count(S, "the number of changepoints"),
                                         narrow_count(K, "the number of design-matrix columns"));
    const bool logistic = trend_indicator == LOGISTIC_TREND;
    const bool flat = trend_indicator == FLAT_TREND;
    const bool uses_A = !flat && S > 0;
    const bool multiplicative = (s_m.array() != 0.0).any();
    const Index n_trend = S + 2;  // k, m, delta
    const Index n = n_trend + K + 1;
    const double sigma2 = p.sigma_obs * p.sigma_obs;
    const JacobianLayout layout(S, K, s_m, flat, logistic || multiplicative);
    const auto runs = multiplicative_runs(s_m);
    const Index n_columns = layout.columns();
    const Index n_varying = layout.varying;
    const Index n_fixed = n_columns - n_varying;
    const Index n_trend_columns = layout.trend_columns();
    const bool fixed_gram_known = cache != nullptr && cache->filled;

    // The coefficients that A multiplies: rate changes, and the offset changes that keep the trend
    // continuous (-s_j delta_j linear, gamma logistic), as in the objective.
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
    Vector multiplicative_beta = Vector::Zero(K);
    if (multiplicative) {
        multiplicative_beta = s_m.cwiseProduct(p.beta);
    }
    const Vector additive_beta = p.beta - multiplicative_beta;

    // Accumulated over the blocks of rows.
    Matrix gram = Matrix::Zero(n_columns, n_columns);  // J^T J, lower triangle, in J's order
    Vector jacobian_residuals = Vector::Zero(n_columns);  // J^T r
    double sum_squared = 0.0;
    // sum_i r_i G_i x_ij over the trend's columns G: the cross derivatives of the trend and the
    // multiplicative columns.
    Matrix cross = Matrix::Zero(multiplicative ? n_trend_columns : 0, multiplicative ? K : 0);
    // Logistic trend: sum_i c_i d2 g_i without its d2 gamma part (curvature, and mixed, whose sum
    // with its transpose it loses), and the weights of d2 gamma, with c_i = r_i (1 + x_mult beta)_i.
    Matrix curvature = Matrix::Zero(logistic ? n_trend : 0, logistic ? n_trend : 0);
    Matrix mixed = Matrix::Zero(logistic ? n_trend : 0, logistic ? n_trend : 0);
    Vector gamma_weights = Vector::Zero(logistic ? S : 0);

    const Index block = std::min(block_rows(n_columns), std::max<Index>(T, 1));
    Matrix jacobian(block, n_columns);
    Matrix shifts(block, 2);
    Vector g(block);
    Vector multiplier(block);
    Vector r(block);
    // Logistic trend: d z / d(k, m, delta) with z = (t - offset) rate, d offset / d(k, m, delta),
    // and a scratch block.
    Matrix dz(logistic ? block : 0, logistic ? n_trend : 0);
    Matrix d_offset(logistic ? block : 0, logistic ? n_trend : 0);
    Matrix scratch(logistic ? block : 0, logistic ? n_trend : 0);
    Vector rate(logistic ? block : 0);
    Vector offset(logistic ? block : 0);
    Vector t_minus_offset(logistic ? block : 0);
    Vector weight(logistic ? block : 0);

    for (Index start = 0; start < T; start += block) {
        const Index rows = std::min(block, T - start);
        const auto A_rows = A.middleRows(start, rows);
        const auto x_rows = x.middleRows(start, rows);
        const auto t_rows = t.segment(start, rows);
        auto J = jacobian.topRows(rows);
        auto J_trend = J.middleCols(layout.trend_position, n_trend_columns);
        auto g_rows = g.head(rows);
        auto multiplier_rows = multiplier.head(rows);
        auto r_rows = r.head(rows);
        auto shift = shifts.topRows(rows);

        if (uses_A) {
            shift.noalias() = A_rows * trend_coefficients;
        } else {
            shift.setZero();
        }

        // The trend g and its Jacobian G = dg / d(k, m, delta), held in J's trend columns.
        if (logistic) {
            auto rate_rows = rate.head(rows);
            auto offset_rows = offset.head(rows);
            auto tmo = t_minus_offset.head(rows);
            auto w = weight.head(rows);
            auto dz_rows = dz.topRows(rows);
            auto d_offset_rows = d_offset.topRows(rows);
            rate_rows = (p.k + shift.col(0).array()).matrix();
            offset_rows = (p.m + shift.col(1).array()).matrix();
            logistic_trend_rows(t_rows, cap_scaled.segment(start, rows), rate_rows, offset_rows,
                                g_rows, tmo, w);
            d_offset_rows.noalias() = A_rows * dgamma;
            d_offset_rows.col(1).array() += 1.0;
            // dz = d_rate (t - offset) - d_offset rate, with d_rate = [1, 0, A].
            dz_rows = -(d_offset_rows.array().colwise() * rate_rows.array()).matrix();
            dz_rows.col(0) += tmo;
            dz_rows.rightCols(S).array() += A_rows.array().colwise() * tmo.array();
            J_trend = (dz_rows.array().colwise() * w.array()).matrix();
        } else if (flat) {
            g_rows.setConstant(p.m);
            J_trend.col(0).setOnes();
        } else {
            g_rows = ((p.k + shift.col(0).array()) * t_rows.array() + p.m + shift.col(1).array())
                         .matrix();
            J_trend.col(0) = t_rows;
            J_trend.col(1).setOnes();
            for (Index j = 0; j < S; ++j) {
                J_trend.col(2 + j) =
                    A_rows.col(j).cwiseProduct((t_rows.array() - changepoints_t[j]).matrix());
            }
        }

        // Prediction and residuals.
        multiplier_rows.setOnes();
        if (multiplicative) {
            multiplier_rows.noalias() += x_rows * multiplicative_beta;
        }
        r_rows = y_scaled.segment(start, rows) - g_rows.cwiseProduct(multiplier_rows);
        r_rows.noalias() -= x_rows * additive_beta;
        sum_squared += r_rows.squaredNorm();

        // Second derivatives of the prediction, folded with the residuals.
        if (multiplicative) {
            for (const auto& [first, count] : runs) {
                cross.middleCols(first, count).noalias() +=
                    J_trend.transpose() * (r_rows.asDiagonal() * x_rows.middleCols(first, count));
            }
        }
        if (logistic) {
            const Eigen::ArrayXd c = r_rows.array() * multiplier_rows.array();
            const auto w = weight.head(rows).array();
            const auto dz_rows = dz.topRows(rows);
            const auto d_offset_rows = d_offset.topRows(rows);
            // d2 g = w' dz dz^T + w d2 z, with w' = w (1 - 2 sigmoid) and
            // d2 z = -(d_rate d_offset^T + d_offset d_rate^T) - rate d2 offset.
            const Eigen::ArrayXd sigmoid =
                (t_minus_offset.head(rows).array() * rate.head(rows).array())
                    .unaryExpr(&logistic_sigmoid);
            auto scaled = scratch.topRows(rows);
            scaled = (dz_rows.array().colwise() * (c * w * (1.0 - 2.0 * sigmoid))).matrix();
            curvature.noalias() += dz_rows.transpose() * scaled;
            scaled = (d_offset_rows.array().colwise() * (c * w)).matrix();
            mixed.row(0) += scaled.colwise().sum();
            mixed.bottomRows(S).noalias() += A_rows.transpose() * scaled;
            gamma_weights.noalias() +=
                A_rows.transpose() * (c * w * rate.head(rows).array()).matrix();
        }

        // The prediction's Jacobian: the trend's columns scaled by the multiplier, the
        // multiplicative columns by the trend.
        if (multiplicative) {
            J_trend = (J_trend.array().colwise() * multiplier_rows.array()).matrix();
        }
        for (Index j = 0; j < K; ++j) {
            auto column = J.col(layout.x_position[static_cast<std::size_t>(j)]);
            if (multiplicative && s_m[j] != 0.0) {
                column = x_rows.col(j).cwiseProduct(g_rows);
            } else {
                column = x_rows.col(j);
            }
        }
        const auto varying = J.leftCols(n_varying);
        const auto fixed = J.rightCols(n_fixed);
        gram.topLeftCorner(n_varying, n_varying).selfadjointView<Eigen::Lower>().rankUpdate(
            varying.transpose());
        gram.bottomLeftCorner(n_fixed, n_varying).noalias() += fixed.transpose() * varying;
        if (!fixed_gram_known) {
            gram.bottomRightCorner(n_fixed, n_fixed).selfadjointView<Eigen::Lower>().rankUpdate(
                fixed.transpose());
        }
        jacobian_residuals.noalias() += J.transpose() * r_rows;
    }
    if (cache != nullptr) {
        if (cache->filled) {
            gram.bottomRightCorner(n_fixed, n_fixed) = cache->fixed_gram;
        } else {
            cache->fixed_gram = gram.bottomRightCorner(n_fixed, n_fixed);
            cache->filled = true;
        }
    }

    // J^T J in the parameters' order; the flat trend's k and delta have no column, and no curvature.
    Matrix hessian = Matrix::Zero(n, n);
    const Matrix full_gram = gram.selfadjointView<Eigen::Lower>();
    hessian(layout.parameters, layout.parameters) = full_gram;
    if (logistic) {
        // Products of the form D^T W D come out symmetric only up to rounding; the Hessian is
        // made exactly symmetric, as the solvers' factorisations read one triangle.
        curvature = 0.5 * (curvature + curvature.transpose()).eval();
        curvature -= mixed + mixed.transpose();
        curvature -= logistic_gamma_hessian(p.k, p.m, p.delta, changepoints_t, gamma_weights);
        hessian.topLeftCorner(n_trend, n_trend) -= curvature;
    }
    if (multiplicative) {
        for (Index j = 0; j < K; ++j) {
            if (s_m[j] == 0.0) {
                continue;
            }
            for (Index i = 0; i < n_trend_columns; ++i) {
                const Index parameter = layout.trend[static_cast<std::size_t>(i)];
                hessian(parameter, n_trend + j) -= cross(i, j);
                hessian(n_trend + j, parameter) -= cross(i, j);
            }
        }
    }
    hessian.topLeftCorner(n - 1, n - 1) /= sigma2;

    // The normal priors on k, m and beta.
    hessian(0, 0) += 1.0 / (sigma_k * sigma_k);
    hessian(1, 1) += 1.0 / (sigma_m * sigma_m);
    hessian.diagonal().segment(n_trend, K).array() += 1.0 / sigmas.array().square();

    // The noise scale, sigma = exp(zeta).
    Vector zeta_column = Vector::Zero(n - 1);
    zeta_column(layout.parameters) = 2.0 * jacobian_residuals / sigma2;
    hessian.col(n - 1).head(n - 1) = zeta_column;
    hessian.row(n - 1).head(n - 1) = zeta_column.transpose();
    hessian(n - 1, n - 1) = 2.0 * sum_squared / sigma2 +
                            2.0 * sigma2 / (sigma_obs_prior_scale * sigma_obs_prior_scale);
    return hessian;
}

}  // namespace morvane
