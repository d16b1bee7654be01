/*
 * Tests validate_inputs through Inputs::error, which returns the message of the
 * std::invalid_argument it throws, or an empty string when the inputs pass. Each test edits fields
 * of a consistent default and checks the exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optimize/validate.hpp"

namespace morvane {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::nan("");

// A consistent set of inputs with T = 4, S = 2, K = 3; each test changes one thing.
struct Inputs {
    Vector t = Vector::LinSpaced(4, 0.0, 1.0);
    Vector changepoints = (Vector(2) << 0.3, 0.6).finished();
    Matrix A = Matrix::Zero(4, 2);
    Matrix x = Matrix::Zero(4, 3);
    Vector y = Vector::Zero(4);
    double sigma_obs_prior_scale = 0.5;
    double sigma_k = 5.0;
    double sigma_m = 5.0;
    Vector sigmas = Vector::Constant(3, 10.0);
    // -0.0 compares equal to 0, so it passes as an additive mode.
    Vector s_m = (Vector(3) << 0.0, 1.0, -0.0).finished();
    double changepoint_prior_scale = 0.05;

    // Any exception other than std::invalid_argument escapes and fails the test.
    std::string error() const {
        try {
            validate_inputs(t, changepoints, A, x, y, sigma_obs_prior_scale, sigma_k, sigma_m, sigmas,
                            s_m, changepoint_prior_scale);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    }
};

TEST(ValidateInputs, ConsistentInputsPass) {
    Inputs in;
    EXPECT_EQ(in.error(), "");
    in.sigmas << 1.0, NaN, INF;  // NaN and +inf scales compare as not <= 0
    in.s_m.resize(0);            // no modes at all: every column additive
    // An infinite changepoint prior scale is accepted too.
    in.changepoint_prior_scale = INF;
    EXPECT_EQ(in.error(), "");
}

TEST(ValidateInputs, ChangepointMatrixMustBeTByS) {
    Inputs in;
    in.A = Matrix::Zero(4, 1);
    // A has 4 rows but 1 column where S = 2 needs 2; the message gives A's shape, then T and S.
    EXPECT_EQ(in.error(), "the changepoint matrix is 4x1 but t has 4 entries and changepoints_t has 2");
    in.A = Matrix::Zero(3, 2);
    EXPECT_EQ(in.error(), "the changepoint matrix is 3x2 but t has 4 entries and changepoints_t has 2");
}

TEST(ValidateInputs, ScalarScalesRefuseNaNButColumnScalesDoNot) {
    Inputs in;
    // Unlike an entry of sigmas, a NaN sigma_m is refused.
    in.sigma_m = NaN;
    EXPECT_EQ(in.error(), "sigma_k and sigma_m must be positive");
    in = Inputs{};
    // The 0.0 entry fails here; a NaN alone would pass, as in the first test.
    in.sigmas << 1.0, 0.0, NaN;
    EXPECT_EQ(in.error(), "every entry of sigmas must be positive");
    in = Inputs{};
    // NaN is neither 0 nor 1, so s_m refuses it.
    in.s_m << 0.0, NaN, 1.0;
    EXPECT_EQ(in.error(), "s_m must hold only 0 (additive) or 1 (multiplicative)");
}

}  // namespace
}  // namespace morvane
