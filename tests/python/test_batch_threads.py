"""Many series on this machine (one thread, or the default pool of processes; threads where
asked for): the same results as one-by-one fits, in input order, with each series' failure
recorded and whole-table mistakes refused up front."""
import dataclasses
import pickle
import re
import threading

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, ModelDefinition
from rizizadi_morvane.batch import ThreadBackend, fit_predict_many
from rizizadi_morvane.batch import series as batch_series

from batch_tables import daily_series, long_table, one_by_one

OPTIONS = dict(seed=7, uncertainty_samples=60, n_changepoints=5)
# Ids deliberately out of alphabetical order; 'b' is short enough for the Newton method and
# 'z' long enough for L-BFGS-B.
SERIES = [("z", 130, 1), ("a", 60, 2), ("m", 90, 3), ("b", 45, 4)]
TIMING_COLUMNS = ["seconds", "fit_seconds"]


@pytest.fixture(scope="module")
def table():
    return long_table(SERIES, shuffle_seed=0)


def check_identical(result, expected, id_column="store"):
    assert list(result.fits[id_column]) == [series_id for series_id, _, _ in expected]
    assert result.fits["ok"].all(), result.summary()
    pieces = [forecast for _, forecast, _ in expected]
    pd.testing.assert_frame_equal(result.forecast, pd.concat(pieces, ignore_index=True), check_exact=True)
    for (series_id, _, model), (_, row) in zip(expected, result.fits.iterrows()):
        assert row["optimizer"] == model.fit_info_.optimizer
        assert row["n_iterations"] == model.fit_info_.n_iterations
        assert row["rows_used"] == model.n_rows_used_


class TestSameAsOneByOne:
    @pytest.mark.parametrize("workers", [1, 2, 3])
    @pytest.mark.parametrize("include_history", [False, True])
    def test_default_model(self, table, workers, include_history):
        result = fit_predict_many(table, "store", OPTIONS, periods=10, include_history=include_history,
                                  workers=workers, progress=False)
        check_identical(result, one_by_one(table, "store", OPTIONS, 10, "D", include_history))
        # One worker runs in this thread; more, by default, in as many processes.
        assert result.backend == ("threads" if workers == 1 else "processes")
        assert result.workers == workers and result.freq == "D"

    def test_regressor_condition_and_event_with_a_future_table(self, table):
        rng = np.random.default_rng(5)
        table = table.assign(price=rng.normal(size=len(table)), busy=table["ds"].dt.day_of_week < 2)
        future = pd.concat([pd.DataFrame({"store": s, "ds": pd.date_range("2021-07-01", periods=8)})
                            for s in ("b", "z", "m", "a")], ignore_index=True)
        future["price"] = rng.normal(size=len(future))
        future["busy"] = future["ds"].dt.day_of_week < 2
        calls = [("add_regressor", ("price",), {"mode": "multiplicative"}),
                 ("add_seasonality", ("busy_days", 3.5, 1), {"condition_column": "busy"}),
                 ("add_event", ("promo", ["2021-02-01"]), {"upper_window": 1})]
        definition = (ModelDefinition(**OPTIONS).add_regressor("price", mode="multiplicative")
                .add_seasonality("busy_days", 3.5, 1, condition_column="busy")
                .add_event("promo", ["2021-02-01"], upper_window=1))
        for include_history in (False, True):
            result = fit_predict_many(table, "store", definition, future=future, include_history=include_history,
                                      workers=2, progress=False)
            check_identical(result, one_by_one(table, "store", OPTIONS, None, None, include_history,
                                               calls=calls, future=future))
            assert result.freq is None

    def test_logistic_growth_carries_the_capacity_forward(self, table):
        table = table.assign(cap=table["y"].max() + 5.0 + (table["store"] == "m"))
        options = dict(OPTIONS, growth="logistic")
        result = fit_predict_many(table, "store", options, periods=6, include_history=True, workers=2,
                                  progress=False)
        check_identical(result, one_by_one(table, "store", options, 6, "D", True, cap_forward=True))

    def test_a_seed_makes_every_run_the_same(self, table):
        runs = [fit_predict_many(table, "store", OPTIONS, periods=15, workers=w, progress=False).forecast
                for w in (2, 1, 2)]
        for other in runs[1:]:
            pd.testing.assert_frame_equal(runs[0], other, check_exact=True)


