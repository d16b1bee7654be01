// The model's data: the caller's inputs as read-only views, the changepoint and design matrices
// built from them once, and what every evaluation derives from them, checked once by one builder.
//
// Ownership. ModelInputs and ModelData view the caller's arrays, which must outlive them (in a call
// from Python, the call's own arguments). The two matrices built here, A (T x S) and x (T x K),
// are owned by a ModelMatrices record that every ModelData made from them shares through a
// shared_ptr to const: the record of a prefix of the rows (with_rows, a backtest cut-off) or of
// other prior scales (with_priors) is a new set of views over the same matrices, made in O(1)
// without copying or rebuilding them, and it keeps them alive on its own.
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
    std::shared_ptr<const ModelMatrices> matrices;  ///< what A and x view (shared, never copied)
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

}  // namespace morvane
