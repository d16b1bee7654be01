/*
 * Builds the checked model records that the objective and the solvers read.
 * make_model_data_unless_trend_fails builds the changepoint matrix A and the design matrix x into
 * one shared ModelMatrices and runs the checks in a fixed order, keeping the trend's errors for
 * last and returning them instead of throwing. make_model_data throws that deferred error.
 * with_rows and with_priors go through over_rows to make new views over an existing record's
 * matrices, so nothing is rebuilt. make_design builds x once for a series, and with_window views a
 * row range of it while owning an A built for the window.
 */
#include "model_data.hpp"

#include <utility>

#include "design.hpp"
#include "params.hpp"
#include "validate.hpp"

namespace morvane {

namespace {

// Declared [[noreturn]] so a check can end in it without a return value; every failure in this
// file surfaces as std::invalid_argument.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// The message of the first failed check of the trend kind and the capacities, or "".
std::string trend_error_of(int trend_indicator, const VectorView& cap_scaled, Index T) {
    if (trend_indicator != LINEAR_TREND && trend_indicator != LOGISTIC_TREND &&
        trend_indicator != FLAT_TREND) {
        return "trend_indicator is " + std::to_string(trend_indicator) +
               "; it must be 0 (linear), 1 (logistic) or 2 (flat)";
    }
    if (trend_indicator == LOGISTIC_TREND && cap_scaled.size() != T) {
        return "cap_scaled has " + std::to_string(cap_scaled.size()) + " entries but t has " +
               std::to_string(T) + "; logistic growth needs one capacity per observation";
    }
    return "";
}

// Groups x's K columns into runs of one effect, in order. With s_m = [1, 1, 0, 1] and
// multiplicative set, the effects are [0, 0, 1, 0], giving runs {0, 2, 0}, {2, 1, 1} and {3, 1,
// 0}. Without multiplicative columns the result is one run {0, K, 0}, and it is empty when K is 0.
std::vector<ColumnRun> column_runs(const VectorView& s_m, Index K, bool multiplicative) {
    std::vector<ColumnRun> runs;
    for (Index j = 0; j < K; ++j) {
        // When multiplicative is false the && short-circuits, so s_m is never indexed; that is
        // what lets an empty s_m through.
        const Index effect = multiplicative && s_m[j] == 0.0 ? 1 : 0;
        if (runs.empty() || runs.back().effect != effect) {
            // A new run starts with length 0 and is counted by the increment below, like every
            // other column.
            runs.push_back(ColumnRun{j, 0, effect});
        }
        ++runs.back().length;
    }
    return runs;
}

// The record of `data`'s first `rows` rows with the given prior scales of the columns and the
// changepoints, over the same matrices (a view cannot be re-seated, so the record is made anew).
ModelData over_rows(const ModelData& data, Index rows, const VectorView& sigmas,
                    double changepoint_prior_scale) {
    const auto head = [rows](const VectorView& v) { return VectorView(v.head(rows)); };
    // cap_scaled is cut only for the logistic trend, because only then is it known to have T
    // entries. t_seasonality is cut only when it has exactly T entries.
    const bool logistic = data.trend == LOGISTIC_TREND;
    return ModelData{data.matrices,
                     head(data.t),
                     data.changepoints_t,
                     data.t_seasonality.size() == data.T ? head(data.t_seasonality) : data.t_seasonality,
                     head(data.y_scaled),
                     sigmas,
                     data.s_m,
                     logistic ? head(data.cap_scaled) : data.cap_scaled,
                     data.A.topRows(rows),
                     data.x.topRows(rows),
                     data.sigma_obs_prior_scale,
                     data.sigma_k,
                     data.sigma_m,
                     changepoint_prior_scale,
                     data.trend,
                     rows,
                     data.S,
                     data.K,
                     data.multiplicative,
                     data.runs};
}

}  // namespace

std::optional<ModelData> make_model_data_unless_trend_fails(const ModelInputs& inputs,
                                                            Index params_size, ParamsRule rule,
                                                            std::string& trend_error) {
    const Index S = inputs.changepoints_t.size();
    // Both CHANGEPOINTS_FIRST rules check for room before any matrix is built. With S = 5,
    // params_size must be at least 8.
    const bool changepoints_first = rule != ParamsRule::EXACT;
    if (changepoints_first && S + 3 > params_size) {
        fail("params has length " + std::to_string(params_size) + ", too short for " +
             std::to_string(S) + " change points; it needs at least " + std::to_string(S + 3) +
             " (k, m, delta, zeta)");
    }
    // The matrices are built before validate_inputs because that call checks their shapes against
    // t and y_scaled.
    auto matrices = std::make_shared<ModelMatrices>();
    matrices->x = seasonality_matrix(inputs.t_seasonality, inputs.fourier_orders,
                                     inputs.seasonality_periods, inputs.seasonality_conditions,
                                     inputs.data_columns);
    matrices->A = changepoint_matrix(inputs.t, inputs.changepoints_t);
    validate_inputs(inputs.t, inputs.changepoints_t, matrices->A, matrices->x, inputs.y_scaled,
                    inputs.sigma_obs_prior_scale, inputs.sigma_k, inputs.sigma_m, inputs.sigmas,
                    inputs.s_m, inputs.changepoint_prior_scale);
    const int n_changepoints = narrow_count(S, "the number of changepoints");
    if (rule == ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS) {
        // The coefficients' room is what remains after k, m, the S deltas and zeta. With
        // params_size 20 and S 5, room is 12, so x must have exactly 12 columns.
        const int room = narrow_count(params_size - S - 3, "the number of coefficients in params");
        if (matrices->x.cols() != room) {
            fail("params leaves room for " + std::to_string(room) +
                 " seasonality coefficients, but the registered seasonalities need " +
                 std::to_string(matrices->x.cols()));
        }
    }
    const int n_columns = narrow_count(matrices->x.cols(), "the number of design-matrix columns");
    check_params_length(params_size, n_changepoints, n_columns);

    const Index T = inputs.t.size();
    // The trend is checked after every other check. trend_error is assigned on every path that
    // gets this far and is left empty on success.
    trend_error = trend_error_of(inputs.trend_indicator, inputs.cap_scaled, T);
    if (!trend_error.empty()) {
        return std::nullopt;
    }
    // An empty s_m has no nonzero entry, so it counts as all-additive.
    const bool multiplicative = (inputs.s_m.array() != 0.0).any();
    std::vector<ColumnRun> runs = column_runs(inputs.s_m, n_columns, multiplicative);
    // The views are taken before the shared_ptr is moved into the record. They point into the
    // heap-held ModelMatrices, which the move does not relocate.
    const MatrixView A = matrices->A;
    const MatrixView x = matrices->x;
    // trend_indicator has passed trend_error_of by now, so the cast yields one of the three named
    // TrendKind values.
    return ModelData{std::move(matrices),
                     inputs.t,
                     inputs.changepoints_t,
                     inputs.t_seasonality,
                     inputs.y_scaled,
                     inputs.sigmas,
                     inputs.s_m,
                     inputs.cap_scaled,
                     A,
                     x,
                     inputs.sigma_obs_prior_scale,
                     inputs.sigma_k,
                     inputs.sigma_m,
                     inputs.changepoint_prior_scale,
                     static_cast<TrendKind>(inputs.trend_indicator),
                     T,
                     n_changepoints,
                     n_columns,
                     multiplicative,
                     std::move(runs)};
}

// Only the deferred trend failure is thrown here; every earlier failure is thrown inside the call
// itself.
ModelData make_model_data(const ModelInputs& inputs, Index params_size, ParamsRule rule) {
    std::string trend_error;
    std::optional<ModelData> data =
        make_model_data_unless_trend_fails(inputs, params_size, rule, trend_error);
    if (!data) {
        fail(trend_error);
    }
    return std::move(*data);
}

ModelData with_rows(const ModelData& data, Index rows) {
    // For T = 100, rows from 1 through 100 are accepted, and 0 or 101 throw.
    if (rows < 1 || rows > data.T) {
        fail("a cut-off keeps " + std::to_string(rows) + " rows of " + std::to_string(data.T) +
             "; it must keep at least one and at most all of them");
    }
    return over_rows(data, rows, data.sigmas, data.changepoint_prior_scale);
}

Design make_design(const VectorView& t_seasonality, const std::vector<int>& fourier_orders,
                   const std::vector<double>& seasonality_periods, const MatrixView& seasonality_conditions,
                   const MatrixView& data_columns) {
    auto matrices = std::make_shared<ModelMatrices>();
    matrices->x = seasonality_matrix(t_seasonality, fourier_orders, seasonality_periods,
                                     seasonality_conditions, data_columns);
    // The returned count is discarded; the call is kept only for its check on the number of
    // columns.
    narrow_count(matrices->x.cols(), "the number of design-matrix columns");
    return Design{std::move(matrices), t_seasonality, t_seasonality.size()};
}

namespace {

// What a window's record owns: its changepoint matrix, and a share of the design whose x it views.
struct WindowMatrices {
    // The changepoint matrix built for the window's own times and changepoints.
    ModelMatrices own;
    // Keeps the design's x alive for as long as the window's record views it.
    std::shared_ptr<const ModelMatrices> design;
};

}  // namespace

ModelData with_window(const Design& design, const WindowInputs& window, Index params_size) {
    const Index first = window.first;
    const Index rows = window.rows;
    // Comparing first with T - rows expresses first + rows <= T. For T = 10 and rows = 4, first
    // may be 0 through 6.
    if (first < 0 || rows < 1 || first > design.T - rows) {
        fail("a window of " + std::to_string(rows) + " rows from row " + std::to_string(first) +
             " does not lie within the design's " + std::to_string(design.T) +
             " rows; first must be at least 0, rows at least 1, and first + rows at most " +
             std::to_string(design.T));
    }
    if (window.t.size() != rows) {
        fail("t has " + std::to_string(window.t.size()) + " entries but the window has " +
             std::to_string(rows) + " rows; there must be one time per row");
    }
    const Index S = window.changepoints_t.size();
    if (S + 3 > params_size) {
        fail("params has length " + std::to_string(params_size) + ", too short for " +
             std::to_string(S) + " change points; it needs at least " + std::to_string(S + 3) +
             " (k, m, delta, zeta)");
    }
    auto owner = std::make_shared<WindowMatrices>();
    owner->design = design.matrices;
    owner->own.A = changepoint_matrix(window.t, window.changepoints_t);
    // A design without columns holds no storage to offset: its first rows are as good a view.
    const Matrix& all_rows = design.matrices->x;
    const MatrixView x = all_rows.cols() == 0 ? all_rows.topRows(rows) : all_rows.middleRows(first, rows);
    const Index K = x.cols();
    // validate_inputs' checks, in its order and with its messages; A and x have the window's rows
    // by construction.
    if (window.y_scaled.size() != rows) {
        fail("y_scaled has " + std::to_string(window.y_scaled.size()) + " entries but t has " +
             std::to_string(rows) + "; they index the same observations and must be the same length");
    }
    check_column_prior_scales(window.sigmas, K);
    check_column_modes(window.s_m, K);
    check_changepoint_prior_scale(window.changepoint_prior_scale);
    check_scalar_prior_scales(window.sigma_obs_prior_scale, window.sigma_k, window.sigma_m);
    const int n_changepoints = narrow_count(S, "the number of changepoints");
    // A window always applies the CHANGEPOINTS_FIRST_THEN_COLUMNS rule, so the coefficients' room
    // is checked unconditionally.
    const int room = narrow_count(params_size - S - 3, "the number of coefficients in params");
    if (K != room) {
        fail("params leaves room for " + std::to_string(room) +
             " seasonality coefficients, but the registered seasonalities need " + std::to_string(K));
    }
    // K equals room here, which narrow_count has already produced as an int, so this cast loses
    // nothing.
    const int n_columns = static_cast<int>(K);
    check_params_length(params_size, n_changepoints, n_columns);
    // Unlike make_model_data_unless_trend_fails, a window's trend error is thrown rather than
    // returned.
    const std::string trend_error = trend_error_of(window.trend_indicator, window.cap_scaled, rows);
    if (!trend_error.empty()) {
        fail(trend_error);
    }
    const bool multiplicative = (window.s_m.array() != 0.0).any();
    std::vector<ColumnRun> runs = column_runs(window.s_m, n_columns, multiplicative);
    // The A view is taken from owner->own before the aliasing pointer below is made; both address
    // the same object.
    const MatrixView A = owner->own.A;
    // The record's matrices point at the window's own, and share the ownership of all it views.
    std::shared_ptr<const ModelMatrices> matrices(owner, &owner->own);
    return ModelData{std::move(matrices),
                     window.t,
                     window.changepoints_t,
                     design.t_seasonality.segment(first, rows),
                     window.y_scaled,
                     window.sigmas,
                     window.s_m,
                     window.cap_scaled,
                     A,
                     x,
                     window.sigma_obs_prior_scale,
                     window.sigma_k,
                     window.sigma_m,
                     window.changepoint_prior_scale,
                     static_cast<TrendKind>(window.trend_indicator),
                     rows,
                     n_changepoints,
                     n_columns,
                     multiplicative,
                     std::move(runs)};
}

// Only the new column scales and the changepoint scale are checked; everything else carries over
// from an already-checked record. over_rows keeps all T rows.
ModelData with_priors(const ModelData& data, const VectorView& sigmas,
                      double changepoint_prior_scale) {
    check_column_prior_scales(sigmas, data.K);
    check_changepoint_prior_scale(changepoint_prior_scale);
    return over_rows(data, data.T, sigmas, changepoint_prior_scale);
}

}  // namespace morvane
