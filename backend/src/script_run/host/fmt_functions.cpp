// fmt's out-of-line functions, compiled here from its installed headers: the host then needs
// neither libfmt.so nor, through it, libstdc++.so, whose loading and relocation at every
// start cost as much as a tenth of a trivial run.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
