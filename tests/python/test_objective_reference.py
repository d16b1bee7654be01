"""The objective against a plain NumPy transcription of the model's formulas.

The transcription below is deliberately naive (it forms the full logistic Jacobian and the
delta derivative matrix of the linear trend), so that a faster native hot path can be checked
against it on every kind of problem.
"""
import numpy as np
import pytest


def design_matrix(t_seasonality, fourier_orders, seasonality_periods, conditions, data_columns):
    blocks = []
    for i, (order, period) in enumerate(zip(fourier_orders, seasonality_periods)):
        angles = np.outer(t_seasonality, np.arange(1, order + 1) * (2.0 * np.pi / period))
        # sin 1, cos 1, sin 2, cos 2, ...
        block = np.stack([np.sin(angles), np.cos(angles)], axis=2).reshape(len(t_seasonality), -1)
        if conditions.size:
            block = block * conditions[:, [i]]
        blocks.append(block)
    if data_columns.size:
        blocks.append(data_columns)
    return np.hstack(blocks) if blocks else np.zeros((len(t_seasonality), 0))


def logistic_trend(k, m, delta, t, cap, A, changepoints_t):
    """Trend and its Jacobian with respect to [k, m, delta]."""
    S = len(delta)
    rates = np.concatenate([[k], k + np.cumsum(delta)])  # rate after r changepoints
    d_rates = np.zeros((S + 1, S + 2))
    d_rates[:, 0] = 1.0
    d_rates[:, 2:] = np.tril(np.ones((S + 1, S)), -1)
    gamma = np.zeros(S)
    d_gamma = np.zeros((S, S + 2))
    m_pr = m
    d_m_pr = np.zeros(S + 2)
    d_m_pr[1] = 1.0
    for i in range(S):
        c = 1.0 - rates[i] / rates[i + 1]
        dc = -(d_rates[i] * rates[i + 1] - d_rates[i + 1] * rates[i]) / rates[i + 1] ** 2
        gamma[i] = (changepoints_t[i] - m_pr) * c
        d_gamma[i] = (changepoints_t[i] - m_pr) * dc - c * d_m_pr
        m_pr += gamma[i]
        d_m_pr = d_m_pr + d_gamma[i]
    rate = k + A @ delta
    offset = m + A @ gamma
    z = (t - offset) * rate
    sigmoid = np.where(z >= 0, 1.0 / (1.0 + np.exp(-np.abs(z))),
                       np.exp(-np.abs(z)) / (1.0 + np.exp(-np.abs(z))))
    d_offset = A @ d_gamma
    d_offset[:, 1] += 1.0
    d_rate = np.zeros((len(t), S + 2))
    d_rate[:, 0] = 1.0
    d_rate[:, 2:] = A
    dz = d_rate * (t - offset)[:, None] - d_offset * rate[:, None]
    return cap * sigmoid, dz * (cap * sigmoid * (1.0 - sigmoid))[:, None]


