#pragma once

// What the processor offers beyond what the build assumes, asked once: code compiled for a wider
// instruction set (a function with a target attribute) runs only where the processor has it.
namespace corvane {

// Whether the processor runs AVX2 instructions.
inline bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

}  // namespace corvane
