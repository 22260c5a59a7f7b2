// Replays every committed fuzz input, the seed corpus (corpus/<target>/) and the reproducers of
// faults the fuzzers found (regressions/<target>/), through the checks of its fuzz target, so that
// the normal and sanitizer builds run them as ordinary tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace kelvaro::fuzz {

std::vector<Target>& Targets() {
  static std::vector<Target> targets;
  return targets;
}

void CheckFailed(const char* condition, const char* detail, const char* file, int line) {
  ADD_FAILURE_AT(file, line) << "check failed: " << condition << "\n" << detail;
}

namespace {

namespace fs = std::filesystem;

struct Input {
  const Target* target;
  std::string kind;  // "corpus" or "regressions"
  fs::path file;
};

// gtest prints a parameter beside each test's name; the file says all there is to say.
void PrintTo(const Input& input, std::ostream* out) {
  *out << input.file.string();
}

std::vector<Input> AllInputs() {
  std::vector<Input> inputs;
  for (const Target& target : Targets()) {
    for (const char* kind : {"corpus", "regressions"}) {
      const fs::path dir = fs::path(KELVARO_FUZZ_DIR) / kind / target.name;
      std::error_code error;
      if (!fs::is_directory(dir, error)) {
        continue;
      }
      std::vector<fs::path> files;
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
          files.push_back(entry.path());
        }
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) {
        inputs.push_back({&target, kind, file});
      }
    }
  }
  return inputs;
}

std::string CaseName(const testing::TestParamInfo<Input>& info) {
  std::string name =
      info.param.target->name + "_" + info.param.kind + "_" + info.param.file.filename().string();
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      c = '_';
    }
  }
  return name;
}

class FuzzInputTest : public testing::TestWithParam<Input> {};

TEST_P(FuzzInputTest, PassesTheTargetsChecks) {
  const Input& input = GetParam();
  static std::set<const Target*> setUp;
  if (input.target->setup != nullptr && setUp.insert(input.target).second) {
    input.target->setup();
  }
  std::ifstream stream(input.file, std::ios::binary);
  ASSERT_TRUE(stream) << input.file;
  const std::string bytes((std::istreambuf_iterator<char>(stream)),
                          std::istreambuf_iterator<char>());
  SCOPED_TRACE(input.file.string());
  input.target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzInputTest, testing::ValuesIn(AllInputs()), CaseName);

}  // namespace
}  // namespace kelvaro::fuzz
