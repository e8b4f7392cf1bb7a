#pragma once

namespace corvane {

// One visitor made of several lambdas, for std::visit over a variant:
// std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, value).
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Clang does not yet deduce aggregate bases by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace corvane
