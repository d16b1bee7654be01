// Time of one objective evaluation (core overload and split objective) against its floor, one
// streaming read of the changepoint and design matrices, at the sizes of a real fit.
//
// Each benchmark reports `floor_ratio`: the evaluation's time divided by the floor's, both measured
// in the same process on the same matrices.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "optimize/model_data.hpp"
#include "optimize/objective.hpp"
#include "optimize/split_objective.hpp"

namespace {

using morvane::Index;
using morvane::Matrix;
using morvane::Vector;

// A daily series of T observations with S changepoints and K = 2 * (weekly 3 + yearly n) columns,
// its model data built once per trend kind and column mode.
struct Problem {
    Index T, S, K;
    Vector t, changepoints, days, y, cap, sigmas, s_m_additive, s_m_multiplicative, params;
    std::vector<int> orders;
    std::vector<double> periods{7.0, 365.25};
    Matrix none = Matrix(0, 0);
    std::unique_ptr<morvane::ModelData> data;
    long trend = -1;
    long multiplicative = -1;

    Problem(Index T_, Index S_, Index K_) : T(T_), S(S_), K(K_) {
        days = Vector::LinSpaced(T, 0.0, static_cast<double>(T - 1));
        t = days / days[T - 1];
        changepoints = Vector::LinSpaced(S, 0.8 / static_cast<double>(S), 0.8);
        y = (1.0 + t.array() + 0.1 * (days.array() * 0.9).sin()).matrix();
        cap = Vector::Constant(T, 3.0);
        orders = {3, static_cast<int>(K / 2 - 3)};
        sigmas = Vector::Constant(K, 10.0);
        s_m_additive = Vector::Zero(K);
        s_m_multiplicative = Vector::Ones(K);
        params = Vector::Constant(S + K + 3, 0.01);
        params[0] = 1.0;
        params[1] = 0.5;
        params[S + K + 2] = -2.0;
    }
    Problem(const Problem&) = delete;
    Problem& operator=(const Problem&) = delete;

    // The model data of one trend kind and column mode; the matrices are built again only when
    // the benchmark before used another.
    const morvane::ModelData& model(long trend_kind, long mult) {
        if (!data || trend != trend_kind || multiplicative != mult) {
            data.reset();
            const Vector& s_m = mult ? s_m_multiplicative : s_m_additive;
            data = std::make_unique<morvane::ModelData>(morvane::make_model_data(
                morvane::ModelInputs{t, changepoints, days, y, 0.5, 5.0, 5.0, sigmas, s_m, cap,
                                     static_cast<int>(trend_kind), 0.05, orders, periods, none, none},
                params.size()));
            trend = trend_kind;
            multiplicative = mult;
        }
        return *data;
    }
};

// One problem at a time, shared by the benchmarks of the same sizes (they are registered in order).
Problem& problem(Index T, Index S, Index K) {
    static std::unique_ptr<Problem> current;
    if (!current || current->T != T || current->S != S || current->K != K) {
        current.reset();
        current = std::make_unique<Problem>(T, S, K);
    }
    return *current;
}

// The floor: one streaming read of every entry of A and x, the least any evaluation must do.
double floor_seconds(const morvane::ModelData& data) {
    double best = INFINITY;
    for (int rep = 0; rep < 7; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        double sum = data.A.sum() + data.x.sum();
        benchmark::DoNotOptimize(sum);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

template <typename Evaluate>
void run(benchmark::State& state, const morvane::ModelData& data, Evaluate evaluate) {
    const double floor = floor_seconds(data);
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(evaluate());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double per_evaluation = total / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = 1e3 * floor;
    state.counters["floor_ratio"] = per_evaluation / floor;
    state.counters["bytes"] = 8.0 * static_cast<double>(data.A.size() + data.x.size());
}

// Arguments: T, S, K, trend (0 linear, 1 logistic), multiplicative (0/1).
void BM_Objective(benchmark::State& state) {
    Problem& p = problem(state.range(0), state.range(1), state.range(2));
    const morvane::ModelData& data = p.model(state.range(3), state.range(4));
    Vector grad(p.params.size());
    run(state, data, [&] {
        double value = 0.0;
        morvane::minus_log_posterior_and_gradient(data, p.params, value, grad, true);
        return value;
    });
}

void BM_SplitObjective(benchmark::State& state) {
    Problem& p = problem(state.range(0), state.range(1), state.range(2));
    const morvane::ModelData& data = p.model(state.range(3), state.range(4));
    morvane::SplitObjective objective{data, {}};
    const Vector z = morvane::split_params(p.params, static_cast<int>(p.S), static_cast<int>(p.K));
    Vector grad;
    run(state, data, [&] { return objective(z, grad); });
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const long T : {1000L, 10000L, 100000L, 1000000L}) {
        for (const long S : {25L, 100L}) {
            for (const long K : {26L, 60L}) {
                for (const long trend : {0L, 1L}) {
                    for (const long multiplicative : {0L, 1L}) {
                        b->Args({T, S, K, trend, multiplicative});
                    }
                }
            }
        }
    }
    b->ArgNames({"T", "S", "K", "logistic", "mult"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Objective)->Apply(sizes);
BENCHMARK(BM_SplitObjective)->Apply(sizes);

BENCHMARK_MAIN();
