// Sort order of byte ranges: lexicographic by unsigned byte, a proper prefix first, equal ranges
// in input order; and, with it, which sorted neighbours hold equal sequences. No Python objects;
// runs without the interpreter lock. Written once over `Keys`, the key reader of a processor
// target (span_keys.hpp).
//
// Each range gets a 24-byte record: its next bytes as a key (span_alphabet.hpp); a tail of its
// class, min(bytes left, chars + 1), its length left (to 2^16 - 1) and its index; and where the
// range lies in src. Ordering records by (key, tail) orders the ranges by those bytes and, when
// they tie, puts a range that ends within them before a longer one; ranges that go on past the
// key (class chars + 1) and start at the same byte are then in order too, shortest first (which
// settles ranges cut at few places at once); the index makes the order total. Runs of records
// that tie, go on and start at different bytes are ordered by what follows: small runs by
// comparing the rest of their bytes, larger ones by keys refilled from the next bytes and
// sorted again, a round at a time.
//
// The records are built in input order and split into 256 buckets on the top byte of their keys
// by one stable counting pass. Each bucket is then sorted where the nearer caches hold it: one
// or two counting passes through a scratch area kept in those caches order it by the highest
// bits in which its keys differ, and an insertion sort finishes the runs that tie on them (or,
// if they are long, each is sorted the same way); then it is finished, its tie rounds included,
// and its part of the order written. Every step keeps equal records in input order, so equal
// sequences keep it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/memory/buffers.hpp"
#include "kernels/memory/entries.hpp"
#include "kernels/spans/span_alphabet.hpp"
#include "kernels/spans/span_keys.hpp"
#include "kernels/spans/span_ranges.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

static_assert(std::endian::native == std::endian::little, "keys are read from bytes as little-endian words");

struct SpanRecord {
    std::uint64_t key;    // the range's next bytes (span_alphabet.hpp)
    std::uint64_t tail;   // class (6 bits), length left (16), range index (42)
    SpanPlace place;      // where the range lies (span_ranges.hpp)
};

inline constexpr int span_index_bits = 42;
inline constexpr int span_class_shift = 58;
inline constexpr std::uint64_t span_index_mask = (std::uint64_t(1) << span_index_bits) - 1;
inline constexpr std::uint64_t span_length_field = 0xffff;  // a length left this long or longer

inline std::uint64_t span_class(const SpanRecord &r) noexcept { return r.tail >> span_class_shift; }
// What orders records of equal keys before their index: class, then length left.
inline std::uint64_t span_rest(const SpanRecord &r) noexcept { return r.tail >> span_index_bits; }
inline std::ptrdiff_t span_index(const SpanRecord &r) noexcept { return std::ptrdiff_t(r.tail & span_index_mask); }

// As one 128-bit comparison, without a branch on whether the keys tie (often, half the time).
inline bool operator<(const SpanRecord &a, const SpanRecord &b) noexcept {
    return (static_cast<unsigned __int128>(a.key) << 64 | a.tail) < (static_cast<unsigned __int128>(b.key) << 64 | b.tail);
}

// Sizes at which the sort changes method; see the header comment.
struct SpanSortSizes {
    static constexpr std::size_t insertion = 32;      // runs up to this many records: insertion sort
    static constexpr std::size_t compared_ties = 16;  // tie runs up to this many: compared byte by byte
    static constexpr std::size_t hot = 1 << 14;       // buckets up to this many: sorted with a scratch area
                                                      // kept in the nearer caches (384 KiB)
};

template <typename Keys>
class SpanSort {
public:
    SpanSort(const RangeSet &set, const KeyAlphabet &alphabet, const Keys &keys) noexcept
        : set_(set), alphabet_(alphabet), keys_(keys), lowest_(lowest_byte(set.src)) {}

