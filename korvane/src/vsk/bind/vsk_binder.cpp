// Python binding of the indexed VSK reader: one handle type over the plain
// C++ core. It converts arguments and results and releases the interpreter
// lock while the core reads and decodes; korvane.vsk builds the public face.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bind/numpy_column.hpp"
#include "common/bind/py_interrupt.hpp"
#include "common/cores.hpp"
#include "common/grow_column.hpp"
#include "edges/bind/pycast.hpp"
#include "vsk/batch.hpp"
#include "vsk/bind/errors.hpp"
#include "vsk/bind/pulse_binder.hpp"
#include "vsk/bind/write_binder.hpp"
#include "vsk/file_edges.hpp"
#include "vsk/index.hpp"
#include "vsk/scan.hpp"

namespace py = pybind11;
using namespace korvane;

namespace {

// Reads of at least this many bytes can be stopped with Ctrl-C.
constexpr std::int64_t interruptible_bytes = std::int64_t{4} * 1024 * 1024;

// The buffer of the scan that decodes dense batches as it goes.
constexpr std::size_t wave_scan_buffer_bytes = std::size_t{256} << 10;

// A scan that decodes as it goes looks at the stop flag this often.
constexpr std::int64_t scan_step_bytes = std::int64_t{16} * 1024 * 1024;

// Runs f(stop) as released does, interruptible by Ctrl-C when the events
// [start, stop) span at least interruptible_bytes.
template <class F>
auto stoppable(const std::string& name, const VskIndex& index, std::size_t start, std::size_t stop,
               F&& f) -> decltype(f(nullptr)) {
    const bool large =
        start < stop && index.event_end(stop - 1) - index.offsets[start] >= interruptible_bytes;
    return translated(name, [&] { return interruptible(large, f); });
}

// The filled columns of a pulse batch as the module's named tuple, each
// array owning its column's memory.
py::object pulse_result(GrowColumn<std::int64_t>& event, GrowColumn<std::int32_t>& channel,
                        GrowColumn<std::int32_t>& first, GrowColumn<std::int32_t>& length,
                        GrowColumn<std::int64_t>& offset, GrowColumn<std::int16_t>& samples) {
    const auto n = static_cast<py::ssize_t>(event.size());
    const auto ns = static_cast<py::ssize_t>(samples.size());
    return to_python(PulseResult{
        to_numpy(std::move(event), {n}, true), to_numpy(std::move(channel), {n}, true),
        to_numpy(std::move(first), {n}, true), to_numpy(std::move(length), {n}, true),
        to_numpy(std::move(offset), {n}, true), to_numpy(std::move(samples), {ns}, true)});
}

// An open file with its header and (growing) index.
class SourceHandle {
public:
    SourceHandle(std::string name, std::int64_t max_event_bytes, std::int64_t max_index_bytes)
        : name_(std::move(name)) {
        if (max_event_bytes < 0) throw py::value_error("max_event_bytes must not be negative");
        if (max_index_bytes < 0) throw py::value_error("max_index_bytes must not be negative");
        src_ = released(name_, [&] { return open_source(name_, max_event_bytes); });
        index_ = start_index(src_.header, src_.header.pos_end);
        index_.max_bytes = max_index_bytes;
    }

    const std::string& name() const { return name_; }
    const VskHeader& header() const { return src_.header; }
    bool closed() const { return !src_.fd; }

    void close() {
        std::lock_guard<std::mutex> lock(mu_);
        src_.fd.reset();
        cursor_.reset();  // its descriptor is closed
    }

    // Scans up to `budget` more bytes, or until the index holds `until`
    // events; returns how far the index got.
    py::object scan(std::int64_t budget, bool drop, std::size_t until) {
        auto fd = file();
        released(name_, [&] {
            std::lock_guard<std::mutex> lock(mu_);
            scan_events(fd->get(), src_.header, index_, budget, drop, until);
        });
        return to_python(ScanProgress{index_.complete, index_.next - src_.header.pos_begin});
    }

    // Indexes events from where the index ends and decodes, as it goes, the
    // pulses of events [start, stop) of the chosen channels (`rows`, file
    // order); stops after event stop - 1 or at the end of the file. The
    // columns as pulses() gives them.
    py::object scan_pulses(std::size_t start, std::size_t stop, const std::vector<int>& rows,
                           std::int64_t event_base, bool drop, unsigned threads) {
        auto fd = file();
        PulseSink sink;
        // The scan is one thread; a second one (unless one is all that is
        // asked for) makes the pages of large columns ready ahead of it.
        sink.prefault = threads != 1 && available_cores() > 1;
        sink.pick = pick_rows(rows, false);
        sink.start = start;
        sink.stop = stop;
        sink.event_base = event_base;
        sink.channels = &src_.header.channels;
        const bool large = src_.header.pos_end - index_.next >= interruptible_bytes;
        translated(name_, [&] {
            interruptible(large, [&](const std::atomic<bool>* flag) {
                std::lock_guard<std::mutex> lock(mu_);
                while (!index_.complete && index_.size() < stop) {
                    check_stop(flag);
                    korvane::scan_pulses(fd->get(), src_.header, index_, scan_step_bytes, drop,
                                         sink);
                }
                sink.finish();
            });
        });
        return pulse_result(sink.event, sink.channel, sink.first, sink.length, sink.offset,
                            sink.samples);
    }

