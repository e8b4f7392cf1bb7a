/*
 * Plays an encoder's activation, transform and event queue in memory, steered by a
 * FakeEncoderSpec. Listing wraps each entry in a fresh activation, which builds a transform from a
 * copy of the spec; all of them write to the entry's one shared journal. Encoding happens inside
 * process_input, which queues the finished access unit for a later process_output, while events
 * only tell the caller when to make either call. An asynchronous transform takes pictures only
 * after the start-of-stream message, which brings the first requests. The journal and the event
 * queue have separate mutexes, and neither is taken while the other is held.
 */
#include "support/fake_hevc_encoder.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "corvane/base/thread_name.hpp"

namespace corvane::test {

namespace {

using platform::CodecProperty;
using platform::EncoderMediaType;
using platform::TransformAttribute;

// Each unit, the first included, gets a four-byte start code, so units A and B become 00 00 00 01
// A 00 00 00 01 B. No emulation prevention is applied, so a unit must not hold a start code
// itself.
std::vector<std::uint8_t> annexb(const std::vector<std::vector<std::uint8_t>>& units) {
    std::vector<std::uint8_t> bytes;
    for (const auto& unit : units) {
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

// The slice's text never holds a zero byte, so no start code can appear inside it.
std::vector<std::uint8_t> slice_unit(bool keyframe, const std::string& text) {
    const std::uint8_t type = keyframe ? 19 : 1;  // IDR_W_RADL or TRAIL_R
    // The NAL type sits one bit up in the first header byte, so 19 gives 0x26 and 1 gives 0x02.
    // The second byte means layer 0 and temporal id 0, which is stored plus one.
    std::vector<std::uint8_t> unit{static_cast<std::uint8_t>(type << 1), 1};
    unit.insert(unit.end(), text.begin(), text.end());
    return unit;
}

// The transform and whoever called events() share ownership, so the queue can outlive the
// transform. The destructor therefore marks the moment when the last holder let go.
class FakeEvents final : public platform::EncoderEvents {
public:
    explicit FakeEvents(std::shared_ptr<FakeEncoderJournal> journal) : journal_(std::move(journal)) {}
    ~FakeEvents() override {
        {
            const std::lock_guard lock(journal_->mutex);
            journal_->events_released = true;
        }
        // Notified once the lock is released, so a woken waiter can take the mutex at once.
        journal_->changed();
    }

    // Like a real event queue: blocks until there is an event, for ever if none comes.
    std::optional<platform::EncoderEvent> get_event() override {
        {
            const std::lock_guard lock(journal_->mutex);
            // Noted before the wait, so the reader's name is in the journal even while it is
            // blocked.
            journal_->events_thread = current_thread_name();
        }
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return shut_down_ || !queued_.empty(); });
        // Shutdown wins over events still queued: they are dropped, and each later call also
        // returns none at once.
        if (shut_down_) return std::nullopt;
        const std::uint32_t type = queued_.front();
        queued_.pop_front();
        return platform::EncoderEvent{.type = type};
    }

    void queue(std::uint32_t type) {
        {
            const std::lock_guard lock(mutex_);
            queued_.push_back(type);
        }
        condition_.notify_all();
    }

    // Final, as nothing resets the flag. Without the wake-up a thread blocked in get_event could
    // not be joined.
    void shut_down() {
        {
            const std::lock_guard lock(mutex_);
            shut_down_ = true;
        }
        condition_.notify_all();
    }

private:
    std::shared_ptr<FakeEncoderJournal> journal_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::uint32_t> queued_;
    bool shut_down_ = false;
};

// One object serves as transform, attributes and codec API, so the pointers from attributes() and
// codec_api() live only as long as it does. Its own fields have no lock; calls must come one at a
// time.
class FakeTransform final : public platform::EncoderTransform,
                            public platform::TransformAttributes,
                            public platform::CodecApi {
public:
    FakeTransform(FakeEncoderSpec spec, std::shared_ptr<FakeEncoderJournal> journal)
        : spec_(std::move(spec)), journal_(std::move(journal)) {
        // An asynchronous spec without events leaves this null, yet process_input still demands a
        // request for each picture.
        if (spec_.asynchronous && spec_.has_events) events_ = std::make_shared<FakeEvents>(journal_);
    }

    platform::TransformAttributes* attributes() override { return spec_.has_attributes ? this : nullptr; }
    platform::CodecApi* codec_api() override { return spec_.has_codec_api ? this : nullptr; }
    std::shared_ptr<platform::EncoderEvents> events() override { return events_; }

    std::optional<std::uint32_t> get_uint32(TransformAttribute attribute) override {
        switch (attribute) {
        case TransformAttribute::Asynchronous:
            return spec_.asynchronous ? 1u : 0u;
        case TransformAttribute::Direct3d11Aware:
            return spec_.direct3d11_aware ? 1u : 0u;
        default:
            return std::nullopt;
        }
    }

    Status set_uint32(TransformAttribute attribute, std::uint32_t value) override {
        // Refused before recording, so attributes_set lists only values that were taken.
        if (attribute == TransformAttribute::AsynchronousUnlock && spec_.unlock_refused) {
            return fail("the transform stays locked");
        }
        record([&](FakeEncoderJournal& journal) { journal.attributes_set.emplace_back(attribute, value); });
        return {};
    }

    Status set_value(CodecProperty property, std::uint32_t value) override {
        bool refused = false;
        if (property == CodecProperty::RateControlMode) {
            refused = std::find(spec_.rate_modes.begin(), spec_.rate_modes.end(), value) == spec_.rate_modes.end();
        }
        // A bitrate set before the start-of-stream message is taken even with this switch on;
        // streaming_ is never cleared afterwards.
        if (property == CodecProperty::MeanBitRate && streaming_ && spec_.mean_bitrate_refused_while_streaming) {
            refused = true;
        }
        if (property == CodecProperty::ForceKeyFrame && spec_.force_keyframe_refused) refused = true;
        // The value goes to one list or the other before the failure returns, and a refused one
        // leaves bitrate_ and force_keyframe_ as they were.
        record([&](FakeEncoderJournal& journal) {
            (refused ? journal.refused : journal.properties).emplace_back(property, value);
        });
        if (refused) return fail("the encoder does not take that value");
        if (property == CodecProperty::MeanBitRate) bitrate_ = value;
        // Stays set until the next accepted picture uses it; setting the property to 0 before then
        // cancels it.
        if (property == CodecProperty::ForceKeyFrame) force_keyframe_ = value != 0;
        return {};
    }

    Status set_device_manager(std::shared_ptr<platform::EncoderDeviceManager> manager) override {
        if (spec_.device_refused) return fail("the device is of no use here");
        record([&](FakeEncoderJournal& journal) { journal.device_manager = std::move(manager); });
        return {};
    }

    Status set_output_type(const EncoderMediaType& type) override {
        if (spec_.output_type_refused) return fail("no such output");
        output_ = type;
        record([&](FakeEncoderJournal& journal) { journal.output_type = type; });
        return {};
    }

    Status set_input_type(const EncoderMediaType& type) override {
        if (spec_.input_type_refused) return fail("no such input");
        record([&](FakeEncoderJournal& journal) { journal.input_type = type; });
        return {};
    }

    Result<platform::EncoderStreamInfo> output_stream_info() override {
        // The flag tells the caller whether it must bring a buffer; process_output holds it to
        // that.
        return platform::EncoderStreamInfo{.flags = spec_.provides_samples ? platform::kOutputProvidesSamples : 0u,
                                           .size = 4096};
    }

    Result<EncoderMediaType> output_current_type() override {
        EncoderMediaType type = output_.value_or(EncoderMediaType{});
        // Added to the copy at each read, so output_ stays as the caller set it, and the header is
        // there even before any output type is set.
        if (spec_.sequence_header) type.sequence_header = annexb(fake_parameter_sets());
        return type;
    }

    std::optional<EncoderMediaType> output_available_type(std::uint32_t index) override {
        // One type is on offer, so index 1 ends an enumeration. The value() below cannot throw, as
        // output_current_type has no failing path.
        if (index != 0) return std::nullopt;
        return output_current_type().value();
    }

    Status process_message(platform::TransformMessage message) override {
        record([&](FakeEncoderJournal& journal) { journal.messages.push_back(message); });
        if (message == platform::TransformMessage::NotifyStartOfStream) {
            streaming_ = true;
            // Each request is credit for one picture. With first_requests at 2 and events on, two
            // pictures may go in at once, and each accepted picture spends one request and brings
            // another.
            for (std::uint32_t request = 0; request < spec_.first_requests; ++request) ask_for_input();
        }
        return {};
    }

    Status process_input(platform::EncoderInputSample sample) override {
        if (spec_.input_refused) return fail("the encoder is not taking pictures");
        // Checked before the decrement, since the unsigned count would wrap at 0. A synchronous
        // encoder is not held to requests.
        if (spec_.asynchronous && requests_ == 0) return fail("the encoder asked for no picture");
        if (spec_.asynchronous) --requests_;
        // Consumed only after the refusals above, so a refused picture does not lose the forced
        // keyframe. Picture 0 is a keyframe anyway and uses up a force made before it.
        const bool forced = std::exchange(force_keyframe_, false);
        const bool keyframe = pictures_ == 0 || forced;
        FakeEncoderJournal::Input input{.time = sample.time, .duration = sample.duration, .keyframe = keyframe};
        std::size_t bytes = 0;
        std::string first = "--";
        if (const auto* memory = std::get_if<std::vector<std::uint8_t>>(&sample.picture)) {
            bytes = memory->size();
            if (!memory->empty()) first = fmt::format("{:02x}", (*memory)[0]);
            input.bytes = bytes;
        } else {
            const auto& texture = std::get<std::shared_ptr<platform::GraphicsTexture>>(sample.picture);
            const auto view = std::as_const(*texture).bytes();
            bytes = view.size();
            if (!view.empty()) first = fmt::format("{:02x}", view[0]);
            input.texture = texture;
        }
        record([&](FakeEncoderJournal& journal) {
            journal.inputs.push_back(input);
            journal.feeding_thread = current_thread_name();
        });

        std::vector<std::vector<std::uint8_t>> units;
        if (keyframe && spec_.parameter_sets_in_band) units = fake_parameter_sets();
        // pictures_ is still this picture's own index here; it goes up only after the slice text
        // is written.
        const bool sliceless = std::find(spec_.pictures_without_slices.begin(), spec_.pictures_without_slices.end(),
                                         pictures_) != spec_.pictures_without_slices.end();
        if (sliceless) {
            // Assigned rather than appended, so a keyframe with in-band sets does not carry them
            // twice. The picture still counts and still yields an output.
            units = fake_parameter_sets();
        } else {
            // A first picture of 16 bytes starting with 0xab at 5000000 reads "picture 0 of 16
            // bytes starting ab at 5000000 bit/s". The rate is 0 until a mean bitrate has been
            // taken.
            units.push_back(slice_unit(keyframe, fmt::format("picture {} of {} bytes starting {} at {} bit/s",
                                                             pictures_, bytes, first, bitrate_)));
        }
        ++pictures_;
        outputs_.push_back(platform::EncoderOutputSample{.bytes = annexb(units), .clean_point = keyframe ? 1u : 0u});
        // The picture is encoded: the encoder lets go of the texture.
        record([&](FakeEncoderJournal& journal) { journal.inputs.back().texture.reset(); });
        if (events_) {
            // The sample is already in outputs_ when this event appears, and it comes ahead of the
            // next input request, so a reader going in order is told of the output first.
            events_->queue(platform::kEventHaveOutput);
            ask_for_input();
        }
        return {};
    }

    Result<platform::EncoderOutput> process_output(std::optional<std::vector<std::uint8_t>> buffer) override {
        // With nothing waiting the answer is a default output, not a failure, so a caller can
        // drain until it gets no sample.
        if (outputs_.empty()) return platform::EncoderOutput{};
        // Checked before the pop, so the sample is still there when the caller returns with a
        // buffer.
        if (!spec_.provides_samples && !buffer) return fail("no buffer for the output");
        platform::EncoderOutput output{.status = platform::EncoderOutput::Status::Sample,
                                       .sample = std::move(outputs_.front())};
        outputs_.pop_front();
        return output;
    }

    void shutdown() override {
        // The queue ends before the journal says so: a test that sees transform_shut_down knows
        // get_event no longer blocks.
        if (events_) events_->shut_down();
        record([](FakeEncoderJournal& journal) { journal.transform_shut_down = true; });
    }

private:
    void ask_for_input() {
        ++requests_;
        if (events_) events_->queue(platform::kEventNeedInput);
    }

    // The change runs under the journal's lock, which is not recursive, so it must not call record
    // or wait_for itself.
    template <class F>
    void record(F&& change) {
        {
            const std::lock_guard lock(journal_->mutex);
            change(*journal_);
        }
        journal_->changed();
    }

    FakeEncoderSpec spec_;
    std::shared_ptr<FakeEncoderJournal> journal_;
    std::shared_ptr<FakeEvents> events_;
    std::optional<EncoderMediaType> output_;
    std::deque<platform::EncoderOutputSample> outputs_;
    // Requests made and not yet met by a picture.
    std::uint32_t requests_ = 0;
    // Pictures accepted so far, and so the index of the next one; refused pictures do not count.
    std::uint64_t pictures_ = 0;
    std::uint32_t bitrate_ = 0;
    bool force_keyframe_ = false;
    bool streaming_ = false;
};

class FakeActivation final : public platform::EncoderActivation {
public:
    FakeActivation(FakeEncoderSpec spec, std::shared_ptr<FakeEncoderJournal> journal)
        : spec_(std::move(spec)), journal_(std::move(journal)) {}

