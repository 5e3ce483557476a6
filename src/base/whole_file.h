#pragma once

// Replacing a file as one whole, through its folder's descriptor: a reader
// (or a crash) sees the old content or the new, never a part, and no name
// is looked up twice.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kt {

// `length` random letters and digits, for a name nobody can guess before it
// is made; the error is errno's.
tl::expected<std::string, int> random_name_part(size_t length);

// Writes `bytes` to a temporary file of an exclusive random name in `dir`
// (mode `mode`), flushes it, renames it over `name` and flushes the folder.
// On any failure the temporary file is gone and `name` is as it was. The
// error names `shown`, the path the user knows the file by.
tl::expected<void, std::string> replace_whole_file(int dir, const std::string& name,
                                                   std::string_view bytes, mode_t mode,
                                                   const std::string& shown);

}  // namespace kt
