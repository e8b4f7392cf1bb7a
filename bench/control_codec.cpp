// Control message throughput: encode_control and decode_control over a typical mix (key events,
// statistics reports, display lists, with a ping and a cursor), beside nlohmann-json's own DOM
// parse and dump of the same texts as the baseline.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "corvane/protocol/control_codec.hpp"

namespace {

using namespace corvane::protocol;

// The displays sit side by side: the second starts at 2560, where the first ends, and the third at
// -1512 with a width of 1512, so it ends at 0. That puts negative coordinates through the codec as
// well.
DisplayList three_displays() {
    return DisplayList{{DisplayInfo{1, "DELL U2720Q", 0.0, 0.0, 2560.0, 1440.0, true, false},
                        DisplayInfo{2, "LG HDR 4K", 2560.0, -180.0, 1920.0, 1080.0, false, false},
                        DisplayInfo{3, "Corvane Virtual Display", -1512.0, 0.0, 1512.0, 982.0,
                                    false, true}},
                       1};
}

// Ten messages as a session sends them: mostly keys, a report, a display list.
std::vector<ControlMessage> typical_mix() {
    // Each key that goes down also comes up. Six of the ten messages are key events, so the list
    // and the report weigh more in bytes than in count.
    return {
        KeyEvent{0x04, true, 0},
        KeyEvent{0x04, false, 0},
        KeyEvent{0xE1, true, 1},
        KeyEvent{0x16, true, 1},
        KeyEvent{0x16, false, 1},
        KeyEvent{0xE1, false, 0},
        StatsReport{59.94, 8123.456, 2, 4.25, 36.5, 11.0},
        ClockPing{17, 1'718'000'000'123'456},
        CursorShape{3, 32.0, 32.0, 0.0, 0.0, std::nullopt},
        three_displays(),
    };
}

// One text per message, in the same order. Callers run this outside their timed loops.
std::vector<std::string> encoded(const std::vector<ControlMessage>& messages) {
    std::vector<std::string> texts;
    for (const auto& message : messages) texts.push_back(encode_control(message));
    return texts;
}

std::int64_t total_bytes(const std::vector<std::string>& texts) {
    std::int64_t bytes = 0;
    for (const auto& text : texts) bytes += static_cast<std::int64_t>(text.size());
    return bytes;
}

// Called after the timed loop, when iterations() holds the final count: 1000 iterations over the
// ten-message mix make 10,000 items.
void report(benchmark::State& state, const std::vector<std::string>& texts) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

void run_encode(benchmark::State& state, const std::vector<ControlMessage>& messages) {
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping an encoding whose result nobody reads.
        for (const auto& message : messages) benchmark::DoNotOptimize(encode_control(message));
    }
    // The messages are encoded once more, untimed, only to learn their sizes.
    report(state, encoded(messages));
}

void run_decode(benchmark::State& state, const std::vector<ControlMessage>& messages) {
    const auto texts = encoded(messages);
    for (auto _ : state) {
        for (const auto& text : texts) {
            auto message = decode_control(text);
            // A failed decode turns the result into an error, so quick refusals do not pass for
            // throughput.
            if (!message) state.SkipWithError("a message did not decode");
            benchmark::DoNotOptimize(message);
        }
    }
    report(state, texts);
}

void BM_EncodeMix(benchmark::State& state) { run_encode(state, typical_mix()); }
void BM_DecodeMix(benchmark::State& state) { run_decode(state, typical_mix()); }
// A single message makes items per second the rate for that kind alone.
void BM_EncodeKey(benchmark::State& state) { run_encode(state, {KeyEvent{0x04, true, 2}}); }
void BM_DecodeKey(benchmark::State& state) { run_decode(state, {KeyEvent{0x04, true, 2}}); }
void BM_EncodeStats(benchmark::State& state) {
    run_encode(state, {StatsReport{59.94, 8123.456, 2, 4.25, 36.5, 11.0}});
}
void BM_DecodeStats(benchmark::State& state) {
    run_decode(state, {StatsReport{59.94, 8123.456, 2, 4.25, 36.5, 11.0}});
}
void BM_EncodeDisplays(benchmark::State& state) { run_encode(state, {three_displays()}); }
void BM_DecodeDisplays(benchmark::State& state) { run_decode(state, {three_displays()}); }

// Baseline: nlohmann-json's DOM parse and compact dump of the same envelope texts.
void BM_BaselineParseMix(benchmark::State& state) {
    // These are the very texts BM_DecodeMix reads, but parsing stops at the DOM and fills no
    // message types.
    const auto texts = encoded(typical_mix());
    for (auto _ : state) {
        for (const auto& text : texts) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
    report(state, texts);
}

void BM_BaselineDumpMix(benchmark::State& state) {
    const auto texts = encoded(typical_mix());
    std::vector<nlohmann::json> values;
    // Parsing happens before the loop, so that only dump() is timed.
    for (const auto& text : texts) values.push_back(nlohmann::json::parse(text));
    for (auto _ : state) {
        for (const auto& value : values) benchmark::DoNotOptimize(value.dump());
    }
    // Bytes are counted from the envelope texts, not from what dump() returned, so the rate has
    // the same basis as BM_EncodeMix.
    report(state, texts);
}

// Benchmarks run in the order registered, which prints each baseline right below its codec
// counterpart.
BENCHMARK(BM_EncodeMix);
BENCHMARK(BM_BaselineDumpMix);
BENCHMARK(BM_DecodeMix);
BENCHMARK(BM_BaselineParseMix);
BENCHMARK(BM_EncodeKey);
BENCHMARK(BM_DecodeKey);
BENCHMARK(BM_EncodeStats);
BENCHMARK(BM_DecodeStats);
BENCHMARK(BM_EncodeDisplays);
BENCHMARK(BM_DecodeDisplays);

}  // namespace

// This defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