    // Writes the sorted order of ranges 0 .. n-1 to order[0 .. n-1] and sets starts[i] to 1
    // where sorted position i holds a sequence other than position i - 1 (starts[0] = 1), and
    // `groups` to the number of distinct sequences; heads[g], if heads is not null, to where the
    // first range of group g lies (the range index with `unplaced` for a range without a place).
    // Every range is checked as it is read; the first that does not lie inside src stops the
    // sort before anything is written, with `fault` naming it. out_of_memory leaves `order`,
    // `starts` and `heads` unwritten.
    Status run(std::ptrdiff_t n, intp_entry *order, unsigned char *starts, SpanPlace *heads, std::intptr_t &groups,
               RangeCheck &fault) noexcept {
        fault = {RangeFault::none, -1, {}};
        groups = 0;
        if (n <= 0) return Status::ok;
        const std::size_t count = std::size_t(n);
        if (count > span_index_mask) return Status::out_of_memory;  // beyond any memory a record could index
        // One block for the records, the split's copy of them and the scratch area: one
        // allocation to advise onto huge pages.
        const std::size_t hot_size = count < SpanSortSizes::hot ? count : SpanSortSizes::hot;
        Buffer<SpanRecord> block;
        if (count > (SIZE_MAX / sizeof(SpanRecord) - hot_size) / 2 || !block.allocate(2 * count + hot_size))
            return Status::out_of_memory;
        SpanRecord *const records = block.get(), *const spare = records + count;
        hot_ = spare + count;

        std::size_t sizes[256] = {};
        if (!build(records, n, sizes, fault)) return Status::ok;
        const bool sorted = sort_split(records, spare, count, sizes, starts, [&](std::size_t i, const SpanRecord &r) {
            order[i] = span_index(r);
            if (heads) heads[groups] = r.place;  // kept for the first of each group
            groups += starts[i];
        });
        return sorted ? Status::ok : Status::out_of_memory;
    }

private:
    const RangeSet &set_;
    const KeyAlphabet &alphabet_;
    const Keys &keys_;
    const unsigned char *lowest_;
    SpanRecord *hot_ = nullptr;

    struct Round {
        std::size_t begin, size;  // records of one bucket, sorted afresh from `offset` on
        std::ptrdiff_t offset;
    };
    Stack<Round> rounds_;
    SpanRecord *spare_ = nullptr;  // scratch for sets too large for the hot one

    // ---- Keys and places ----------------------------------------------------------------------

    std::uint64_t tail_at(const Span &span, std::ptrdiff_t offset, std::ptrdiff_t k) const noexcept {
        const std::ptrdiff_t left = span.length - offset;
        const std::uint64_t cls = left <= 0 ? 0 : left > alphabet_.chars ? alphabet_.goes_on() : std::uint64_t(left);
        const std::uint64_t length = left <= 0 ? 0 : std::uint64_t(left) < span_length_field ? std::uint64_t(left)
                                                                                               : span_length_field;
        return cls << span_class_shift | length << span_index_bits | std::uint64_t(k);
    }

    // Where the record's range lies. An unplaced range is looked up in the tables again; if it no
    // longer lies inside src (another thread changed them) it reads as empty: the order stays a
    // permutation, only its meaning is lost.
    Span located(const SpanRecord &r) const noexcept {
        if (is_placed(r.place)) return span_at(r.place, lowest_);
        Span span{set_.src.base, 0};
        if (!locate(set_, span_index(r), span)) span = {set_.src.base, 0};
        return span;
    }

