"""The options written once: the definition's list is the facade's and the command line's, and
the components added without a mode or prior scale take the model's at the fit."""
import inspect

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, ModelDefinition
from rizizadi_morvane import axis, checks
from rizizadi_morvane.cli import NO_RESIDUAL_AR, _definition, build_parser, model_options
from rizizadi_morvane.definition import GROWTHS, INTERVAL_METHODS, OPTIMIZERS, OPTION_DEFAULTS, OPTION_NAMES, SETTINGS
from rizizadi_morvane.residuals import KINDS
from rizizadi_morvane.transforms import TRANSFORMS


def monthly(n=48, seed=0):
    rng = np.random.default_rng(seed)
    steps = np.arange(n)
    price = np.cos(steps / 3.0)
    y = 100 + 0.8 * steps + 8 * np.sin(2 * np.pi * steps / 12) + 3 * price + rng.normal(0, 1.0, n)
    return pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=n, freq="MS"), "y": y, "price": price})


def test_the_forecaster_takes_the_definition_s_options_in_order_with_its_defaults():
    parameters = list(inspect.signature(Forecaster.__init__).parameters.values())[1:]
    assert [(p.name, p.default) for p in parameters] == list(OPTION_DEFAULTS.items())


@pytest.mark.parametrize("option", OPTION_NAMES)
def test_every_option_reads_and_sets_the_definition(option):
    model = Forecaster()
    assert getattr(model, option) == OPTION_DEFAULTS[option]
    with pytest.raises((TypeError, ValueError), match=option):
        setattr(model, option, object())  # checked by the definition, which names the option
    assert model.definition == ModelDefinition()


def test_the_command_line_s_defaults_are_the_definition_s():
    options = model_options(build_parser().parse_args(["series.csv"]))
    assert options == {name: OPTION_DEFAULTS[name] for name in options}
    assert options["seed"] is None  # a new draw each run, as in the library
    # Equal, the record of the options given included: the flags left out are left at their
    # defaults, for the data to choose.
    assert _definition(build_parser().parse_args(["series.csv"])) == ModelDefinition()


@pytest.mark.parametrize("flag, allowed", [
    ("--growth", GROWTHS), ("--seasonality-mode", checks.MODES), ("--transform", TRANSFORMS),
    ("--residual-ar", KINDS + (NO_RESIDUAL_AR,)), ("--interval-method", INTERVAL_METHODS), ("--optimizer", OPTIMIZERS),
    ("--settings", SETTINGS),
])
def test_the_command_line_s_choices_are_the_definition_s(flag, allowed):
    action = next(a for a in build_parser()._actions if flag in a.option_strings)
    assert tuple(action.choices) == tuple(allowed)
    for value in allowed:  # each choice makes a definition
        options = model_options(build_parser().parse_args(["series.csv", flag, value]))
        ModelDefinition(**options)


ADDED = {
    "seasonality": lambda model: model.add_seasonality("quarterly", 91.3, 2),
    "regressor": lambda model: model.add_regressor("price"),
    "event": lambda model: model.add_event("fair", ["2016-06-01", "2017-06-01"]),
}
PRIOR_SCALE_OPTION = {"seasonality": "seasonality_prior_scale", "regressor": "regressor_prior_scale",
                      "event": "event_prior_scale"}


@pytest.mark.parametrize("kind", ADDED)
def test_options_set_after_a_component_is_added_reach_it_at_the_next_fit(kind):
    # The model as written: left at its default, the mode of a monthly series would be chosen.
    model = ADDED[kind](Forecaster(uncertainty_samples=0, interval_method="simulation", n_changepoints=3,
                                   settings="fixed"))
    name = next(iter(model.definition.components)).name
    model.fit(monthly())
    assert model.fitted_.component_mode(name) == "additive"
    model.seasonality_mode = "multiplicative"
    setattr(model, PRIOR_SCALE_OPTION[kind], 0.25)
    model.fit(monthly())
    term = model.fitted_.term(name)
    assert term.mode == "multiplicative" and term.component.prior_scale == 0.25
    # ... and they are what the optimizer saw: the prior scale and mode of the component's columns.
    assert (model.model_inputs_["sigmas"][term.columns] == 0.25).all()
    assert (model.model_inputs_["s_m"][term.columns] == 1.0).all()


