"""Fit the model to a small embedded series and report the fit.

Six weeks of daily values with a weekly pattern and a change of slope after three weeks, prepared
the way a forecasting front end prepares a series: times scaled to [0, 1], values scaled by their
largest magnitude, changepoints spread over the first 80% of the history, one weekly seasonality
evaluated on the time axis in days.
"""
import time

import numpy as np

import _rizizadi_morvane_second_order as second_order
import rizizadi_morvane_cpp as core

DAILY_VALUES = [
    10.61, 10.46, 11.69, 10.63, 9.41, 8.72, 8.52, 10.28, 11.31, 12.91, 11.22, 9.79, 9.05, 9.28,
    10.38, 11.81, 12.41, 11.43, 10.54, 9.43, 9.83, 11.66, 12.74, 12.91, 12.40, 11.51, 11.32, 11.15,
    12.53, 14.27, 14.20, 13.76, 13.01, 12.31, 12.65, 14.20, 14.52, 16.17, 14.96, 13.65, 13.62, 14.24,
]


def prepared_example(n_changepoints=5, weekly_order=3):
    """The model inputs for the embedded series, and a starting parameter vector."""
    y = np.asarray(DAILY_VALUES)
    days = np.arange(y.size, dtype=float)
    t = days / days[-1]
    y_scaled = y / np.abs(y).max()
    changepoints_t = np.linspace(0.0, 0.8, n_changepoints + 1)[1:]
    n_columns = 2 * weekly_order
    # Start from the straight line through the first and last values, no changes, no seasonality.
    k = y_scaled[-1] - y_scaled[0]
    m = y_scaled[0]
    params = np.concatenate([[k, m], np.zeros(n_changepoints), np.zeros(n_columns), [np.log(0.1)]])
    inputs = dict(
        t=t,
        changepoints_t=changepoints_t,
        t_seasonality=days,
        y_scaled=y_scaled,
        sigma_obs_prior_scale=0.5,
        sigma_k=5.0,
        sigma_m=5.0,
        sigmas=np.full(n_columns, 10.0),
        changepoint_prior_scale=0.05,
        fourier_orders=[weekly_order],
        seasonality_periods=[7.0],
    )
    return params, inputs


def main():
    params, inputs = prepared_example()
    value, gradient = core.minus_log_posterior_and_gradient(params, **inputs)
    print("observations: %d, changepoints: %d, design-matrix columns: %d"
          % (len(inputs["t"]), len(inputs["changepoints_t"]), len(inputs["sigmas"])))
    print("minus log posterior at the start: %.6f" % value)
    print("gradient at the start [k, m, delta(S), beta(K), zeta]:")
    print(np.array2string(gradient, precision=4, max_line_width=100))

    # newton is meant for small problems: below 100 observations it runs too. The second-order
    # solver (the package's default) runs at any size.
    optimizers = [core.optimize] + ([core.newton] if len(inputs["t"]) < 100 else []) + [second_order.minimize]
    for optimizer in optimizers:
        start = time.perf_counter()
        result = optimizer(params, **inputs)
        elapsed = time.perf_counter() - start
        value, _ = core.minus_log_posterior_and_gradient(result.params, **inputs)
        name = "second-order" if optimizer is second_order.minimize else optimizer.__name__
        print("%-12s status %d (%s), %d iterations, minus log posterior %.9f, %.2f ms"
              % (name, result.status, result.status_message, result.n_iterations, value, 1e3 * elapsed))
    print("fitted parameters (second-order solver):")
    print(np.array2string(result.params, precision=4, max_line_width=100))


if __name__ == "__main__":
    main()
