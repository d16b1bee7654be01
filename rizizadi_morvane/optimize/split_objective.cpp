#include "split_objective.hpp"

#include "objective.hpp"

namespace morvane {

Vector SplitObjective::to_natural(const Vector& z) const {
    const Index S = data.S;
    const Index K = data.K;
    Vector natural(Index{S} + K + 3);
    natural.head(2) = z.head(2);
    natural.segment(2, S) = z.segment(2, S) - z.segment(2 + S, S);
    natural.segment(2 + S, K) = z.segment(2 + 2 * Index{S}, K);
    natural[natural.size() - 1] = z[z.size() - 1];
    return natural;
}

double SplitObjective::operator()(const Vector& z, Vector& grad) {
    if (z.size() != 2 * Index{data.S} + data.K + 3) {
        throw std::invalid_argument("the split vector has length " + std::to_string(z.size()) +
                                    " but S=" + std::to_string(data.S) + " and K=" +
                                    std::to_string(data.K) + " require 2S + K + 3");
    }
    const Vector natural = to_natural(z);
    double value = 0.0;
    Vector natural_grad(natural.size());
    minus_log_posterior_and_gradient(data, natural, value, natural_grad, false);
    // The Laplace prior in its linear form: every part of every pair counts.
    const Index S = data.S;
    const Index K = data.K;
    value += (z.segment(2, S).sum() + z.segment(2 + S, S).sum()) / data.changepoint_prior_scale;

    // Chain rule through delta_j = p_j - q_j, plus 1 / lambda from the linear term on each part.
    const double rho = 1.0 / data.changepoint_prior_scale;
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

}  // namespace morvane
