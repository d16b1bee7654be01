"""Saving and loading fitted models in a versioned JSON format that holds data only.

A saved model is one JSON document::

    {"format": "rizizadi_morvane fitted model", "version": 3, "package": "0.1.0", "model": VALUE}

where VALUE, and every value inside it, is one of

- ``null``, ``true``/``false``, an integer, a finite number (written with 17 significant digits, so
  that it reads back to the same double), a string, or a list (a tuple of values);
- an object whose ``"type"`` says what it holds:

  ``float``      ``{"value": "nan" | "inf" | "-inf"}``, the numbers JSON has no literal for;
  ``dict``       ``{"items": [[key, value], ...]}``;
  ``array``      a NumPy array of numbers, booleans, dates or durations: ``{"dtype": "<f8",
                 "shape": [n, ...], "data": base64 of its bytes, little-endian, row-major}``;
  ``datetime``   ``{"value": "YYYY-MM-DDTHH:MM:SS[.f]" (UTC for a zone-aware one), "unit": "ns" |
                 "us" | ..., "tz": zone name or null}``;
  ``timedelta``  ``{"value": integer count, "unit": "ns" | ...}``;
  ``slice``      ``{"start": ..., "stop": ..., "step": ...}``;
  ``series``     ``{"name": value, "values": array or list, "tz": zone name or null,
                 "dtype": pandas dtype name}``;
  ``frame``      ``{"columns": [[name, series], ...]}``;
  ``record``     ``{"class": name, "fields": {field: value, ...}}``: one of the package's plain
                 records (the fitted-model records, the definition, its components), named in
                 :data:`RECORDS`.

Loading builds nothing but those values: no module is imported and no code named in the file runs
(the records are made by their own constructors, which check their fields). A file of another
format or a later version, a record or field the package does not know, or a value that does not
decode gives :class:`ModelFileError`, which names the file and what is wrong with it.

Version 2 saves the fitted-model family (:mod:`.forecast_base`) as it is: a ``FittedModel``, or a
``Calibrated`` record around a ``FittedModel``, a ``Combination`` (the automatic mode) or a
``ClassicalModel``. Files of version 1 are read too: their ``AutoFit`` records (the automatic mode,
or one model with calibrated intervals, as its single candidate 'model') and ``Candidate`` records
(a classical one without a definition) are read into the records that replaced them, and the
fields renamed since (the interval's ``growth``, now ``horizon_exponent``) under their new names.

Version 3 adds the posterior's approximation at the MAP to a ``FittedModel`` (its field
``posterior``, a ``Posterior`` record: :mod:`.posterior`). Files of version 2 and earlier load
without it: their models forecast what they did, and the standard errors, the components'
bands and the log evidence, where asked for, say that the file does not hold it.

Version 4 adds the residuals' smoothed continuation (``residual_ar='smoothed'``, a
``SmoothedResiduals`` record: :mod:`.residuals`), the default's for series observed more often
than monthly; files of earlier versions hold the autoregression's ``ResidualAR`` and load as
before.

A fitted model keeps the columns of the history that forecasting reads (the dates, the values,
the capacity, the regressors and condition columns); other columns of the table are not saved.
"""
from __future__ import annotations

import base64
import dataclasses
import json
import math
import os
from typing import Any, Callable, Dict, Union

import numpy as np
import pandas as pd

FORMAT = "rizizadi_morvane fitted model"
VERSION = 4
# The deepest nesting of values a saved model may hold: a combination's candidates, their records,
# definitions and components are a dozen levels deep; a file nested deeper is not one this package
# wrote, and the decoder stops there rather than exhaust the interpreter's stack.
MAX_DEPTH = 64
# Fields of a record renamed since version 1 was first written, by (class, old name): files saved
# before the change read as they did.
RENAMED_FIELDS = {("Observations", "seasonal"): "seasonal_time", ("Calibration", "growth"): "horizon_exponent",
                  ("AutoInfo", "growth"): "horizon_exponent"}


class ModelFileError(ValueError):
    """A file that is not a model this package saved, or that it cannot read."""


