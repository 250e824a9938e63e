// The 64-bit Mersenne Twister MT19937-64 with its standard parameters: the
// same outputs, state, seeding, comparison and text form as the standard
// library's std::mt19937_64, with a branch-free state refresh. The standard
// library's refresh selects the twist constant with a branch on a random
// bit, mispredicted half the time; at about 5.5 ns per output against 1.5 ns
// here it was a fifth of the sampling engine's own time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

namespace mcmc {

class mt19937_64_t {
  public:
    using result_type = std::uint64_t;

    static constexpr std::size_t word_size = 64;
    static constexpr std::size_t state_size = 312;
    static constexpr std::size_t shift_size = 156;
    static constexpr std::size_t mask_bits = 31;
    static constexpr result_type xor_mask = 0xb5026f5aa96619e9ULL;
    static constexpr std::size_t tempering_u = 29;
    static constexpr result_type tempering_d = 0x5555555555555555ULL;
    static constexpr std::size_t tempering_s = 17;
    static constexpr result_type tempering_b = 0x71d67fffeda60000ULL;
    static constexpr std::size_t tempering_t = 37;
    static constexpr result_type tempering_c = 0xfff7eee000000000ULL;
    static constexpr std::size_t tempering_l = 43;
    static constexpr result_type initialization_multiplier = 6364136223846793005ULL;
    static constexpr result_type default_seed = 5489ULL;

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type(0); }

    mt19937_64_t() : mt19937_64_t(default_seed) {}
    explicit mt19937_64_t(const result_type value) { seed(value); }

    void seed(const result_type value = default_seed)
    {
        x_[0] = value;
        for (std::size_t i = 1; i < state_size; ++i) {
            const result_type w = x_[i - 1];
            x_[i] = initialization_multiplier * (w ^ (w >> (word_size - 2))) + i;
        }
        p_ = state_size;
        n_refreshes_ = 0;
    }

    result_type operator()()
    {
        if (p_ >= state_size) {
            refresh();
        }
        result_type z = x_[p_++];
        z ^= (z >> tempering_u) & tempering_d;
        z ^= (z << tempering_s) & tempering_b;
        z ^= (z << tempering_t) & tempering_c;
        z ^= z >> tempering_l;
        return z;
    }

    // The state n outputs on, without tempering the outputs skipped.
    void discard(unsigned long long n)
    {
        while (n != 0) {
            if (p_ >= state_size) {
                refresh();
            }
            const auto step = static_cast<std::size_t>(
                std::min<unsigned long long>(n, state_size - p_));
            p_ += step;
            n -= step;
        }
    }

    // A count of the outputs drawn, from an origin fixed at seeding: the
    // difference between two engines of one stream is the number of
    // outputs between them, so a copy of the earlier one can be brought
    // to the later one with discard(). Not part of the state (comparison
    // and text form ignore it); counting costs the refresh one addition.
    std::uint64_t outputs() const { return n_refreshes_ * state_size + p_; }

    // Equal engines have equal states and positions, hence equal futures.
    friend bool operator==(const mt19937_64_t& a, const mt19937_64_t& b)
    {
        return a.p_ == b.p_ && a.x_ == b.x_;
    }
    friend bool operator!=(const mt19937_64_t& a, const mt19937_64_t& b) { return !(a == b); }

    // The standard text form: each state word in decimal followed by a space,
    // then the position.
    template <typename CharT, typename Traits>
    friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                                         const mt19937_64_t& e)
    {
        const auto flags = os.flags();
        const CharT fill = os.fill();
        const CharT space = os.widen(' ');
        os.flags(std::ios_base::dec | std::ios_base::fixed | std::ios_base::left);
        os.fill(space);
        for (std::size_t i = 0; i < state_size; ++i) {
            os << e.x_[i] << space;
        }
        os << e.p_;
        os.flags(flags);
        os.fill(fill);
        return os;
    }

    // Reads the text form; like the standard reader it does not check the
    // position, which callers reading outside input must validate first.
    template <typename CharT, typename Traits>
    friend std::basic_istream<CharT, Traits>& operator>>(std::basic_istream<CharT, Traits>& is,
                                                         mt19937_64_t& e)
    {
        const auto flags = is.flags();
        is.flags(std::ios_base::dec | std::ios_base::skipws);
        for (std::size_t i = 0; i < state_size; ++i) {
            is >> e.x_[i];
        }
        is >> e.p_;
        is.flags(flags);
        return is;
    }

  private:
    static constexpr result_type upper_mask = ~result_type(0) << mask_bits;
    static constexpr result_type lower_mask = ~upper_mask;

    // One step of the recurrence: the upper bit of `cur` joined to the lower
    // bits of `next`, multiplied by the twist matrix, added to `far`. The
    // constant is masked in rather than chosen by a branch.
    static result_type twist(const result_type cur, const result_type next, const result_type far)
    {
        const result_type y = (cur & upper_mask) | (next & lower_mask);
        return far ^ (y >> 1) ^ ((result_type(0) - (y & 1)) & xor_mask);
    }

    void refresh()
    {
        std::size_t k = 0;
        for (; k < state_size - shift_size; ++k) {
            x_[k] = twist(x_[k], x_[k + 1], x_[k + shift_size]);
        }
        for (; k < state_size - 1; ++k) {
            x_[k] = twist(x_[k], x_[k + 1], x_[k + shift_size - state_size]);
        }
        x_[state_size - 1] = twist(x_[state_size - 1], x_[0], x_[shift_size - 1]);
        p_ = 0;
        ++n_refreshes_;
    }

    std::array<result_type, state_size> x_{};
    std::size_t p_ = state_size;
    std::uint64_t n_refreshes_ = 0;
};

}  // namespace mcmc
