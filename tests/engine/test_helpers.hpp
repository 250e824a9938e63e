// Shared pieces of the engine tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "misc/mcmc_structs.hpp"

namespace test_helpers {

// An engine whose outputs are given in advance, to pin variates by hand.
struct scripted_engine {
    std::vector<std::uint64_t> outputs;
    std::size_t n_used = 0;

    std::uint64_t operator()()
    {
        if (n_used >= outputs.size()) {
            throw std::out_of_range("scripted engine exhausted");
        }
        return outputs[n_used++];
    }
};

inline double sample_cov(const mcmc::Mat_t& draws, Eigen::Index a, Eigen::Index b)
{
    const double ma = draws.col(a).mean();
    const double mb = draws.col(b).mean();
    return ((draws.col(a).array() - ma) * (draws.col(b).array() - mb)).sum()
           / static_cast<double>(draws.rows() - 1);
}

}  // namespace test_helpers