def test_a_component_s_own_mode_and_prior_scale_stay_its_own():
    model = Forecaster(uncertainty_samples=0, interval_method="simulation", n_changepoints=3,
                       seasonality_mode="multiplicative").add_regressor("price", prior_scale=2.0, mode="additive")
    term = model.fit(monthly()).fitted_.term("price")
    assert term.mode == "additive" and term.component.prior_scale == 2.0


def test_the_automatic_mode_s_multiplicative_candidates_change_an_added_regressor_s_mode():
    model = Forecaster(auto=True, n_changepoints=3, backtest_horizon=6).add_regressor("price")
    model.add_regressor("fixed", mode="additive")
    model.fit(monthly().assign(fixed=np.sin(np.arange(48) / 5.0)))
    modes = {candidate.name: (candidate.fitted.component_mode("price"), candidate.fitted.component_mode("fixed"))
             for candidate in model.fitted_.fitted.candidates if candidate.model is not None}
    assert modes["straight"] == ("multiplicative", "additive")
    # The default leaves the model's mode additive beside a regressor that takes it.
    assert modes["default"] == modes["log_damped"] == ("additive", "additive")


@pytest.mark.parametrize("steps_after, expected", [
    ([-3.0, 0.0], [0, 0]),             # on the history and before it
    ([0.2, 1.0, 1.4, 2.6], [1, 1, 1, 3]),  # after it: the nearest whole step, at least 1
    ([1e30, np.inf], [2 ** 62, 2 ** 62]),  # as far as any forecast reaches
])
def test_whole_steps_after_the_history(steps_after, expected):
    assert axis.whole_steps_after(np.array(steps_after)).tolist() == expected


@pytest.mark.parametrize("observed, wanted", [
    (np.array([0.0, 1.0, 2.0, 4.0]), np.array([-1.0, 0.4, 3.1, 4.0, 5.0, 6.6])),
    # The same places as dates a day apart, held in nanoseconds, asked for in seconds.
    (np.datetime64("1700-01-01", "ns") + np.array([0, 1, 2, 4]) * np.timedelta64(86400 * 10 ** 9, "ns"),
     np.datetime64("1700-01-01", "s") + (np.array([-1.0, 0.4, 3.1, 4.0, 5.0, 6.6]) * 86400).astype("timedelta64[s]")),
])
def test_dates_on_the_axis_of_observations(observed, wanted):
    steps_after, positions = axis.on_observations(wanted, observed, 1.0)
    # Within the history the nearest observation; beyond it whole steps after the last one.
    assert steps_after.tolist() == [0, 0, 0, 0, 1, 3]
    assert positions.tolist() == [0, 0, 3, 3, 4, 6]


def test_dates_three_centuries_after_the_first_observation_in_nanoseconds():
    observed = pd.to_datetime(["1700-01-01", "1701-01-01"]).to_numpy()
    wanted = pd.to_datetime(["2001-01-01"]).to_numpy()
    steps_after, _ = axis.on_observations(wanted, observed, 365.0)
    assert steps_after.tolist() == [300]


@pytest.mark.parametrize("given, expected", [
    (pd.Timestamp("2021-03-28 03:30", tz="Europe/Paris"), pd.Timestamp("2021-03-28 03:30")),
    (pd.Timestamp("2021-03-28 03:30"), pd.Timestamp("2021-03-28 03:30")),
    # The two 02:30 of the autumn clock change, an hour apart, are one time on the wall.
    (pd.Series(pd.to_datetime(["2021-10-31 00:30+00:00", "2021-10-31 01:30+00:00"])).dt.tz_convert("Europe/Paris"),
     pd.Series(pd.to_datetime(["2021-10-31 02:30", "2021-10-31 02:30"]))),
])
def test_the_wall_clock_of_dates(given, expected):
    found = axis.wall_clock(given)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(found, expected, check_dtype=False)
    else:
        assert found == expected and found.tzinfo is None
