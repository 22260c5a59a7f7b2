// Compiled code shared between heaps: the process's cache of the bytecode of long programs, so
// that code every new control loads is compiled once. Internal to the script library.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::platform::script {

// ---- Compiled code shared between heaps ----
// Every JSON document loads the same library into each new control. Compiling it once per
// process and loading the bytecode into later heaps gives the same functions at a fraction of the
// cost. Only longer texts are kept (short statements compile faster than a lookup pays off), and
// the cache stops growing at its caps.
class BytecodeCache {
 public:
  static constexpr std::size_t kMinSource = 1024;
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxBytes = std::size_t{8} * 1024 * 1024;

  // The bytecode kept for this source (engine text), or null.
  std::shared_ptr<const std::vector<unsigned char>> Find(const std::string& source) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(source);
    return it == entries_.end() ? nullptr : it->second;
  }

  // Whether the bytecode of this source should be made and stored: long enough, not kept yet,
  // and the cache below its caps.
  bool Wants(const std::string& source) {
    if (source.size() < kMinSource) {
      return false;
    }
    std::lock_guard lock(mutex_);
    return entries_.size() < kMaxEntries && bytes_ + source.size() < kMaxBytes &&
           entries_.find(source) == entries_.end();
  }

  // Keeps the bytecode of source, unless a cap would be passed or it is kept already.
  void Store(const std::string& source, std::vector<unsigned char> bytecode) {
    std::lock_guard lock(mutex_);
    const std::size_t bytes = source.size() + bytecode.size();
    if (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes) {
      return;
    }
    if (entries_
            .emplace(source,
                     std::make_shared<const std::vector<unsigned char>>(std::move(bytecode)))
            .second) {
      bytes_ += bytes;
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::vector<unsigned char>>> entries_;
  std::size_t bytes_ = 0;
};

// The process's cache.
BytecodeCache& Bytecode();

}  // namespace kelvaro::platform::script
