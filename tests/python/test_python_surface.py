"""The package as a Python library: its warning classes, type hints and marker, and its messages
through logging rather than print."""
import importlib
import inspect
import logging
import pkgutil
import warnings

import numpy as np
import pandas as pd
import pytest

import rizizadi_morvane
from rizizadi_morvane import ConvergenceWarning, EventWarning, Forecaster, FrequencyWarning
from rizizadi_morvane.backtest import backtest
from rizizadi_morvane.cli import main

# __main__ runs the command line on import.
UNCHECKED_MODULES = {"rizizadi_morvane.__main__"}


def series(n=60, seed=0):
    dates = pd.date_range("2022-01-03", periods=n, freq="D")
    y = 10 + 0.1 * np.arange(n) + np.sin(2 * np.pi * np.arange(n) / 7) + np.random.default_rng(seed).normal(0, 0.3, n)
    return pd.DataFrame({"ds": dates, "y": y})


def test_the_warning_classes_are_the_package_s_own(monkeypatch):
    from rizizadi_morvane import fit as fit_module

    assert {"ConvergenceWarning", "EventWarning", "FrequencyWarning"} <= set(rizizadi_morvane.__all__)
    assert all(issubclass(kind, UserWarning) for kind in (ConvergenceWarning, EventWarning, FrequencyWarning))

    def stalled(start, inputs, **options):
        params, info = real(start, inputs, **options)
        return params, fit_module.FitInfo(**dict(info.__dict__, status=2, status_message="reached max_iterations"))

    real = fit_module.run_optimizers
    monkeypatch.setattr(fit_module, "run_optimizers", stalled)
    with pytest.warns(ConvergenceWarning, match="status 2"):
        Forecaster(uncertainty_samples=0).fit(series())
    # Filtered by the exported class, the warning is silenced.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", category=ConvergenceWarning)
        Forecaster(uncertainty_samples=0).fit(series())


def public_callables():
    """(name, function, is_method) of every public function and method the package defines."""
    for info in pkgutil.walk_packages(rizizadi_morvane.__path__, "rizizadi_morvane."):
        if info.name in UNCHECKED_MODULES:
            continue
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
                continue
            if inspect.isfunction(value):
                yield "%s.%s" % (info.name, name), value, False
            elif inspect.isclass(value):
                for attribute, member in vars(value).items():
                    if attribute.startswith("_") and attribute not in ("__init__", "__enter__", "__exit__"):
                        continue
                    function = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
                    if inspect.isfunction(function) and function.__module__ == module.__name__:
                        yield "%s.%s.%s" % (info.name, name, attribute), function, True


def test_every_public_function_and_method_has_type_hints():
    missing = []
    for name, function, method in public_callables():
        signature = inspect.signature(function)
        parameters = list(signature.parameters.values())[1 if method else 0:]
        unannotated = [p.name for p in parameters if p.annotation is inspect.Parameter.empty]
        if unannotated or (signature.return_annotation is inspect.Signature.empty and function.__name__ != "__init__"):
            missing.append("%s (%s)" % (name, ", ".join(unannotated) or "return"))
    assert not missing, "without type hints: " + "; ".join(missing)


def test_the_installed_package_is_marked_as_typed():
    from importlib.metadata import files

    assert "rizizadi_morvane/py.typed" in {str(path).replace("\\", "/") for path in files("rizizadi-morvane")}


@pytest.fixture
def clean_logger():
    """The package logger as an application leaves it, checked to be so again afterwards."""
    logger = logging.getLogger("rizizadi_morvane")
    before = (list(logger.handlers), logger.level, logger.propagate)
    yield logger
    assert (list(logger.handlers), logger.level, logger.propagate) == before


def test_verbose_reports_on_standard_error_without_any_set_up(clean_logger, capfd):
    Forecaster(uncertainty_samples=0).fit(series(), verbose=True)
    out, err = capfd.readouterr()
    assert out == ""  # nothing printed, not even by the native optimizers
    lines = err.splitlines()
    assert lines[0].startswith("rizizadi_morvane.fit: second_order: status 0 (converged) after ")
    assert lines[-1].startswith("rizizadi_morvane.model: fitted 60 rows: second_order ended with status 0")
    Forecaster(uncertainty_samples=0).fit(series())
    assert capfd.readouterr() == ("", "")


def test_messages_go_to_the_application_s_handlers(clean_logger, caplog, capfd):
    caplog.set_level(logging.DEBUG, logger="rizizadi_morvane")
    Forecaster(uncertainty_samples=0).fit(series())
    quiet = [(r.name, r.levelno) for r in caplog.records]
    assert ("rizizadi_morvane.fit", logging.DEBUG) in quiet and ("rizizadi_morvane.model", logging.DEBUG) in quiet
    caplog.clear()
    Forecaster(uncertainty_samples=0).fit(series(), verbose=True)
    assert {r.levelno for r in caplog.records} == {logging.INFO}
    # Logging shows them already: no second copy on standard error.
    assert capfd.readouterr().err == ""
    caplog.clear()
    backtest(Forecaster(uncertainty_samples=0), series(), horizon=7, initial=40, period=7, workers=1,
             progress=False)
    cutoffs = [r.getMessage() for r in caplog.records if r.name == "rizizadi_morvane.backtest"]
    assert cutoffs == ["backtest: fitted the 46 observations up to 2022-02-17, forecast 7",
                       "backtest: fitted the 53 observations up to 2022-02-24, forecast 7"]


def test_command_line_verbose(tmp_path, capsys):
    path = tmp_path / "series.csv"
    series().to_csv(path, index=False)
    assert main([str(path), "--periods", "3", "--uncertainty-samples", "0", "--verbose"]) == 0
    captured = capsys.readouterr()
    assert "rizizadi_morvane.fit: second_order: status 0" in captured.err and "rows used: 60" in captured.out
    assert main([str(path), "--id-column", "ds", "--verbose"]) == 2
    assert "--verbose reports the fit of one series" in capsys.readouterr().err


def test_a_batch_logs_each_series(clean_logger, caplog):
    from rizizadi_morvane import fit_predict_many

    caplog.set_level(logging.DEBUG, logger="rizizadi_morvane.batch")
    table = pd.concat([series().assign(store="a"), series(n=1).assign(store="b")], ignore_index=True)
    fit_predict_many(table, "store", dict(uncertainty_samples=0), periods=2, workers=1, progress=False)
    messages = sorted(r.getMessage() for r in caplog.records if r.name == "rizizadi_morvane.batch.run")
    assert messages[0] == "batch: series 'a' forecast"
    assert messages[1].startswith("batch: series 'b' ValueError: ")
