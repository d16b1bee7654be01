"""Input errors: which check fails first, and the exact message it reports."""
import numpy as np
import pytest

from model_inputs import UNIT_PRIOR_SCALES, module_inputs

NAN, INF = float("nan"), float("inf")


def base_inputs():
    """Four observations at times 0 to 3 (seasonal times the same), two changepoints, one
    seasonality of order 1 (K = 2), every prior scale 1: all valid."""
    return module_inputs(np.array([0.0, 1.0, 2.0, 3.0]), np.array([0.1, 0.2, 0.3, 0.4]),
                         params=np.zeros(7), changepoints_t=[0.5, 1.5], fourier_orders=[1],
                         seasonality_periods=[7.0], **UNIT_PRIOR_SCALES)


def call(objective, **overrides):
    kwargs = base_inputs()
    kwargs.update(overrides)
    return objective(**kwargs)


ORDER_MSG = ("fourier_orders[{}] is {}; every Fourier order must be positive (a component with no "
             "columns should be left out instead)")
PERIOD_MSG = "seasonality_periods[{}] is {}; every period must be positive and finite"
CONDITIONS_MSG = ("seasonality_conditions is {} but there are {} observations and {} seasonalities; "
                  "it needs one column per seasonality, in the same order, or none at all")
PARAMS_MSG = ("params has length {}, but S={} and K={} require {}. The layout is "
              "[k, m, delta(S), beta(K), zeta], length 2 + S + K + 1.")
TREND_MSG = "trend_indicator is {}; it must be 0 (linear), 1 (logistic) or 2 (flat)"
CAP_MSG = "cap_scaled has {} entries but t has 4; logistic growth needs one capacity per observation"
EMPTY_T_MSG = "t is empty; there is nothing to fit"
Y_MSG = ("y_scaled has 3 entries but t has 4; they index the same observations and must be the "
         "same length")
SIGMAS_POSITIVE_MSG = "every entry of sigmas must be positive"
S_M_VALUES_MSG = "s_m must hold only 0 (additive) or 1 (multiplicative)"
SCALES_MSG = "sigma_k and sigma_m must be positive"
NO_COLUMNS = dict(fourier_orders=[], seasonality_periods=[], sigmas=np.zeros(0))