def test_series_are_fitted_on_several_threads_at_once(table, monkeypatch):
    # Two series must be inside their fits at the same moment for both to pass the barrier.
    barrier = threading.Barrier(2, timeout=20)
    real = batch_series.forecast_series

    def meet_then_fit(*args, **kwargs):
        barrier.wait()
        return real(*args, **kwargs)

    monkeypatch.setattr(batch_series, "forecast_series", meet_then_fit)
    result = fit_predict_many(table, "store", OPTIONS, periods=3, backend=ThreadBackend(2), progress=False)
    assert result.fits["ok"].all()


# (case, the bad series' rows, text its error must contain)
def bad_rows(name):
    good = daily_series(name, 40, 9)
    return {
        "one usable row": good.head(1),
        "no usable values": good.assign(y=np.nan),
        "value not a number": good.astype({"y": object}).assign(y=lambda d: d["y"].where(d.index != 3, "n/a")),
        "duplicated date": pd.concat([good.iloc[:6], good.iloc[[5]], good.iloc[6:]]),
        "weekly among daily series": daily_series(name, 20, 9, freq="7D"),
    }


FAILURES = [
    ("one usable row", "at least two"),
    ("no usable values", "0 usable"),
    ("value not a number", "not a number"),
    ("duplicated date", "more than once"),
    ("weekly among daily series", "7 days apart, not 1 day"),
]


@pytest.mark.parametrize("case, text", FAILURES, ids=[c for c, _ in FAILURES])
def test_a_failing_series_is_recorded_and_the_others_go_on(case, text):
    table = pd.concat([daily_series("first", 50, 1), bad_rows("bad")[case], daily_series("last", 50, 2)],
                      ignore_index=True)
    result = fit_predict_many(table, "store", OPTIONS, periods=5, workers=2, progress=False)
    assert list(result.fits["store"]) == ["first", "bad", "last"]
    assert list(result.fits["ok"]) == [True, False, True]
    bad = result.fits.iloc[1]
    assert text in bad["error"] and bad["error"].startswith("ValueError: ")
    assert pd.isna(bad["status"]) and pd.isna(bad["optimizer"])
    assert list(pd.unique(result.forecast["store"])) == ["first", "last"]
    assert result.n_failed == 1 and "store='bad'" in result.summary()
    expected = one_by_one(table[table["store"] != "bad"], "store", OPTIONS, 5, "D")
    pd.testing.assert_frame_equal(result.forecast, pd.concat([f for _, f, _ in expected], ignore_index=True))


def test_explicit_frequency_refuses_series_spaced_otherwise():
    table = long_table([("daily", 40, 1)])
    weekly = daily_series("weekly", 30, 2, freq="W")
    result = fit_predict_many(pd.concat([table, weekly]), "store", OPTIONS, periods=4, freq="W",
                              workers=1, progress=False)
    assert list(result.fits["ok"]) == [False, True]
    assert "1 day apart, not 7 days as freq 'W' steps" in result.fits["error"].iloc[0]
    assert (result.forecast["ds"].dt.day_of_week == 6).all()


@pytest.mark.parametrize("freq, expected", [("W-WED", "W-WED"), ("MS", "MS"), ("6h", "6h"), ("3D", "3D")])
def test_frequency_of_the_forecast_is_the_series_own(freq, expected):
    table = pd.concat([daily_series(name, 40, seed, freq=freq) for name, seed in (("p", 1), ("q", 2))])
    table = table.drop(index=[7, 20])  # a gap leaves the most common spacing as it is
    result = fit_predict_many(table, "store", dict(OPTIONS, uncertainty_samples=0), periods=3,
                              workers=1, progress=False)
    assert result.fits["ok"].all(), result.summary()
    assert pd.tseries.frequencies.to_offset(result.freq) == pd.tseries.frequencies.to_offset(expected)
    for series_id, rows in table.groupby("store"):
        following = pd.date_range(rows["ds"].max(), periods=4, freq=freq)[1:]
        got = result.forecast.loc[result.forecast["store"] == series_id, "ds"]
        assert list(got) == list(following)


