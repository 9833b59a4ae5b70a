// How the hash sets grow while the test values go in.
//
// No room is reserved from the number of test values up front. The first table has room for
// the distinct keys of the first block of test values, times a big step if most of them were
// distinct (a cheap look: which of 256 bins their hashes fall into). A full table grows by a
// big step while most of the values offered since the growth before were new keys, so that a
// set of many distinct keys is moved only a few times, and by doubling once many repeat, so
// that a set of few distinct keys among many values stays small. No table has more room than
// the values still to come could fill (a big step that gets a quarter of the way there goes all
// the way), and each set's finish() shrinks a table that came out larger than its keys need.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/membership/set_key.hpp"

namespace norvale::kernels {

class SetGrowth {
public:
    // Told before each block of test values: at most `values` more keys will be offered (this
    // block's included).
    void expect_at_most(std::size_t values) noexcept {
        if (still_to_come_ == unknown) still_then_ = values;  // the first block: nothing offered yet
        still_to_come_ = values;
    }

    // Looks at the keys of the first block, before the first table is made: about how many are
    // distinct. Each key sets one of 256 bins by the top bits of its hash; 64 distinct keys set
    // about 57 bins, 64 copies of one key one.
    template <typename Key>
    void look_at_first(const Key *keys, std::size_t count) noexcept {
        std::uint64_t bins[4] = {};
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t h = std::uint64_t(keys[i]) * key_hash_multiplier;
            bins[h >> 62] |= std::uint64_t(1) << ((h >> 56) & 63);
        }
        first_values_ = count;
        first_distinct_ = 0;
        for (std::uint64_t bin : bins) first_distinct_ += std::size_t(std::popcount(bin));
    }

    // The keys the next table is to have room for, for a set that holds `held` keys and must
    // take `needed` (more than it has room for). `big_step` is the set's factor for the growth
    // of a set of new keys.
    std::size_t next_room(std::size_t held, std::size_t needed, std::size_t big_step) noexcept {
        std::size_t base = held, added = held - held_then_;
        // Values offered since the last growth (the part of the current block already offered
        // is not counted: a step is big in doubt).
        std::size_t offered = still_then_ > still_to_come_ ? still_then_ - still_to_come_ : 0;
        if (held == 0 && first_values_) {
            base = added = first_distinct_;
            offered = first_values_;
        }
        const bool mostly_new = 2 * added >= offered;
        const std::size_t step = mostly_new ? big_step : 2;
        std::size_t room = base <= limit / step ? base * step : limit;
        if (still_to_come_ != unknown) {
            // A big step that reaches a quarter of the way to all the values still to come goes
            // all the way: a step short of them would move most keys once more.
            const std::size_t all = held + still_to_come_;
            room = mostly_new && room >= all / 4 ? all : std::min(room, all);
        }
        held_then_ = held;
        still_then_ = still_to_come_;
        return std::max(room, needed);
    }

private:
    static constexpr std::size_t limit = SIZE_MAX / 64;  // far past any table's size
    static constexpr std::size_t unknown = limit;
    std::size_t still_to_come_ = unknown;
    std::size_t still_then_ = unknown;  // still_to_come_ at the last growth
    std::size_t held_then_ = 0;         // keys held at the last growth
    std::size_t first_values_ = 0;      // the first block looked at: its values...
    std::size_t first_distinct_ = 0;    // ...and about how many of them are distinct
};

}  // namespace norvale::kernels
