// The in-place reorder of permute_rows: rows into the order that `indices` gives, with extra
// memory of one row.
//
// The reorder keeps its bookkeeping in `indices` itself, which the call consumes and leaves as
// 0 .. n-1. Rows of up to 8 bytes are gathered into `indices` and given back (short_rows.hpp);
// larger rows follow the cycles, which read the plain targets: an entry equal to its own
// position is settled (or a fixed point), and a position where a chain was cut open, with its
// row held aside in scratch slot t, holds n + t until the chain that leads into it arrives.
// Every walk expects a checked permutation (permutation_check.hpp) and bounds every entry it
// reads, since another thread may write `indices` under it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/memory/entries.hpp"
#include "kernels/memory/prefetch.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/rows/short_rows.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

// The one-chain cycle walk, for rows of any size (taken for those over 128 bytes), with one
// scratch row `tmp`. Expects a checked permutation. Rows of up to 8 bytes are reordered through
// `indices` instead.
//
// A checked permutation settles one position per move, n at most. An entry that another thread
// has moved out of range since the check, or more moves than that, end the walk with
// input_changed; the row in `tmp` then fills the open position, so no row is lost.
template <typename Row>
Status follow_cycles_one_chain(Row row, Rows rows, intp_entry *indices, std::intptr_t n, char *tmp) noexcept {
    if (row.bytes() <= sizeof(std::size_t)) return reorder_through_indices(row.bytes(), rows, indices, n);
    std::size_t moves_left = std::size_t(n);
    for (std::intptr_t i = 0; i < n; ++i) {
        std::intptr_t k = indices[i];
        if (k == i) continue;  // settled by an earlier cycle, or a fixed point
        std::intptr_t j = i;
        indices[i] = i;
        std::memcpy(tmp, rows[i], row.bytes());
        while (k != i) {
            if (std::size_t(k) >= std::size_t(n) || moves_left-- == 0) [[unlikely]] {
                std::memcpy(rows[j], tmp, row.bytes());
                refill_positions(indices, n);
                return Status::input_changed;
            }
            row.move(rows[j], rows[k]);
            j = k;
            k = indices[j];
            indices[j] = j;
        }
        std::memcpy(rows[j], tmp, row.bytes());
    }
    return Status::ok;
}

