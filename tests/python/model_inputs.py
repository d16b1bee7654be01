"""The keyword inputs of the native module, built in one place for every test that needs them.

minus_log_posterior_and_gradient, optimize and newton take the same inputs: the observations and
their times, the changepoints, the design matrix (Fourier blocks of the seasonalities, optional
condition columns, extra data columns), one prior scale and one mode per design column, the trend
kind and its capacities, and the prior scales of the trend and the noise. module_inputs() fills in
what follows from the rest (the width K of the design matrix, a prior scale per column, the mode
vector from its description, the trend code from the growth name) and leaves out every optional
argument that the caller does not give, so that the module's own default applies to it.
"""
import numpy as np

from rizizadi_morvane.trend import GROWTH_CODES

# The front end's defaults for the prior scales.
SIGMA_OBS_PRIOR_SCALE = 0.5
SIGMA_K = 5.0
SIGMA_M = 5.0
CHANGEPOINT_PRIOR_SCALE = 0.05
PRIOR_SCALE = 10.0  # of every design column
# Every prior scale 1, the design columns' too.
UNIT_PRIOR_SCALES = dict(sigma_obs_prior_scale=1.0, sigma_k=1.0, sigma_m=1.0, changepoint_prior_scale=1.0,
                         sigmas=1.0)

# The mode of each design column (s_m), by description.
MODES = {
    "additive": lambda K: np.zeros(K),
    "multiplicative": lambda K: np.ones(K),
    "alternating": lambda K: (np.arange(K) % 2).astype(float),  # additive, multiplicative, ...
}


def design_width(fourier_orders=(), n_data=0):
    """K: two columns (sine and cosine) per Fourier order of every seasonality, plus the data
    columns."""
    return 2 * sum(fourier_orders) + n_data


def params_length(S, K):
    """Length of the parameter vector [k, m, delta(S), beta(K), zeta]."""
    return 2 + S + K + 1


def params_vector(k, m, delta=(), beta=(), zeta=0.0):
    """The parameter vector [k, m, delta, beta, zeta]."""
    return np.concatenate([[k, m], delta, beta, [zeta]])


def module_inputs(t, y_scaled, *, params=None, changepoints_t=None, t_seasonality=None, trend=None,
                  cap_scaled=None, fourier_orders=(), seasonality_periods=(), conditions=None,
                  data_columns=None, modes=None, sigmas=None,
                  sigma_obs_prior_scale=SIGMA_OBS_PRIOR_SCALE, sigma_k=SIGMA_K, sigma_m=SIGMA_M,
                  changepoint_prior_scale=CHANGEPOINT_PRIOR_SCALE, include_l1_prior=None):
    """The module's keyword arguments, in the order of its signature (so that their values can
    also be passed by position).

    - params: put first when given (a problem's start or true value), left out otherwise.
    - changepoints_t: a sequence of times (none by default).
    - t_seasonality: one step per observation by default (0, 1, ..., T - 1).
    - trend: the growth name ('linear', 'logistic', 'flat'), passed as its trend_indicator;
      None leaves it out, to the module's default (linear).
    - conditions (seasonality_conditions), data_columns: made column-major, the module's own
      layout; the data columns count in K.
    - modes: None leaves s_m out (all additive); 'additive', 'multiplicative' or 'alternating'
      (0, 1, 0, ...) for every column; or a vector with one 0 or 1 per column.
    - sigmas: a vector with one prior scale per column, or one number for every column
      (PRIOR_SCALE by default).
    - cap_scaled, include_l1_prior: passed when given, left out otherwise.
    Every other array is passed as it is given: values, lengths and shapes are not checked, so
    that a caller can build a deliberately inconsistent call.
    """
    if data_columns is not None:
        data_columns = np.asfortranarray(data_columns)
    K = design_width(fourier_orders, 0 if data_columns is None else data_columns.shape[1])
    if sigmas is None or np.ndim(sigmas) == 0:
        sigmas = np.full(K, PRIOR_SCALE if sigmas is None else float(sigmas))

    inputs = {} if params is None else dict(params=params)
    inputs.update(
        t=t,
        changepoints_t=np.zeros(0) if changepoints_t is None else np.asarray(changepoints_t, dtype=float),
        t_seasonality=np.arange(len(t), dtype=float) if t_seasonality is None else t_seasonality,
        y_scaled=y_scaled,
        sigma_obs_prior_scale=sigma_obs_prior_scale,
        sigma_k=sigma_k,
        sigma_m=sigma_m,
        sigmas=sigmas,
    )
    if modes is not None:
        inputs["s_m"] = MODES[modes](K) if isinstance(modes, str) else np.asarray(modes, dtype=float)
    if cap_scaled is not None:
        inputs["cap_scaled"] = cap_scaled
    if trend is not None:
        inputs["trend_indicator"] = GROWTH_CODES[trend]
    inputs.update(
        changepoint_prior_scale=changepoint_prior_scale,
        fourier_orders=list(fourier_orders),
        seasonality_periods=list(seasonality_periods),
    )
    if conditions is not None:
        inputs["seasonality_conditions"] = np.asfortranarray(conditions)
    if data_columns is not None:
        inputs["data_columns"] = data_columns
    if include_l1_prior is not None:
        inputs["include_l1_prior"] = include_l1_prior
    return inputs
