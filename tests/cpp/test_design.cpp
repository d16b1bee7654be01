/*
 * Tests the design builders. changepoint_matrix marks each observation at or after each
 * changepoint, and fourier_series interleaves sine and cosine columns by order. seasonality_matrix
 * lays out one Fourier block per seasonality, scaled by that seasonality's condition column, and
 * then appends the data columns. The error tests pin the exact messages of seasonality_matrix's
 * checks and the order in which it makes them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optimize/design.hpp"
#include "optimize/fourier.hpp"

namespace morvane {
namespace {

// The empty matrix passed wherever conditions or data are absent.
const Matrix NONE(0, 0);

// Returns the message of the std::invalid_argument that seasonality_matrix throws, or "(no error)"
// when it returns normally; any other exception type propagates.
std::string seasonality_error(const Vector& t, const std::vector<int>& orders,
                              const std::vector<double>& periods, const Matrix& conditions = NONE,
                              const Matrix& data = NONE) {
    try {
        seasonality_matrix(t, orders, periods, conditions, data);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ChangepointMatrix, OneWhereTheObservationIsAtOrAfterTheChangepoint) {
    const Vector t = (Vector(3) << 0.0, 1.0, 2.0).finished();
    // Changepoints need not be sorted and may repeat. The column for -5 is all ones and the column
    // for 5 is all zeros. The two columns for 1.0 are equal, and they count t = 1 itself as after.
    const Vector changepoints = (Vector(4) << 1.0, -5.0, 5.0, 1.0).finished();
    Matrix expected(3, 4);
    expected << 0, 1, 0, 0,  //
        1, 1, 0, 1,          //
        1, 1, 0, 1;
    EXPECT_EQ(changepoint_matrix(t, changepoints), expected);
}

TEST(ChangepointMatrix, EmptyDimensionsAndNaN) {
    EXPECT_EQ(changepoint_matrix(Vector::Zero(4), Vector(0)).cols(), 0);
    EXPECT_EQ(changepoint_matrix(Vector(0), Vector::Zero(2)).rows(), 0);
    // A NaN time or changepoint compares false, so its entry is 0.
    const Vector nan_t = (Vector(1) << std::nan("")).finished();
    EXPECT_EQ(changepoint_matrix(nan_t, Vector::Zero(1))(0, 0), 0.0);
    EXPECT_EQ(changepoint_matrix(Vector::Zero(1), nan_t)(0, 0), 0.0);
}

TEST(FourierSeries, InterleavesSineAndCosineByOrder) {
    const Vector t = Vector::LinSpaced(9, -3.0, 20.0);
    const double period = 7.0;
    const Matrix block = fourier_series(t, period, 3);
    ASSERT_EQ(block.rows(), 9);
    ASSERT_EQ(block.cols(), 6);
    for (int order = 1; order <= 3; ++order) {
        // Order n has frequency n times 2 pi / period; column 2(n-1) holds its sine and column
        // 2(n-1)+1 its cosine, so order 3 gives 6 columns.
        const double frequency = order * (TWO_PI / period);
        for (Index i = 0; i < t.size(); ++i) {
            EXPECT_EQ(block(i, 2 * (order - 1)), std::sin(t[i] * frequency));
            EXPECT_EQ(block(i, 2 * (order - 1) + 1), std::cos(t[i] * frequency));
        }
    }
}

TEST(SeasonalityMatrix, BlocksInOrderThenDataColumns) {
    const Vector t = Vector::LinSpaced(5, 0.0, 4.0);
    Matrix conditions(5, 2);
    conditions.col(0) << 1, 0, 2, 1, 0;
    conditions.col(1).setZero();
    Matrix data(5, 1);
    data << 10, 11, 12, 13, 14;
    // Orders {2, 1} give 4 + 2 Fourier columns, then one data column, 7 in all. Condition column 0
    // scales the weekly block row by row, and condition column 1 is all zero.
    const Matrix x = seasonality_matrix(t, {2, 1}, {7.0, 365.25}, conditions, data);
    ASSERT_EQ(x.cols(), 7);
    const Matrix first = fourier_series(t, 7.0, 2);
    EXPECT_EQ(x.leftCols(4), Matrix(first.array().colwise() * conditions.col(0).array()));
    EXPECT_TRUE(x.middleCols(4, 2).isZero(0.0));  // all-zero condition removes the block
    EXPECT_EQ(x.col(6), data.col(0));
}

TEST(SeasonalityMatrix, AbsentConditionsAndDataAddNothing) {
    const Vector t = Vector::LinSpaced(3, 0.0, 2.0);
    EXPECT_EQ(seasonality_matrix(t, {}, {}, NONE, NONE).cols(), 0);
    // Zero columns, or a conditions matrix with no entries, counts as absent.
    const Matrix x = seasonality_matrix(t, {1}, {7.0}, Matrix(0, 1), Matrix(3, 0));
    EXPECT_EQ(x, fourier_series(t, 7.0, 1));
}

TEST(SeasonalityMatrix, ChecksSeasonalitiesInIndexOrder) {
    const Vector t = Vector::Zero(2);
    // A bad period at index 0 is reported before a bad order at index 1.
    EXPECT_EQ(seasonality_error(t, {1, 0}, {0.0, 7.0}),
              "seasonality_periods[0] is 0.000000; every period must be positive and finite");
    // The order of an index is checked before its period.
    EXPECT_EQ(seasonality_error(t, {1, 0}, {7.0, -7.0}),
              "fourier_orders[1] is 0; every Fourier order must be positive (a component with no "
              "columns should be left out instead)");
    // Infinity fails the finite test and is printed as inf in the message.
    EXPECT_EQ(seasonality_error(t, {1}, {std::numeric_limits<double>::infinity()}),
              "seasonality_periods[0] is inf; every period must be positive and finite");
}

TEST(SeasonalityMatrix, WidthThatDoesNotFitIn32BitsIsRefused) {
    const Vector t = Vector::Zero(1);
    // Each seasonality of order n adds 2n columns, so a single order of 2^30 already asks for 2^31
    // columns, one more than INT_MAX.
    for (const auto& orders : {std::vector<int>{1 << 30, 1 << 30}, std::vector<int>(5, 1 << 29),
                               std::vector<int>{1 << 30}}) {
        const std::string message =
            seasonality_error(t, orders, std::vector<double>(orders.size(), 7.0));
        // rfind with position 0 only checks that the message begins with this prefix.
        EXPECT_EQ(message.rfind("fourier_orders asks for ", 0), 0u) << message;
    }
}

TEST(SeasonalityMatrix, DataColumnsWithoutRowsAreRefusedWhenThereAreObservations) {
    // Data columns need one row per observation, so with 3 observations a zero-row matrix is
    // refused.
    EXPECT_EQ(seasonality_error(Vector::Zero(3), {}, {}, NONE, Matrix(0, 2)),
              "data_columns has 0 rows but there are 3 observations");
    // With no observations the same matrix has all its rows and widens x.
    EXPECT_EQ(seasonality_matrix(Vector(0), {}, {}, NONE, Matrix(0, 2)).cols(), 2);
}

}  // namespace
}  // namespace morvane
