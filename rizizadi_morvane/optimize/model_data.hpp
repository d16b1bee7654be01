// The model's data: the caller's inputs as read-only views, the changepoint and design matrices
// built from them once, and what every evaluation derives from them, checked once by one builder.
//
// Ownership. ModelInputs and ModelData view the caller's arrays, which must outlive them (in a call
// from Python, the call's own arguments). The two matrices built here, A (T x S) and x (T x K),
// are owned by a ModelMatrices record that every ModelData made from them shares through a
// shared_ptr to const: the record of a prefix of the rows (with_rows, a backtest cut-off) or of
// other prior scales (with_priors) is a new set of views over the same matrices, made in O(1)
// without copying or rebuilding them, and it keeps them alive on its own. The design matrix of a
// prepared series (make_design) is built once for all its rows; the record of one of its windows
// (with_window: a run of rows with its own times, values and changepoints, as a fit of those rows
// alone scales them) views the rows of that x and owns the changepoint matrix built for the
// window, and it keeps both alive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types.hpp"

namespace morvane {

/// Trend kinds selected by `trend_indicator`.
enum TrendKind : int { LINEAR_TREND = 0, LOGISTIC_TREND = 1, FLAT_TREND = 2 };

/// The model's inputs as the Python modules receive them (everything but `params`), as views.
/// Nothing is checked on construction.
struct ModelInputs {
    VectorView t;                          ///< observation times (scaled), length T
    VectorView changepoints_t;             ///< changepoint times (scaled), length S
    VectorView t_seasonality;              ///< observation times in the unit of the periods
    VectorView y_scaled;                   ///< scaled observations, length T
    double sigma_obs_prior_scale;          ///< prior scale of the noise scale
    double sigma_k;                        ///< prior scale of the growth rate k
    double sigma_m;                        ///< prior scale of the offset m
    VectorView sigmas;                     ///< prior scale of each column of x, length K
    VectorView s_m;                        ///< 1 multiplicative, 0 additive, per column (or empty)
    VectorView cap_scaled;                 ///< capacities, length T for the logistic trend
    int trend_indicator;                   ///< TrendKind
    double changepoint_prior_scale;        ///< scale of the Laplace prior on delta
    const std::vector<int>& fourier_orders;            ///< order of each seasonality
    const std::vector<double>& seasonality_periods;    ///< period of each seasonality
    MatrixView seasonality_conditions;     ///< T x (number of seasonalities), or empty
    MatrixView data_columns;               ///< T x (number of data columns), or empty
};

/// The matrices built from the inputs, owned and never changed after they are built.
struct ModelMatrices {
    Matrix A;  ///< changepoint matrix, T x S: A(i, j) = 1 when t_i >= changepoints_t_j
    Matrix x;  ///< design matrix, T x K: the seasonalities' Fourier blocks, then the data columns
};

/// A run of consecutive design-matrix columns of one mode. With any multiplicative column,
/// `effect` 0 is multiplicative (the columns scale the trend) and 1 additive; with none, every
/// column is additive and in one run of effect 0.
struct ColumnRun {
    Index start;
    Index length;
    Index effect;
};

/// The checked model, as every objective, Hessian and solver reads it. Made by make_model_data
/// (or with_rows / with_priors from one that was); a record is never changed after that.
/// Invariants: T >= 1; y_scaled, A and x have T rows; A has S columns and sigmas and x have K;
/// s_m is empty or has K entries of 0 and 1; every prior scale is positive; trend is a TrendKind
/// and cap_scaled has T entries when it is LOGISTIC_TREND.
struct ModelData {
    /// What A and x view (shared, never copied); a window's record (with_window) owns its A here
    /// and holds a share of the design whose x it views.
    std::shared_ptr<const ModelMatrices> matrices;
    VectorView t;                    ///< observation times, length T
    VectorView changepoints_t;       ///< changepoint times, length S
    VectorView t_seasonality;        ///< seasonal times, as given (only x reads them, once)
    VectorView y_scaled;             ///< scaled observations, length T
    VectorView sigmas;               ///< prior scale of each column of x, length K
    VectorView s_m;                  ///< column modes, K entries or none
    VectorView cap_scaled;           ///< capacities: T entries for the logistic trend, else as given
    MatrixView A;                    ///< rows 0 .. T - 1 of matrices->A
    MatrixView x;                    ///< rows 0 .. T - 1 of matrices->x
    double sigma_obs_prior_scale;    ///< prior scale of the noise scale
    double sigma_k;                  ///< prior scale of k
    double sigma_m;                  ///< prior scale of m
    double changepoint_prior_scale;  ///< scale of the Laplace prior on delta
    TrendKind trend;                 ///< trend kind
    Index T;                         ///< observations
    int S;                           ///< changepoints
    int K;                           ///< design-matrix columns
    bool multiplicative;             ///< whether any column is multiplicative (s_m has a nonzero)
    std::vector<ColumnRun> runs;     ///< x's columns as runs of one mode, in order

