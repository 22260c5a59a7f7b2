#include "json/json_script_library.h"

#include <cstddef>
#include <string_view>

namespace kelvaro {
namespace embedded {
extern const unsigned char json_script_library[];
extern const std::size_t json_script_library_size;
}  // namespace embedded

const Text& JsonScriptLibrary() {
  // Never destroyed: controls are made on checks' threads, which may still run while the process
  // ends through exit().
  static const Text& library =
      *new Text(std::string_view(reinterpret_cast<const char*>(embedded::json_script_library),
                                 embedded::json_script_library_size));
  return library;
}

}  // namespace kelvaro
