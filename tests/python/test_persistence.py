"""Saving and loading fitted models: exact round trips of every kind of model, one clear error for
every kind of damaged file, the command line's --save-model and --model, and the models a batch
returns."""
import base64
import json
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, fit_predict_many
from rizizadi_morvane.cli import main
from rizizadi_morvane.persistence import FORMAT, VERSION, ModelFileError, from_data, to_data


def daily(n=120, start="2021-01-01", tz=None, seed=0):
    rng = np.random.default_rng(seed)
    days = np.arange(n)
    y = 20 + 0.05 * days + 2 * np.sin(2 * np.pi * days / 7) + rng.normal(0, 0.5, n)
    return pd.DataFrame({"ds": pd.date_range(start, periods=n, freq="D", tz=tz), "y": y})


def with_extras(table):
    days = np.arange(len(table))
    return table.assign(temperature=np.cos(days / 9.0), cap=60.0, promo=(days % 10 == 0).astype(float))


# (model, table, future table) of every kind: the options and components that shape what is saved.
KINDS = {
    "linear, simulated intervals": lambda: (Forecaster(seed=1, interval_method="simulation", uncertainty_samples=200),
                                            daily(), None),
    "linear, calibrated intervals": lambda: (Forecaster(seed=1), daily(), None),
    "automatic combination": lambda: (Forecaster(seed=1, auto=True, backtest_horizon=7), daily(), None),
    "logistic with capacity, regressor, event, condition": lambda: (
        Forecaster(growth="logistic", seed=2, interval_method="simulation", uncertainty_samples=100)
        .add_regressor("temperature")
        .add_event("fair", ["2021-02-10", "2021-03-20"], lower_window=-1)
        .add_seasonality("promo_week", 7, 2, condition_column="promo"),
        with_extras(daily()), with_extras(daily(130)).iloc[120:].reset_index(drop=True)),
    "country holidays": lambda: (Forecaster(seed=5, interval_method="simulation", uncertainty_samples=100)
                                 .add_country_holidays("US"), daily(), None),
    "zone-aware dates, Box-Cox": lambda: (Forecaster(seed=3, transform="boxcox", interval_method="simulation",
                                                     uncertainty_samples=100), daily(tz="Europe/Paris"), None),
    "numeric index, multiplicative, damped": lambda: (
        Forecaster(seed=4, seasonality_mode="multiplicative", damping=0.9, interval_method="simulation",
                   uncertainty_samples=100).add_seasonality("cycle", 7, 2),
        daily().assign(ds=np.arange(120.0) * 2.5), None),
}


@pytest.mark.parametrize("kind", KINDS)
def test_a_loaded_model_forecasts_exactly_what_the_saved_one_did(kind, tmp_path):
    model, table, future = KINDS[kind]()
    model.fit(table)
    if future is None:
        future = model.make_future_dates(10, include_history=True)
    else:
        future = pd.concat([table, future], ignore_index=True)
    path = tmp_path / "model.json"
    model.save(path)
    loaded = Forecaster.load(path)
    assert loaded.definition == model.definition
    pd.testing.assert_frame_equal(loaded.predict(future), model.predict(future))
    assert loaded.summary() == model.summary()
    # The file is JSON data: every value is a JSON type, nothing is pickled.
    document = json.loads(path.read_text(encoding="utf-8"))
    assert (document["format"], document["version"]) == (FORMAT, VERSION)


def test_only_the_columns_forecasting_reads_are_saved(tmp_path):
    table = daily().assign(note="free text", store="north")
    model = Forecaster(uncertainty_samples=0).fit(table)
    model.save(tmp_path / "model.json")
    assert list(Forecaster.load(tmp_path / "model.json").history_.columns) == ["ds", "y"]


@pytest.fixture(scope="module")
def saved():
    """A saved model's document, to damage."""
    return to_data(Forecaster(uncertainty_samples=0).fit(daily(40)).fitted_)


def damaged(document, change):
    copy = json.loads(json.dumps(document))
    change(copy)
    return copy


