/*
 * Answers the secure attention calls from one journal in the process's memory, which its mutex
 * guards. A reset stores the starting record and turns recording on; the load, lookup, send and
 * policy functions then take their answers from that record and note in it what they were asked.
 * Forgetting clears the record and turns recording off, after which loading and both policy calls
 * fail.
 */
#include "linux/secure_attention_linux.hpp"

#include <mutex>

namespace corvane::platform {
namespace {

struct SecureAttentionJournal {
    std::mutex mutex;
    bool recording = false;
    SecureAttentionRecord record;
};

SecureAttentionJournal& secure_attention_journal() {
    static SecureAttentionJournal instance;
    return instance;
}

}  // namespace

bool has_secure_attention_sequence() {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    return all.recording;
}

Result<SasLibrary> load_sas_library() {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    // Counted before the check, so a load that fails shows in the record too.
    ++all.record.library_loads;
    if (!all.recording || !all.record.library_present) return fail("the specified module could not be found");
    return SasLibrary{.handle = &all};
}

Result<SendSas> find_send_sas(const SasLibrary&) {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    ++all.record.entry_lookups;
    if (!all.record.entry_present) return fail("the specified procedure could not be found");
    // Captures nothing and takes the lock when it is called, by which time the lock held here has
    // been released; the mutex is not recursive.
    return SendSas([](bool as_user) {
        auto& calls = secure_attention_journal();
        const std::lock_guard called(calls.mutex);
        calls.record.sas_calls.push_back(as_user);
    });
}

Result<std::uint32_t> read_software_sas_generation() {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    if (!all.recording || !all.record.policy) return fail("the system cannot find the file specified");
    return *all.record.policy;
}

Status write_software_sas_generation(std::uint32_t value) {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    if (!all.recording || !all.record.policy_writable) return fail("access is denied");
    // A refused write changes nothing. Writes of 1 and then 3 leave policy at 3 and policy_writes
    // at {1, 3}.
    all.record.policy_writes.push_back(value);
    all.record.policy = value;
    return {};
}

SecureAttentionRecord read_secure_attention_record() {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    return all.record;
}

void reset_secure_attention_record(SecureAttentionRecord start) {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    all.recording = true;
    all.record = std::move(start);
}

void forget_secure_attention_record() {
    auto& all = secure_attention_journal();
    const std::lock_guard lock(all.mutex);
    all.recording = false;
    all.record = {};
}

}  // namespace corvane::platform