    Result<std::string> friendly_name() override {
        if (!spec_.name) return fail("the name cannot be read");
        return *spec_.name;
    }

    std::optional<platform::AdapterLuid> adapter_luid() override { return spec_.adapter_luid; }

    Result<std::unique_ptr<platform::EncoderTransform>> activate() override {
        // A failed activation is not counted. Each successful one gives a new transform with state
        // of its own, writing to the same journal.
        if (spec_.activation_fails) return fail("the class is not registered");
        {
            const std::lock_guard lock(journal_->mutex);
            ++journal_->activations;
        }
        return std::make_unique<FakeTransform>(spec_, journal_);
    }

    // Only counts the call; a transform made earlier runs on until its own shutdown().
    void shutdown_object() override {
        {
            const std::lock_guard lock(journal_->mutex);
            ++journal_->objects_shut_down;
        }
        journal_->changed();
    }

private:
    FakeEncoderSpec spec_;
    std::shared_ptr<FakeEncoderJournal> journal_;
};

}  // namespace

// Types 32, 33 and 34 are VPS, SPS and PPS, giving first bytes 0x40, 0x42 and 0x44. The payloads
// are plain letters that tell the units apart, not parameters a decoder could use.
std::vector<std::vector<std::uint8_t>> fake_parameter_sets() {
    return {{32 << 1, 1, 'v', 'p', 's'}, {33 << 1, 1, 's', 'p', 's'}, {34 << 1, 1, 'p', 'p', 's'}};
}

std::optional<FakeSlice> read_fake_slice(std::span<const std::uint8_t> unit) {
    // Two header bytes and at least one of text. The header is skipped unread, so the text alone
    // decides whether this is a slice.
    if (unit.size() < 3) return std::nullopt;
    const std::string text(unit.begin() + 2, unit.end());
    FakeSlice slice;
    // Two characters and the terminator, matching the %2s below.
    char first[3] = {};
    unsigned long long picture = 0;
    unsigned long long bytes = 0;
    unsigned long long bitrate = 0;
    if (std::sscanf(text.c_str(), "picture %llu of %llu bytes starting %2s at %llu bit/s", &picture, &bytes, first,
                    &bitrate) != 4) {
        return std::nullopt;
    }
    slice.picture = picture;
    slice.bytes = bytes;
    slice.first_byte = first;
    slice.bitrate = bitrate;
    return slice;
}

// The predicate is tested before any waiting, so a change made before the call is not missed. It
// runs with the mutex held and must not lock it again; false means it still did not hold at the
// limit.
bool FakeEncoderJournal::wait_for(const std::function<bool(const FakeEncoderJournal&)>& predicate,
                                  std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return condition.wait_for(lock, limit, [&] { return predicate(*this); });
}

// Takes no lock: callers change the fields under the mutex first, then call this.
void FakeEncoderJournal::changed() { condition.notify_all(); }

std::shared_ptr<FakeEncoderJournal> FakeHevcEncoders::add_hardware(FakeEncoderSpec spec) {
    auto journal = std::make_shared<FakeEncoderJournal>();
    // The entry holds its own spec, so later edits to the test's copy do not reach it, while the
    // journal is shared.
    hardware_.push_back(Entry{std::move(spec), journal});
    return journal;
}

std::shared_ptr<FakeEncoderJournal> FakeHevcEncoders::add_software(FakeEncoderSpec spec) {
    auto journal = std::make_shared<FakeEncoderJournal>();
    software_.push_back(Entry{std::move(spec), journal});
    return journal;
}

std::shared_ptr<FakeEncoderJournal> FakeHevcEncoders::add_adapter(FakeEncoderSpec spec) {
    auto journal = std::make_shared<FakeEncoderJournal>();
    adapter_.push_back(Entry{std::move(spec), journal});
    return journal;
}

// Each call makes new activations over the same journals, so counts add up across repeated
// listings.
platform::EncoderActivations FakeHevcEncoders::activations(const std::vector<Entry>& entries) {
    platform::EncoderActivations list;
    for (const auto& entry : entries) list.push_back(std::make_unique<FakeActivation>(entry.spec, entry.journal));
    return list;
}

Status FakeHevcEncoders::start() {
    if (start_fails) return fail("the media platform is missing");
    return {};
}

Result<platform::EncoderActivations> FakeHevcEncoders::list(platform::EncoderPass pass) {
    if (pass == platform::EncoderPass::Hardware) {
        if (hardware_pass_fails) return fail("the hardware cannot be asked");
        return activations(hardware_);
    }
    auto list = activations(software_);
    if (system_software_) {
        auto system = platform::system_hevc_encoders()->list(platform::EncoderPass::Software);
        // A failure of the system's list fails the whole call, fake encoders included.
        if (!system) return fail(std::move(system.error()));
        for (auto& activation : *system) list.push_back(std::move(activation));
    }
    return list;
}

Result<platform::EncoderActivations> FakeHevcEncoders::list_for_adapter(platform::AdapterLuid adapter) {
    // Noted before the refusal, so failed calls show too. The adapter does not filter the entries:
    // any adapter gets the full list.
    adapters_asked.push_back(adapter);
    if (adapter_list_fails) return fail("the adapter cannot be asked");
    return activations(adapter_);
}

}  // namespace corvane::test
