#include "platform/script/bytecode_cache.h"

namespace kelvaro::platform::script {

BytecodeCache& Bytecode() {
  // Never destroyed: a control may still be loading code while the process exits.
  static BytecodeCache& cache = *new BytecodeCache;
  return cache;
}

}  // namespace kelvaro::platform::script
