"""The posterior's normal approximation at the MAP: its covariance against the Hessian assembled
independently, the log evidence against quadrature, the coefficient tables, the components'
bands, intervals with parameter uncertainty, and saving the approximation."""
import json
import math

import numpy as np
import pandas as pd
import pytest
from scipy import integrate, stats

import _rizizadi_morvane_second_order as solver
from rizizadi_morvane import Forecaster
from rizizadi_morvane import fit as fit_module
from rizizadi_morvane.persistence import from_data, to_data
from rizizadi_morvane.posterior import NOT_SAVED, Posterior, log_evidence, log_evidence_at, unavailable


def regression_table(n=120, effect=1.5, noise=1.0, seed=0, start="2020-01-01", freq="D"):
    """A level, a regressor of known effect, and normal noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 2.0, n)
    y = 20.0 + effect * x + rng.normal(0.0, noise, n)
    return pd.DataFrame({"ds": pd.date_range(start, periods=n, freq=freq), "y": y, "x": x})


def flat_regression(table, **options):
    """The linear-Gaussian model: flat trend, no changepoints, no seasonality, one regressor (not
    standardised), so that given the noise scale the posterior is exactly normal."""
    settings = dict(growth="flat", n_changepoints=0, yearly_seasonality=False, weekly_seasonality=False,
                    daily_seasonality=False, residual_ar=None, interval_method="simulation", seed=0)
    settings.update(options)
    return Forecaster(**settings).add_regressor("x", standardize=False).fit(table)


def assembled_hessian(fitted):
    """The Hessian of the minus log posterior of the flat linear model, [k, m, beta, zeta],
    assembled here from its formula: for w = (m, beta) with J = [1, x] and r = y - J w,
    H_ww = J^T J / sigma^2 + diag(prior precisions), H_w,zeta = 2 J^T r / sigma^2,
    H_zeta,zeta = 2 r^T r / sigma^2 + 2 sigma^2 / s^2, H_kk = 1 / sigma_k^2."""
    inputs, params = fitted.inputs, fitted.params
    y, x = inputs["y_scaled"], inputs["data_columns"]
    J = np.column_stack([np.ones(len(y)), x])
    w = params[1:-1]
    sigma2 = math.exp(2.0 * params[-1])
    r = y - J @ w
    n = len(params)
    H = np.zeros((n, n))
    H[0, 0] = 1.0 / inputs["sigma_k"] ** 2
    H[1:-1, 1:-1] = J.T @ J / sigma2 + np.diag(1.0 / np.concatenate([[inputs["sigma_m"]], inputs["sigmas"]]) ** 2)
    H[1:-1, -1] = H[-1, 1:-1] = 2.0 * J.T @ r / sigma2
    H[-1, -1] = 2.0 * r @ r / sigma2 + 2.0 * sigma2 / inputs["sigma_obs_prior_scale"] ** 2
    return H, J, sigma2


# The Hessian is well conditioned here (condition number below 1e4): the solver's factor and
# numpy's inverse agree to about 1e-16 x 1e4 relative; 1e-9 leaves a wide margin.
def test_the_covariance_is_the_inverse_hessian_and_its_conditional_the_closed_form():
    fitted = flat_regression(regression_table()).fitted_
    posterior = fitted.posterior
    assert posterior.available and list(posterior.free) == [0, 1, 2, 3] and len(posterior.held) == 0
    H, J, sigma2 = assembled_hessian(fitted)
    covariance = np.linalg.inv(H)
    np.testing.assert_allclose(posterior.covariance, covariance, rtol=1e-9, atol=1e-12 * np.abs(covariance).max())
    np.testing.assert_allclose(posterior.log_det_hessian, np.linalg.slogdet(H)[1], rtol=1e-10)
    # Given the noise scale, the linear-Gaussian posterior of (m, beta) is exactly normal with
    # covariance (J^T J / sigma^2 + P)^-1: the approximation's conditional law given zeta.
    c = posterior.covariance
    conditional = c[1:3, 1:3] - np.outer(c[1:3, 3], c[3, 1:3]) / c[3, 3]
    exact = np.linalg.inv(J.T @ J / sigma2 + np.diag(1.0 / np.array([fitted.inputs["sigma_m"], 10.0]) ** 2))
    np.testing.assert_allclose(conditional, exact, rtol=1e-9)
    # The table's standard error is the coefficient's, on the data's scale (per unit of x), with
    # a regression's small-sample correction: the MAP's noise variance is SSR / n where the
    # residuals keep n - p degrees of freedom, p the coordinates the data inform (here m and beta,
    # each a little less than 1 for its prior; k has its prior alone and counts 0), so the
    # variance is inflated by n / (n - p) and the interval takes Student's t with n - p.
    table = fitted.regressor_coefficients()
    y_scale = fitted.scaling.y_scale
    n = len(fitted.inputs["y_scaled"])
    informed = 2.0 - np.trace(exact @ np.diag(1.0 / np.array([fitted.inputs["sigma_m"], 10.0]) ** 2))
    assert posterior.informed == pytest.approx(informed, rel=1e-9)
    assert table["coef"].iloc[0] == pytest.approx(fitted.params[2] * y_scale, rel=1e-12)
    assert table["std_err"].iloc[0] == pytest.approx(math.sqrt(covariance[2, 2] * n / (n - informed)) * y_scale,
                                                     rel=1e-9)
    z = stats.t.ppf(0.9, int(n - informed))
    np.testing.assert_allclose(table[["lower", "upper"]].to_numpy()[0],
                               table["coef"].iloc[0] + np.array([-z, z]) * table["std_err"].iloc[0], rtol=1e-9)


def test_the_log_evidence_of_the_linear_gaussian_model_against_quadrature():
    """Given sigma, the flat linear model's evidence is a normal density, N(y_s; 0, sigma^2 I +
    J P^-1 J^T) (k has its prior alone and integrates to 1); the integral over sigma under its
    half-normal prior is one-dimensional, done here by quadrature."""
    fitted = flat_regression(regression_table(n=100)).fitted_
    inputs = fitted.inputs
    y, x = inputs["y_scaled"], inputs["data_columns"]
    J = np.column_stack([np.ones(len(y)), x])
    prior = J @ np.diag(np.concatenate([[inputs["sigma_m"]], inputs["sigmas"]]) ** 2) @ J.T
    s = inputs["sigma_obs_prior_scale"]
    n = len(y)

    def log_integrand(zeta):
        sigma = math.exp(zeta)
        cov = sigma ** 2 * np.eye(n) + prior
        sign, logdet = np.linalg.slogdet(cov)
        normal = -0.5 * (n * math.log(2 * math.pi) + logdet + y @ np.linalg.solve(cov, y))
        half_normal = math.log(math.sqrt(2.0 / math.pi) / s) - sigma ** 2 / (2 * s ** 2)
        return normal + half_normal + zeta  # d sigma = sigma d zeta

    peak = log_integrand(fitted.params[-1])
    value, _ = integrate.quad(lambda z: math.exp(log_integrand(z) - peak), fitted.params[-1] - 2.0,
                              fitted.params[-1] + 2.0, epsabs=0.0, epsrel=1e-12, limit=200)
    exact = peak + math.log(value)
    laplace = log_evidence_at(inputs, fitted.params, fitted.posterior, objective=fitted.info.objective)
    # With its order 1 / n error in the noise scale corrected (posterior._noise_scale_correction),
    # what is left is of order (1 + p)^3 / n^2, with p = 2 coefficients informed by the data; the
    # uncorrected approximation would be off by about 3.7 / n here.
    assert abs(laplace - exact) < (1 + 2) ** 3 / n ** 2


def test_the_log_evidence_is_a_density_of_the_values_as_given():
    table = regression_table(n=100)
    plain = flat_regression(table).fitted_
    # The same values in another unit: the same scaled fit, the density divided by 1000 per value.
    # (The scaled values agree to rounding, and the fits to the solver's tolerance.)
    thousand = flat_regression(table.assign(y=1000.0 * table["y"])).fitted_
    np.testing.assert_allclose(thousand.params, plain.params, rtol=1e-9, atol=1e-12)
    assert log_evidence(thousand) == pytest.approx(log_evidence(plain) - len(table) * math.log(1000.0), abs=1e-6)
    # A log-scale model of y, and a plain one of the values it transforms y to: the same fit, and
    # densities that differ by the log transform's Jacobian, sum(log 1/y).
    logged = flat_regression(table, transform="log").fitted_
    transformed = flat_regression(table.assign(y=logged.transform.forward(table["y"].to_numpy()))).fitted_
    np.testing.assert_allclose(transformed.params, logged.params, rtol=1e-12, atol=1e-14)
    assert log_evidence(logged) == pytest.approx(log_evidence(transformed) - np.log(table["y"]).sum(), abs=1e-6)


def test_the_held_rates_are_the_zero_ones():
    table = regression_table(n=200, seed=3)
    model = Forecaster(yearly_seasonality=False, weekly_seasonality=False, residual_ar=None,
                       interval_method="simulation", n_changepoints=10).add_regressor("x").fit(table)
    fitted = model.fitted_
    posterior = fitted.posterior
    delta = fitted.parameters["delta"]
    assert len(posterior.held) > 0 and (delta[posterior.held - 2] == 0).all()
    assert (delta[[i - 2 for i in posterior.free if 2 <= i < 12]] != 0).all()
    assert sorted(set(posterior.free) | set(posterior.held)) == list(range(len(fitted.params)))
    assert (posterior.standard_errors(posterior.held) == 0).all() and (posterior.held_curvature > 0).all()


@pytest.mark.parametrize("gradient, curvature", [(0.0, 0.0), (5.0, 0.0), (-19.0, 1.0), (3.0, 400.0),
                                                 (0.0, 1e-6), (19.9, 1e6), (-2.0, 4e4)])
def test_a_held_rates_integral_against_quadrature(gradient, curvature):
    """The integral of exp(-g d - c d^2 / 2 - rho |d|) over d, in closed form (erfcx, or its
    asymptotic series where erfc underflows), against quadrature, for rho = 20 (tau = 0.05)."""
    from rizizadi_morvane.posterior import _log_held_integral
    rho = 20.0

    def half(sign):
        a = rho + sign * gradient
        return integrate.quad(lambda u: math.exp(-a * u - curvature * u * u / 2.0), 0.0, np.inf,
                              epsabs=0.0, epsrel=1e-12)[0]

    assert _log_held_integral(gradient, curvature, rho) == pytest.approx(math.log(half(1) + half(-1)), abs=1e-9)


def test_draws_have_the_approximations_covariance():
    fitted = flat_regression(regression_table()).fitted_
    posterior = fitted.posterior
    draws = posterior.draws(fitted.params, 20000, np.random.default_rng(1))
    sample = np.cov(draws.T)
    # A sample covariance of N draws has standard error sqrt((C_ii C_jj + C_ij^2) / N); five of
    # them bound every entry but once in millions.
    c = posterior.covariance
    bound = 5.0 * np.sqrt((np.outer(np.diag(c), np.diag(c)) + c ** 2) / len(draws))
    assert (np.abs(sample - c) <= bound).all()


def test_another_optimizers_point_gets_the_approximation_built_once_there():
    table = regression_table(n=150)
    model = Forecaster(optimizer="lbfgs", yearly_seasonality=False, weekly_seasonality=False,
                       interval_method="simulation").add_regressor("x").fit(table)
    fitted = model.fitted_
    assert fitted.info.optimizer != "second_order" and fitted.posterior.available
    again = solver.posterior(fitted.params, **fitted.inputs)
    np.testing.assert_array_equal(fitted.posterior.covariance, again.covariance)


def monthly_table(n=96, seed=0, multiplicative=False):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    season = np.sin(2 * np.pi * t / 12)
    level = 100.0 + 0.5 * t
    y = level * (1 + 0.1 * season) if multiplicative else level + 8.0 * season
    return pd.DataFrame({"ds": pd.date_range("2010-01-01", periods=n, freq="MS"), "y": y + rng.normal(0, 2.0, n)})


BAND_CASES = {
    "simulation, additive": dict(interval_method="simulation"),
    "calibrated, additive": dict(interval_method="backtest"),
    "posterior, multiplicative": dict(interval_method="posterior", seasonality_mode="multiplicative"),
    "simulation, logistic": dict(interval_method="simulation", growth="logistic"),
    "posterior, damped": dict(interval_method="posterior", damping=0.9),
}


@pytest.mark.parametrize("options", list(BAND_CASES.values()), ids=list(BAND_CASES))
def test_bands_are_ordered_present_for_the_models_components_only_and_the_trends_widens_beyond(options):
    table = monthly_table(multiplicative=options.get("seasonality_mode") == "multiplicative")
    if options.get("growth") == "logistic":
        table["cap"] = 200.0
    model = Forecaster(seed=0, settings="fixed", **options).fit(table)
    future = model.make_future_dates(36, include_history=True)
    if options.get("growth") == "logistic":
        future["cap"] = 200.0
    forecast = model.predict(future)
    mode = options.get("seasonality_mode", "additive")
    components = ["trend", "yearly", "%s_terms" % mode]
    for name in components:
        lower, point, upper = (forecast[c].to_numpy() for c in ("%s_lower" % name, name, "%s_upper" % name))
        assert (lower <= point).all() and (point <= upper).all(), name
    other = "additive" if mode == "multiplicative" else "multiplicative"
    # Monthly data have no weekly seasonality, and no term of the other mode: no such bands.
    assert not {"weekly_lower", "%s_terms_lower" % other, "residual_ar_lower"} & set(forecast.columns)
    width = (forecast["trend_upper"] - forecast["trend_lower"]).to_numpy()
    assert (width[:96] > 0).all()
    # Narrow on the history (the level is known to within about the noise scale, 2, over
    # sqrt(n) observations: far less than the 80% band of one observation, 2 x 1.28 x 2), wider at
    # the end of three years of new changepoints.
    assert width[95] < 2 * 1.28 * 2.0 and width[-1] > width[95]
    # The seasonality's band is the model's own certainty, not the forecast's band moved onto it.
    yearly = (forecast["yearly_upper"] - forecast["yearly_lower"]).to_numpy()
    assert (yearly < (forecast["yhat_upper"] - forecast["yhat_lower"]).to_numpy()).all()


def test_a_calibrated_models_bands_are_its_fitted_models_whatever_the_calibration():
    model = Forecaster(seed=0).fit(monthly_table())
    calibrated = model.fitted_
    assert model.fit_info_.interval_method == "backtest"
    future = model.make_future_dates(24, include_history=True)
    worn, own = calibrated.predict(future), calibrated.fitted.predict(future)
    bands = [c for c in own.columns if c.endswith(("_lower", "_upper")) and not c.startswith("yhat")]
    assert "trend_lower" in bands and "yearly_upper" in bands
    pd.testing.assert_frame_equal(worn[bands], own[bands])
    assert not np.allclose(worn["trend_upper"] - worn["trend_lower"], worn["yhat_upper"] - worn["yhat_lower"])


def test_linear_bands_are_the_quantile_times_the_spread_of_the_drawn_effects():
    model = Forecaster(seed=0, interval_method="simulation", uncertainty_samples=100,
                       settings="fixed").fit(monthly_table())
    fitted = model.fitted_
    future = model.make_future_dates(12, include_history=True)
    forecast = model.predict(future)
    draws = fitted.posterior.draws(fitted.params, 40000, np.random.default_rng(5))
    term = fitted.term("yearly")
    s = len(fitted.changepoints)
    x = fitted.design(future, future["ds"])[:, term.columns]
    effects = draws[:, 2 + s:-1][:, term.columns] @ x.T * fitted.scaling.y_scale
    # The band is symmetric, its half-width the interval's quantile (Student's t with the
    # residuals' degrees of freedom) times the effect's standard deviation, which the draws
    # estimate: the standard deviation of 40000 draws has a relative standard error of
    # 1 / sqrt(2 x 40000) ~ 0.0035; five of them.
    quantile = fitted.posterior.quantile(0.8)
    np.testing.assert_allclose(forecast["yearly_upper"] - forecast["yearly"],
                               forecast["yearly"] - forecast["yearly_lower"], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose((forecast["yearly_upper"] - forecast["yearly"]) / quantile, effects.std(axis=0),
                               rtol=5 * 0.0035)
    np.testing.assert_allclose(effects.mean(axis=0), forecast["yearly"], atol=5 * effects.std(axis=0).max() / 200)


def test_intervals_with_parameter_uncertainty_are_wider_on_the_history_than_the_noises():
    table = monthly_table(n=48)
    simulated = Forecaster(seed=0, interval_method="simulation").fit(table).predict()
    model = Forecaster(seed=0, interval_method="posterior").fit(table)
    assert model.fit_info_.interval_method == "posterior" and model.fit_info_.interval_note == ""
    drawn = model.predict()
    widths = (drawn["yhat_upper"] - drawn["yhat_lower"]) / (simulated["yhat_upper"] - simulated["yhat_lower"])
    # On the history the simulated band is the noise's alone; the drawn parameters add the
    # fitted model's own uncertainty, of relative size about sqrt(p / n) (p ~ 14 of 48 here).
    assert widths.mean() > 1.03
    pd.testing.assert_frame_equal(drawn, model.predict())  # seeded


def test_without_an_approximation_the_intervals_are_simulated_and_say_why(monkeypatch):
    monkeypatch.setattr(fit_module, "approximate",
                        lambda params, inputs, *args: unavailable("the Hessian is not positive definite", len(params)))
    model = Forecaster(seed=0, interval_method="posterior").fit(monthly_table())
    assert model.fit_info_.interval_method == "simulation"
    assert "the Hessian is not positive definite" in model.fit_info_.interval_note
    forecast = model.predict(model.make_future_dates(12, include_history=True))
    assert "yearly_lower" not in forecast.columns and (forecast["trend_lower"][:96] == forecast["trend"][:96]).all()
    assert "parameter uncertainty: none (the Hessian is not positive definite)" in model.summary()


def seasonal_sales(n=730, seed=0):
    rng = np.random.default_rng(seed)
    ds = pd.date_range("2019-01-01", periods=n, freq="D")
    price = rng.uniform(5.0, 15.0, n)
    promo = (rng.random(n) < 0.1).astype(float)
    t = np.arange(n)
    y = (50.0 + 0.02 * t + 3.0 * np.sin(2 * np.pi * t / 7) - 0.8 * price) * (1 + 0.2 * promo) + rng.normal(0, 1.0, n)
    return pd.DataFrame({"ds": ds, "y": y, "price": price, "promo": promo})


def test_the_summary_and_the_tables_carry_the_coefficients_on_the_datas_scale():
    table = seasonal_sales()
    model = (Forecaster(seed=0, interval_method="simulation", yearly_seasonality=False)
             .add_regressor("price").add_regressor("promo", mode="multiplicative")
             .add_event("launch", ["2019-03-01", "2020-03-01"]))
    model.fit(table)
    coefficients = model.regressor_coefficients()
    assert list(coefficients.columns) == ["regressor", "mode", "center", "scale", "coef", "std_err", "lower", "upper"]
    price, promo = coefficients.iloc[0], coefficients.iloc[1]
    # Per unit of price (standardised by its spread), in the units of y; the promotion's a
    # relative effect (about 0.2 of a level near 50 - 8 + 15 = 57 over the trend's ~ 57).
    assert price["scale"] == pytest.approx(table["price"].std(ddof=0)) and price["center"] == pytest.approx(
        table["price"].mean())
    assert abs(price["coef"] - -0.8) < 4 * price["std_err"] and 0 < price["std_err"] < 0.05
    assert promo["mode"] == "multiplicative" and abs(promo["coef"] - 0.2 * (1 - 0.8 * 10 / 57)) < 0.03
    assert (coefficients["lower"] < coefficients["coef"]).all() and (coefficients["coef"] < coefficients["upper"]).all()
    summary = model.summary()
    assert "80% interval" in summary
    lines = {line.split()[0]: line for line in summary.splitlines() if line.startswith("  ")}
    for row in coefficients.itertuples():
        assert "%.5g" % row.coef in lines[row.regressor] and "%.5g" % row.std_err in lines[row.regressor]
    assert "launch" in lines


@pytest.fixture(scope="module")
def holiday_model():
    pytest.importorskip("holidays")
    rng = np.random.default_rng(2)
    ds = pd.date_range("2018-01-01", periods=3 * 365, freq="D")
    y = 100 + rng.normal(0, 2.0, len(ds))
    y[(ds.month == 12) & (ds.day == 25)] -= 30.0
    return Forecaster(seed=0, interval_method="simulation").add_country_holidays("US").fit(pd.DataFrame({"ds": ds, "y": y}))


def test_holiday_effects_keep_their_columns_and_add_the_coefficients(holiday_model):
    effects = holiday_model.holiday_effects()
    assert list(effects.columns) == ["component", "holiday", "effect", "days", "coef", "std_err", "lower", "upper"]
    np.testing.assert_array_equal(effects["coef"], effects["effect"])
    christmas = effects[effects["holiday"] == "Christmas Day"].iloc[0]
    assert abs(christmas["coef"] - -30.0) < 4 * christmas["std_err"] and christmas["upper"] < -20


def test_the_approximation_is_saved_and_loaded_and_an_older_file_says_it_has_none(tmp_path):
    table = seasonal_sales(n=200)
    # The autoregression of the residuals, as version 2 could hold it.
    model = Forecaster(seed=0, interval_method="simulation", residual_ar="seasonal").add_regressor("price").fit(table)
    path = tmp_path / "model.json"
    model.save(path)
    loaded = Forecaster.load(path)
    for field in ("free", "covariance", "held", "held_gradient", "held_curvature"):
        np.testing.assert_array_equal(getattr(loaded.fitted_.posterior, field), getattr(model.fitted_.posterior, field))
    future = table.iloc[-30:].reset_index(drop=True)
    pd.testing.assert_frame_equal(loaded.predict(future), model.predict(future), check_exact=True)
    assert loaded.log_evidence() == model.log_evidence()
    # The same model as format version 2 wrote it: no approximation, and said so where asked.
    document = json.loads(path.read_text(encoding="utf-8"))
    assert document["version"] == 4
    del document["model"]["fields"]["posterior"]
    document["version"] = 2
    older = Forecaster.from_fitted(from_data(document))
    assert older.fitted_.posterior is None
    forecast = older.predict(future)
    pd.testing.assert_series_equal(forecast["yhat"], model.predict(future)["yhat"])
    assert not [c for c in forecast.columns if c.endswith("_lower") and c not in ("yhat_lower", "trend_lower")]
    coefficients = older.regressor_coefficients()
    assert coefficients["std_err"].isna().all() and coefficients.attrs["note"] == NOT_SAVED
    assert "parameter uncertainty: none (%s)" % NOT_SAVED in older.summary()
    with pytest.raises(ValueError, match="format version 2 or earlier"):
        older.log_evidence()
    # A version 2 file that holds the new record is not one that version wrote.
    document = to_data(model.fitted_)
    document["version"] = 2
    with pytest.raises(ValueError, match="Posterior"):
        from_data(document)


def test_a_combinations_components_have_no_bands_and_say_so():
    model = Forecaster(auto=True, backtest_horizon=12, seed=0).fit(monthly_table(n=120))
    forecast = model.predict(model.make_future_dates(12))
    assert not [c for c in forecast.columns if c.endswith(("_lower", "_upper")) and not c.startswith("yhat")]


def test_covariance_of_reads_the_free_coordinates_and_zeros_the_held_ones():
    covariance = np.array([[4.0, 1.0], [1.0, 9.0]])
    record = Posterior(np.array([0, 2]), covariance, 0.0, np.array([1]), np.zeros(1), np.ones(1))
    assert record.available
    np.testing.assert_array_equal(record.covariance_of(np.array([0, 1, 2])),
                                  [[4.0, 0.0, 1.0], [0.0, 0.0, 0.0], [1.0, 0.0, 9.0]])
    np.testing.assert_array_equal(record.standard_errors(np.array([2, 1])), [3.0, 0.0])
    draws = record.draws(np.array([1.0, 0.0, 2.0]), 50, np.random.default_rng(0))
    assert (draws[:, 1] == 0.0).all() and draws[:, 0].std() > 0
    assert not unavailable("why", 3).available
