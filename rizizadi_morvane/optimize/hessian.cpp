/*
 * Assembles the Hessian of the minus log posterior from one pass over the data's row blocks.
 * start_hessian_pass fixes a column layout and sizes zeroed accumulators. add_hessian_block,
 * called once per block, adds the Jacobian's Gram matrix, the residual-weighted second-derivative
 * terms and J^T r. finish_hessian_pass then scatters these into parameter order, divides by
 * sigma^2, and adds the priors and the noise row and column. Columns whose Jacobian depends on the
 * parameters are laid out first, so the Gram block of the remaining columns can be kept in a
 * HessianCache after one pass and copied back later.
 */
#include "hessian.hpp"

#include <utility>
#include <vector>

#include "logistic_trend.hpp"
#include "objective.hpp"
#include "params.hpp"

namespace morvane {

namespace {

// layout.parameters lists the parameter index of each Jacobian column. For S = 2, K = 3, s_m = (1,
// 0, 1) with varying trend, it gives parameters (0, 1, 2, 3, 4, 6, 5), varying 6 and x_position
// (4, 6, 5). The flat trend has a column only for m (index 1).
JacobianLayout jacobian_layout(const ModelData& data, bool trend_varies) {
    const Index S = data.S;
    const Index K = data.K;
    JacobianLayout layout;
    layout.x_position.resize(static_cast<std::size_t>(K));
    if (data.trend == FLAT_TREND) {
        layout.trend.push_back(1);
    } else {
        for (Index i = 0; i < S + 2; ++i) {
            layout.trend.push_back(i);
        }
    }
    const VectorView& s_m = data.s_m;
    // An empty s_m makes every column additive.
    const auto is_multiplicative = [&s_m](Index j) { return s_m.size() > 0 && s_m[j] != 0.0; };
    const auto add_trend = [&layout] {
        layout.trend_position = static_cast<Index>(layout.parameters.size());
        layout.parameters.insert(layout.parameters.end(), layout.trend.begin(), layout.trend.end());
    };
    const auto add_x = [&](bool multiplicative) {
        for (Index j = 0; j < K; ++j) {
            if (is_multiplicative(j) == multiplicative) {
                layout.x_position[static_cast<std::size_t>(j)] =
                    static_cast<Index>(layout.parameters.size());
                layout.parameters.push_back(S + 2 + j);
            }
        }
    };
    if (trend_varies) {
        add_trend();
    }
    // The varying part ends after the multiplicative columns. The trend joins it only when
    // trend_varies, which the caller sets for a logistic or multiplicative model.
    add_x(true);
    layout.varying = static_cast<Index>(layout.parameters.size());
    if (!trend_varies) {
        add_trend();
    }
    add_x(false);
    return layout;
}

}  // namespace

HessianPass start_hessian_pass(const ModelData& data, const Matrix& dgamma, Index block,
                               const HessianCache* cache) {
    const bool logistic = data.trend == LOGISTIC_TREND;
    const bool multiplicative = data.multiplicative;
    const Index n_trend = Index{data.S} + 2;  // k, m, delta
    // The trend's columns vary with the parameters when the trend is logistic or when they are
    // scaled by the multiplier.
    JacobianLayout layout = jacobian_layout(data, logistic || multiplicative);
    const Index n_columns = static_cast<Index>(layout.parameters.size());
    const Index n_trend_columns = static_cast<Index>(layout.trend.size());
    // Non-logistic passes get zero-sized logistic scratch and accumulators.
    const Index logistic_block = logistic ? block : 0;
    const Index logistic_trend = logistic ? n_trend : 0;
    // The accumulators start at zero. The per-block scratch matrices are left uninitialised
    // because each block overwrites the rows it uses. The fixed Gram block counts as known only
    // when a filled cache was passed.
    return HessianPass{std::move(layout),
                       logistic ? dgamma : Matrix(),
                       cache != nullptr && cache->filled,
                       Matrix::Zero(n_columns, n_columns),
                       Vector::Zero(n_columns),
                       Matrix::Zero(multiplicative ? n_trend_columns : 0, multiplicative ? data.K : 0),
                       Matrix::Zero(logistic_trend, logistic_trend),
                       Matrix::Zero(logistic_trend, logistic_trend),
                       Vector::Zero(logistic ? data.S : 0),
                       Matrix(block, n_columns),
                       Matrix(logistic_block, logistic_trend),
                       Matrix(logistic_block, logistic_trend),
                       Matrix(logistic_block, logistic_trend)};
}

// Must be called with a block of at most the row count given to start_hessian_pass, since J is the
// top rows of that scratch.
void add_hessian_block(HessianPass& pass, const ModelData& data, const BlockRows& b) {
    const Index rows = b.t.size();
    const Index S = data.S;
    const bool logistic = data.trend == LOGISTIC_TREND;
    const bool multiplicative = data.multiplicative;
    const JacobianLayout& layout = pass.layout;
    // Every column of J is written below, the trend columns first and then one column per x
    // column, before any product reads it.
    auto J = pass.jacobian.topRows(rows);
    auto J_trend = J.middleCols(layout.trend_position, static_cast<Index>(layout.trend.size()));

    // The trend's Jacobian G = dg / d(k, m, delta), held in J's trend columns.
    if (logistic) {
        auto dz = pass.dz.topRows(rows);
        logistic_jacobian_factors(b.A, pass.dgamma, b.rate, b.t_minus_offset,
                                  pass.d_offset.topRows(rows), dz);
        // The logistic trend's derivatives are dz with each row scaled by the block's weight.
        J_trend = (dz.array().colwise() * b.weight.array()).matrix();
    } else if (data.trend == FLAT_TREND) {
        // The flat trend has only m's column, whose derivative is 1 in every row.
        J_trend.col(0).setOnes();
    } else {
        J_trend.col(0) = b.t;
        J_trend.col(1).setOnes();
        for (Index j = 0; j < S; ++j) {
            // The derivative in delta_j is (t - changepoint_j) from changepoint j on and 0 before
            // it.
            J_trend.col(2 + j) =
                b.A.col(j).cwiseProduct((b.t.array() - data.changepoints_t[j]).matrix());
        }
    }

    // Second derivatives of the prediction, folded with the residuals.
    if (multiplicative) {
        // The cross terms use the trend Jacobian before it is scaled by the multiplier below; the
        // scaling must come after this and the logistic terms.
        for (const ColumnRun& run : data.runs) {
            if (run.effect == 0) {
                pass.cross.middleCols(run.start, run.length).noalias() +=
                    J_trend.transpose() *
                    (b.residuals.asDiagonal() * b.x.middleCols(run.start, run.length));
            }
        }
    }
    if (logistic) {
        // Each row's residual is scaled by the multiplier when the model is multiplicative.
        const Eigen::ArrayXd c =
            multiplicative ? Eigen::ArrayXd(b.residuals.array() * b.multiplier.array())
                           : Eigen::ArrayXd(b.residuals.array());
        const auto w = b.weight.array();
        const auto dz = pass.dz.topRows(rows);
        const auto d_offset = pass.d_offset.topRows(rows);
        // d2 g = w' dz dz^T + w d2 z, with w' = w (1 - 2 sigmoid) and
        // d2 z = -(d_rate d_offset^T + d_offset d_rate^T) - rate d2 offset.
        const Eigen::ArrayXd sigmoid =
            (b.t_minus_offset.array() * b.rate.array()).unaryExpr(&logistic_sigmoid);
        auto scaled = pass.scaled.topRows(rows);
        scaled = (dz.array().colwise() * (c * w * (1.0 - 2.0 * sigmoid))).matrix();
        // This adds the w' dz dz^T part, summed over rows with weight c.
        pass.curvature.noalias() += dz.transpose() * scaled;
        scaled = (d_offset.array().colwise() * (c * w)).matrix();
        // The rate's derivative is 1 in k (row 0) and A's column in each delta (the bottom S
        // rows). Row 1, for m, gets nothing.
        pass.mixed.row(0) += scaled.colwise().sum();
        pass.mixed.bottomRows(S).noalias() += b.A.transpose() * scaled;
        // These per-changepoint weights feed logistic_gamma_hessian in finish_hessian_pass, for
        // the rate times d2 offset term.
        pass.gamma_weights.noalias() += b.A.transpose() * (c * w * b.rate.array()).matrix();
    }

    // The prediction's Jacobian: the trend's columns scaled by the multiplier, the
    // multiplicative columns by the trend.
    if (multiplicative) {
        // From here on J holds the derivatives of the full prediction. The trend columns are
        // scaled by the multiplier.
        J_trend = (J_trend.array().colwise() * b.multiplier.array()).matrix();
    }
    for (Index j = 0; j < data.K; ++j) {
        auto column = J.col(layout.x_position[static_cast<std::size_t>(j)]);
        if (multiplicative && data.s_m[j] != 0.0) {
            // A multiplicative column's derivative is x_j times the trend; an additive column's is
            // x_j itself.
            column = b.x.col(j).cwiseProduct(b.trend);
        } else {
            column = b.x.col(j);
        }
    }
    const Index n_varying = layout.varying;
    const Index n_fixed = J.cols() - n_varying;
    const auto varying = J.leftCols(n_varying);
    const auto fixed = J.rightCols(n_fixed);
    // rankUpdate writes only the lower triangle. finish_hessian_pass completes the matrix through
    // selfadjointView.
    pass.gram.topLeftCorner(n_varying, n_varying).selfadjointView<Eigen::Lower>().rankUpdate(
        varying.transpose());
    pass.gram.bottomLeftCorner(n_fixed, n_varying).noalias() += fixed.transpose() * varying;
    // Once the cache holds the fixed-by-fixed block, this block is not accumulated;
    // finish_hessian_pass copies it back in.
    if (!pass.fixed_gram_known) {
        pass.gram.bottomRightCorner(n_fixed, n_fixed).selfadjointView<Eigen::Lower>().rankUpdate(
            fixed.transpose());
    }
    // J^T r feeds the mixed derivatives with the noise parameter.
    pass.jacobian_residuals.noalias() += J.transpose() * b.residuals;
}

Matrix finish_hessian_pass(HessianPass& pass, const ModelData& data, const ModelParams& p,
                           double sum_squared, HessianCache* cache) {
    const Index S = data.S;
    const Index K = data.K;
    const Index n_trend = S + 2;
    const Index n = n_trend + K + 1;
    const double sigma2 = p.sigma_obs * p.sigma_obs;
    const JacobianLayout& layout = pass.layout;
    const Index n_fixed = pass.gram.rows() - layout.varying;
    // With an empty cache, the first pass stores the fixed block; every later pass with the same
    // cache copies the stored block back.
    if (cache != nullptr) {
        if (cache->filled) {
            pass.gram.bottomRightCorner(n_fixed, n_fixed) = cache->fixed_gram;
        } else {
            cache->fixed_gram = pass.gram.bottomRightCorner(n_fixed, n_fixed);
            cache->filled = true;
        }
    }

    // J^T J in the parameters' order; the flat trend's k and delta have no column, and no curvature.
    Matrix hessian = Matrix::Zero(n, n);
    const Matrix full_gram = pass.gram.selfadjointView<Eigen::Lower>();
    // Indexing by layout.parameters on both sides scatters J^T J into parameter order. The flat
    // trend's k and deltas keep zero rows and columns.
    hessian(layout.parameters, layout.parameters) = full_gram;
    if (data.trend == LOGISTIC_TREND) {
        // Products of the form D^T W D come out symmetric only up to rounding; the Hessian is
        // made exactly symmetric, as the solvers' factorisations read one triangle.
        Matrix curvature = 0.5 * (pass.curvature + pass.curvature.transpose());
        curvature -= pass.mixed + pass.mixed.transpose();
        curvature -= logistic_gamma_hessian(p.k, p.m, p.delta, data.changepoints_t, pass.gamma_weights);
        // The residual-weighted curvature is subtracted from J^T J.
        hessian.topLeftCorner(n_trend, n_trend) -= curvature;
    }
    if (data.multiplicative) {
        for (Index j = 0; j < K; ++j) {
            if (data.s_m[j] == 0.0) {
                continue;
            }
            for (Index i = 0; i < static_cast<Index>(layout.trend.size()); ++i) {
                const Index parameter = layout.trend[static_cast<std::size_t>(i)];
                // Each cross entry is written on both sides of the diagonal, so the Hessian stays
                // symmetric.
                hessian(parameter, n_trend + j) -= pass.cross(i, j);
                hessian(n_trend + j, parameter) -= pass.cross(i, j);
            }
        }
    }
    // Every entry except the noise parameter's row and column is divided by sigma^2. The priors
    // are added after this, so they are not scaled.
    hessian.topLeftCorner(n - 1, n - 1) /= sigma2;

    // The normal priors on k, m and beta.
    hessian(0, 0) += 1.0 / (data.sigma_k * data.sigma_k);
    hessian(1, 1) += 1.0 / (data.sigma_m * data.sigma_m);
    hessian.diagonal().segment(n_trend, K).array() += 1.0 / data.sigmas.array().square();

    // The noise scale, sigma = exp(zeta).
    Vector zeta_column = Vector::Zero(n - 1);
    // Parameters without a Jacobian column keep a zero in the noise parameter's column.
    zeta_column(layout.parameters) = 2.0 * pass.jacobian_residuals / sigma2;
    hessian.col(n - 1).head(n - 1) = zeta_column;
    hessian.row(n - 1).head(n - 1) = zeta_column.transpose();
    // For example, sigma_obs = 0.5, sum_squared = 1 and a prior scale of 0.5 give 2 / 0.25 + 0.5 /
    // 0.25 = 10.
    hessian(n - 1, n - 1) = 2.0 * sum_squared / sigma2 +
                            2.0 * sigma2 / (data.sigma_obs_prior_scale * data.sigma_obs_prior_scale);
    return hessian;
}

Matrix minus_log_posterior_hessian(const ModelData& data, const VectorView& params,
                                   HessianCache* cache) {
    double value = 0.0;
    Vector gradient(params.size());
    Matrix hessian;
    // The value and gradient are computed alongside the Hessian and then discarded.
    evaluate_objective(data, params, false, value, gradient, &hessian, cache);
    return hessian;
}

}  // namespace morvane