def first(value, wanted):
    """The first object inside `value` (depth first) for which `wanted` is true."""
    if isinstance(value, dict):
        if wanted(value):
            return value
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            found = first(item, wanted)
            if found is not None:
                return found
    return None


def array_of(document):
    return first(document["model"], lambda v: v.get("type") == "array")


def record_of(document, name):
    return first(document["model"], lambda v: v.get("type") == "record" and v.get("class") == name)


DAMAGE = [
    ("another format", lambda d: d.update(format="something else"), "not a model saved by rizizadi_morvane"),
    ("a later version", lambda d: d.update(version=VERSION + 1), "format version %d by a later release" % (VERSION + 1)),
    ("a version that is not a number", lambda d: d.update(version="1"), "is not a number"),
    ("no model", lambda d: d.pop("model"), "it holds no model"),
    ("a record without its class", lambda d: d.update(model={"type": "record"}), "a field 'class' is missing"),
    ("a class the package does not know", lambda d: record_of(d, "Scaling").update({"class": "os.system"}),
     "'os.system', which this package does not know"),
    ("an unknown field", lambda d: record_of(d, "Scaling")["fields"].update(extra=1), "fields this package does not know"),
    ("a missing field", lambda d: record_of(d, "Scaling")["fields"].pop("y_scale"), "without its fields y_scale"),
    ("a value of an unknown type", lambda d: record_of(d, "Scaling")["fields"].update(y_scale={"type": "code"}),
     "a value of type 'code'"),
    ("an array that is not base64", lambda d: array_of(d).update(data="!!!"), "base64" ),
    ("an array cut short", lambda d: array_of(d).update(data=base64.b64encode(b"12345678").decode()),
     "do not fill its shape"),
    ("an array of objects", lambda d: array_of(d).update(dtype="|O"), "an array of object"),
    ("a checked field out of range", lambda d: record_of(d, "ModelDefinition")["fields"].update(interval_width=2.0),
     "interval_width"),
    ("a record that is not a fitted model", lambda d: d.update(model=d["model"]["fields"]["definition"]),
     "holds a ModelDefinition, not a fitted model"),
    ("calibrated intervals around something that is not a fitted model",
     lambda d: d.update(model={"type": "record", "class": "Calibrated", "fields": {
         "definition": d["model"]["fields"]["definition"], "fitted": d["model"]["fields"]["definition"],
         "calibration": None}}),
     "a Calibrated whose fitted is a ModelDefinition, not a FittedForecast"),
]


@pytest.mark.parametrize("what, change, words", DAMAGE, ids=[what for what, _, _ in DAMAGE])
def test_every_kind_of_damage_is_one_clear_error(saved, what, change, words):
    with pytest.raises(ModelFileError, match="cannot read the test file as a saved model: .*%s" % _escaped(words)):
        from_data(damaged(saved, change), "the test file")


def _escaped(words):
    import re
    return re.escape(words)


@pytest.mark.parametrize("content, words", [
    (b"\xff\xfe not text", "it is not UTF-8 text"),
    (b"{not json", "it is not JSON"),
    (b"[1, 2, 3]", "not a model saved by rizizadi_morvane"),
])
def test_a_file_that_is_not_a_model_names_itself(tmp_path, content, words):
    path = tmp_path / "model.json"
    path.write_bytes(content)
    with pytest.raises(ModelFileError, match="file '.*model.json'.*%s" % _escaped(words)):
        Forecaster.load(path)
    with pytest.raises(ModelFileError, match="No such file"):
        Forecaster.load(tmp_path / "missing.json")


def test_an_unfitted_model_cannot_be_saved(tmp_path):
    with pytest.raises(ValueError, match="not fitted"):
        Forecaster().save(tmp_path / "model.json")