def no_rows(table):
    return table.iloc[:0]


# (case, change to the arguments, exception, text of the message)
UP_FRONT = [
    ("not a table", dict(table=[[1, 2]]), TypeError, "DataFrame"),
    ("missing id column", dict(id_column="shop"), ValueError, "'shop'"),
    ("missing value column", dict(definition={"value_column": "sales"}), ValueError, "'sales'"),
    ("missing date column", dict(definition={"date_column": "day"}), ValueError, "'day'"),
    ("rows without an id", dict(table=lambda t: t.assign(store=t["store"].where(t.index != 4))), ValueError,
     "1 row(s) without a series id (the first is row 4)"),
    ("empty table", dict(table=no_rows), ValueError, "no rows"),
    ("booleans as dates", dict(table=lambda t: t.assign(ds=np.arange(len(t)) > 5)), ValueError, "not booleans"),
    ("neither periods nor future", dict(periods=None), ValueError, "either periods"),
    ("periods and future", dict(future=lambda t: t), ValueError, "not both"),
    ("freq with a future table", dict(periods=None, future=lambda t: t, freq="D"), ValueError, "freq goes"),
    ("negative periods", dict(periods=-1), ValueError, "periods"),
    ("unknown frequency", dict(freq="fortnightly"), ValueError, "freq"),
    ("regressor without future values", dict(definition=ModelDefinition().add_regressor("price")), ValueError,
     "'price'"),
    ("zero workers", dict(workers=0), ValueError, "workers"),
    ("client and scheduler", dict(client=object(), scheduler="tcp://127.0.0.1:1"), ValueError, "not both"),
    ("bad definition", dict(definition={"growth": "exponential"}), ValueError, "growth"),
    ("definition of the wrong type", dict(definition=["seed", 1]), TypeError, "ModelDefinition"),
    ("backend that is not one", dict(backend="dask"), TypeError, "backend must be a ThreadBackend"),
]


@pytest.mark.parametrize("case, change, error, text", UP_FRONT, ids=[c[0] for c in UP_FRONT])
def test_whole_table_mistakes_raise_before_any_fit(table, monkeypatch, case, change, error, text):
    fitted = []
    monkeypatch.setattr(batch_series, "forecast_series", lambda *a, **k: fitted.append(a))
    arguments = dict(table=table, id_column="store", definition=OPTIONS, periods=3, progress=False)
    for name, value in change.items():
        arguments[name] = value(table) if callable(value) and name in ("table", "future") else value
    with pytest.raises(error, match=re.escape(text)):
        fit_predict_many(**arguments)
    assert fitted == []


def test_future_table_mistakes(table):
    future = pd.DataFrame({"store": ["a", "nowhere"], "ds": pd.to_datetime(["2021-07-01"] * 2)})
    with pytest.raises(ValueError, match="'nowhere'"):
        fit_predict_many(table, "store", OPTIONS, future=future, progress=False)
    partial = future.iloc[:1]
    result = fit_predict_many(table, "store", OPTIONS, future=partial, progress=False)
    assert list(result.fits.loc[~result.fits["ok"], "store"]) == [s for s in pd.unique(table["store"]) if s != "a"]
    assert result.fits["error"].str.contains("no rows for this series").sum() == 3


def test_progress_bar_can_be_switched_off(table, capsys):
    fit_predict_many(table, "store", OPTIONS, periods=2, workers=2, progress=True)
    assert "4/4" in capsys.readouterr().err
    fit_predict_many(table, "store", OPTIONS, periods=2, workers=2, progress=False)
    assert capsys.readouterr().err == ""


