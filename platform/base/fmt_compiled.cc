// The compiled part of {fmt}, built into our own programs from the package's
// header instead of linked as libfmt.so. A shared libfmt brings the shared
// C++ runtime into the service with it, and every shared library costs the
// service resident pages (its symbol tables, relocations and the code pages
// around what it runs) for as long as it runs; built in, the linker keeps only
// the few functions the programs call.
//
// Without FMT_HEADER_ONLY, format-inl.h defines fmt's out-of-line functions
// here, once; the templates that format.h declares as instantiated in the
// library are instantiated below. Every other file includes fmt as usual.
#include <fmt/format-inl.h>

#include <locale>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> char;
template auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
