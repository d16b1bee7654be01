"""Realistic fitting problems, prepared the way a forecasting front end prepares a series.

Times are scaled to [0, 1], values by their largest magnitude, changepoints spread evenly over the
first 80% of the history; seasonalities are evaluated on the time axis in days. Each problem is a
plain dict of the module's keyword arguments plus a starting `params`.
"""
import numpy as np

from model_inputs import module_inputs, params_vector

WEEKLY = (7.0, 3)
YEARLY = (365.25, 10)


def make_problem(T, S, trend="linear", mode="additive", yearly=None, conditional=False,
                 regressors=0, seed=0, noise=0.05):
    """One problem: `trend` linear/logistic/flat, `mode` additive/multiplicative/mixed."""
    rng = np.random.default_rng(seed)
    days = np.arange(T, dtype=float)
    t = days / max(days[-1], 1.0)
    if yearly is None:
        yearly = T >= 2 * 365

    # The series itself: a trend with a few changes of slope, seasonal patterns and regressors.
    knots = np.sort(rng.uniform(0.1, 0.9, 3))
    slope_changes = rng.normal(0.0, 0.6, 3)
    base_trend = 1.0 + 0.8 * t + (np.maximum(t[:, None] - knots, 0.0) * slope_changes).sum(axis=1)
    if trend == "logistic":
        cap = np.full(T, 2.0 * base_trend.max())
        level = cap / (1.0 + np.exp(-4.0 * (t - 0.5)))
    elif trend == "flat":
        cap = None
        level = np.full(T, 1.5)
    else:
        cap = None
        level = base_trend
    weekly_pattern = 0.15 * np.sin(2 * np.pi * days / 7.0) + 0.05 * np.cos(4 * np.pi * days / 7.0)
    yearly_pattern = 0.3 * np.sin(2 * np.pi * days / 365.25 + 1.0) if yearly else 0.0
    seasonal = weekly_pattern + yearly_pattern
    data = rng.normal(size=(T, regressors)) if regressors else np.zeros((T, 0))
    effects = data @ rng.normal(0.0, 0.2, regressors) if regressors else 0.0
    if mode == "multiplicative":
        y = level * (1.0 + 0.3 * seasonal + 0.1 * effects)
    elif mode == "mixed":
        y = level * (1.0 + 0.3 * weekly_pattern) + yearly_pattern + 0.2 * effects
    else:
        y = level + seasonal + 0.2 * effects
    y = y + noise * rng.normal(size=T) * np.abs(y).mean()
    if cap is not None:
        cap = np.maximum(cap, 1.2 * y.max())  # the capacity stays above the data

    scale = np.abs(y).max()
    seasonalities = [WEEKLY] + ([YEARLY] if yearly else [])
    periods = [p for p, _ in seasonalities]
    orders = [o for _, o in seasonalities]
    K_fourier = 2 * sum(orders)
    conditions = np.zeros((0, 0))
    if conditional:
        # The weekly pattern only in the first half of each year (of each 100 days for short series).
        cycle = 365.25 if yearly else 100.0
        on = ((days % cycle) < cycle / 2).astype(float)
        conditions = np.column_stack([on] + [np.ones(T)] * (len(orders) - 1))
    K = K_fourier + regressors
    if mode == "mixed":
        modes = np.zeros(K)
        modes[: 2 * orders[0]] = 1.0  # weekly multiplicative, the rest additive
    else:
        modes = "multiplicative" if mode == "multiplicative" else "additive"
    sigmas = np.full(K, 10.0)
    if regressors:
        sigmas[K_fourier:] = 5.0

    y_scaled = y / scale
    cap_scaled = None if cap is None else cap / scale
    changepoints_t = np.linspace(0.0, 0.8, S + 1)[1:] if S else np.zeros(0)
    # Every optional argument is given, empty where it does not apply, as the front end does.
    return module_inputs(
        t, y_scaled, params=starting_params(t, y_scaled, S, K, trend, cap_scaled),
        changepoints_t=changepoints_t, t_seasonality=days, trend=trend,
        cap_scaled=np.zeros(0) if cap_scaled is None else cap_scaled, fourier_orders=orders,
        seasonality_periods=periods, conditions=conditions,
        data_columns=data if regressors else np.zeros((0, 0)), modes=modes, sigmas=sigmas,
        sigma_obs_prior_scale=0.5, sigma_k=5.0, sigma_m=5.0, changepoint_prior_scale=0.05)


def starting_params(t, y_scaled, S, K, trend, cap_scaled):
    """The usual starting point: the trend through the first and last values, nothing else."""
    if trend == "logistic":
        # Invert the logistic at both ends and solve for rate and offset.
        r0 = np.log(cap_scaled[0] / y_scaled[0] - 1.0)
        r1 = np.log(cap_scaled[-1] / y_scaled[-1] - 1.0)
        k = r0 - r1 if r0 != r1 else 1.0
        m = r0 / k
    elif trend == "flat":
        k, m = 0.0, y_scaled.mean()
    else:
        k = (y_scaled[-1] - y_scaled[0]) / (t[-1] - t[0])
        m = y_scaled[0] - k * t[0]
    return params_vector(k, m, np.zeros(S), np.zeros(K))


# The table the optimizers are held to: every trend kind and column mode, weekly and yearly
# seasonality, a conditional seasonality, regressors; T from 20 to 20,000 and S from 0 to 50.
TABLE = [
    dict(T=20, S=0, trend="linear", mode="additive"),
    dict(T=30, S=3, trend="flat", mode="additive", regressors=1),
    dict(T=40, S=5, trend="logistic", mode="multiplicative"),
    dict(T=60, S=10, trend="linear", mode="mixed", conditional=True),
    dict(T=90, S=25, trend="linear", mode="multiplicative", regressors=2),
    dict(T=200, S=25, trend="logistic", mode="additive", conditional=True),
    dict(T=365, S=25, trend="flat", mode="mixed", regressors=1),
    dict(T=800, S=25, trend="linear", mode="additive"),
    dict(T=1000, S=50, trend="linear", mode="multiplicative", conditional=True),
    dict(T=1500, S=25, trend="logistic", mode="mixed", regressors=2),
    dict(T=2000, S=0, trend="linear", mode="mixed"),
    dict(T=3000, S=50, trend="logistic", mode="multiplicative"),
    dict(T=5000, S=25, trend="linear", mode="additive", conditional=True, regressors=1),
    dict(T=10000, S=25, trend="flat", mode="multiplicative"),
    dict(T=20000, S=25, trend="linear", mode="mixed", regressors=2),
    dict(T=20000, S=50, trend="logistic", mode="additive"),
]


def problem_id(case):
    extras = [k for k in ("conditional",) if case.get(k)]
    if case.get("regressors"):
        extras.append("reg%d" % case["regressors"])
    return "-".join(["T%d" % case["T"], "S%d" % case["S"], case["trend"], case["mode"]] + extras)