def reference_objective(params, t, changepoints_t, t_seasonality, y_scaled, sigma_obs_prior_scale,
                        sigma_k, sigma_m, sigmas, s_m=(), cap_scaled=(), trend_indicator=0,
                        changepoint_prior_scale=None, fourier_orders=(), seasonality_periods=(),
                        seasonality_conditions=np.zeros((0, 0)), data_columns=np.zeros((0, 0)),
                        include_l1_prior=True):
    t, s, y = (np.asarray(a, dtype=float) for a in (t, changepoints_t, y_scaled))
    sigmas, s_m = np.asarray(sigmas, dtype=float), np.asarray(s_m, dtype=float)
    x = design_matrix(np.asarray(t_seasonality, dtype=float), fourier_orders, seasonality_periods,
                      np.asarray(seasonality_conditions, dtype=float),
                      np.asarray(data_columns, dtype=float))
    T, S, K = len(t), len(s), x.shape[1]
    A = (t[:, None] >= s[None, :]).astype(float)
    k, m, delta, beta, zeta = params[0], params[1], params[2:2 + S], params[2 + S:2 + S + K], params[-1]
    sigma2 = np.exp(zeta) ** 2
    lam = changepoint_prior_scale

    if trend_indicator == 1:
        g, jac = logistic_trend(k, m, delta, t, np.asarray(cap_scaled, dtype=float), A, s)
    elif trend_indicator == 2:
        g = np.full(T, m)
        jac = np.zeros((T, 2 + S))
        jac[:, 1] = 1.0
    else:
        g = (k + A @ delta) * t + m - A @ (s * delta)
        jac = np.column_stack([t, np.ones(T), A * (t[:, None] - s[None, :])])

    if s_m.size and np.any(s_m != 0):
        x_sm = x * s_m
        x_sa = x - x_sm
        multiplier = 1.0 + x_sm @ beta
        y_pred = g * multiplier + x_sa @ beta
    else:
        x_sm, x_sa, multiplier = np.zeros_like(x), x, np.ones(T)
        y_pred = g + x @ beta
    r = y - y_pred
    r_scaled = multiplier * r
    ssd = np.sum(r ** 2)

    value = (T * zeta + ssd / (2 * sigma2) + sigma2 / (2 * sigma_obs_prior_scale ** 2)
             + k ** 2 / (2 * sigma_k ** 2) + m ** 2 / (2 * sigma_m ** 2)
             + np.sum(beta ** 2 / (2 * sigmas ** 2)))
    d_trend = -(jac.T @ r_scaled) / sigma2
    d_trend[0] += k / sigma_k ** 2
    d_trend[1] += m / sigma_m ** 2
    if include_l1_prior:
        value += np.sum(np.abs(delta)) / lam
        d_trend[2:] += np.sign(delta) / lam
    d_beta = -(x_sm.T @ (r * g) + x_sa.T @ r) / sigma2 + beta / sigmas ** 2
    d_zeta = T - ssd / sigma2 + sigma2 / sigma_obs_prior_scale ** 2
    return value, np.concatenate([d_trend, d_beta, [d_zeta]])


def test_matches_numpy_transcription(model_problem):
    value, grad = model_problem()
    ref_value, ref_grad = reference_objective(model_problem.params, **model_problem.inputs)
    assert value == pytest.approx(ref_value, rel=1e-12, abs=1e-12)
    # Entries are sums of terms of either sign; judge each against the gradient's scale.
    scale = np.max(np.abs(ref_grad))
    np.testing.assert_allclose(grad, ref_grad, rtol=1e-12, atol=1e-12 * scale)


@pytest.mark.parametrize("params, y, expected", [
    ([0.0, 0.0, 0.0], [1.0, 2.0], (3.0, [-2.0, -3.0, -2.0])),
    ([2.0, 1.0, 0.0], [1.0, 3.0], (3.0, [2.0, 1.0, 3.0])),
])
def test_transcription_reproduces_worked_examples(params, y, expected):
    # Linear trend, no changepoints and no columns, unit scales: the examples worked out by hand.
    value, grad = reference_objective(np.array(params), [0.0, 1.0], [], [0.0, 1.0], y, 1.0, 1.0,
                                      1.0, [], changepoint_prior_scale=1.0)
    assert (value, grad.tolist()) == expected


@pytest.mark.parametrize("trend", ["linear", "logistic", "flat"])
@pytest.mark.parametrize("design", ["mixed_conditioned_data", "zero_modes_conditioned"])
def test_matches_numpy_transcription_across_many_row_blocks(random_problem, trend, design):
    # Long series: the native objective streams its matrices in blocks of rows, so these cases
    # cross many block boundaries, with a last block shorter than the others.
    problem = random_problem(trend, design, n_changepoints=30, T=20011)
    value, grad = problem()
    ref_value, ref_grad = reference_objective(problem.params, **problem.inputs)
    assert value == pytest.approx(ref_value, rel=1e-12)
    np.testing.assert_allclose(grad, ref_grad, rtol=1e-12, atol=1e-12 * np.max(np.abs(ref_grad)))