    bool complete() const { return index_.complete; }
    std::size_t nevents() const { return index_.size(); }
    std::int64_t end_of_events() const { return index_.end_of_events; }
    py::object dropped() const {
        if (!index_.dropped) return py::none();
        return to_python(DroppedEvent{index_.dropped_offset, index_.dropped_reason});
    }

    py::array_t<std::int32_t> tags() const {
        py::array_t<std::int32_t> out(static_cast<py::ssize_t>(index_.tags.size()));
        std::copy(index_.tags.begin(), index_.tags.end(), out.mutable_data());
        return out;
    }

    py::array_t<std::int64_t> offsets() const {
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(index_.offsets.size()));
        std::copy(index_.offsets.begin(), index_.offsets.end(), out.mutable_data());
        return out;
    }

    py::array waves(std::size_t start, std::size_t stop, const std::vector<int>& rows, bool single,
                    unsigned threads) {
        check_range(start, stop);
        const ChannelRows pick = pick_rows(rows, true);
        auto fd = file();
        if (single) return dense<float>(fd->get(), start, stop, pick, threads, f32_);
        return dense<double>(fd->get(), start, stop, pick, threads, f64_);
    }

    // Indexes events from where the index ends through event stop - 1 (or to
    // the end of the file) and decodes events [start, stop) as waves() does,
    // in the same read of the file. Returns the tags and the waves of the
    // events of that range the index then holds: fewer than stop - start
    // where the file ends.
    py::tuple scan_waves(std::size_t start, std::size_t stop, const std::vector<int>& rows,
                         bool single, bool drop) {
        if (start > stop) throw py::value_error("start must not be above stop");
        const ChannelRows pick = pick_rows(rows, true);
        auto fd = file();
        {
            // No more events than the rest of the file can hold: each has a
            // 12-byte head and a 2-byte pulse count per channel.
            std::lock_guard<std::mutex> lock(mu_);
            const auto per_event = static_cast<std::int64_t>(12 + 2 * index_.nchannels);
            const std::size_t most =
                index_.size() +
                static_cast<std::size_t>((src_.header.pos_end - index_.next) / per_event) + 1;
            stop = std::max(start, std::min(stop, most));
        }
        if (single) return scan_dense<float>(fd->get(), start, stop, pick, drop, f32_);
        return scan_dense<double>(fd->get(), start, stop, pick, drop, f64_);
    }