def _records(version: int = VERSION) -> Dict[str, type]:
    """The records a saved model of format `version` may hold, by class name."""
    from .calibration import Calibrated, Calibration
    from .classical import ClassicalFit, ClassicalModel, Seasonal
    from .combination import AutoInfo, ClassicalCandidate, Combination, DecomposableCandidate, SmoothedCandidate
    from .components import Event, Regressor, Seasonality, Standardization, Term
    from .definition import ModelDefinition
    from .fit import Observations
    from .posterior import Posterior
    from .residuals import ResidualAR, SmoothedResiduals
    from .results import FitInfo, FittedModel, OptimizerRun, Scaling
    from .selection import Evidence
    from .transforms import Transform

    classes = [AutoInfo, Calibration, ClassicalFit, Event, Evidence, FitInfo, FittedModel, ModelDefinition,
               Observations, OptimizerRun, Regressor, ResidualAR, Scaling, Seasonal, Seasonality, Standardization, Term,
               Transform]
    classes += [Posterior] if version >= 3 else []
    classes += [SmoothedResiduals] if version >= 4 else []
    classes += [Calibrated, ClassicalCandidate, ClassicalModel, Combination, DecomposableCandidate,
                SmoothedCandidate] if version >= 2 \
        else [_AutoFitV1, _CandidateV1]
    try:
        from .components import CountryHolidays
        classes.append(CountryHolidays)
    except ImportError:
        pass
    return {getattr(cls, "SAVED_AS", cls.__name__): cls for cls in classes}


# A candidate as version 1 saved it (a classical method's without a definition).
_CandidateV1 = dataclasses.make_dataclass("_CandidateV1", ["name", "definition", "fitted", ("first_row", Any, 0)],
                                          frozen=True, namespace={"SAVED_AS": "Candidate"})


@dataclasses.dataclass(frozen=True)
class _AutoFitV1:
    """The automatic mode, or one model with calibrated intervals, as version 1 saved it."""

    SAVED_AS = "AutoFit"

    definition: Any
    candidates: Any
    weights: Any
    calibration: Any
    info: Any
    floor: Any
    history: Any
    observed: Any

    def fitted(self) -> Any:
        """The record of today's family that forecasts what this one did."""
        from .calibration import Calibrated
        from .classical import ClassicalModel
        from .combination import ClassicalCandidate, Combination, DecomposableCandidate

        if self.info.candidates == ("model",):
            return Calibrated(self.definition, self.candidates[0].fitted, self.calibration, self.floor, self.info)
        candidates = tuple(
            ClassicalCandidate(c.name, ClassicalModel(self.definition, self.observed.rows, c.fitted), c.first_row)
            if c.definition is None else DecomposableCandidate(c.name, c.fitted, c.first_row)
            for c in self.candidates)
        combination = Combination(self.definition, candidates, np.asarray(self.weights, dtype=float), self.info,
                                  self.history, self.observed)
        return Calibrated(self.definition, combination, self.calibration, self.floor)


# --------------------------------------------------------------------------------- encoding
def _encode_array(array: np.ndarray) -> Dict[str, Any]:
    if array.dtype.kind not in "biufcMm":
        raise TypeError("an array of %s cannot be saved" % array.dtype)
    little = array.astype(array.dtype.newbyteorder("<"), copy=False)
    return {"type": "array", "dtype": little.dtype.str, "shape": list(array.shape),
            "data": base64.b64encode(np.ascontiguousarray(little).tobytes()).decode("ascii")}


def _encode_datetime(stamp: pd.Timestamp) -> Dict[str, Any]:
    tz = None if stamp.tzinfo is None else str(stamp.tz)
    utc = stamp if tz is None else stamp.tz_convert("UTC").tz_localize(None)
    unit = getattr(stamp, "unit", "ns")
    return {"type": "datetime", "value": str(np.datetime64(utc.to_datetime64(), unit)), "unit": unit, "tz": tz}


def _encode_series(series: pd.Series) -> Dict[str, Any]:
    dtype = series.dtype
    tz = None
    if isinstance(dtype, pd.DatetimeTZDtype):
        tz = str(dtype.tz)
        values = _encode_array(series.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy())
    elif isinstance(dtype, np.dtype) and dtype.kind in "biufcMm":
        values = _encode_array(series.to_numpy())
    else:
        values = [_encode(v) for v in series.tolist()]
    if not isinstance(series.index, pd.RangeIndex) or series.index.start != 0 or series.index.step != 1:
        raise TypeError("a series indexed other than 0, 1, ... cannot be saved")
    return {"type": "series", "name": _encode(series.name), "values": values, "tz": tz, "dtype": str(dtype)}


