#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/hevc_decoder.hpp"
#include "media/video_decoder.hpp"

// A decoder transform that follows a script: the output types it offers, which calls it refuses,
// and what each request for output gives. It records what the decoder thread asked of it.
namespace corvane::client::testing {

struct FakeScript {
    // OutOfMemory throws std::bad_alloc, as an allocation inside a system decoder that the
    // machine refuses does.
    enum class Step : std::uint8_t { Picture, NeedMoreInput, StreamChange, Failure, NoSample, ShortPicture, OutOfMemory };

    // The types offered at creation, then after each StreamChange step the next list.
    std::vector<std::vector<platform::VideoMediaType>> offers{};
    // The current output type as the decoder reports it; the set type when empty.
    std::optional<platform::VideoMediaType> reported_type{};
    bool current_type_fails = false;
    bool stream_info_fails = false;
    platform::OutputStreamInfo info{};
    std::optional<std::string> refuse_input_type{};
    std::optional<std::string> refuse_output_type{};
    std::optional<std::string> refuse_input{};
    // Each output request takes the next step; once they are used up, every request gives
    // `after_steps`.
    std::deque<Step> steps{};
    Step after_steps = Step::NeedMoreInput;
    // The luma value of the pictures the fake makes (8-bit; P010 pictures carry it in their top bits).
    std::uint8_t luma = 235;
    // How long each output request waits first, as a system decoder's thread does for its helpers.
    std::chrono::milliseconds wait{};

    // What the fake saw.
    int decoders_made = 0;
    bool low_latency = false;
    bool streaming = false;
    std::optional<platform::VideoMediaType> input_type{};
    std::vector<platform::VideoMediaType> output_types_set{};
    std::vector<std::int64_t> input_times{};
    std::vector<std::int64_t> input_durations{};
    std::vector<std::vector<std::uint8_t>> inputs{};
    int output_requests = 0;
    // The room of each sample handed in (none when the thread handed in no sample).
    std::vector<std::optional<std::size_t>> samples_given{};
};

class FakeHevcDecoder final : public platform::HevcDecoder {
public:
    explicit FakeHevcDecoder(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

    Status set_low_latency(bool on) override {
        script_->low_latency = on;
        return {};
    }
    Status set_input_type(const platform::VideoMediaType& type) override {
        if (script_->refuse_input_type) return fail(*script_->refuse_input_type);
        script_->input_type = type;
        return {};
    }
    std::optional<platform::VideoMediaType> output_type(std::uint32_t index) override {
        const auto& offered = script_->offers.at(offer_);
        if (index >= offered.size()) return std::nullopt;
        return offered[index];
    }
    Status set_output_type(const platform::VideoMediaType& type) override {
        if (script_->refuse_output_type) return fail(*script_->refuse_output_type);
        script_->output_types_set.push_back(type);
        current_ = type;
        return {};
    }
    Result<platform::VideoMediaType> current_output_type() override {
        if (script_->current_type_fails) return fail("no current type here");
        if (script_->reported_type) return *script_->reported_type;
        return current_;
    }
    Result<platform::OutputStreamInfo> output_stream_info() override {
        if (script_->stream_info_fails) return fail("no stream information here");
        return script_->info;
    }
    Status start_streaming() override {
        script_->streaming = true;
        return {};
    }
    Status process_input(const platform::MediaSample& sample) override {
        if (script_->refuse_input) return fail(*script_->refuse_input);
        script_->input_times.push_back(sample.time);
        script_->input_durations.push_back(sample.duration);
        const auto bytes = sample.buffer->contents();
        script_->inputs.emplace_back(bytes.begin(), bytes.end());
        return {};
    }
    Result<platform::DecoderOutput> process_output(std::optional<platform::MediaSample> sample) override;

private:
    platform::MediaSample picture(std::optional<platform::MediaSample> given, bool short_by_one) const;

    std::shared_ptr<FakeScript> script_;
    std::size_t offer_ = 0;
    platform::VideoMediaType current_{};
};

// An enumerator whose decoders all follow the script.
DecoderEnumerator fake_decoders(std::shared_ptr<FakeScript> script);

// An output type as a decoder offers it: a picture of the size, rows 64-byte aligned.
platform::VideoMediaType offered_type(platform::VideoSubtype subtype, std::uint32_t width, std::uint32_t height,
                                      std::optional<std::uint32_t> transfer = std::nullopt,
                                      std::optional<std::uint32_t> range = std::nullopt);

}  // namespace corvane::client::testing
