#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Lists the encoder commands make: the names of the encoders found, and where the keyframes of a
// test run fell.
namespace corvane::host {

// The names of the found encoders, in their order. Each encoder comes with the object that would
// make it, which is released here: the listing only shows names.
template <class Activation>
std::vector<std::string> encoder_names(std::vector<std::pair<Activation, std::string>> found) {
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& [activation, name] : found) {
        names.push_back(std::move(name));
        [[maybe_unused]] const Activation released = std::move(activation);
    }
    return names;
}

// The positions of the records whose keyframe flag is set, in order.
template <class Record>
    requires requires(const Record& record) {
        { record.keyframe } -> std::convertible_to<bool>;
    }
std::vector<std::size_t> keyframe_positions(std::span<const Record> records) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].keyframe) positions.push_back(i);
    }
    return positions;
}

}  // namespace corvane::host