    // An array for the dense waves of n events, and whether it is zero
    // already. Up to kZeroInDecode bytes (the C library's largest threshold
    // for fresh mappings) the allocator mostly hands back memory freed by
    // earlier batches, which calloc would zero whole before the decoder
    // writes a pulse: such an array is left as it is, and the decoder zeroes
    // each event itself right before its pulses, while the event's lines are
    // in the core's cache. Larger arrays come from calloc, whose fresh pages
    // need no writing, and the decoder writes only where pulses lie.
    template <class T>
    std::pair<py::array_t<T>, bool> new_dense(std::size_t n, std::size_t nrows,
                                              const py::dtype& dtype) {
        constexpr std::size_t kZeroInDecode = std::size_t{32} << 20;
        const std::size_t ns = static_cast<std::size_t>(src_.header.nsamples);
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n),
                                             static_cast<py::ssize_t>(nrows),
                                             static_cast<py::ssize_t>(ns)};
        if (n * nrows * ns * sizeof(T) <= kZeroInDecode) return {py::array_t<T>(shape), false};
        return {py::reinterpret_steal<py::array_t<T>>(
                    zeros_(py::make_tuple(shape[0], shape[1], shape[2]), dtype).release()),
                true};
    }

    template <class T>
    py::array dense(int fd, std::size_t start, std::size_t stop, const ChannelRows& pick,
                    unsigned threads, const py::dtype& dtype) {
        auto made = new_dense<T>(stop - start, pick.nrows, dtype);
        T* data = made.first.mutable_data();
        const bool zeroed = made.second;
        stoppable(name_, index_, start, stop, [&](const std::atomic<bool>* flag) {
            decode_waves(fd, src_.header, index_, start, stop, pick, data, threads, zeroed, flag);
        });
        return std::move(made.first);
    }

    template <class T>
    py::tuple scan_dense(int fd, std::size_t start, std::size_t stop, const ChannelRows& pick,
                         bool drop, const py::dtype& dtype) {
        auto made = new_dense<T>(stop - start, pick.nrows, dtype);
        py::array_t<std::int32_t> tags(static_cast<py::ssize_t>(stop - start));
        WaveSink<T> sink;
        sink.pick = pick;
        sink.start = start;
        sink.stop = stop;
        sink.nsamples = static_cast<std::size_t>(src_.header.nsamples);
        sink.info = &src_.header.channel_info;
        sink.out = made.first.mutable_data();
        sink.zeroed = made.second;
        std::int32_t* tag = tags.mutable_data();
        std::size_t got = 0;
        released(name_, [&] {
            std::lock_guard<std::mutex> lock(mu_);
            if (!cursor_) {
                cursor_ =
                    std::make_unique<PreadCursor>(fd, src_.header.pos_end, wave_scan_buffer_bytes);
            }
            korvane::scan_waves(fd, src_.header, index_, drop, *cursor_, sink);
            got = std::min(index_.size(), stop) - std::min(index_.size(), start);
            if (got > 0)
                std::copy_n(index_.tags.begin() + static_cast<std::ptrdiff_t>(start), got, tag);
        });
        if (got == stop - start) return py::make_tuple(std::move(tags), std::move(made.first));
        // The file ended first: the events found, in arrays of their own, so
        // that the batch does not hold on to the room of those it lacks.
        const py::slice found(0, static_cast<py::ssize_t>(got), 1);
        return py::make_tuple(tags[found].attr("copy")(), made.first[found].attr("copy")());
    }

    py::object pulses(std::size_t start, std::size_t stop, const std::vector<int>& rows,
                      std::int64_t event_base, unsigned threads) {
        check_range(start, stop);
        const ChannelRows pick = pick_rows(rows, false);
        auto fd = file();
        const PulseTotals t = count_pulses(index_, start, stop, pick);
        // Column memory, not numpy's: batch after batch, while the caller
        // still holds the last batch, the next one's columns take the blocks
        // of the one before it instead of pages the system zeroes anew.
        const auto npulses = static_cast<std::size_t>(t.pulses);
        const auto nsamples = static_cast<std::size_t>(t.samples);
        GrowColumn<std::int64_t> event, offset;
        GrowColumn<std::int32_t> channel, first, length;
        GrowColumn<std::int16_t> samples;
        const PulseColumns cols{sized(event, npulses),
                                sized(channel, npulses),
                                sized(first, npulses),
                                sized(length, npulses),
                                sized(offset, npulses),
                                sized(samples, nsamples),
                                nullptr};
        stoppable(name_, index_, start, stop, [&](const std::atomic<bool>* flag) {
            decode_pulses(fd->get(), src_.header, index_, start, stop, pick, event_base, cols,
                          threads, flag);
        });
        return pulse_result(event, channel, first, length, offset, samples);
    }

    // The edges of events [start, stop) of the chosen used channels (`rows`,
    // file order), with one parameter tuple per chosen channel.
    py::dict edges(std::size_t start, std::size_t stop, const std::vector<int>& rows,
                   std::int64_t event_base, const std::vector<ParamTuple>& params,
                   unsigned threads) {
        check_range(start, stop);
        if (params.size() != rows.size()) {
            throw py::value_error("one set of parameters per chosen channel");
        }
        const ChannelRows pick = pick_rows(rows, false);
        std::vector<EdgeParams> per(src_.header.channels.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            per[static_cast<std::size_t>(rows[i])] = to_params(params[i]);
        }
        auto fd = file();
        EdgeColumns out = stoppable(name_, index_, start, stop, [&](const std::atomic<bool>* flag) {
            return decode_edges(fd->get(), src_.header, index_, start, stop, pick, event_base, per,
                                threads, flag);
        });
        return edge_dict(std::move(out));
    }

