// Python binding of the VSK writer: converts the header's fields and the
// event columns, and writes with the interpreter lock released.
// korvane.vsk.write and korvane.testing build the columns.
#include "vsk/bind/write_binder.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/bind/py_interrupt.hpp"
#include "vsk/bind/errors.hpp"
#include "vsk/write.hpp"

namespace py = pybind11;

namespace korvane {

namespace {

// Without forcecast in the flags, numpy converts an argument only where the cast is safe: int32
// input for an int64 column becomes a converted copy, while float64 input for an int32 column is
// refused. c_style makes the data contiguous, so that the plain pointers taken in view() can be
// walked entry by entry.
template <class T>
using Column = py::array_t<T, py::array::c_style>;

using GeneralTuple =
    std::tuple<std::int32_t, std::int16_t, std::int16_t, double, std::int32_t, double, std::int16_t,
               double, std::int16_t, std::uint32_t, std::uint32_t, std::int16_t>;
using ChannelTuple = std::tuple<std::int16_t, std::int16_t, double, std::int16_t, std::int16_t,
                                std::int32_t, std::int32_t>;

// Files of at least this many bytes are written interruptibly.
constexpr std::size_t interruptible_bytes = std::size_t{16} << 20;

// The column arrays of one call, kept alive while the core reads them.
struct Columns {
    // The size of this column sets the number of events, which horpos and sections must match.
    Column<std::int32_t> tag;
    std::optional<Column<double>> horpos;
    Column<std::int64_t> sections;
    // One entry per section, over all events in a row; its size is the section count that pulses
    // must match.
    Column<std::int16_t> count;
    Column<std::int64_t> pulses;
    // One entry per pulse; length, sample_offset and sample_count must have the same size.
    Column<std::int32_t> first;
    Column<std::int32_t> length;
    Column<std::int64_t> sample_offset;
    Column<std::int64_t> sample_count;
    Column<std::int16_t> samples;

    // Checks the column sizes against each other and returns bare pointers into the arrays, valid
    // only while this object lives. It can throw a Python error, so it is called before the lock
    // is released. With 2 events, 3 sections and 5 pulses, sections holds 2 entries, count and
    // pulses 3, and the four pulse columns 5. The size of samples has no partner here and is
    // passed on as nsamples.
    EventColumns view() const {
        const auto n = static_cast<std::size_t>(tag.size());
        const auto np = static_cast<std::size_t>(first.size());
        auto same = [](py::ssize_t got, std::size_t want, const char* what) {
            if (static_cast<std::size_t>(got) != want) {
                throw py::value_error(std::string(what) + " has " + std::to_string(got) +
                                      " entries, expected " + std::to_string(want));
            }
        };
        const auto ns = static_cast<std::size_t>(count.size());
        if (horpos) same(horpos->size(), n, "horpos");
        same(sections.size(), n, "sections");
        same(pulses.size(), ns, "pulses");
        same(length.size(), np, "length");
        same(sample_offset.size(), np, "sample_offset");
        same(sample_count.size(), np, "sample_count");
        EventColumns c;
        c.nevents = n;
        c.tag = tag.data();
        // A column given as None reaches the core as a null pointer, which sets it apart from a
        // column of zero entries.
        c.horpos = horpos ? horpos->data() : nullptr;
        c.sections = sections.data();
        c.nsections = ns;
        c.count = count.data();
        c.pulses = pulses.data();
        c.npulses = np;
        c.first = first.data();
        c.length = length.data();
        c.sample_offset = sample_offset.data();
        c.sample_count = sample_count.data();
        c.nsamples = static_cast<std::size_t>(samples.size());
        c.samples = samples.data();
        return c;
    }
};

// Copies the bytes into plain C++ memory, zero bytes included, so that the core needs no Python
// object once the lock is released.
std::vector<unsigned char> header_bytes_of(const py::bytes& header) {
    const std::string s = header;
    return {s.begin(), s.end()};
}

}  // namespace

void bind_write(py::module_& m) {
    m.def(
        "encode_header",
        [](const GeneralTuple& g, const std::vector<ChannelTuple>& records, std::size_t gap,
           unsigned char gap_byte) {
            GeneralRecord general;
            // Values are matched by position alone, so this list must keep the order of
            // GeneralTuple; two swapped fields of the same type would still compile.
            std::tie(general.header_length, general.nchannels, general.nbytes,
                     general.sample_interval, general.nsamples, general.unnamed_20,
                     general.unnamed_28, general.unnamed_30, general.unnamed_38, general.mask,
                     general.unnamed_44, general.unnamed_48) = g;
            std::vector<ChannelRecord> recs(records.size());
            for (std::size_t i = 0; i < records.size(); ++i) {
                ChannelRecord& c = recs[i];
                // Here too position decides: gain comes before baseline, as in ChannelTuple.
                std::tie(c.fullscale, c.offset, c.gain, c.baseline, c.unnamed_14, c.unnamed_16,
                         c.unnamed_20) = records[i];
            }
            const std::vector<unsigned char> out = encode_header(general, recs, gap, gap_byte);
            return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
        },
        py::arg("general"), py::arg("records"), py::arg("gap"), py::arg("gap_byte"));

    // Columns is an aggregate, so the constructor's arguments fill its members in the order they
    // are declared; both lists must change together. Sizes are not compared here but in view(), at
    // each use. The class is registered ahead of the functions that take it, so that their
    // signatures show its Python name.
    py::class_<Columns>(m, "EventColumns")
        .def(py::init<Column<std::int32_t>, std::optional<Column<double>>, Column<std::int64_t>,
                      Column<std::int16_t>, Column<std::int64_t>, Column<std::int32_t>,
                      Column<std::int32_t>, Column<std::int64_t>, Column<std::int64_t>,
                      Column<std::int16_t>>(),
             py::arg("tag"), py::arg("horpos"), py::arg("sections"), py::arg("count"),
             py::arg("pulses"), py::arg("first"), py::arg("length"), py::arg("sample_offset"),
             py::arg("sample_count"), py::arg("samples"));

    m.def(
        "encode_file",
        [](const py::bytes& header, const Columns& cols) {
            // The checks and the header copy come first, while the lock is held; the caller's
            // reference to cols keeps the arrays alive during the encoding.
            const EventColumns view = cols.view();
            const std::vector<unsigned char> head = header_bytes_of(header);
            const std::vector<unsigned char> out =
                released("encode_file", [&] { return encode_file(head, view); });
            return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
        },
        py::arg("header"), py::arg("columns"));

    m.def(
        "write_file",
        [](const std::string& path, const py::bytes& header, const Columns& cols) {
            const EventColumns view = cols.view();
            const std::vector<unsigned char> head = header_bytes_of(header);
            // Estimates the output from its bulk, 2 bytes per sample and 8 per pulse for first and
            // length, leaving out the header and the event heads. 8,000,000 samples and 100,000
            // pulses give 16,800,000 bytes, just above the limit of 16,777,216.
            const bool large = static_cast<std::size_t>(cols.samples.size()) * 2 +
                                   static_cast<std::size_t>(cols.first.size()) * 8 >=
                               interruptible_bytes;
            return translated(path, [&] {
                return interruptible(large, [&](const std::atomic<bool>* stop) {
                    return write_file(path, head, view, stop);
                });
            });
        },
        py::arg("path"), py::arg("header"), py::arg("columns"));
}

}  // namespace korvane