ERRORS = [
    # Design matrix: seasonalities, conditions, data columns.
    ("orders_vs_periods", dict(fourier_orders=[1, 2]),
     "fourier_orders has 2 entries but seasonality_periods has 1; there must be one period per "
     "seasonality"),
    ("order_zero", dict(fourier_orders=[1, 0], seasonality_periods=[7.0, 3.0]),
     ORDER_MSG.format(1, 0)),
    ("order_negative", dict(fourier_orders=[-2]), ORDER_MSG.format(0, -2)),
    ("period_zero", dict(seasonality_periods=[0.0]), PERIOD_MSG.format(0, "0.000000")),
    ("period_negative", dict(seasonality_periods=[-7.0]), PERIOD_MSG.format(0, "-7.000000")),
    ("period_nan", dict(seasonality_periods=[NAN]), PERIOD_MSG.format(0, "nan")),
    ("period_inf", dict(seasonality_periods=[INF]), PERIOD_MSG.format(0, "inf")),
    ("period_second", dict(fourier_orders=[1, 1], seasonality_periods=[7.0, -0.5]),
     PERIOD_MSG.format(1, "-0.500000")),
    ("order_before_period_of_same_index", dict(fourier_orders=[0], seasonality_periods=[0.0]),
     ORDER_MSG.format(0, 0)),
    ("earlier_period_before_later_order",
     dict(fourier_orders=[1, 0], seasonality_periods=[-1.0, 7.0]), PERIOD_MSG.format(0, "-1.000000")),
    ("conditions_columns", dict(seasonality_conditions=np.ones((4, 2))),
     CONDITIONS_MSG.format("4x2", 4, 1)),
    ("conditions_rows", dict(seasonality_conditions=np.ones((3, 1))),
     CONDITIONS_MSG.format("3x1", 4, 1)),
    ("conditions_rows_follow_t_seasonality",
     dict(t_seasonality=np.arange(5.0), seasonality_conditions=np.ones((4, 1))),
     CONDITIONS_MSG.format("4x1", 5, 1)),
    ("conditions_without_seasonalities",
     dict(NO_COLUMNS, params=np.zeros(5), seasonality_conditions=np.ones((4, 1))),
     CONDITIONS_MSG.format("4x1", 4, 0)),
    ("data_rows", dict(data_columns=np.ones((3, 1))),
     "data_columns has 3 rows but there are 4 observations"),
    ("data_columns_without_rows", dict(data_columns=np.zeros((0, 2))),
     "data_columns has 0 rows but there are 4 observations"),
    # Consistency of the inputs and the prior scales.
    ("t_empty", dict(t=np.zeros(0)), EMPTY_T_MSG),
    ("t_empty_everything_empty",
     dict(NO_COLUMNS, params=np.zeros(0), t=np.zeros(0), changepoints_t=np.zeros(0),
          t_seasonality=np.zeros(0), y_scaled=np.zeros(0)), EMPTY_T_MSG),
    ("y_length", dict(y_scaled=np.array([0.1, 0.2, 0.3])), Y_MSG),
    ("seasonality_rows", dict(t_seasonality=np.array([0.0, 1.0, 2.0])),
     "the seasonality matrix has 3 rows but t has 4; t_seasonality must cover the same "
     "observations as t"),
    ("sigmas_length", dict(sigmas=np.array([1.0])),
     "sigmas has 1 entries but the design matrix has 2 columns; there must be one prior scale per "
     "column"),
    ("sigmas_zero", dict(sigmas=np.array([1.0, 0.0])), SIGMAS_POSITIVE_MSG),
    ("sigmas_negative_before_nan", dict(sigmas=np.array([-1.0, NAN])), SIGMAS_POSITIVE_MSG),
    ("s_m_length", dict(s_m=np.array([1.0])),
     "s_m has 1 entries but the design matrix has 2 columns; there must be one mode indicator per "
     "column, or none at all"),
    ("s_m_half", dict(s_m=np.array([0.5, 0.0])), S_M_VALUES_MSG),
    ("s_m_nan", dict(s_m=np.array([1.0, NAN])), S_M_VALUES_MSG),
    ("changepoint_prior_scale_zero", dict(changepoint_prior_scale=0.0),
     "changepoint_prior_scale must be positive"),
    ("changepoint_prior_scale_nan", dict(changepoint_prior_scale=NAN),
     "changepoint_prior_scale must be positive"),
    ("sigma_obs_prior_scale_negative", dict(sigma_obs_prior_scale=-1.0),
     "sigma_obs_prior_scale must be positive"),
    ("sigma_obs_prior_scale_nan", dict(sigma_obs_prior_scale=NAN),
     "sigma_obs_prior_scale must be positive"),
    ("sigma_k_nan", dict(sigma_k=NAN), SCALES_MSG),
    ("sigma_m_zero", dict(sigma_m=0.0), SCALES_MSG),
    # Length of the parameter vector.
    ("params_short", dict(params=np.zeros(7), data_columns=np.ones((4, 1)), sigmas=np.ones(3)),
     PARAMS_MSG.format(7, 2, 3, 8)),
    ("params_long", dict(params=np.zeros(8)), PARAMS_MSG.format(8, 2, 2, 7)),
    ("params_without_changepoints_or_columns",
     dict(NO_COLUMNS, params=np.zeros(4), changepoints_t=np.zeros(0)), PARAMS_MSG.format(4, 0, 0, 3)),
    # Trend kind and capacities.
    ("trend_three", dict(trend_indicator=3), TREND_MSG.format(3)),
    ("trend_negative", dict(trend_indicator=-1), TREND_MSG.format(-1)),
    ("logistic_cap_short", dict(trend_indicator=1, cap_scaled=np.ones(3)), CAP_MSG.format(3)),
    ("logistic_cap_missing", dict(trend_indicator=1), CAP_MSG.format(0)),
    # Which check wins when several fail.
    ("seasonality_before_params_length", dict(seasonality_periods=[0.0], params=np.zeros(3)),
     PERIOD_MSG.format(0, "0.000000")),
    ("seasonality_before_empty_t",
     dict(fourier_orders=[0], t=np.zeros(0), t_seasonality=np.zeros(0), y_scaled=np.zeros(0)),
     ORDER_MSG.format(0, 0)),
    ("y_scaled_before_sigmas", dict(y_scaled=np.array([0.1, 0.2, 0.3]), sigmas=np.ones(1)), Y_MSG),
    ("scales_before_params_length", dict(sigma_k=0.0, params=np.zeros(3)), SCALES_MSG),
    ("params_length_before_trend", dict(trend_indicator=3, params=np.zeros(3)),
     PARAMS_MSG.format(3, 2, 2, 7)),
    ("params_length_before_cap", dict(trend_indicator=1, params=np.zeros(3)),
     PARAMS_MSG.format(3, 2, 2, 7)),
    ("validation_before_trend", dict(trend_indicator=3, sigma_m=0.0), SCALES_MSG),
]


