/*
 * Tests extract_params, which splits a flat vector laid out as [k, m, delta(S), beta(K), zeta]
 * into named fields and derives the noise scale from zeta. The tests cover empty blocks, the
 * length-mismatch message, a required length that would overflow an int, and the exponential at
 * extreme and NaN inputs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "optimize/params.hpp"

namespace morvane {
namespace {

// Returns the invalid_argument message, or a marker text when nothing throws, so the tests compare
// strings.
std::string message_of(const Vector& params, int S, int K) {
    try {
        extract_params(params, S, K);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ExtractParams, SplitsTheVectorIntoNamedBlocks) {
    Vector params(8);
    // 2 + S + K + 1 = 2 + 2 + 3 + 1 = 8 entries; zeta = 0 gives sigma_obs = exp(0) = 1.
    params << 0.5, -1.0, 0.1, 0.2, 3.0, 4.0, 5.0, 0.0;  // S = 2, K = 3
    const ModelParams p = extract_params(params, 2, 3);
    EXPECT_EQ(p.k, 0.5);
    EXPECT_EQ(p.m, -1.0);
    EXPECT_EQ(p.delta, (Vector(2) << 0.1, 0.2).finished());
    EXPECT_EQ(p.beta, (Vector(3) << 3.0, 4.0, 5.0).finished());
    EXPECT_EQ(p.zeta, 0.0);
    EXPECT_EQ(p.sigma_obs, 1.0);
}

TEST(ExtractParams, EmptyBlocks) {
    const Vector three = (Vector(3) << 1.0, 2.0, 3.0).finished();
    const ModelParams none = extract_params(three, 0, 0);
    EXPECT_EQ(none.delta.size(), 0);
    EXPECT_EQ(none.beta.size(), 0);
    // With no delta and no beta entries, the third entry is zeta.
    EXPECT_EQ(none.zeta, 3.0);

    const Vector five = (Vector(5) << 1.0, 2.0, 7.0, 8.0, 9.0).finished();
    const ModelParams no_changepoints = extract_params(five, 0, 2);
    EXPECT_EQ(no_changepoints.beta, (Vector(2) << 7.0, 8.0).finished());
    EXPECT_EQ(no_changepoints.zeta, 9.0);
}

TEST(ExtractParams, LengthMismatchNamesAllFourNumbers) {
    EXPECT_EQ(message_of(Vector::Zero(7), 2, 3),
              "params has length 7, but S=2 and K=3 require 8. The layout is "
              "[k, m, delta(S), beta(K), zeta], length 2 + S + K + 1.");
    EXPECT_EQ(message_of(Vector::Zero(9), 2, 3).rfind("params has length 9, but S=2 and K=3 require 8.", 0), 0u);
}

TEST(ExtractParams, RequiredLengthDoesNotOverflow) {
    // S + K + 3 past INT_MAX is reported with its true value, not a wrapped one.
    EXPECT_EQ(message_of(Vector::Zero(3), INT_MAX, INT_MAX).rfind(
                  "params has length 3, but S=2147483647 and K=2147483647 require 4294967297.", 0),
              0u);
}

TEST(ExtractParams, NoiseScaleIsTheUnclampedExponential) {
    const auto sigma_of = [](double zeta) {
        return extract_params((Vector(3) << 0.0, 0.0, zeta).finished(), 0, 0).sigma_obs;
    };
    EXPECT_EQ(sigma_of(0.0), 1.0);
    // exp(1000) overflows to infinity and exp(-1000) underflows to 0, with no clamping; a NaN zeta
    // passes through as NaN.
    EXPECT_EQ(sigma_of(1000.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(sigma_of(-1000.0), 0.0);
    EXPECT_TRUE(std::isnan(sigma_of(std::nan(""))));
}

}  // namespace
}  // namespace morvane
