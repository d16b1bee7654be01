"""The returned gradient is the exact derivative of the returned value."""
import numpy as np
import pytest

from rizizadi_morvane.trend import GROWTH_CODES

TRENDS = tuple(GROWTH_CODES)

FD_STEP = 1e-6
# Central differences with this step are accurate to about 1e-8 on these problems; an entry is
# judged relative to 1 + its own size, so a slip in any single entry shows.
FD_TOL = 1e-6


def central_differences(problem):
    params = problem.params
    numeric = np.empty_like(params)
    for j in range(len(params)):
        step = np.zeros_like(params)
        step[j] = FD_STEP
        numeric[j] = (problem(params + step)[0] - problem(params - step)[0]) / (2 * FD_STEP)
    return numeric


def gradient_error(analytic, numeric):
    return np.max(np.abs(analytic - numeric) / (1.0 + np.abs(analytic)))


def test_gradient_matches_central_differences(model_problem):
    _, grad = model_problem()
    assert grad.shape == model_problem.params.shape
    assert gradient_error(grad, central_differences(model_problem)) < FD_TOL


@pytest.mark.parametrize("trend", TRENDS)
def test_comparison_flags_a_single_wrong_entry(random_problem, trend):
    problem = random_problem(trend)
    _, grad = problem()
    numeric = central_differences(problem)
    for j in range(len(grad)):
        wrong = grad.copy()
        wrong[j] += 1e-5 * (1.0 + abs(grad[j]))
        assert gradient_error(wrong, numeric) > FD_TOL, j


@pytest.mark.parametrize("trend", TRENDS)
def test_leaving_out_l1_prior_removes_exactly_its_terms(random_problem, trend):
    problem = random_problem(trend, n_changepoints=4)
    delta = problem.params[2:6]
    delta[1] = 0.0  # at the kink the L1 term contributes nothing to the gradient
    lam = problem.inputs["changepoint_prior_scale"]

    value_on, grad_on = problem(include_l1_prior=True)
    value_off, grad_off = problem(include_l1_prior=False)

    assert value_on - value_off == pytest.approx(np.sum(np.abs(delta)) / lam, rel=1e-12)
    np.testing.assert_allclose(grad_on[2:6] - grad_off[2:6], np.sign(delta) / lam, rtol=1e-12,
                               atol=1e-12)
    assert grad_on[3] == grad_off[3]
    np.testing.assert_array_equal(np.delete(grad_on, range(2, 6)), np.delete(grad_off, range(2, 6)))


@pytest.mark.parametrize("trend", TRENDS)
@pytest.mark.parametrize("design", ["additive_seasonal", "mixed_conditioned_data"])
def test_empty_and_all_zero_modes_are_identical(random_problem, trend, design):
    problem = random_problem(trend, design)
    additive = problem(s_m=np.zeros(problem.K))
    default = problem(s_m=np.zeros(0))
    assert additive[0] == default[0]
    np.testing.assert_array_equal(additive[1], default[1])


def test_flat_trend_ignores_delta_and_data_in_k(random_problem):
    problem = random_problem("flat", "multiplicative_with_data", n_changepoints=3,
                           include_l1_prior=False)
    k, sigma_k = problem.params[0], problem.inputs["sigma_k"]
    value, grad = problem()
    assert grad[0] == pytest.approx(k / sigma_k ** 2, rel=1e-14)
    np.testing.assert_array_equal(grad[2:5], np.zeros(3))

    moved = problem.params.copy()
    moved[2:5] = [0.7, -0.4, 0.0]
    moved_value, moved_grad = problem(moved)
    assert moved_value == value
    np.testing.assert_array_equal(moved_grad, grad)


def test_seasonal_features_are_evaluated_at_t_seasonality(objective):
    # y is exactly the seasonal part at the seasonal times, while the trend is zero (k = m = 0):
    # all residuals vanish only if the features are built from t_seasonality rather than t.
    t = np.linspace(0.0, 1.0, 9)
    t_seasonality = np.array([3.0, 11.0, 0.5, 6.0, 2.0, 9.5, 13.0, 4.0, 1.0])
    b_sin, b_cos = 0.6, -0.3
    angle = 2.0 * np.pi * t_seasonality / 7.0
    y = b_sin * np.sin(angle) + b_cos * np.cos(angle)
    sigmas = np.array([2.0, 0.5])
    value, grad = objective(np.array([0.0, 0.0, b_sin, b_cos, 0.0]), t, np.zeros(0), t_seasonality,
                            y, 1.0, 1.0, 1.0, sigmas, changepoint_prior_scale=1.0,
                            fourier_orders=[1], seasonality_periods=[7.0])
    # Only the priors remain: sigma_obs = 1 gives 1/2, the betas b^2 / (2 sigma^2).
    assert value == pytest.approx(0.5 + b_sin ** 2 / 8.0 + b_cos ** 2 / 0.5, rel=1e-12)
    np.testing.assert_allclose(grad, [0.0, 0.0, b_sin / 4.0, b_cos / 0.25, 9.0 + 1.0], rtol=1e-12,
                               atol=1e-12)
