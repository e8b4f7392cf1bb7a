#pragma once

namespace corvane::link {

// One visitor out of several lambdas, for std::visit over the link's variants.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Clang does not yet deduce aggregate bases by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace corvane::link