@pytest.mark.parametrize("overrides, message", [row[1:] for row in ERRORS],
                         ids=[row[0] for row in ERRORS])
def test_error_message(objective, overrides, message):
    with pytest.raises(ValueError) as excinfo:
        call(objective, **overrides)
    assert str(excinfo.value) == message


ACCEPTED = [
    ("sigmas_nan_passes", dict(sigmas=np.array([1.0, NAN]))),
    ("sigmas_inf_passes", dict(sigmas=np.array([1.0, INF]))),
    ("s_m_zero_and_one", dict(s_m=np.array([-0.0, 1.0]))),
    ("scales_inf", dict(changepoint_prior_scale=INF, sigma_obs_prior_scale=INF, sigma_k=INF,
                        sigma_m=INF)),
    ("linear_ignores_short_cap", dict(trend_indicator=0, cap_scaled=np.ones(1))),
    ("flat_ignores_missing_cap", dict(trend_indicator=2)),
    ("logistic_with_cap", dict(trend_indicator=1, cap_scaled=np.ones(4), params=np.ones(7))),
    ("conditions_without_columns", dict(seasonality_conditions=np.zeros((4, 0)))),
    ("conditions_without_rows", dict(seasonality_conditions=np.zeros((0, 1)))),
    ("data_columns_without_columns", dict(data_columns=np.zeros((4, 0)))),
    ("data_columns_short_but_empty", dict(data_columns=np.zeros((3, 0)))),
    ("no_seasonalities_or_data", dict(NO_COLUMNS, params=np.zeros(5))),
    ("no_changepoints", dict(changepoints_t=np.zeros(0), params=np.zeros(5))),
    ("unsorted_changepoints", dict(changepoints_t=np.array([2.5, 0.5]))),
]


@pytest.mark.parametrize("overrides", [row[1] for row in ACCEPTED], ids=[row[0] for row in ACCEPTED])
def test_accepted_edge_inputs(objective, overrides):
    value, grad = call(objective, **overrides)
    assert isinstance(value, float)
    assert grad.shape == (len(overrides.get("params", base_inputs()["params"])),)


OVERSIZED = [
    ("two_huge_orders", dict(fourier_orders=[2 ** 30, 2 ** 30], seasonality_periods=[7.0, 3.0]),
     "fourier_orders"),
    ("one_order_of_2_to_30", dict(fourier_orders=[2 ** 30]), "fourier_orders"),
    ("largest_orders", dict(fourier_orders=[2 ** 31 - 1, 2 ** 31 - 1], seasonality_periods=[7.0, 3.0]),
     "fourier_orders"),
    ("orders_summing_past_2_to_31", dict(fourier_orders=[2 ** 30 + 1, 2 ** 30 - 1, 5],
                                         seasonality_periods=[7.0, 3.0, 1.0]), "fourier_orders"),
    ("orders_and_data_columns", dict(fourier_orders=[2 ** 30 - 1], data_columns=np.ones((4, 2))),
     "data_columns"),
]


@pytest.mark.parametrize("overrides, named", [row[1:] for row in OVERSIZED],
                         ids=[row[0] for row in OVERSIZED])
def test_oversized_design_is_refused_before_allocation(objective, overrides, named):
    # The width of the design matrix would not fit a 32-bit count; this must be an input error
    # naming the argument, never an attempt to allocate.
    with pytest.raises(ValueError) as excinfo:
        call(objective, **overrides)
    assert named in str(excinfo.value)
