// Reassembly throughput for the two shapes that would expose a quadratic
// cost, each against a plain copy of the same bytes into the same kind of
// buffers, in the same run:
//   pieces: one long frame written in 20-byte pieces;
//   tiny:   many small frames arriving in one chunk.
// Each shape runs at two sizes; the second doubles the input, so its time
// should double too. Run: bench_reassembly [google-benchmark flags]

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "wire/wire.h"

namespace velloro {
namespace {

constexpr qsizetype pieceSize = 20;
constexpr qsizetype tinyPayload = 16;

// Views over the stream, cut where the phone's writes would end. Raw views
// make no allocation of their own, so only the work under test is timed;
// feed() and the copy both take real copies of what they keep.
QList<Bytes> piecesOf(const Bytes &stream, qsizetype size)
{
    QList<Bytes> pieces;
    for (qsizetype at = 0; at < stream.size(); at += size)
        pieces.append(
            Bytes::fromRawData(stream.constData() + at, std::min(size, stream.size() - at)));
    return pieces;
}

Bytes longFrame(qsizetype mebibytes)
{
    return Wire::frame(Bytes(mebibytes << 20, 'p')).value();
}

Bytes tinyFrames(qsizetype count)
{
    return Wire::frame(Bytes(tinyPayload, 't')).value().repeated(count);
}

void reassemble(benchmark::State &state, const Bytes &stream, const QList<Bytes> &chunks,
                qsizetype expectedMessages)
{
    for (auto _ : state) {
        Wire::Reassembler reassembler;
        qsizetype messages = 0;
        for (const Bytes &chunk : chunks)
            messages += reassembler.feed(chunk).size();
        if (messages != expectedMessages)
            state.SkipWithError("wrong number of messages");
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}

// Baseline for the long frame: every piece appended to one buffer, the
// least any collector of these bytes must do.
void BM_PiecesCopy(benchmark::State &state)
{
    const Bytes stream = longFrame(state.range(0));
    const QList<Bytes> pieces = piecesOf(stream, pieceSize);
    for (auto _ : state) {
        Bytes all;
        for (const Bytes &piece : pieces)
            all.append(piece);
        benchmark::DoNotOptimize(all.data());
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}

void BM_PiecesReassemble(benchmark::State &state)
{
    const Bytes stream = longFrame(state.range(0));
    reassemble(state, stream, piecesOf(stream, pieceSize), 1);
}

// Baseline for the tiny frames: every payload copied into a buffer of its
// own in one list, the least any producer of owned messages must do.
void BM_TinyCopy(benchmark::State &state)
{
    const Bytes stream = tinyFrames(state.range(0));
    constexpr qsizetype frameSize = 4 + tinyPayload;
    for (auto _ : state) {
        QList<Bytes> messages;
        for (qsizetype at = 0; at < stream.size(); at += frameSize)
            messages.append(Bytes(stream.constData() + at + 4, tinyPayload));
        benchmark::DoNotOptimize(messages.data());
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}

void BM_TinyReassemble(benchmark::State &state)
{
    const Bytes stream = tinyFrames(state.range(0));
    reassemble(state, stream, {stream}, state.range(0));
}

BENCHMARK(BM_PiecesCopy)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PiecesReassemble)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyCopy)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyReassemble)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// A run that failed or was skipped has no figures. libbenchmark 1.8 replaced
// the run's error flag with a skip reason (0 when the run counted).
template <typename R>
bool hasNoResult(const R &run)
{
    if constexpr (requires { run.skipped; })
        return static_cast<unsigned>(run.skipped) != 0;
    else
        return run.error_occurred;
}

// Prints the usual table, then each shape's throughput as a ratio to its
// copy and the time ratio between its two sizes.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the run.
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (hasNoResult(run) || (run.run_type == Run::RT_Aggregate && !median))
                continue;
            m_rates[run.run_name.str()] = run.counters.at("bytes_per_second").value;
            m_seconds[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }

    void printRatios() const
    {
        std::printf("\n%-10s %-8s %12s %12s %10s %14s\n", "shape", "size", "copy MB/s", "feed MB/s",
                    "feed/copy", "time x2 input");
        const struct {
            const char *shape, *copy, *feed, *small, *large;
        } shapes[] = {{"pieces", "BM_PiecesCopy/", "BM_PiecesReassemble/", "16", "32"},
                      {"tiny", "BM_TinyCopy/", "BM_TinyReassemble/", "100000", "200000"}};
        for (const auto &s : shapes) {
            for (const char *size : {s.small, s.large}) {
                const std::string copy = std::string(s.copy) + size,
                                  feed = std::string(s.feed) + size;
                if (!m_rates.count(copy) || !m_rates.count(feed))
                    continue;
                const std::string small = std::string(s.feed) + s.small,
                                  large = std::string(s.feed) + s.large;
                const bool hasBoth = m_seconds.count(small) && m_seconds.count(large);
                std::printf("%-10s %-8s %12.0f %12.0f %10.2f", s.shape, size,
                            m_rates.at(copy) / 1e6, m_rates.at(feed) / 1e6,
                            m_rates.at(feed) / m_rates.at(copy));
                if (size == s.large && hasBoth)
                    std::printf(" %14.2f", m_seconds.at(large) / m_seconds.at(small));
                std::printf("\n");
            }
        }
    }

private:
    std::map<std::string, double> m_rates;  // bytes per second
    std::map<std::string, double> m_seconds;  // adjusted real time per iteration
};

}  // namespace
}  // namespace velloro

int main(int argc, char **argv)
{
    // glibc serves blocks below a moving threshold (at most 32 MiB) from its
    // heap and larger ones from fresh pages that fault in on every
    // iteration; one threshold for all sizes keeps the sizes comparable.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    velloro::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
}
