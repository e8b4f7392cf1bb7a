#pragma once

#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <vector>

// Lists a session builds from what its parts let through: the features it grants a client, and
// the notes of its quality-change log line.
namespace corvane::host {

// The offered feature words the host's rules let through, in the client's order.
template <std::ranges::input_range Offers>
std::vector<std::string> collect_offered_features(Offers&& offers) {
    std::vector<std::string> features;
    for (auto&& word : offers) features.emplace_back(word);
    return features;
}

// The notes that are present, in their order.
std::vector<std::string> collect_quality_notes(std::span<const std::optional<std::string>> notes);

}  // namespace corvane::host
