// Switches LC_TIME for one test and puts the old one back.
#pragma once

#include <clocale>
#include <string>

namespace kelvaro::test {

class LcTime {
 public:
  explicit LcTime(const char* name) : saved_(std::setlocale(LC_TIME, nullptr)) {
    ok_ = std::setlocale(LC_TIME, name) != nullptr;
  }
  ~LcTime() { std::setlocale(LC_TIME, saved_.c_str()); }
  LcTime(const LcTime&) = delete;
  LcTime& operator=(const LcTime&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

}  // namespace kelvaro::test
