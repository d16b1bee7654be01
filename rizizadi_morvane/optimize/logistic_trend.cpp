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

Vector logistic_trend(double k, double m, const VectorView& delta, const VectorView& t,
                      const VectorView& cap_scaled, const Matrix& A, const VectorView& changepoints_t,
                      LogisticTrendTerms& terms) {
    logistic_gamma_and_jacobian(k, m, delta, changepoints_t, terms.gamma, terms.dgamma);

    // One pass over A gives both the rate changes (A delta) and the offset shifts (A gamma).
    Matrix coefficients(delta.size(), 2);
    coefficients.col(0) = delta;
    coefficients.col(1) = terms.gamma;
    Matrix shifts(A.rows(), 2);
    shifts.noalias() = A * coefficients;

    terms.rate = (k + shifts.col(0).array()).matrix();
    terms.t_minus_offset = t - (m + shifts.col(1).array()).matrix();
    const Eigen::ArrayXd sigmoid =
        (terms.t_minus_offset.array() * terms.rate.array()).unaryExpr(&stable_sigmoid);
    Vector trend = cap_scaled.array() * sigmoid;
    terms.weight = trend.array() * (1.0 - sigmoid);
    return trend;
}

Vector logistic_trend_jacobian_transpose_times(const LogisticTrendTerms& terms, const Matrix& A,
                                               const VectorView& v) {
    // J^T v = d_rate^T a - d_offset^T b with a = (t - offset) w v and b = rate w v, where
    // d_rate^T a = [sum a, 0, A^T a] and d_offset^T b = dgamma^T (A^T b) + [0, sum b, 0...].
    const Index S = A.cols();
    Matrix weighted(A.rows(), 2);
    weighted.col(0) = terms.t_minus_offset.cwiseProduct(terms.weight).cwiseProduct(v);
    weighted.col(1) = terms.rate.cwiseProduct(terms.weight).cwiseProduct(v);
    Matrix projected(S, 2);
    projected.noalias() = A.transpose() * weighted;

    Vector result(S + 2);
    result[0] = weighted.col(0).sum();
    result[1] = -weighted.col(1).sum();
    result.tail(S) = projected.col(0);
    result.noalias() -= terms.dgamma.transpose() * projected.col(1);
    return result;
}

void logistic_trend_and_jacobian(double k, double m, const VectorView& delta, const VectorView& t,
                                 const VectorView& cap_scaled, const Matrix& A,
                                 const VectorView& changepoints_t, Vector& trend, Matrix& jacobian) {
    LogisticTrendTerms terms;
    trend = logistic_trend(k, m, delta, t, cap_scaled, A, changepoints_t, terms);

    const Index S = A.cols();
    // -d_offset * rate, then + d_rate * (t - offset), then the chain rule through the sigmoid.
    jacobian.resize(A.rows(), S + 2);
    jacobian.noalias() = A * terms.dgamma;
    jacobian.col(1).array() += 1.0;
    jacobian = -(jacobian.array().colwise() * terms.rate.array());
    jacobian.col(0) += terms.t_minus_offset;
    jacobian.rightCols(S).array() += A.array().colwise() * terms.t_minus_offset.array();
    jacobian.array().colwise() *= terms.weight.array();
}

}  // namespace morvane
