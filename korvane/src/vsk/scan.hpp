// The pulses or dense waves of events decoded while the events are indexed:
// one read of the file gives both the index and the decoded events, where
// indexing first and decoding after would read it twice. Plain C++,
// independent of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/calibration.hpp"
#include "common/grow_column.hpp"
#include "common/le_fields.hpp"
#include "common/prefault.hpp"
#include "vsk/batch.hpp"
#include "vsk/index.hpp"
#include "vsk/walk.hpp"

namespace korvane {

// The pulse columns of the events [start, stop) (numbered as in the index)
// of the chosen channels, in file order, as decode_pulses makes them; the
// columns grow as the scan meets the pulses.
struct PulseSink {
    ChannelRows pick;
    std::size_t start = 0;
    std::size_t stop = std::numeric_limits<std::size_t>::max();
    std::int64_t event_base = 0;           // the event column holds event_base + index number
    const std::vector<std::int32_t>* channels = nullptr;  // the used channel numbers

    // Whether a second thread may make the columns' pages ready ahead.
    bool prefault = false;

    GrowColumn<std::int64_t> event, offset;
    GrowColumn<std::int32_t> channel, first, length;
    GrowColumn<std::int16_t> samples;

    struct Sizes {
        std::size_t pulses = 0;
        std::size_t samples = 0;
    };
    Sizes sizes() const { return {event.size(), samples.size()}; }
    void resize(Sizes s) {
        event.shrink_to(s.pulses);
        offset.shrink_to(s.pulses);
        channel.shrink_to(s.pulses);
        first.shrink_to(s.pulses);
        length.shrink_to(s.pulses);
        samples.shrink_to(s.samples);
    }
    // Ends the filling: the columns are the caller's to move away.
    void finish() { prefaulter_.stop(); }

    // ---- what the scan calls ----

    bool wants(std::size_t i, std::size_t c) const {
        return i >= start && i < stop && pick.rows[c] >= 0;
    }
    void budget_left(std::int64_t bytes) { left_ = bytes; }
    void event_start(std::size_t i) {
        at_event_ = sizes();
        if (i == start) begin_left_ = left_;
        if (prefaulting_ && samples.capacity() > room_from_) {
            written_.store(static_cast<double>(samples.size() - room_from_) /
                               static_cast<double>(samples.capacity() - room_from_),
                           std::memory_order_relaxed);
        }
    }
    void pulse(std::size_t i, std::size_t c, std::int32_t first_, std::int32_t length_) {
        make_room(static_cast<std::size_t>(length_));
        // Every value read before the first is written: the stores could
        // otherwise alias what is read after them.
        const std::int64_t e = event_base + static_cast<std::int64_t>(i);
        const std::int32_t ch = (*channels)[c];
        const auto at = static_cast<std::int64_t>(samples.size());
        event.push_back(e);
        channel.push_back(ch);
        first.push_back(first_);
        length.push_back(length_);
        offset.push_back(at);
    }
    void take_samples(const unsigned char* raw, std::size_t n) {
        std::int16_t* to = samples.extend(n);  // within the room made for the pulse
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(to, raw, 2 * n);
#else
        for (std::size_t j = 0; j < n; ++j) to[j] = le_i16(raw + 2 * j);
#endif
    }
    // The event the end of the file cut is not indexed: neither are its pulses.
    void event_cut() { resize(at_event_); }

private:
    // Room for one more pulse of n samples. When a column is full it grows
    // to what the rest of the file holds at the rate seen so far (a little
    // more, at least a quarter more than now), never beyond what the bytes
    // left can hold: usually one or two reallocations over a whole file, not
    // the copies of doubling.
    void make_room(std::size_t n) {
        const std::size_t rows = event.size() + 1;
        const std::size_t values = samples.size() + n;
        if (rows <= event.capacity() && values <= samples.capacity()) return;
        grow_columns(rows, values);
    }
    // Out of line: called once or twice a file, while the check above runs
    // for every pulse.
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    void grow_columns(std::size_t rows, std::size_t values) {
        const double seen = static_cast<double>(std::max<std::int64_t>(begin_left_ - left_, 1));
        const double ahead = static_cast<double>(std::max<std::int64_t>(left_, 0));
        const auto grow = [&](std::size_t now, std::size_t need, std::int64_t most_ahead) {
            const double rate = static_cast<double>(now) / seen;
            auto want = static_cast<std::size_t>(
                std::min(static_cast<double>(now) + rate * ahead * 1.02, 9e18));
            want = std::max({want, need, now + now / 4, std::size_t{4096}});
            const std::size_t most = now + static_cast<std::size_t>(most_ahead) + 1;
            return std::max(need, std::min(want, most));
        };
        // The columns move: the thread making their pages ready stops first.
        prefaulter_.stop();
        prefaulting_ = false;
        if (rows > event.capacity()) {
            // Every pulse has an 8-byte head in the file.
            const std::size_t want = grow(event.size(), rows, left_ / 8);
            event.reserve(want);
            offset.reserve(want);
            channel.reserve(want);
            first.reserve(want);
            length.reserve(want);
        }
        if (values > samples.capacity()) {
            samples.reserve(grow(samples.size(), values, left_ / 2));
        }
        if (prefault && samples.capacity() >= prefault_values) {
            room_from_ = samples.size();
            written_.store(0.0);
            prefaulting_ = true;
            prefaulter_.start({room_of(event), room_of(offset), room_of(channel), room_of(first),
                               room_of(length), room_of(samples)},
                              &written_);
        }
    }

