/*
 * Scans a head's headers in order; the pointer returned aims into `headers` itself.
 */
#include "station/transport.h"

#include "text/text.h"

namespace kt {

const Header* Head::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::iequals(h.name, name)) return &h;
  }
  return nullptr;
}

}  // namespace kt