class TestModelDefinition:
    def test_a_forecaster_a_definition_and_a_dict_give_the_same_batch(self, table):
        definition = ModelDefinition(**OPTIONS).add_seasonality("monthly", 30.5, 2, mode="multiplicative")
        model = Forecaster(**OPTIONS).add_seasonality("monthly", 30.5, 2, mode="multiplicative")
        assert model.definition == definition
        runs = [fit_predict_many(table, "store", given, periods=4, workers=1, progress=False).forecast
                for given in (definition, model)]
        pd.testing.assert_frame_equal(runs[0], runs[1], check_exact=True)
        plain = [fit_predict_many(table, "store", given, periods=4, workers=1, progress=False).forecast
                 for given in (ModelDefinition(**OPTIONS), OPTIONS)]
        pd.testing.assert_frame_equal(plain[0], plain[1], check_exact=True)

    def test_is_an_immutable_value_that_survives_pickling(self):
        base = ModelDefinition(growth="flat", seed=3)
        definition = (base.add_seasonality("monthly", 30.5, 2, mode="multiplicative")
                .add_regressor("price", standardize=False).add_event("sale", ["2021-03-01"], lower_window=-1))
        assert base.components == () and len(definition.components) == 3
        copy = pickle.loads(pickle.dumps(definition))
        assert copy == definition and hash(copy) == hash(definition)
        assert copy.growth == "flat" and copy.seed == 3
        monthly, price, sale = copy.components
        assert monthly.mode == "multiplicative" and price.standardize is False and sale.lower_window == -1
        assert definition.future_columns == ("price",)
        with pytest.raises(dataclasses.FrozenInstanceError):
            definition.seed = 4

    def test_fitting_leaves_the_definition_unchanged(self, table):
        definition = ModelDefinition(**OPTIONS).add_regressor("price")
        before = pickle.dumps(definition)
        rows = table[table["store"] == "z"].assign(price=np.arange(130.0))
        model = Forecaster.from_definition(definition).fit(rows)
        assert pickle.dumps(definition) == before and model.definition is definition
        statistics = model.fitted_.model.term("price").statistics
        assert statistics.mean == pytest.approx(64.5)
        assert statistics.scale == pytest.approx(np.std(np.arange(130.0)))

    @pytest.mark.parametrize("make, text", [
        (lambda: ModelDefinition(interval_width=2), "interval_width"),
        (lambda: ModelDefinition().add_seasonality("monthly", -1, 2), "period"),
        (lambda: ModelDefinition().add_regressor("yhat"), "reserved"),
        (lambda: ModelDefinition().add_event("sale", ["not a date"]), "dates"),
        (lambda: ModelDefinition().add_regressor("price").add_regressor("price"), "more than one"),
    ])
    def test_mistakes_raise_when_given(self, make, text):
        with pytest.raises(ValueError, match=text):
            make()


class RecordingBackend(ThreadBackend):
    """The calling thread's backend, recording the linear algebra library's threads while it runs."""

    def run(self, tasks, todo, done):
        from threadpoolctl import threadpool_info
        self.blas_threads = [info["num_threads"] for info in threadpool_info() if info["user_api"] == "blas"]
        super().run(tasks, todo, done)


def test_the_batch_runs_numpy_s_linear_algebra_on_one_thread_and_restores_it(table):
    """Many small fits side by side gain nothing from BLAS threads and lose much to them (the
    workers' threads oversubscribe the cores): a batch runs with one, and gives back the setting
    it found."""
    threadpoolctl = pytest.importorskip("threadpoolctl")
    before = [info["num_threads"] for info in threadpoolctl.threadpool_info() if info["user_api"] == "blas"]
    backend = RecordingBackend(1)
    with threadpoolctl.threadpool_limits(limits=2, user_api="blas"):
        set_to = [info["num_threads"] for info in threadpoolctl.threadpool_info() if info["user_api"] == "blas"]
        fit_predict_many(table, "store", ModelDefinition(), periods=3, backend=backend, progress=False)
        after = [info["num_threads"] for info in threadpoolctl.threadpool_info() if info["user_api"] == "blas"]
    assert backend.blas_threads and set(backend.blas_threads) == {1}
    assert after == set_to
    assert [info["num_threads"] for info in threadpoolctl.threadpool_info() if info["user_api"] == "blas"] == before
