#include "logistic_trend.hpp"

#include <cmath>

namespace morvane {

void logistic_gamma_and_jacobian(double k, double m, const VectorView& delta,
                                 const VectorView& changepoints_t, Vector& gamma, Matrix& dgamma) {
    const Index S = delta.size();
    gamma.resize(S);
    dgamma.setZero(S, S + 2);

    // m_pr is m plus the shifts of all earlier changepoints; dm_pr its derivative.
    double m_pr = m;
    Vector dm_pr = Vector::Zero(S + 2);
    dm_pr[1] = 1.0;
    Vector dc(S + 2);

    // k_before and k_after are the segment rates on either side of changepoint i.
    double k_before = k;
    for (Index i = 0; i < S; ++i) {
        const double k_after = k_before + delta[i];
        const double c = 1.0 - k_before / k_after;
        // Quotient rule on c = 1 - k_before / k_after: both rates move with k and with the deltas
        // before i; only k_after moves with delta_i; nothing moves with m.
        const double shared = -(k_after - k_before) / (k_after * k_after);
        dc.setZero();
        dc[0] = shared;
        dc.segment(2, i).setConstant(shared);
        dc[2 + i] = k_before / (k_after * k_after);

        const double distance = changepoints_t[i] - m_pr;
        gamma[i] = distance * c;
        dgamma.row(i) = distance * dc.transpose() - c * dm_pr.transpose();
        m_pr += gamma[i];
        dm_pr += dgamma.row(i).transpose();
        k_before = k_after;
    }
}

namespace {

// exp never sees a positive argument, so it cannot overflow for any finite z; NaN stays NaN.
double stable_sigmoid(double z) {
    const double e = std::exp(-std::abs(z));
    return z >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

}  // namespace

void logistic_trend_rows(const VectorView& t, const VectorView& cap_scaled, const VectorView& rate,
                         const VectorView& offset, VectorOut trend, VectorOut t_minus_offset,
                         VectorOut weight) {
    t_minus_offset = t - offset;
    const Eigen::ArrayXd sigmoid =
        (t_minus_offset.array() * rate.array()).unaryExpr(&stable_sigmoid);
    trend = cap_scaled.array() * sigmoid;
    weight = trend.array() * (1.0 - sigmoid);
}

void logistic_trend_and_jacobian(double k, double m, const VectorView& delta, const VectorView& t,
                                 const VectorView& cap_scaled, const Matrix& A,
                                 const VectorView& changepoints_t, Vector& trend, Matrix& jacobian) {
    Vector gamma;
    Matrix dgamma;
    logistic_gamma_and_jacobian(k, m, delta, changepoints_t, gamma, dgamma);
    const Index T = t.size();
    const Index S = A.cols();
    const Vector rate = (k + (A * delta).array()).matrix();
    const Vector offset = (m + (A * gamma).array()).matrix();
    Vector t_minus_offset(T);
    Vector weight(T);
    trend.resize(T);
    logistic_trend_rows(t, cap_scaled, rate, offset, trend, t_minus_offset, weight);

    // -d_offset * rate, then + d_rate * (t - offset), then the chain rule through the sigmoid.
    jacobian.resize(T, S + 2);
    jacobian.noalias() = A * dgamma;
    jacobian.col(1).array() += 1.0;
    jacobian = -(jacobian.array().colwise() * rate.array());
    jacobian.col(0) += t_minus_offset;
    jacobian.rightCols(S).array() += A.array().colwise() * t_minus_offset.array();
    jacobian.array().colwise() *= weight.array();
}

}  // namespace morvane