private:
    // The column holding n values, to be written by the decoder.
    template <class T>
    static T* sized(GrowColumn<T>& c, std::size_t n) {
        c.reserve(n);
        return c.extend(n);
    }

    std::shared_ptr<VskFd> file() const {
        std::lock_guard<std::mutex> lock(mu_);
        if (!src_.fd) throw py::value_error(name_ + ": I/O operation on a closed file");
        return src_.fd;
    }

    // Checks [start, stop) against the events indexed so far. An index that
    // may still grow is the caller's to hold still: korvane.vsk decodes
    // from one only while it holds the file's lock, as every scan does.
    void check_range(std::size_t start, std::size_t stop) const {
        if (start > stop || stop > index_.size()) {
            throw py::index_error("event range [" + std::to_string(start) + ", " +
                                  std::to_string(stop) + ") outside the " +
                                  std::to_string(index_.size()) + " indexed events");
        }
    }

    // rows: used-channel positions in output order.
    ChannelRows pick_rows(const std::vector<int>& rows, bool ordered) const {
        const std::size_t k = src_.header.channels.size();
        ChannelRows pick;
        pick.rows.assign(k, -1);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const int c = rows[r];
            if (c < 0 || static_cast<std::size_t>(c) >= k || pick.rows[c] >= 0) {
                throw py::value_error("bad channel position " + std::to_string(c));
            }
            pick.rows[c] = ordered ? static_cast<int>(r) : 0;
        }
        pick.nrows = rows.size();
        return pick;
    }

    std::string name_;
    VskSource src_;
    VskIndex index_;
    mutable std::mutex mu_;  // the index while it grows, the descriptor and the cursor
    // The read position of scan_waves, kept from batch to batch with the
    // bytes it has read ahead.
    std::unique_ptr<PreadCursor> cursor_;
    // Looked up once: a batch of a few events costs a few microseconds, of
    // which finding numpy's zeros and parsing a dtype name took half.
    py::object zeros_ = py::module_::import("numpy").attr("zeros");
    py::dtype f64_ = py::dtype::of<double>();
    py::dtype f32_ = py::dtype::of<float>();
};

}  // namespace

PYBIND11_MODULE(_vsk, m) {
    m.doc() = "Indexed VSK reading: the native part of korvane.vsk.";
    m.attr("default_max_event_bytes") = default_max_event_bytes;
    m.attr("default_max_index_bytes") = default_max_index_bytes;
    bind_write(m);
    bind_pulses(m);

    py::class_<SourceHandle>(m, "Source")
        .def(py::init<std::string, std::int64_t, std::int64_t>(), py::arg("path"),
             py::arg("max_event_bytes"), py::arg("max_index_bytes"))
        .def_property_readonly(
            "index_bytes_per_event",
            [](const SourceHandle& s) { return index_bytes_per_event(s.header().channels.size()); })
        .def_property_readonly("name", &SourceHandle::name)
        .def_property_readonly("closed", &SourceHandle::closed)
        .def_property_readonly("pos_begin",
                               [](const SourceHandle& s) { return s.header().pos_begin; })
        .def_property_readonly("size", [](const SourceHandle& s) { return s.header().pos_end; })
        .def_property_readonly("nsamples",
                               [](const SourceHandle& s) { return s.header().nsamples; })
        .def_property_readonly("sample_interval",
                               [](const SourceHandle& s) { return s.header().sample_interval; })
        .def_property_readonly("channels",
                               [](const SourceHandle& s) { return s.header().channels; })
        .def_property_readonly("channel_info",
                               [](const SourceHandle& s) {
                                   py::list out;
                                   for (const channel& ch : s.header().channel_info) {
                                       py::dict d;
                                       d["fullscale"] = ch.fullscale;
                                       d["offset"] = ch.offset;
                                       d["baseline"] = ch.baseline;
                                       d["gain"] = ch.gain;
                                       out.append(d);
                                   }
                                   return out;
                               })
        .def("close", &SourceHandle::close)
        .def("scan", &SourceHandle::scan, py::arg("budget"), py::arg("drop"),
             py::arg("until") = std::numeric_limits<std::size_t>::max())
        .def_property_readonly("complete", &SourceHandle::complete)
        .def_property_readonly("nevents", &SourceHandle::nevents)
        .def_property_readonly("end_of_events", &SourceHandle::end_of_events)
        .def_property_readonly("dropped", &SourceHandle::dropped)
        .def("tags", &SourceHandle::tags)
        .def("offsets", &SourceHandle::offsets)
        .def("waves", &SourceHandle::waves, py::arg("start"), py::arg("stop"), py::arg("rows"),
             py::arg("single"), py::arg("threads"))
        .def("scan_waves", &SourceHandle::scan_waves, py::arg("start"), py::arg("stop"),
             py::arg("rows"), py::arg("single"), py::arg("drop"))
        .def("scan_pulses", &SourceHandle::scan_pulses, py::arg("start"), py::arg("stop"),
             py::arg("rows"), py::arg("event_base"), py::arg("drop"), py::arg("threads"))
        .def("pulses", &SourceHandle::pulses, py::arg("start"), py::arg("stop"), py::arg("rows"),
             py::arg("event_base"), py::arg("threads"))
        .def("edges", &SourceHandle::edges, py::arg("start"), py::arg("stop"), py::arg("rows"),
             py::arg("event_base"), py::arg("params"), py::arg("threads"));
}
