// The two matrices built from the raw model inputs: changepoints and seasonal/regressor columns.
#pragma once

#include <vector>

#include "types.hpp"

namespace morvane {

/// T x S matrix with entry (i, j) = 1.0 when t_vec[i] >= change_points_vec[j], else 0.0
/// (a comparison with NaN gives 0.0). Neither vector needs to be sorted.
Matrix changepoint_matrix(const VectorView& t_vec, const VectorView& change_points_vec);

/// The design matrix x: the Fourier block of each seasonality in order (each optionally multiplied
/// row by row by its condition column), then the data columns. Throws std::invalid_argument on the
/// first failed check; `conditions` and `data_columns` with no entries count as absent.
Matrix seasonality_matrix(const VectorView& t_seasonality_vec, const std::vector<int>& fourier_orders,
                          const std::vector<double>& periods, const MatrixView& conditions,
                          const MatrixView& data_columns);

}  // namespace morvane
