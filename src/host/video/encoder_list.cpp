/*
 * Builds the candidate lists for the encoder choice, by pass for memory encoders and by adapter
 * for those on a graphics device. Both listings start the library themselves before asking it for
 * encoders, skip null activations and pair each remaining one with a name.
 */
#include "video/encoder_list.hpp"

#include "corvane/base/utf8.hpp"

namespace corvane::host {

namespace {

// A name that cannot be read is "unnamed encoder"; one that is not text is empty.
std::string encoder_name(platform::EncoderActivation& activation) {
    auto name = activation.friendly_name();
    if (!name) return "unnamed encoder";
    if (!is_valid_utf8(*name)) return {};
    return std::move(*name);
}

Status start_media(platform::HevcEncoders& encoders) {
    return with_context(encoders.start(), "libavcodec did not start");
}

}  // namespace

Result<std::vector<EncoderInfo>> list_memory_encoders(platform::HevcEncoders& encoders, bool software_only) {
    if (auto started = start_media(encoders); !started) return fail(std::move(started.error()));
    std::vector<platform::EncoderPass> passes;
    if (!software_only) passes.push_back(platform::EncoderPass::Hardware);
    passes.push_back(platform::EncoderPass::Software);

    std::vector<EncoderInfo> found;
    // Hardware is pushed before software, so two hardware encoders and one software encoder give
    // three entries with `hardware` true, true, false.
    for (const auto pass : passes) {
        auto listed = encoders.list(pass);
        // The other pass can still supply encoders; if neither can be listed the result is empty,
        // which choose_encoder turns into its own error.
        if (!listed) continue;
        for (auto& activation : *listed) {
            if (!activation) continue;
            std::string name = encoder_name(*activation);
            found.push_back(EncoderInfo{.name = std::move(name),
                                        .activation = std::move(activation),
                                        .hardware = pass == platform::EncoderPass::Hardware});
        }
    }
    return found;
}

Result<std::vector<AdapterEncoder>> list_adapter_encoders(platform::HevcEncoders& encoders,
                                                          platform::AdapterLuid adapter) {
    if (auto started = start_media(encoders); !started) return fail(std::move(started.error()));
    auto listed = encoders.list_for_adapter(adapter);
    // Unlike a failed pass above, a failed listing is an error here: there is no other pass to
    // supply encoders.
    if (!listed) return fail(std::move(listed.error()));
    std::vector<AdapterEncoder> found;
    for (auto& activation : *listed) {
        if (!activation) continue;
        // Read before the move below, which leaves `activation` null.
        std::string name = encoder_name(*activation);
        found.push_back(AdapterEncoder{.activation = std::move(activation), .name = std::move(name)});
    }
    return found;
}

}  // namespace corvane::host
