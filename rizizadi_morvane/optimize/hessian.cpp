#include "hessian.hpp"

#include "blocks.hpp"
#include "logistic_trend.hpp"
#include "objective.hpp"
#include "params.hpp"

namespace morvane {

Matrix minus_log_posterior_hessian(const VectorView& params, const VectorView& t,
                                   const VectorView& changepoints_t, const Matrix& A,
                                   const Matrix& x, const VectorView& y_scaled,
                                   double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                   const VectorView& sigmas, const VectorView& s_m,
                                   const VectorView& cap_scaled, int trend_indicator) {
    const Index T = t.size();
    const Index S = changepoints_t.size();
    const Index K = x.cols();
    const ModelParams p = extract_params(params, narrow_count(S, "the number of changepoints"),
                                         narrow_count(K, "the number of design-matrix columns"));
    const bool logistic = trend_indicator == LOGISTIC_TREND;
    const bool flat = trend_indicator == FLAT_TREND;
    const bool uses_A = !flat && S > 0;
    const bool multiplicative = (s_m.array() != 0.0).any();
    const Index n_trend = S + 2;       // k, m, delta
    const Index n_smooth = n_trend + K;  // and beta: everything the prediction depends on
    const double sigma2 = p.sigma_obs * p.sigma_obs;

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
    Matrix gauss_newton = Matrix::Zero(n_smooth, n_smooth);  // J^T J, lower triangle
    Vector jacobian_residuals = Vector::Zero(n_smooth);        // J^T r
    double sum_squared = 0.0;
    Matrix cross = Matrix::Zero(multiplicative ? n_trend : 0, multiplicative ? K : 0);
    // Logistic trend: sum_i c_i d2 g_i without its d2 gamma part (curvature, and mixed, whose sum
    // with its transpose it loses), and the weights of d2 gamma, with c_i = r_i (1 + x_mult beta)_i.
    Matrix curvature = Matrix::Zero(logistic ? n_trend : 0, logistic ? n_trend : 0);
    Matrix mixed = Matrix::Zero(logistic ? n_trend : 0, logistic ? n_trend : 0);
    Vector gamma_weights = Vector::Zero(logistic ? S : 0);

    const Index block = std::min(block_rows(n_smooth), std::max<Index>(T, 1));
    Matrix jacobian(block, n_smooth);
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
        auto J_trend = J.leftCols(n_trend);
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
            auto tmo = t_minus_offset.head(rows);
            auto w = weight.head(rows);
            auto dz_rows = dz.topRows(rows);
            auto d_offset_rows = d_offset.topRows(rows);
            rate_rows = (p.k + shift.col(0).array()).matrix();
            auto offset_rows = offset.head(rows);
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
            J_trend.setZero();
            J_trend.col(1).setOnes();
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
            // sum_i r_i G_i x_ij, kept for the multiplicative columns at the end.
            cross.noalias() += J_trend.transpose() * (r_rows.asDiagonal() * x_rows);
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
        J_trend = (J_trend.array().colwise() * multiplier_rows.array()).matrix();
        J.rightCols(K) = x_rows;
        if (multiplicative) {
            for (Index j = 0; j < K; ++j) {
                if (s_m[j] != 0.0) {
                    J.col(n_trend + j).array() *= g_rows.array();
                }
            }
        }
        gauss_newton.selfadjointView<Eigen::Lower>().rankUpdate(J.transpose());
        jacobian_residuals.noalias() += J.transpose() * r_rows;
    }

    const Index n = n_smooth + 1;
    Matrix hessian(n, n);
    hessian.topLeftCorner(n_smooth, n_smooth) = gauss_newton.selfadjointView<Eigen::Lower>();
    if (logistic) {
        curvature -= mixed + mixed.transpose();
        curvature -= logistic_gamma_hessian(p.k, p.m, p.delta, changepoints_t, gamma_weights);
        hessian.topLeftCorner(n_trend, n_trend) -= curvature;
    }
    if (multiplicative) {
        const Matrix cross_multiplicative = cross * s_m.asDiagonal();
        hessian.block(0, n_trend, n_trend, K) -= cross_multiplicative;
        hessian.block(n_trend, 0, K, n_trend) -= cross_multiplicative.transpose();
    }
    hessian.topLeftCorner(n_smooth, n_smooth) /= sigma2;

    // The normal priors on k, m and beta.
    hessian(0, 0) += 1.0 / (sigma_k * sigma_k);
    hessian(1, 1) += 1.0 / (sigma_m * sigma_m);
    hessian.diagonal().segment(n_trend, K).array() += 1.0 / sigmas.array().square();

    // The noise scale, sigma = exp(zeta).
    hessian.col(n - 1).head(n_smooth) = 2.0 * jacobian_residuals / sigma2;
    hessian.row(n - 1).head(n_smooth) = hessian.col(n - 1).head(n_smooth).transpose();
    hessian(n - 1, n - 1) = 2.0 * sum_squared / sigma2 +
                            2.0 * sigma2 / (sigma_obs_prior_scale * sigma_obs_prior_scale);
    return hessian;
}

}  // namespace morvane
