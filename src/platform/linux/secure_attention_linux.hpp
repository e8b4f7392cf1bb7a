#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/platform/secure_attention.hpp"

// Linux has no secure attention sequence and no registry. A test that calls
// `reset_secure_attention_record` gives this process one in memory: SendSAS and its policy value
// then record what they are asked.
namespace corvane::platform {

struct SecureAttentionRecord {
    bool library_present = true;            // sas.dll loads
    bool entry_present = true;              // it has SendSAS
    std::optional<std::uint32_t> policy{};  // SoftwareSASGeneration; none while the value is missing
    bool policy_writable = true;            // false as without administrator rights
    int library_loads = 0;
    int entry_lookups = 0;
    std::vector<bool> sas_calls{};              // AsUser of each SendSAS call
    std::vector<std::uint32_t> policy_writes{};  // each value written, in order
};

SecureAttentionRecord read_secure_attention_record();
void reset_secure_attention_record(SecureAttentionRecord start = {});
// Back to this system's own: no sequence.
void forget_secure_attention_record();

}  // namespace corvane::platform
