#include "engine_text.hpp"

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zorvi {

namespace {

constexpr std::size_t n_state_words = mcmc::rand_engine_t::state_size;  // 312

[[noreturn]] void malformed(const std::string& why)
{
    throw std::invalid_argument("Malformed random engine state: " + why + ".");
}

// Unsigned decimal words separated by whitespace, each checked against 2^64-1.
std::vector<std::uint64_t> parse_words(const std::string& text)
{
    std::vector<std::uint64_t> words;
    std::size_t i = 0;
    const std::size_t len = text.size();
    while (i < len) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (c < '0' || c > '9') {
            malformed("expected unsigned decimal numbers separated by spaces");
        }
        std::uint64_t value = 0;
        for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
            const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                malformed("a number exceeds 2^64 - 1");
            }
            value = value * 10 + digit;
        }
        if (words.size() == n_state_words + 1) {
            malformed("more than " + std::to_string(n_state_words + 1) + " numbers");
        }
        words.push_back(value);
    }
    return words;
}

}  // namespace

std::string engine_to_text(const mcmc::rand_engine_t& engine)
{
    std::ostringstream os;
    os << engine;
    return os.str();
}

mcmc::rand_engine_t engine_from_text(const std::string& text)
{
    const std::vector<std::uint64_t> words = parse_words(text);
    if (words.size() != n_state_words + 1) {
        malformed("expected " + std::to_string(n_state_words + 1) + " numbers, got "
                  + std::to_string(words.size()));
    }
    if (words.back() > n_state_words) {
        malformed("the index " + std::to_string(words.back()) + " exceeds "
                  + std::to_string(n_state_words));
    }
    // A state whose 19937 significant bits (all but the low 31 bits of word 0)
    // are zero is the generator's degenerate fixed point: it yields zeros
    // forever, and a normal variate drawn from zeros never ends.
    bool degenerate = (words[0] >> 31) == 0;
    for (std::size_t k = 1; k < n_state_words && degenerate; ++k) {
        degenerate = words[k] == 0;
    }
    if (degenerate) {
        malformed("the state is all zero");
    }
    // The validated words, re-written in canonical form for the engine's own reader.
    std::ostringstream canonical;
    for (std::size_t k = 0; k < n_state_words; ++k) {
        canonical << words[k] << ' ';
    }
    canonical << words.back();
    mcmc::rand_engine_t engine;
    std::istringstream is(canonical.str());
    is >> engine;
    if (is.fail()) {
        malformed("the engine could not read it");
    }
    return engine;
}

}  // namespace zorvi