def test_command_line_saves_a_model_and_forecasts_from_it(tmp_path, capsys):
    table = daily(60)
    table.to_csv(tmp_path / "series.csv", index=False)
    fitted = ["--periods", "5", "--seed", "0", "--uncertainty-samples", "50", "--interval-method", "simulation"]
    assert main([str(tmp_path / "series.csv"), *fitted, "--save-model", str(tmp_path / "model.json"),
                 "--output", str(tmp_path / "a.csv")]) == 0
    assert main(["--model", str(tmp_path / "model.json"), "--periods", "5", "--output", str(tmp_path / "b.csv")]) == 0
    pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "a.csv"), pd.read_csv(tmp_path / "b.csv"))
    capsys.readouterr()
    assert main(["--model", str(tmp_path / "series.csv")]) == 2
    assert "cannot read file" in capsys.readouterr().err
    assert main([str(tmp_path / "series.csv"), "--model", str(tmp_path / "model.json")]) == 2
    assert "not both" in capsys.readouterr().err


def batch_table():
    frames = [daily(60, seed=s).assign(store=name) for s, name in enumerate(["north", "south", "east"])]
    table = pd.concat(frames, ignore_index=True)
    table.loc[table["store"] == "south", "y"] = -1.0  # positive=True refuses a series below 0
    return table


@pytest.mark.parametrize("fallback", [None, "seasonal_naive"])
def test_a_failed_series_in_a_batch_with_and_without_a_fallback(fallback):
    table = batch_table()
    result = fit_predict_many(table, "store", dict(positive=True, uncertainty_samples=0), periods=7,
                              progress=False, fallback=fallback, return_models=True)
    fits = result.fits.set_index("store")
    assert not fits.loc["south", "ok"] and "positive=True" in fits.loc["south", "error"]
    assert fits.loc[["north", "east"], "ok"].all()
    assert list(fits["fallback"]) == ["", "seasonal_naive" if fallback else "", ""]
    south = result.forecast[result.forecast["store"] == "south"]
    if fallback is None:
        assert south.empty
    else:
        # The seasonal naive forecast of a week of -1: -1, at the next 7 dates.
        assert list(south["ds"]) == list(pd.date_range("2021-03-02", periods=7))
        assert (south[["yhat", "yhat_lower", "yhat_upper"]].to_numpy() == -1).all()
    # The fitted series' models come back (through the saved format) and forecast what the batch did.
    assert set(result.models) == {"north", "east"}
    north = result.models["north"]
    future = north.make_future_dates(7)
    batch_north = result.forecast[result.forecast["store"] == "north"].drop(columns="store").reset_index(drop=True)
    pd.testing.assert_frame_equal(north.predict(future)[batch_north.columns], batch_north)


def test_a_fallback_that_is_not_a_method_is_refused():
    with pytest.raises(ValueError, match="fallback"):
        fit_predict_many(batch_table(), "store", periods=7, progress=False, fallback="prophet")


def _renamed(value, cls, new, old):
    """`value` (a saved document's part) with field `new` of every record of class `cls` named `old`."""
    if isinstance(value, list):
        return [_renamed(v, cls, new, old) for v in value]
    if not isinstance(value, dict):
        return value
    out = {k: _renamed(v, cls, new, old) for k, v in value.items()}
    if out.get("type") == "record" and out.get("class") == cls:
        out["fields"] = {(old if k == new else k): v for k, v in out["fields"].items()}
    return out


# (model options, record, field as it is named now, as an earlier file named it)
RENAMED = [
    (dict(auto=True), "Observations", "seasonal_time", "seasonal"),   # the combination holds them
    (dict(), "Calibration", "horizon_exponent", "growth"),
    (dict(auto=True), "AutoInfo", "horizon_exponent", "growth"),
]


@pytest.mark.parametrize("options, cls, new, old", RENAMED, ids=["%s.%s" % (c[1], c[3]) for c in RENAMED])
def test_a_file_saved_before_a_field_was_renamed_still_loads(options, cls, new, old):
    model = Forecaster(seed=1, backtest_horizon=7, **options).fit(daily())
    document = to_data(model.fitted_)
    older = _renamed(document, cls, new, old)
    assert older != document  # the model holds such a record
    pd.testing.assert_frame_equal(from_data(older).predict(), model.predict(), check_exact=True)


