#include "split_objective.hpp"

#include "design.hpp"
#include "objective.hpp"
#include "validate.hpp"

namespace morvane {

Vector SplitObjective::to_natural(const Vector& z) const {
    Vector natural(Index{S} + K + 3);
    natural.head(2) = z.head(2);
    natural.segment(2, S) = z.segment(2, S) - z.segment(2 + S, S);
    natural.segment(2 + S, K) = z.segment(2 + 2 * Index{S}, K);
    natural[natural.size() - 1] = z[z.size() - 1];
    return natural;
}

double SplitObjective::operator()(const Vector& z, Vector& grad) {
    const Vector natural = to_natural(z);
    double value = 0.0;
    Vector natural_grad(natural.size());
    minus_log_posterior_and_gradient(natural, t, changepoints_t, A, x, y_scaled, sigma_obs_prior_scale,
                                     sigma_k, sigma_m, sigmas, s_m, cap_scaled, trend_indicator,
                                     changepoint_prior_scale, value, natural_grad, false);
    // The Laplace prior in its linear form: every part of every pair counts.
    value += (z.segment(2, S).sum() + z.segment(2 + S, S).sum()) / changepoint_prior_scale;

    // Chain rule through delta_j = p_j - q_j, plus 1 / lambda from the linear term on each part.
    const double rho = 1.0 / changepoint_prior_scale;
    const auto ddelta = natural_grad.segment(2, S).array();
    grad.resize(z.size());
    grad.head(2) = natural_grad.head(2);
    grad.segment(2, S) = ddelta + rho;
    grad.segment(2 + S, S) = rho - ddelta;
    grad.segment(2 + 2 * Index{S}, K) = natural_grad.segment(2 + S, K);
    grad[grad.size() - 1] = natural_grad[natural_grad.size() - 1];

    // NaN is recorded only as the first value: it never compares less than anything.
    if (loss_envelope.empty() || value < loss_envelope.back()) {
        loss_envelope.push_back(value);
    }
    return value;
}

Vector split_params(const Vector& params, int S, int K) {
    const Index n = 2 * Index{S} + K + 3;
    Vector z = Vector::Zero(n);
    z.head(2) = params.head(2);
    // max(d, 0) written so that a NaN keeps its first argument, as the comparison d < 0 is false.
    const auto positive = [](double d) { return d < 0 ? 0.0 : d; };
    z.segment(2, S) = params.segment(2, S).unaryExpr(positive);
    z.segment(2 + S, S) = (-params.segment(2, S)).unaryExpr(positive);
    z.segment(2 + 2 * Index{S}, K) = params.segment(2 + S, K);
    z[n - 1] = params[params.size() - 1];
    return z;
}

SplitObjective make_split_objective(const Vector& params, const VectorView& t,
                                    const VectorView& changepoints_t, const VectorView& t_seasonality,
                                    const VectorView& y_scaled, double sigma_obs_prior_scale,
                                    double sigma_k, double sigma_m, const VectorView& sigmas,
                                    const VectorView& s_m, const VectorView& cap_scaled,
                                    int trend_indicator, double changepoint_prior_scale,
                                    const std::vector<int>& fourier_orders,
                                    const std::vector<double>& seasonality_periods,
                                    const MatrixView& seasonality_conditions,
                                    const MatrixView& data_columns) {
    const Index params_size = params.size();
    const Index S = changepoints_t.size();
    if (S + 3 > params_size) {
        throw std::invalid_argument("params has length " + std::to_string(params_size) +
                                    ", too short for " + std::to_string(S) +
                                    " change points; it needs at least " + std::to_string(S + 3) +
                                    " (k, m, delta, zeta)");
    }
    Matrix A = changepoint_matrix(t, changepoints_t);
    Matrix x = seasonality_matrix(t_seasonality, fourier_orders, seasonality_periods,
                                  seasonality_conditions, data_columns);
    validate_inputs(t, changepoints_t, A, x, y_scaled, sigma_obs_prior_scale, sigma_k, sigma_m,
                    sigmas, s_m, changepoint_prior_scale);
    const int n_changepoints = narrow_count(S, "the number of changepoints");
    const int n_columns = narrow_count(params_size - S - 3, "the number of coefficients in params");
    // The matrices are moved in: the objective is the only holder of them for the whole run.
    return SplitObjective{t,
                          changepoints_t,
                          std::move(A),
                          std::move(x),
                          y_scaled,
                          sigma_obs_prior_scale,
                          sigma_k,
                          sigma_m,
                          sigmas,
                          s_m,
                          cap_scaled,
                          trend_indicator,
                          changepoint_prior_scale,
                          n_changepoints,
                          n_columns,
                          {}};
}

void require_design_width(const SplitObjective& objective) {
    if (objective.x.cols() != objective.K) {
        throw std::invalid_argument("params leaves room for " + std::to_string(objective.K) +
                                    " seasonality coefficients, but the registered seasonalities need " +
                                    std::to_string(objective.x.cols()));
    }
}

}  // namespace morvane