    // Keys of ranges from `offset` on, a block at a time: spans[i] is where record i's range lies.
    void fill_keys(SpanRecord *records, const Span *spans, std::size_t count, std::ptrdiff_t offset) const noexcept {
        if (set_.src.col_stride != 1) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::ptrdiff_t left = spans[i].length - offset;
                records[i].key =
                    left <= 0 ? 0 : key_by_bytes(alphabet_, spans[i].first + offset * set_.src.col_stride, left,
                                                 set_.src.col_stride);
            }
            return;
        }
        const unsigned char *first[key_block];
        std::ptrdiff_t left[key_block];
        std::uint64_t keys[key_block];
        for (std::size_t i = 0; i < count; ++i) {
            left[i] = spans[i].length > offset ? spans[i].length - offset : 0;
            first[i] = left[i] ? spans[i].first + offset : spans[i].first;
        }
        keys_.contiguous(first, left, keys, count);
        for (std::size_t i = 0; i < count; ++i) records[i].key = keys[i];
    }

    // Splits records[0 .. count) (counted into sizes[] by the top byte of their keys) into 256
    // buckets through `spare`, sorts and finishes each while it is at hand, and hands every
    // record to emit(sorted position, record) in order. starts[] gets the marks.
    template <typename Emit>
    bool sort_split(SpanRecord *records, SpanRecord *spare, std::size_t count, std::size_t *sizes,
                    unsigned char *starts, Emit &&emit) noexcept {
        std::size_t begin[257];
        begin[0] = 0;
        for (std::size_t b = 0; b < 256; ++b) begin[b + 1] = begin[b] + sizes[b];
        if (sizes[records[0].key >> 56] != count) {
            count_pass(records, spare, count, sizes, 56);
            std::swap(records, spare);
        }
        spare_ = spare;
        for (std::size_t b = 0; b < 256; ++b) {
            const std::size_t first = begin[b], size = begin[b + 1] - first;
            if (size == 0) continue;
            if (size == 1) starts[first] = 1;
            else if (!sort_bucket(records + first, size, starts + first)) return false;
            for (std::size_t i = first; i < first + size; ++i) emit(i, records[i]);
        }
        return true;
    }

    // Builds the records in input order, counting them by the top byte of their keys.
    bool build(SpanRecord *records, std::ptrdiff_t n, std::size_t *sizes, RangeCheck &fault) const noexcept {
        Span spans[key_block];
        for (std::ptrdiff_t k0 = 0; k0 < n; k0 += std::ptrdiff_t(key_block)) {
            const std::size_t count = n - k0 < std::ptrdiff_t(key_block) ? std::size_t(n - k0) : key_block;
            SpanRecord *block = records + k0;
            for (std::size_t i = 0; i < count; ++i) {
                const std::ptrdiff_t k = k0 + std::ptrdiff_t(i);
                RangeEntry entry;
                const RangeFault found = read_range(set_, k, entry);
                if (found != RangeFault::none) {
                    fault = {found, k, entry};
                    return false;
                }
                spans[i] = span_of(set_, entry);
                block[i].tail = tail_at(spans[i], 0, k);
                block[i].place = place_of(spans[i], lowest_, std::uint64_t(k));
            }
            fill_keys(block, spans, count, 0);
            for (std::size_t i = 0; i < count; ++i) ++sizes[block[i].key >> 56];
        }
        return true;
    }

    // Records of one tie, keyed afresh from `offset` on.
    void refill(SpanRecord *a, std::size_t size, std::ptrdiff_t offset) const noexcept {
        Span spans[key_block];
        for (std::size_t i0 = 0; i0 < size; i0 += key_block) {
            const std::size_t count = size - i0 < key_block ? size - i0 : key_block;
            for (std::size_t i = 0; i < count; ++i) {
                spans[i] = located(a[i0 + i]);
                a[i0 + i].tail = tail_at(spans[i], offset, span_index(a[i0 + i]));
            }
            fill_keys(a + i0, spans, count, offset);
        }
    }

    // ---- Sorting one round ----------------------------------------------------------------------

    // Insertion sort; false if it stopped once it had moved records `budget` places in all.
    static bool insertion_sort(SpanRecord *a, std::size_t n, std::size_t budget = SIZE_MAX) noexcept {
        for (std::size_t i = 1; i < n; ++i) {
            if (!(a[i] < a[i - 1])) continue;
            const SpanRecord r = a[i];
            std::size_t j = i;
            for (; j > 0 && r < a[j - 1]; --j) a[j] = a[j - 1];
            a[j] = r;
            if (i - j > budget) return false;
            budget -= i - j;
        }
        return true;
    }

    // Stable counting passes on the bytes of the length left that differ, lowest first: records
    // of equal keys in order but for their index, which they keep. (The class is min(length
    // left, chars + 1): ordered by length, the records are ordered by class too.)
    static void sort_by_rest(SpanRecord *&from, SpanRecord *&to, std::size_t n) noexcept {
        std::uint64_t differ = 0;
        for (std::size_t i = 1; i < n; ++i) differ |= span_rest(from[i]) ^ span_rest(from[0]);
        for (int shift = span_index_bits; shift < span_class_shift; shift += 8) {
            if (!((differ << span_index_bits >> shift) & 0xff)) continue;
            std::size_t at[256] = {};
            for (std::size_t i = 0; i < n; ++i) ++at[(from[i].tail >> shift) & 0xff];
            std::size_t position = 0;
            for (std::size_t &c : at) {
                const std::size_t size = c;
                c = position;
                position += size;
            }
            for (std::size_t i = 0; i < n; ++i) to[at[(from[i].tail >> shift) & 0xff]++] = from[i];
            std::swap(from, to);
        }
    }

    // A counting pass on the byte of the key at `shift`, from `from` into `to` (stable).
    static void count_pass(const SpanRecord *from, SpanRecord *to, std::size_t n, std::size_t *at, int shift) noexcept {
        std::size_t position = 0;
        for (int d = 0; d < 256; ++d) {
            const std::size_t size = at[d];
            at[d] = position;
            position += size;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const SpanRecord r = from[i];
            to[at[(r.key >> shift) & 0xff]++] = r;
        }
    }

    // Sorts a[0 .. n) by (key, tail) in place, keeping equal keys in the order they come in: by
    // the highest bits in which the keys differ (8 of them for a few hundred records, else 16),
    // then each run that ties on them. A run's keys agree on every bit above the ones it tied
    // on, so each level looks lower; where all keys are equal, only the lengths left are.
    bool sort_records(SpanRecord *a, std::size_t n) noexcept {
        if (n <= SpanSortSizes::insertion) return insertion_sort(a, n), true;
        SpanRecord *const scratch = n > SpanSortSizes::hot ? spare_ : hot_;
        std::uint64_t differ = 0;
        for (std::size_t i = 1; i < n; ++i) differ |= a[i].key ^ a[0].key;
        if (differ == 0) {
            SpanRecord *from = a, *to = scratch;
            sort_by_rest(from, to, n);
            if (from != a) std::memcpy(a, from, n * sizeof *a);
            return true;
        }
        const int top = 63 - std::countl_zero(differ);

        const int width = n <= 512 || n > SpanSortSizes::hot ? 8 : 16;
        const int shift = top >= width - 1 ? top + 1 - width : 0;
        std::size_t low[256] = {}, high[256] = {};
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t digits = a[i].key >> shift;
            ++low[digits & 0xff];
            ++high[(digits >> 8) & 0xff];
        }
        // Length left first (the least significant): equal keys of different lengths, which zero
        // padding and ranges cut at one place make common, then need no moves.
        SpanRecord *from = a, *to = scratch;
        sort_by_rest(from, to, n);
        if (low[(a[0].key >> shift) & 0xff] != n) {
            count_pass(from, to, n, low, shift);
            std::swap(from, to);
        }
        if (width == 16 && high[(a[0].key >> (shift + 8)) & 0xff] != n) {
            count_pass(from, to, n, high, shift + 8);
            std::swap(from, to);
        }
        if (from != a) std::memcpy(a, from, n * sizeof *a);

        // Ordered by those bits, the records are left out of order only within runs of equal
        // digits, for spread keys mostly single records: one insertion sort over all of them
        // moves records within runs only. It gives up after a move a record on average (long
        // runs), and each run is then sorted on its own, as large sets are at once.
        if (n <= SpanSortSizes::hot && insertion_sort(a, n, n)) return true;
        for (std::size_t i = 0; i < n;) {
            const std::uint64_t digits = a[i].key >> shift;
            std::size_t j = i + 1;
            while (j < n && (a[j].key >> shift) == digits) ++j;
            if (j - i > 1 && !sort_records(a + i, j - i)) return false;
            i = j;
        }
        return true;
    }

    // ---- Ties -------------------------------------------------------------------------------------

    // The order of the rest of two ranges from `offset` on: -1, 0 or 1.
    int compare_rest(const SpanRecord &x, const SpanRecord &y, std::ptrdiff_t offset) const noexcept {
        Span a = located(x), b = located(y);
        a.length = a.length > offset ? a.length - offset : 0;
        b.length = b.length > offset ? b.length - offset : 0;
        if (a.first == b.first) return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
        a.first += a.length ? offset * set_.src.col_stride : 0;
        b.first += b.length ? offset * set_.src.col_stride : 0;
        const int c = compare_spans(a, b, set_.src.col_stride);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }

    // Whether two records of equal keys that go on past them hold ranges that their tails order
    // for good: ranges starting at the same byte, of lengths the tails tell apart.
    static bool settled_by_tails(const SpanRecord &x, const SpanRecord &y) noexcept {
        return is_placed(x.place) && is_placed(y.place) && x.place >> 16 == y.place >> 16 &&
               (x.tail >> span_index_bits & span_length_field) != span_length_field;
    }

    // Records sorted for the round at `offset`: marks where sequences change and orders the runs
    // that tie, go on and start at different bytes. The first record differs from the one before
    // it (the caller's scan found it so).
    bool finish_round(std::size_t begin, std::size_t size, SpanRecord *records, unsigned char *starts,
                      std::ptrdiff_t offset) noexcept {
        SpanRecord *a = records + begin;
        unsigned char *flag = starts + begin;
        flag[0] = 1;
        const std::uint64_t goes_on = alphabet_.goes_on();
        const auto going = [&](const SpanRecord &r) noexcept { return span_class(r) == goes_on; };
        std::size_t from = 1;  // the first record not marked yet
        for (std::size_t w0 = 0; w0 < size; w0 += 64) {
            const std::size_t end = size - w0 < 64 ? size : w0 + 64;
            // Without a branch: the marks, and a bit for each record that ties with the one
            // before it on the key, goes on, and is not settled by the tails.
            std::uint64_t open = 0;
            for (std::size_t j = from > w0 ? from : w0; j < end; ++j) {
                const bool same_key = a[j].key == a[j - 1].key;
                const bool both_go = going(a[j]) & going(a[j - 1]);
                const bool settled = !both_go || settled_by_tails(a[j], a[j - 1]);
                flag[j] = !(same_key & (span_rest(a[j]) == span_rest(a[j - 1])) & settled);
                open |= std::uint64_t(same_key & !settled) << (j - w0);
            }
            // Each such run, from the first record of its key that goes on to the last, is
            // ordered by what follows; the record after it differs from it.
            for (; open; open &= open - 1) {
                const std::size_t j = w0 + std::size_t(std::countr_zero(open));
                if (j < from) continue;
                std::size_t first = j - 1;
                while (first + 1 > from && a[first - 1].key == a[j].key && going(a[first - 1])) --first;
                std::size_t last = j;
                while (last + 1 < size && a[last + 1].key == a[j].key && going(a[last + 1])) ++last;
                if (last + 1 < size) flag[last + 1] = 1;
                from = last + 2;
                if (!order_tie(begin + first, last - first + 1, records, starts, offset + alphabet_.chars)) return false;
            }
        }
        return true;
    }

    // records[begin ..) hold `size` records that tie on every byte before `offset` and go on past
    // it, by length and then index: equal ranges among them in index order.
    bool order_tie(std::size_t begin, std::size_t size, SpanRecord *records, unsigned char *starts,
                   std::ptrdiff_t offset) noexcept {
        SpanRecord *a = records + begin;
        unsigned char *flag = starts + begin;
        if (size <= SpanSortSizes::compared_ties) {
            for (std::size_t i = 1; i < size; ++i) {
                const SpanRecord r = a[i];
                std::size_t j = i;
                for (; j > 0 && compare_rest(r, a[j - 1], offset) < 0; --j) a[j] = a[j - 1];
                a[j] = r;
            }
            for (std::size_t i = 1; i < size; ++i) flag[i] = compare_rest(a[i - 1], a[i], offset) != 0;
            return true;
        }
        // One range repeated needs no more rounds.
        bool same = is_placed(a[0].place);
        for (std::size_t i = 1; i < size && same; ++i) same = a[i].place == a[0].place;
        if (same) {
            std::memset(flag + 1, 0, size - 1);
            return true;
        }
        // Past `offset`, the longest range leads: every other is a prefix of it or differs from
        // it somewhere. Up to the nearest such difference (`shared` bytes on) the ranges that go
        // on all agree, and those that end by then are prefixes of one another: these come
        // first, shortest first, and the rest are keyed once from offset + shared. A long
        // common prefix costs one round, not one a key.
        const std::ptrdiff_t shared = lead_shared(a, size, offset);
        SpanRecord *const scratch = size > SpanSortSizes::hot ? spare_ : hot_;
        std::size_t ended = 0;
        for (std::size_t i = 0; i < size; ++i)
            if (located(a[i]).length - offset <= shared) scratch[ended++] = a[i];
        if (ended > 0) {
            std::size_t going = ended;
            for (std::size_t i = 0; i < size; ++i)
                if (located(a[i]).length - offset > shared) scratch[going++] = a[i];
            std::memcpy(a, scratch, size * sizeof *a);
            sort_by_length(a, scratch, ended);
            for (std::size_t i = 1; i < ended; ++i) flag[i] = located(a[i]).length != located(a[i - 1]).length;
            if (ended == size) return true;
            flag[ended] = 1;
        }
        refill(a + ended, size - ended, offset + shared);
        return rounds_.push({begin + ended, size - ended, offset + shared});
    }

    // Records by the length of their ranges, equal lengths in the order they come in: counting
    // passes on the bytes of the length that differ, through `scratch`.
    void sort_by_length(SpanRecord *a, SpanRecord *scratch, std::size_t n) const noexcept {
        std::uint64_t differ = 0;
        const std::uint64_t first = std::uint64_t(located(a[0]).length);
        for (std::size_t i = 1; i < n; ++i) differ |= std::uint64_t(located(a[i]).length) ^ first;
        for (int shift = 0; shift < 64 && differ >> shift; shift += 8) {
            if (!((differ >> shift) & 0xff)) continue;
            std::size_t at[256] = {};
            for (std::size_t i = 0; i < n; ++i) ++at[(std::uint64_t(located(a[i]).length) >> shift) & 0xff];
            std::size_t position = 0;
            for (std::size_t &c : at) {
                const std::size_t size = c;
                c = position;
                position += size;
            }
            for (std::size_t i = 0; i < n; ++i) scratch[at[(std::uint64_t(located(a[i]).length) >> shift) & 0xff]++] = a[i];
            std::memcpy(a, scratch, n * sizeof *a);
        }
    }

    // The bytes from `offset` on up to which the ranges of a[0 .. size) that reach past them all
    // agree with the longest (see order_tie).
    std::ptrdiff_t lead_shared(const SpanRecord *a, std::size_t size, std::ptrdiff_t offset) const noexcept {
        std::size_t lead = 0;
        for (std::size_t i = 1; i < size; ++i)
            if (located(a[i]).length > located(a[lead]).length) lead = i;
        const Span longest = located(a[lead]);
        std::ptrdiff_t shared = longest.length - offset;
        const std::ptrdiff_t stride = set_.src.col_stride;
        const unsigned char *x = longest.first + offset * stride;
        for (std::size_t i = 0; i < size && shared > 0; ++i) {
            const Span other = located(a[i]);
            if (other.first == longest.first) continue;  // a prefix of the longest
            const std::ptrdiff_t limit = other.length - offset < shared ? other.length - offset : shared;
            const unsigned char *y = other.first + offset * stride;
            std::ptrdiff_t same = 0;
            if (stride == 1) {
                for (; same + 8 <= limit; same += 8) {
                    std::uint64_t u, v;
                    std::memcpy(&u, x + same, 8);
                    std::memcpy(&v, y + same, 8);
                    if (u != v) break;
                }
                while (same < limit && x[same] == y[same]) ++same;
            } else {
                while (same < limit && x[same * stride] == y[same * stride]) ++same;
            }
            if (same < limit) shared = same;
        }
        return shared;
    }

    // Sorts and finishes one bucket of the split, tie rounds included; `starts` and the round
    // positions are indexed from the bucket's first record.
    bool sort_bucket(SpanRecord *records, std::size_t size, unsigned char *starts) noexcept {
        if (!sort_records(records, size) || !finish_round(0, size, records, starts, 0)) return false;
        while (!rounds_.empty()) {
            const Round round = rounds_.pop();
            if (!sort_records(records + round.begin, round.size) ||
                !finish_round(round.begin, round.size, records, starts, round.offset))
                return false;
        }
        return true;
    }
};

// The sort of ranges 0 .. n-1 with the key reader `Keys` of a processor target, keys as narrow
// as src's alphabet allows. See SpanSort::run.
template <typename Keys>
Status rank_spans_with(const RangeSet &set, std::ptrdiff_t n, intp_entry *order, unsigned char *starts,
                       SpanPlace *heads, std::intptr_t &groups, RangeCheck &fault) noexcept {
    const KeyAlphabet alphabet = scan_alphabet(set.src, n);
    const Keys keys(alphabet, set.src);
    return SpanSort<Keys>(set, alphabet, keys).run(n, order, starts, heads, groups, fault);
}

}  // namespace norvale::kernels