DATA = Path(__file__).parent / "data"


@pytest.mark.parametrize("kind", ["single", "calibrated", "automatic"])
def test_a_model_saved_in_format_version_1_forecasts_what_it_did(kind):
    """Files written by the release that wrote format version 1 (a single model with simulated
    intervals, a calibrated log-scale model, the automatic mode with classical candidates), beside
    the forecasts that release made from them with their seed."""
    model = Forecaster.load(DATA / ("saved_v1_%s.json" % kind))
    expected = json.loads((DATA / ("saved_v1_%s.forecast.json" % kind)).read_text(encoding="utf-8"))
    forecast = model.predict(model.make_future_dates(expected["periods"], include_history=True),
                             levels=expected["levels"], quantiles=expected["quantiles"])
    columns = dict(expected["columns"])
    if kind == "automatic":
        # The combination's components carry no bands since models kept the posterior's
        # approximation (that release moved the forecast's band onto its trend): the other
        # columns are what that release forecast.
        del columns["trend_lower"], columns["trend_upper"]
    assert [c for c in forecast.columns if c != "ds"] == list(columns)
    for column, values in columns.items():
        wanted = np.array([np.nan if v is None else v for v in values], dtype=float)
        # The same arithmetic on the same doubles: only the order of a few floating point
        # operations may differ, a few units in the last place.
        np.testing.assert_allclose(forecast[column].to_numpy(dtype=float), wanted, rtol=1e-12, atol=1e-12,
                                   err_msg=column)


def test_a_forecaster_around_a_fitted_model():
    model = Forecaster(seed=1, backtest_horizon=7).fit(daily())
    again = Forecaster.from_fitted(model.fitted_)
    assert again.definition == model.definition and again.fitted_ is model.fitted_
    pd.testing.assert_frame_equal(again.predict(), model.predict(), check_exact=True)
    with pytest.raises(TypeError, match="fitted must be a fitted model, not ModelDefinition"):
        Forecaster.from_fitted(model.definition)


# Damage to a file of format version 1 (the automatic mode's), and the old records in a file that
# says it is of version 2.
DAMAGE_V1 = [
    ("a candidate whose fit is not a model",
     lambda d: record_of(d, "Candidate")["fields"].update(fitted=record_of(d, "Scaling")),
     "a DecomposableCandidate whose fitted is a Scaling, not a FittedModel"),
    ("information that is not a record", lambda d: record_of(d, "AutoFit")["fields"].update(info=1),
     "'int' object has no attribute 'candidates'"),
    ("the old records under the new version", lambda d: d.update(version=2),
     "'AutoFit', which this package does not know"),
]


@pytest.mark.parametrize("what, change, words", DAMAGE_V1, ids=[what for what, _, _ in DAMAGE_V1])
def test_damage_to_a_file_of_format_version_1_is_one_clear_error(what, change, words):
    document = json.loads((DATA / "saved_v1_automatic.json").read_text(encoding="utf-8"))
    with pytest.raises(ModelFileError, match="cannot read the test file as a saved model: .*%s" % _escaped(words)):
        from_data(damaged(document, change), "the test file")


def test_the_smoothed_continuation_is_saved_and_a_file_of_an_older_version_cannot_claim_it(tmp_path):
    """A daily series' default continues its residuals with a smoothed level (a record of its own):
    saved and loaded, it forecasts what it did; labelled with a version that predates that record,
    the document is refused naming it."""
    table = daily(n=200)
    model = Forecaster(seed=0, residual_ar="smoothed").fit(table)
    assert type(model.fitted_.fitted.residual_ar).__name__ == "SmoothedResiduals"
    path = tmp_path / "model.json"
    model.save(path)
    future = model.make_future_dates(10)
    pd.testing.assert_frame_equal(Forecaster.load(path).predict(future), model.predict(future), check_exact=True)
    document = to_data(model.fitted_)
    document["version"] = 3
    with pytest.raises(ModelFileError, match="SmoothedResiduals"):
        from_data(document)
