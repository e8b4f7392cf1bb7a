#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/platform/hevc_encoders.hpp"

// A small "hardware" HEVC encoder that runs in the test's process, shaped as graphics hardware
// encoders are: asynchronous (it asks for each picture and announces each access unit through
// its events), taking pictures on a graphics device. Its access units are real Annex B with a
// slice that names, in text, the picture it came from; what the encoder was told and given is
// kept in a journal for the test. Every refusal a real encoder may make can be switched on.
namespace corvane::test {

struct FakeEncoderSpec {
    std::optional<std::string> name = "Fake HEVC Encoder";  // none: the name cannot be read
    bool activation_fails = false;
    // The adapter the activation says the encoder belongs to.
    std::optional<platform::AdapterLuid> adapter_luid{};
    bool has_attributes = true;
    bool asynchronous = true;
    bool unlock_refused = false;
    bool has_events = true;
    bool direct3d11_aware = true;
    bool device_refused = false;
    bool has_codec_api = true;
    // The rate control modes the encoder takes (0 CBR, 1 peak-constrained VBR, 4 low-delay VBR).
    std::vector<std::uint32_t> rate_modes = {0, 1, 4};
    bool mean_bitrate_refused_while_streaming = false;
    bool force_keyframe_refused = false;
    bool output_type_refused = false;
    bool input_type_refused = false;
    bool input_refused = false;
    bool provides_samples = false;
    // The output type's sequence header carries the parameter sets.
    bool sequence_header = true;
    // Keyframes carry the parameter sets in front of their slice.
    bool parameter_sets_in_band = true;
    // Pictures (counted from 0) whose access unit holds parameter sets and no slice.
    std::vector<std::uint64_t> pictures_without_slices{};
    // Requests for input made when the stream starts.
    std::uint32_t first_requests = 1;
};

// The parameter sets the fake encoder makes, without start codes.
std::vector<std::vector<std::uint8_t>> fake_parameter_sets();

// What the slice of a fake access unit says: "picture N of BYTES bytes starting XX at B bit/s".
struct FakeSlice {
    std::uint64_t picture = 0;
    std::uint64_t bytes = 0;
    std::string first_byte;  // two hexadecimal digits; "--" for an empty picture
    std::uint64_t bitrate = 0;
};

// Reads a slice NAL unit written by the fake encoder (header included); none for anything else.
std::optional<FakeSlice> read_fake_slice(std::span<const std::uint8_t> unit);

struct FakeEncoderJournal {
    struct Input {
        std::size_t bytes = 0;  // of a picture in memory
        std::shared_ptr<platform::GraphicsTexture> texture{};  // let go of once the picture is encoded
        std::int64_t time = 0;
        std::int64_t duration = 0;
        bool keyframe = false;
    };

    // Waits until the predicate holds (checked under the journal's lock) or the time is up.
    bool wait_for(const std::function<bool(const FakeEncoderJournal&)>& predicate,
                  std::chrono::seconds limit = std::chrono::seconds(30));
    void changed();

    mutable std::mutex mutex;
    std::condition_variable condition;
    // Codec property values taken, and those refused, in order.
    std::vector<std::pair<platform::CodecProperty, std::uint32_t>> properties;
    std::vector<std::pair<platform::CodecProperty, std::uint32_t>> refused;
    std::vector<std::pair<platform::TransformAttribute, std::uint32_t>> attributes_set;
    std::optional<platform::EncoderMediaType> output_type;
    std::optional<platform::EncoderMediaType> input_type;
    std::vector<platform::TransformMessage> messages;
    std::vector<Input> inputs;
    std::shared_ptr<platform::EncoderDeviceManager> device_manager;
    std::uint32_t activations = 0;
    std::uint32_t objects_shut_down = 0;  // activation objects
    // The names of the threads that last fed the encoder and read its events.
    std::string feeding_thread;
    std::string events_thread;
    bool transform_shut_down = false;
    bool events_released = false;  // the event queue is gone: every holder let go of it
};

// The fake encoders of a test, in place of the system's.
class FakeHevcEncoders final : public platform::HevcEncoders {
public:
    // Adds an encoder to a list; its journal stays with the test.
    std::shared_ptr<FakeEncoderJournal> add_hardware(FakeEncoderSpec spec);
    std::shared_ptr<FakeEncoderJournal> add_software(FakeEncoderSpec spec);
    std::shared_ptr<FakeEncoderJournal> add_adapter(FakeEncoderSpec spec);
    // The system's own software encoders (libx265) after the fake ones.
    void add_system_software() { system_software_ = true; }

    bool start_fails = false;
    bool hardware_pass_fails = false;
    bool adapter_list_fails = false;
    std::vector<platform::AdapterLuid> adapters_asked;

    Status start() override;
    Result<platform::EncoderActivations> list(platform::EncoderPass pass) override;
    Result<platform::EncoderActivations> list_for_adapter(platform::AdapterLuid adapter) override;

private:
    struct Entry {
        FakeEncoderSpec spec;
        std::shared_ptr<FakeEncoderJournal> journal;
    };

    static platform::EncoderActivations activations(const std::vector<Entry>& entries);

    std::vector<Entry> hardware_;
    std::vector<Entry> software_;
    std::vector<Entry> adapter_;
    bool system_software_ = false;
};

}  // namespace corvane::test
