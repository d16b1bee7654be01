"""The component interface: a model takes any component that offers every member of it, fits
and forecasts it by what it answers, not by its class, and refuses one that lacks a member."""
import dataclasses
import types
from typing import Optional

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, ModelDefinition


@dataclasses.dataclass(frozen=True)
class Ramp:
    """A component of the user's own: 0 until `start`, then the days since it."""

    name: str
    start: str
    prior_scale: Optional[float] = None
    mode: Optional[str] = None

    kind = "ramp"
    caption = "ramp"
    prior_scale_option = "regressor_prior_scale"
    width = 1
    reads = ()
    fourier = False
    has_profile = False
    seen_by_classical = False
    summary_group = "ramps"
    named_effects = None

    @property
    def added_by(self) -> str:
        return "add_ramp(%r)" % self.name

    def resolved(self, index):
        return self

    def statistics(self, frame):
        return None

    def columns(self, rows, statistics=None):
        days = (rows.dates - pd.Timestamp(self.start)) / pd.Timedelta(days=1)
        return np.maximum(days.to_numpy(dtype=float), 0.0)[:, None]

    def describe(self):
        return None

    def unseen_in(self, dates):
        return None

    def with_order_at_most(self, limit):
        return self


def test_a_component_of_the_user_s_own_class_is_fitted_and_forecast():
    n = 200
    dates = pd.date_range("2020-01-01", periods=n)
    ramp = np.maximum(np.arange(n + 30) - 120.0, 0.0)  # from 2020-04-30, the 121st day
    y = 10 + 0.01 * np.arange(n) + 0.5 * ramp[:n] + np.random.default_rng(0).normal(0, 0.1, n)
    definition = ModelDefinition(uncertainty_samples=0, n_changepoints=0, weekly_seasonality=False, seed=0,
                                 components=(Ramp("ramp", "2020-04-30"),))
    model = Forecaster.from_definition(definition).fit(pd.DataFrame({"ds": dates, "y": y}))
    forecast = model.predict(model.make_future_dates(30, include_history=True))
    # The slope of the ramp has a standard error of 5e-4 (noise 0.1 against the ramp, the level
    # and the line), a thousandth of 0.5: 2% of the effect is twenty standard errors, and a
    # model that dropped the column or built it wrongly would be off by all of it.
    np.testing.assert_allclose(forecast["ramp"].to_numpy()[ramp > 0], 0.5 * ramp[ramp > 0], rtol=0.02)
    assert model.fitted_.component_kind("ramp") == "ramp"
    assert "ramps: ramp" in model.summary().splitlines()
    assert repr(model).endswith(".add_ramp('ramp') [fitted]")


def members_but(member):
    """An object with every public member of a Ramp but `member`."""
    ramp = Ramp("ramp", "2020-04-30")
    return types.SimpleNamespace(**{name: getattr(ramp, name) for name in dir(ramp)
                                    if not name.startswith("_") and name != member})


@pytest.mark.parametrize("member", ["columns", "statistics", "width", "fourier", "prior_scale_option",
                                    "summary_group", "unseen_in", "with_order_at_most"])
def test_a_component_without_a_member_is_refused(member):
    with pytest.raises(TypeError, match=r"components\[1\] must be a component .*, not SimpleNamespace, "
                                        r"which lacks %s$" % member):
        ModelDefinition(components=(Ramp("first", "2020-01-01"), members_but(member)))
    with pytest.raises(TypeError, match="which lacks %s$" % member):
        ModelDefinition().add_regressor("price").replace(components=(members_but(member),))
    # With every member, the same object is taken.
    assert ModelDefinition(components=(members_but(None),)).components[0].name == "ramp"