    /// Length of the parameter vector [k, m, delta(S), beta(K), zeta].
    Index n_params() const { return Index{S} + Index{K} + 3; }
};

/// How an entry point checks the length of `params`, beyond the checks that every one makes.
enum class ParamsRule {
    /// The objective's: after the inputs' checks, exactly S + K + 3 (extract_params's message).
    EXACT,
    /// newton's: first of all, room for k, m, every delta and zeta ("too short for S change
    /// points"); after the inputs' checks, exactly S + K + 3 with the objective's message.
    CHANGEPOINTS_FIRST,
    /// optimize's and the second-order solver's: room for the changepoints first, as above; after
    /// the inputs' checks, room for exactly K coefficients ("params leaves room for ...").
    CHANGEPOINTS_FIRST_THEN_COLUMNS,
};

/// Builds A and x and checks everything, in the order the entry points have always checked and
/// with their messages: [room for the changepoints], seasonality_matrix's checks, validate_inputs,
/// the length of params (`params_size`, per `rule`), then the trend: trend_indicator a TrendKind
/// and, for the logistic trend, one capacity per observation. Throws std::invalid_argument at the
/// first that fails.
ModelData make_model_data(const ModelInputs& inputs, Index params_size,
                          ParamsRule rule = ParamsRule::EXACT);

/// make_model_data, except that a failure of the trend's checks (the last ones) is not thrown:
/// its message goes to `trend_error` and nothing is returned. optimize reports those errors as a
/// failed run, as it always has (its first evaluation used to find them).
std::optional<ModelData> make_model_data_unless_trend_fails(const ModelInputs& inputs,
                                                            Index params_size, ParamsRule rule,
                                                            std::string& trend_error);

/// The first `rows` observations of `data` (a cut-off: rows 0 .. rows - 1 of t, y_scaled,
/// cap_scaled, A and x), over the same matrices. The changepoints stay, whether or not they fall
/// before the cut-off. Throws std::invalid_argument unless 1 <= rows <= data.T.
ModelData with_rows(const ModelData& data, Index rows);

/// `data` with other prior scales of the columns and of the changepoints, over the same
/// matrices; checked as validate_inputs checks them, with its messages.
ModelData with_priors(const ModelData& data, const VectorView& sigmas,
                      double changepoint_prior_scale);

/// The design matrix x of a prepared series, built once for all its rows and shared by the records
/// of its windows (with_window). Made by make_design; never changed after that.
struct Design {
    std::shared_ptr<const ModelMatrices> matrices;  ///< x for every row (A is empty)
    VectorView t_seasonality;                       ///< the seasonal times x was built from
    Index T;                                        ///< rows of x
};

/// Builds x from the seasonal times of every row (T entries), the seasonalities and their
/// conditions, and the data columns, with seasonality_matrix's checks and messages.
Design make_design(const VectorView& t_seasonality, const std::vector<int>& fourier_orders,
                   const std::vector<double>& seasonality_periods, const MatrixView& seasonality_conditions,
                   const MatrixView& data_columns);

/// One window of a prepared series: its rows first .. first + rows - 1 of the design, with every
/// model input but the design's, for those rows alone, as a fit of them alone has them (times
/// scaled to the window's own span, values to its own range, its own changepoints). Views of the
/// caller's arrays; nothing is checked on construction.
struct WindowInputs {
    Index first;                    ///< the window's first row of the design
    Index rows;                     ///< its number of rows, R
    VectorView t;                   ///< observation times (scaled), R entries
    VectorView changepoints_t;      ///< changepoint times (scaled), S entries
    VectorView y_scaled;            ///< scaled observations, R entries
    double sigma_obs_prior_scale;   ///< prior scale of the noise scale
    double sigma_k;                 ///< prior scale of k
    double sigma_m;                 ///< prior scale of m
    VectorView sigmas;              ///< prior scale of each column of x, K entries
    VectorView s_m;                 ///< 1 multiplicative, 0 additive, per column (or empty)
    VectorView cap_scaled;          ///< capacities, R entries for the logistic trend
    int trend_indicator;            ///< TrendKind
    double changepoint_prior_scale; ///< scale of the Laplace prior on delta
};

/// The record of a window: rows first .. first + rows - 1 of the design's x (a view, neither
/// copied nor rebuilt) and the changepoint matrix built for the window's times and changepoints.
/// Checked first for the window's own rules (its rows within the design's, t of one entry per
/// row), then as make_model_data checks the inputs of optimize (ParamsRule::
/// CHANGEPOINTS_FIRST_THEN_COLUMNS, against `params_size`), with the same messages, the trend's
/// errors thrown. Throws std::invalid_argument at the first check that fails.
ModelData with_window(const Design& design, const WindowInputs& window, Index params_size);

}  // namespace morvane
