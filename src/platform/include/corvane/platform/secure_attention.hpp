#pragma once

#include <cstdint>
#include <functional>

#include "corvane/base/error.hpp"

// Ctrl+Alt+Del, which Windows never takes as typed keys: a service raises the secure attention
// sequence with SendSAS from sas.dll, and only when the machine policy SoftwareSASGeneration lets
// services do so. Linux has no such sequence: a desktop there takes Ctrl+Alt+Del as the three
// keys. Tests switch on a recorded sequence with a policy value in memory
// (linux/secure_attention_linux.hpp).
namespace corvane::platform {

// Whether this system has a secure attention sequence to raise at all; without one Ctrl+Alt+Del
// goes to the desktop as typed keys.
bool has_secure_attention_sequence();

// SendSAS(AsUser).
using SendSas = std::function<void(bool as_user)>;

// sas.dll, looked for in the system folder only. It is never unloaded, so an entry taken from it
// stays callable for the process's life.
struct SasLibrary {
    void* handle = nullptr;
};

Result<SasLibrary> load_sas_library();
// The library's SendSAS entry.
Result<SendSas> find_send_sas(const SasLibrary& library);

// The policy value SoftwareSASGeneration, a REG_DWORD under HKEY_LOCAL_MACHINE in
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System": 0 none may raise the
// sequence, 1 services, 2 ease of access programs, 3 both. Reading fails when the value is
// missing or no DWORD.
Result<std::uint32_t> read_software_sas_generation();
Status write_software_sas_generation(std::uint32_t value);

}  // namespace corvane::platform