def _encode(value: Any, keep: Any = None) -> Any:
    """The JSON value of `value`; data frames keep only the columns in `keep` (all without it)."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        value = float(value)
        if math.isfinite(value):
            return value
        return {"type": "float", "value": "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")}
    if isinstance(value, (list, tuple)):
        return [_encode(v, keep) for v in value]
    if isinstance(value, dict):
        return {"type": "dict", "items": [[_encode(k), _encode(v, keep)] for k, v in value.items()]}
    if isinstance(value, np.ndarray):
        return _encode_array(value)
    if isinstance(value, pd.Timestamp):
        return _encode_datetime(value)
    if isinstance(value, np.datetime64):
        return _encode_datetime(pd.Timestamp(value))
    if isinstance(value, (pd.Timedelta, np.timedelta64)):
        count = np.timedelta64(value)
        unit = np.datetime_data(count.dtype)[0]
        return {"type": "timedelta", "value": int(count.astype(np.int64)), "unit": unit}
    if isinstance(value, slice):
        return {"type": "slice", "start": _encode(value.start), "stop": _encode(value.stop),
                "step": _encode(value.step)}
    if isinstance(value, pd.Series):
        return _encode_series(value)
    if isinstance(value, pd.DataFrame):
        names = [name for name in value.columns if keep is None or name in keep]
        return {"type": "frame", "columns": [[_encode(name), _encode_series(value[name].reset_index(drop=True))]
                                              for name in names]}
    if dataclasses.is_dataclass(value) and type(value).__name__ in _records():
        return {"type": "record", "class": type(value).__name__,
                "fields": {f.name: _encode(getattr(value, f.name), keep) for f in dataclasses.fields(value)}}
    raise TypeError("a %s cannot be saved" % type(value).__name__)


# --------------------------------------------------------------------------------- decoding
def _decode_array(item: Dict[str, Any]) -> np.ndarray:
    dtype = np.dtype(item["dtype"])
    if dtype.kind not in "biufcMm":
        raise ValueError("an array of %s" % dtype)
    data = base64.b64decode(item["data"].encode("ascii"), validate=True)
    shape = tuple(int(n) for n in item["shape"])
    array = np.frombuffer(data, dtype=dtype)
    if array.size != int(np.prod(shape, dtype=np.int64)):
        raise ValueError("an array whose data do not fill its shape %s" % (shape,))
    # A native-order copy that the program may keep and write.
    return array.reshape(shape).astype(dtype.newbyteorder("="))


def _decode_datetime(item: Dict[str, Any]) -> pd.Timestamp:
    stamp = pd.Timestamp(np.datetime64(item["value"], item["unit"]))
    if item["tz"] is not None:
        stamp = stamp.tz_localize("UTC").tz_convert(item["tz"])
    return stamp


def _decode_series(item: Dict[str, Any], records: Dict[str, type] = None, depth: int = 0) -> pd.Series:
    name = _decode(item["name"], records, depth + 1)
    if isinstance(item["values"], dict):
        values = _decode_array(item["values"])
        series = pd.Series(values, name=name)
        if item["tz"] is not None:
            series = series.dt.tz_localize("UTC").dt.tz_convert(item["tz"])
        return series
    values = [_decode(v, records, depth + 1) for v in item["values"]]
    return pd.Series(values, name=name, dtype=object if item["dtype"] == "object" else item["dtype"])


def _decode_record(item: Dict[str, Any], records: Dict[str, type], depth: int = 0) -> Any:
    cls = records.get(item["class"])
    if cls is None:
        raise ValueError("a record of class %r, which this package does not know" % item["class"])
    fields = {f.name: f for f in dataclasses.fields(cls)}
    saved_as = getattr(cls, "SAVED_AS", cls.__name__)
    given = {RENAMED_FIELDS.get((saved_as, name), name): value for name, value in item["fields"].items()}
    unknown = sorted(set(given) - set(fields))
    if unknown:
        raise ValueError("a %s with fields this package does not know: %s" % (saved_as, ", ".join(unknown)))
    missing = sorted(name for name, f in fields.items() if name not in given
                     and f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING)
    if missing:
        raise ValueError("a %s without its fields %s" % (saved_as, ", ".join(missing)))
    return cls(**{name: _decode(value, records, depth + 1) for name, value in given.items()})


def _decode(value: Any, records: Dict[str, type] = None, depth: int = 0) -> Any:
    records = records if records is not None else _records()
    if depth > MAX_DEPTH:
        raise ValueError("values nested more than %d deep" % MAX_DEPTH)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, list):
        return tuple(_decode(v, records, depth + 1) for v in value)
    if not isinstance(value, dict):
        raise ValueError("a value of JSON type %s" % type(value).__name__)
    kind = value.get("type")

    def inner(item):
        return _decode(item, records, depth + 1)

    decoders: Dict[str, Callable[[Dict[str, Any]], Any]] = {
        "float": lambda item: {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}[item["value"]],
        "dict": lambda item: {inner(k): inner(v) for k, v in item["items"]},
        "array": _decode_array,
        "datetime": _decode_datetime,
        "timedelta": lambda item: pd.Timedelta(np.timedelta64(int(item["value"]), item["unit"])),
        "slice": lambda item: slice(inner(item["start"]), inner(item["stop"]), inner(item["step"])),
        "series": lambda item: _decode_series(item, records, depth),
        "frame": lambda item: pd.DataFrame({inner(name): _decode_series(series, records, depth + 1)
                                            for name, series in item["columns"]}),
        "record": lambda item: _decode_record(item, records, depth),
    }
    if kind not in decoders:
        raise ValueError("a value of type %r" % (kind,))
    return decoders[kind](value)


# --------------------------------------------------------------------------------- the files
def _package_version() -> str:
    try:
        from importlib.metadata import version
        return version("rizizadi-morvane")
    except Exception:  # an uninstalled checkout: the version is only informative
        return "unknown"


def to_data(fitted: Any) -> Dict[str, Any]:
    """The JSON document of a fitted model (:class:`.forecast_base.FittedForecast`). Its tables keep the
    columns that forecasting reads: the dates, the values, the capacity, the regressors and the
    condition columns."""
    definition = fitted.definition
    keep = {definition.date_column, definition.value_column, definition.cap_column, *definition.future_columns}
    return {"format": FORMAT, "version": VERSION, "package": _package_version(), "model": _encode(fitted, keep)}


def from_data(data: Any, source: str = "the data") -> Any:
    """The fitted model of a document made by :func:`to_data`; ModelFileError naming `source` when
    it is not one."""
    def fail(reason):
        return ModelFileError("cannot read %s as a saved model: %s" % (source, reason))

    if not isinstance(data, dict) or data.get("format") != FORMAT:
        raise fail("it is not a model saved by rizizadi_morvane")
    version = data.get("version")
    if not isinstance(version, int) or isinstance(version, bool):
        raise fail("its format version %r is not a number" % (version,))
    if version > VERSION:
        raise fail("it was saved in format version %d by a later release (package %s); this one reads "
                   "version %d and earlier" % (version, data.get("package"), VERSION))
    if "model" not in data:
        raise fail("it holds no model")
    try:
        fitted = _decode(data["model"], _records(version))
        if isinstance(fitted, _AutoFitV1):
            fitted = fitted.fitted()
    except (KeyError, TypeError, ValueError, OverflowError, AttributeError, IndexError) as error:
        reason = "a field %s is missing" % error if isinstance(error, KeyError) else str(error)
        raise fail("it holds %s" % reason) from None
    from .forecast_base import FittedForecast
    if not isinstance(fitted, FittedForecast):
        raise fail("it holds a %s, not a fitted model" % getattr(type(fitted), "SAVED_AS", type(fitted).__name__))
    return fitted


def save(fitted: Any, path: Union[str, os.PathLike]) -> None:
    """Write a fitted model to `path` (JSON)."""
    text = json.dumps(to_data(fitted), allow_nan=False, separators=(",", ":"))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def load(path: Union[str, os.PathLike]) -> Any:
    """The fitted model saved in `path`."""
    source = "file %r" % os.fspath(path)
    try:
        with open(path, "r", encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        raise ModelFileError("cannot read %s: %s" % (source, error.strerror or error)) from None
    except UnicodeDecodeError:
        raise ModelFileError("cannot read %s as a saved model: it is not UTF-8 text" % source) from None
    try:
        data = json.loads(text)
    except ValueError as error:
        raise ModelFileError("cannot read %s as a saved model: it is not JSON (%s)" % (source, error)) from None
    except RecursionError:
        # The JSON reader recurses once per level of nesting: no saved model is nearly that deep.
        raise ModelFileError("cannot read %s as a saved model: its values are nested deeper than a saved model's "
                             "(more than %d levels)" % (source, MAX_DEPTH)) from None
    return from_data(data, source)