// The same reorder with several chains walked side by side, for rows of at most 128 bytes
// (fixed sizes and ShortRow), whose scratch slots fit on the stack. Expects a checked permutation. Rows of up to 8 bytes are reordered through `indices` instead.
//
// Following one cycle is a chain of dependent loads; with `Lanes` chains in flight, their
// cache misses overlap. A chain starts at the next unsettled position in increasing order: its
// row goes to a scratch slot and the position is marked n + slot, cutting the cycle open there.
// A chain ends when its next position is such a cut; it then takes the row from that slot.
// Cuts can land anywhere on a cycle (also ahead of a running chain); each is consumed exactly
// once, by the chain that arrives at it, so the rows end up as with the one-chain walk.
// Each step prefetches the entry and row of the chain's next step, one round ahead.
//
// Every step settles one position, n at most. A cut that names no slot, or more steps than
// that, mean that another thread changed `indices` under the walk: it ends with input_changed,
// after the rows in waiting fill the open positions of the running chains (one of each per
// running chain), so no row is lost.
template <typename Row, int Lanes = 16>
Status follow_cycles_parallel(Row row, Rows rows, intp_entry *indices, std::intptr_t n) noexcept {
    static_assert(Row::max_bytes <= 128 && Lanes <= 32);
    if constexpr (Row::max_bytes <= sizeof(std::size_t)) {
        return reorder_through_indices<Row::max_bytes>(rows, indices, n);
    } else {
        constexpr std::size_t bytes = Row::max_bytes;
        alignas(64) char slots[Lanes][bytes];
        std::intptr_t at[Lanes];    // position waiting for its row
        std::intptr_t next[Lanes];  // position whose row moves there
        std::uint32_t waiting = 0;  // bit t: slot t holds a row
        std::intptr_t scan = 0;
        std::size_t steps_left = std::size_t(n);
        const std::size_t cut = std::size_t(n);  // entries from n up are cuts

        // Past the nearer caches, more steps of the chains then wait for memory at once.
        const bool far = std::size_t(n) * row.bytes() >= far_from;
        auto prefetch_step = [&](std::intptr_t k) {
            prefetch_for(indices + k, far);
            prefetch_for(rows[k], far);
            // A row that may reach into the next line (ShortRow rows lie at any offset).
            if constexpr (bytes > 64 || !Row::fixed) prefetch_for(rows[k] + row.bytes() - 1, far);
        };

        // Starts a chain in `lane` at the next unsettled position, into scratch slot t. False
        // when no unsettled position is left.
        auto start = [&](int lane, int t) -> bool {
            while (scan < n) {
                // Settled stretches are skipped eight entries at a time; the scan runs in short
                // bursts between chain starts, too irregular for the hardware prefetcher.
                __builtin_prefetch(indices + scan + 64);
                if (scan + 8 <= n) {
                    const index_word *group = words_of(indices) + scan;
                    const std::size_t s = std::size_t(scan);
                    if (((group[0] ^ s) | (group[1] ^ (s + 1)) | (group[2] ^ (s + 2)) | (group[3] ^ (s + 3)) |
                         (group[4] ^ (s + 4)) | (group[5] ^ (s + 5)) | (group[6] ^ (s + 6)) |
                         (group[7] ^ (s + 7))) == 0) {
                        scan += 8;
                        continue;
                    }
                }
                const std::intptr_t i = scan++;
                const std::intptr_t k = indices[i];
                if (k == i || std::size_t(k) >= cut) continue;  // settled, or a running chain's cut
                row.move(slots[t], rows[i]);
                waiting |= std::uint32_t(1) << t;
                indices[i] = n + t;
                at[lane] = i;
                next[lane] = k;
                prefetch_step(k);
                return true;
            }
            return false;
        };

        // Lanes 0 .. active-1 run; a lane that finds no more work swaps with the last running one.
        int active = 0;
        auto stop_changed = [&] {
            for (int lane = 0; lane < active && waiting != 0; ++lane) {
                const int t = std::countr_zero(waiting);
                row.move(rows[at[lane]], slots[t]);
                waiting &= waiting - 1;
            }
            refill_positions(indices, n);
            return Status::input_changed;
        };
        while (active < Lanes && start(active, active)) ++active;
        while (active > 0) {
            // A round takes one step in each lane that runs at its start.
            if (steps_left < std::size_t(active)) [[unlikely]] return stop_changed();
            steps_left -= std::size_t(active);
            for (int lane = 0; lane < active; ++lane) {
                const std::intptr_t j = at[lane], k = next[lane];
                const std::intptr_t e = indices[k];
                if (std::size_t(e) >= cut) [[unlikely]] {
                    // k is a cut: its row waits in slot e - n, which is free afterwards.
                    const std::size_t slot = std::size_t(e) - cut;
                    if (slot >= std::size_t(Lanes) || !(waiting >> slot & 1)) return stop_changed();
                    const int t = int(slot);
                    row.move(rows[j], slots[t]);
                    waiting &= ~(std::uint32_t(1) << t);
                    indices[k] = k;
                    if (!start(lane, t)) {
                        --active;
                        at[lane] = at[active];
                        next[lane] = next[active];
                        --lane;  // the moved-in lane still takes its step this round
                    }
                } else {
                    row.move(rows[j], rows[k]);
                    indices[k] = k;
                    at[lane] = k;
                    next[lane] = e;
                    prefetch_step(e);
                }
            }
        }
        return Status::ok;
    }
}

}  // namespace norvale::kernels