    template <class T>
    static PrefaultThread::Region room_of(GrowColumn<T>& c) {
        return {c.data() + c.size(), (c.capacity() - c.size()) * sizeof(T)};
    }

    // Columns smaller than this are faulted in by the scan itself: a thread
    // would cost more than it saves.
    static constexpr std::size_t prefault_values = std::size_t{4} << 20;

    // The share of the room made ready ahead that the scan has filled.
    std::atomic<double> written_{0.0};
    std::size_t room_from_ = 0;  // samples when the room was made
    bool prefaulting_ = false;
    PrefaultThread prefaulter_;  // last: it stops before the rest goes
    std::int64_t left_ = 0;        // file bytes from the current event to the end
    std::int64_t begin_left_ = 0;  // the same at the first decoded event
    Sizes at_event_;
};

// Scans events as scan_events does (`budget` bytes, `drop_cut`), and decodes
// the pulses of those in [sink.start, sink.stop) into the sink; stops at
// sink.stop events. A step that fails keeps neither its events nor their
// pulses.
void scan_pulses(int fd, const VskHeader& header, VskIndex& index, std::int64_t budget,
                 bool drop_cut, PulseSink& sink);

// The dense waves of the events [start, stop) (numbered as in the index) of
// the chosen channels, as decode_waves makes them: `out` holds stop - start
// events of pick.nrows rows of `nsamples` values. Unless the memory is zero
// already (`zeroed`), each event is zeroed as the scan comes to it, right
// before its pulses are written, later pulses over earlier ones.
template <class T>
struct WaveSink {
    ChannelRows pick;
    std::size_t start = 0;
    std::size_t stop = 0;
    std::size_t nsamples = 0;
    const std::vector<channel>* info = nullptr;  // calibration of each used channel
    T* out = nullptr;
    bool zeroed = false;

    bool wants(std::size_t i, std::size_t c) const {
        return i >= start && i < stop && pick.rows[c] >= 0;
    }
    void budget_left(std::int64_t) {}
    void event_start(std::size_t i) {
        if (zeroed || i < start || i >= stop) return;
        const std::size_t per_event = pick.nrows * nsamples;
        T* block = out + (i - start) * per_event;
        std::fill(block, block + per_event, T(0));
    }
    void pulse(std::size_t i, std::size_t c, std::int32_t first, std::int32_t length) {
        if (length <= 0) return;  // no samples; its first index may lie anywhere
        const auto row = static_cast<std::size_t>(pick.rows[c]);
        to_ = out + ((i - start) * pick.nrows + row) * nsamples + static_cast<std::size_t>(first);
        gain_ = (*info)[c].gain;
        baseline_ = static_cast<double>((*info)[c].baseline);
    }
    void take_samples(const unsigned char* raw, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j)
            to_[j] = static_cast<T>(calibrated(walk::sample_at(raw, j), gain_, baseline_));
        to_ += n;
    }
    // The event the end of the file cut is not indexed: the caller keeps
    // only the events the index gained.
    void event_cut() {}

private:
    T* to_ = nullptr;
    double gain_ = 0.0;
    double baseline_ = 0.0;
};

// Scans events as scan_events does from index.next on, with `cursor` (its
// buffer kept from one call to the next, so that batch after batch the file
// is read once), and decodes events [sink.start, sink.stop) into the sink;
// stops at sink.stop events or the end of the file. A step that fails keeps
// none of its events.
template <class T>
void scan_waves(int fd, const VskHeader& header, VskIndex& index, bool drop_cut,
                PreadCursor& cursor, WaveSink<T>& sink);

}  // namespace korvane
