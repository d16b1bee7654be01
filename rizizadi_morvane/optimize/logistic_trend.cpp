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

// exp never sees a positive argument, so it cannot overflow for any finite z; NaN stays NaN.
double logistic_sigmoid(double z) {
    const double e = std::exp(-std::abs(z));
    return z >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

Matrix logistic_gamma_hessian(double k, double m, const VectorView& delta,
                              const VectorView& changepoints_t, const VectorView& weights) {
    // The recursion of logistic_gamma_and_jacobian, keeping per changepoint l what the second
    // derivatives are made of: the rates a = k_l and b = k_{l+1}, c_l = 1 - a / b and its gradient,
    // the distance s_l - M_l to the running offset M_l and the offset's gradient dM_l.
    const Index S = delta.size();
    const Index n = S + 2;
    if (S == 0) {
        return Matrix::Zero(n, n);  // no changepoint, no shift
    }
    Vector a(S);
    Vector b(S);
    Vector c(S);
    Vector distance(S);
    Matrix dc = Matrix::Zero(n, S);
    Matrix dM(n, S);
    double m_pr = m;
    Vector dm_pr = Vector::Zero(n);
    dm_pr[1] = 1.0;
    double k_before = k;
    for (Index l = 0; l < S; ++l) {
        const double k_after = k_before + delta[l];
        a[l] = k_before;
        b[l] = k_after;
        c[l] = 1.0 - k_before / k_after;
        const double shared = -(k_after - k_before) / (k_after * k_after);
        dc(0, l) = shared;
        dc.col(l).segment(2, l).setConstant(shared);
        dc(2 + l, l) = k_before / (k_after * k_after);
        distance[l] = changepoints_t[l] - m_pr;
        dM.col(l) = dm_pr;
        const double gamma = distance[l] * c[l];
        dm_pr += distance[l] * dc.col(l) - c[l] * dm_pr;
        m_pr += gamma;
        k_before = k_after;
    }

    // d2 gamma_l = E_l - c_l * sum_{p<l} d2 gamma_p, with the explicit part
    //   E_l = distance_l d2c_l - (dM_l dc_l^T + dc_l dM_l^T),
    //   d2c_l = (da db^T + db da^T) / b^2 - 2 a db db^T / b^3,
    // where da (db) has ones at k and at the deltas before l (up to and including l): the rates are
    // linear in the parameters. The adjoint of that recursion, omega_l = w_l - sum_{p>l} c_p omega_p,
    // turns the weighted sum into sum_l omega_l E_l without forming any d2 gamma_l.
    Vector omega(S);
    double later = 0.0;
    for (Index l = S - 1; l >= 0; --l) {
        omega[l] = weights[l] - later;
        later += c[l] * omega[l];
    }
    Matrix da = Matrix::Zero(n, S);
    for (Index l = 0; l < S; ++l) {
        da(0, l) = 1.0;
        da.col(l).segment(2, l).setOnes();
    }
    Matrix db = da;
    db.bottomRows(S).diagonal().setOnes();

    const Vector scaled = omega.cwiseProduct(distance);
    const Vector alpha = scaled.cwiseQuotient(b.cwiseAbs2());
    const Vector beta = (2.0 * scaled.cwiseProduct(a)).cwiseQuotient(b.cwiseAbs2().cwiseProduct(b));
    // Half of the sum: it is P + P^T.
    Matrix half = da * alpha.asDiagonal() * db.transpose();
    half.noalias() -= 0.5 * (db * beta.asDiagonal() * db.transpose());
    half.noalias() -= dM * omega.asDiagonal() * dc.transpose();
    return half + half.transpose();
}

void logistic_trend_rows(const VectorView& t, const VectorView& cap_scaled, const VectorView& rate,
                         const VectorView& offset, VectorOut trend, VectorOut t_minus_offset,
                         VectorOut weight) {
    t_minus_offset = t - offset;
    const Eigen::ArrayXd sigmoid =
        (t_minus_offset.array() * rate.array()).unaryExpr(&logistic_sigmoid);
    trend = cap_scaled.array() * sigmoid;
    weight = trend.array() * (1.0 - sigmoid);
}

void logistic_jacobian_factors(const MatrixView& A, const Matrix& dgamma, const VectorView& rate,
                               const VectorView& t_minus_offset, Eigen::Ref<Matrix> d_offset,
                               Eigen::Ref<Matrix> dz) {
    // -d_offset * rate, then + d_rate * (t - offset).
    d_offset.noalias() = A * dgamma;
    d_offset.col(1).array() += 1.0;
    dz = -(d_offset.array().colwise() * rate.array()).matrix();
    dz.col(0) += t_minus_offset;
    dz.rightCols(A.cols()).array() += A.array().colwise() * t_minus_offset.array();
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

    // dz, then the chain rule through the sigmoid.
    Matrix d_offset(T, S + 2);
    jacobian.resize(T, S + 2);
    logistic_jacobian_factors(A, dgamma, rate, t_minus_offset, d_offset, jacobian);
    jacobian.array().colwise() *= weight.array();
}

}  // namespace morvane
