/*
 * Builds the two matrices the model reads from its raw inputs: a 0/1 changepoint indicator matrix,
 * and the design matrix x. seasonality_matrix runs every check before it allocates anything: the
 * seasonalities' orders and periods, the shape of the conditions, and the row count of the data
 * columns. It then sizes x through design_width and fills it from left to right, one Fourier block
 * per seasonality, each scaled by its condition column when there is one, with the data columns
 * last. A failed check throws std::invalid_argument for the first problem found.
 */
#include "design.hpp"

#include <cmath>
#include <limits>

#include "fourier.hpp"

namespace morvane {

// Column j is the indicator of t >= change_points_vec[j]. For example, t = (0, 0.5, 1) with one
// changepoint at 0.5 gives the column (0, 1, 1).
Matrix changepoint_matrix(const VectorView& t_vec, const VectorView& change_points_vec) {
    Matrix A(t_vec.size(), change_points_vec.size());
    for (Index j = 0; j < A.cols(); ++j) {
        A.col(j) = (t_vec.array() >= change_points_vec[j]).cast<double>();
    }
    return A;
}

namespace {

// Checks every seasonality's order and period, in index order, order before period.
void check_seasonalities(const std::vector<int>& fourier_orders, const std::vector<double>& periods) {
    // The sizes are compared first because the loop below reads periods[i] for every index of
    // fourier_orders.
    if (fourier_orders.size() != periods.size()) {
        throw std::invalid_argument("fourier_orders has " + std::to_string(fourier_orders.size()) +
                                    " entries but seasonality_periods has " +
                                    std::to_string(periods.size()) +
                                    "; there must be one period per seasonality");
    }
    for (std::size_t i = 0; i < fourier_orders.size(); ++i) {
        // An order of zero or less would give a block of no columns or of negative width, so it is
        // refused before any width is computed.
        if (fourier_orders[i] < 1) {
            throw std::invalid_argument(
                "fourier_orders[" + std::to_string(i) + "] is " + std::to_string(fourier_orders[i]) +
                "; every Fourier order must be positive (a component with no columns should be "
                "left out instead)");
        }
        const double period = periods[i];
        // Written as !(period > 0) so that NaN fails it along with zero and negative values. The
        // second test refuses infinity, since |inf| exceeds the largest double.
        if (!(period > 0) || std::abs(period) > std::numeric_limits<double>::max()) {
            // std::to_string(double) prints as "%f" does.
            throw std::invalid_argument("seasonality_periods[" + std::to_string(i) + "] is " +
                                        std::to_string(period) +
                                        "; every period must be positive and finite");
        }
    }
}

// Width of the design matrix, counted in 64 bits and refused when it does not fit in 32.
Index design_width(const std::vector<int>& fourier_orders, Index n_data_columns) {
    Index fourier_columns = 0;
    for (const int order : fourier_orders) {
        // Each order adds a sin and a cos column. The order is widened to Index before doubling,
        // so a large int order cannot overflow. For example, orders {3, 10} give 26 columns.
        fourier_columns += 2 * Index{order};
    }
    constexpr Index max_columns = INT_MAX;
    if (fourier_columns > max_columns) {
        throw std::invalid_argument("fourier_orders asks for " + std::to_string(fourier_columns) +
                                    " Fourier columns (twice the sum of the orders), but the design "
                                    "matrix holds at most " + std::to_string(max_columns) + " columns");
    }
    // The limit minus the Fourier count is compared instead of the sum, so the check itself cannot
    // overflow.
    if (n_data_columns > max_columns - fourier_columns) {
        throw std::invalid_argument("data_columns has " + std::to_string(n_data_columns) +
                                    " columns, which with the " + std::to_string(fourier_columns) +
                                    " Fourier columns exceed the " + std::to_string(max_columns) +
                                    " columns the design matrix can hold");
    }
    // The width is at most INT_MAX, which the two checks above guarantee.
    return fourier_columns + n_data_columns;
}

}  // namespace

Matrix seasonality_matrix(const VectorView& t_seasonality_vec, const std::vector<int>& fourier_orders,
                          const std::vector<double>& periods, const MatrixView& conditions,
                          const MatrixView& data_columns) {
    check_seasonalities(fourier_orders, periods);

    const Index n_observations = t_seasonality_vec.size();
    const Index n_seasonalities = static_cast<Index>(fourier_orders.size());
    // A conditions matrix with no entries means no seasonality is scaled; any other size must be
    // exactly T x (number of seasonalities).
    const bool conditioned = conditions.size() != 0;
    if (conditioned && (conditions.rows() != n_observations || conditions.cols() != n_seasonalities)) {
        throw std::invalid_argument(
            "seasonality_conditions is " + std::to_string(conditions.rows()) + "x" +
            std::to_string(conditions.cols()) + " but there are " + std::to_string(n_observations) +
            " observations and " + std::to_string(n_seasonalities) +
            " seasonalities; it needs one column per seasonality, in the same order, or none at all");
    }
    // Data columns are copied row by row, so any column at all needs all T rows: a matrix with
    // columns but no rows is refused here rather than read past its end.
    if (data_columns.cols() > 0 && data_columns.rows() != n_observations) {
        throw std::invalid_argument("data_columns has " + std::to_string(data_columns.rows()) +
                                    " rows but there are " + std::to_string(n_observations) +
                                    " observations");
    }

    // x is allocated without initial values. The Fourier blocks and the data columns together
    // cover every column, so nothing is left unwritten.
    Matrix x(n_observations, design_width(fourier_orders, data_columns.cols()));
    Index offset = 0;
    for (Index i = 0; i < n_seasonalities; ++i) {
        const int order = fourier_orders[static_cast<std::size_t>(i)];
        const Index width = 2 * Index{order};
        // block is a view into x, so fill_fourier_series writes the seasonality's columns in
        // place, starting at offset.
        auto block = x.middleCols(offset, width);
        fill_fourier_series(t_seasonality_vec, periods[static_cast<std::size_t>(i)], order, block);
        if (conditioned) {
            // Each row of the block is multiplied by that row's condition; a condition of 0
            // removes the seasonality from that observation.
            block.array().colwise() *= conditions.col(i).array();
        }
        offset += width;
    }
    // The data columns occupy the rightmost columns, right after the last Fourier block, where
    // offset has ended.
    if (data_columns.cols() > 0) {
        x.rightCols(data_columns.cols()) = data_columns;
    }
    return x;
}

}  // namespace morvane
