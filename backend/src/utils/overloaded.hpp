#pragma once
// A visitor made of lambdas, one per alternative: std::visit(Overloaded{[](A) {}, [](B) {}}, v).

namespace velkin {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velkin
