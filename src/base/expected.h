#pragma once

// A failure handed on in one line, as ccache's util/expected.hpp has it:
// the two-line "if (!x) return tl::unexpected(x.error());" in one place.

#include <tl/expected.hpp>
#include <utility>

// When `expr` failed, the enclosing function returns its error.
// NOLINTBEGIN(bugprone-macro-parentheses): `target` is a declaration.
#define KT_TRY(expr)                                                                        \
  do {                                                                                      \
    if (auto kt_try_ = (expr); !kt_try_) return tl::unexpected(std::move(kt_try_).error()); \
  } while (false)

// `target` (a declaration such as `auto fd`, or a variable) gets the value
// of `expr`; when `expr` failed, the enclosing function returns its error.
#define KT_TRY_ASSIGN(target, expr) KT_TRY_ASSIGN_(KT_TRY_NAME_(__LINE__), target, expr)
#define KT_TRY_NAME_(line) KT_TRY_NAME2_(line)
#define KT_TRY_NAME2_(line) kt_try_##line
#define KT_TRY_ASSIGN_(tmp, target, expr)                  \
  auto tmp = (expr);                                       \
  if (!tmp) return tl::unexpected(std::move(tmp).error()); \
  target = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
