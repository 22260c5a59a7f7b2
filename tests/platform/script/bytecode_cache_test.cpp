// Compiled code shared between heaps: the cache on its own, and long code through real controls.
#include "platform/script/bytecode_cache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/variant.h"
#include "platform/script/engine_text.h"
#include "script_control_fixture.h"

namespace kelvaro::platform {
namespace {

// The cache on its own: which sources it wants, what it keeps, and where it stops growing.
TEST(BytecodeCacheTest, KeepsLongSourcesOnceUpToItsCaps) {
  using script::BytecodeCache;
  const std::string shortSource(BytecodeCache::kMinSource - 1, 's');
  const std::vector<unsigned char> code = {1, 2, 3};
  auto longSource = [](char fill) { return std::string(BytecodeCache::kMinSource, fill); };

  BytecodeCache cache;
  EXPECT_FALSE(cache.Wants(shortSource));
  EXPECT_TRUE(cache.Wants(longSource('a')));
  EXPECT_EQ(cache.Find(longSource('a')), nullptr);
  cache.Store(longSource('a'), code);
  const auto kept = cache.Find(longSource('a'));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, code);
  // Kept already: not wanted again, and a second store keeps the first bytecode.
  EXPECT_FALSE(cache.Wants(longSource('a')));
  cache.Store(longSource('a'), {9});
  EXPECT_EQ(cache.Find(longSource('a')), kept);

  // The entry cap.
  for (std::size_t i = 1; i < BytecodeCache::kMaxEntries; ++i) {
    cache.Store(longSource(static_cast<char>('a' + i)), code);
  }
  EXPECT_FALSE(cache.Wants(longSource('z')));
  cache.Store(longSource('z'), code);
  EXPECT_EQ(cache.Find(longSource('z')), nullptr);
  EXPECT_NE(cache.Find(longSource(static_cast<char>('a' + BytecodeCache::kMaxEntries - 1))),
            nullptr);

  // The byte cap: a source that would pass it is neither wanted nor kept.
  BytecodeCache small;
  const std::string huge(BytecodeCache::kMaxBytes, 'h');
  EXPECT_FALSE(small.Wants(huge));
  small.Store(huge, code);
  EXPECT_EQ(small.Find(huge), nullptr);
  EXPECT_TRUE(small.Wants(longSource('b')));
}

// Long code is compiled once per process: the first control stores its bytecode, and later
// controls load that bytecode instead of storing their own.
TEST_F(ScriptControlTest, LongCodeIsCompiledOncePerProcess) {
  const std::u16string code = LongProgram() + u"var compiledOnce = 'yes';\n";
  const std::string source = script::ToEngineText(code);
  ASSERT_GE(source.size(), script::BytecodeCache::kMinSource);
  EXPECT_EQ(script::Bytecode().Find(source), nullptr);
  auto first = NewControl();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Call(*first, u"AddCode", {Variant(code)}).hr, S_OK);
  const auto stored = script::Bytecode().Find(source);
  ASSERT_NE(stored, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto later = NewControl();
    ASSERT_NE(later, nullptr);
    ASSERT_EQ(Call(*later, u"AddCode", {Variant(code)}).hr, S_OK);
    EXPECT_EQ(Eval(*later, u"compiledOnce + answer"), Variant(u"yes42"));
    EXPECT_EQ(script::Bytecode().Find(source), stored);
  }
  // Short code is never kept.
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  Eval(*control, u"var shortCode = 1");
  EXPECT_EQ(script::Bytecode().Find(script::ToEngineText(u"var shortCode = 1")), nullptr);
}

TEST_F(ScriptControlTest, LongCodeBehavesTheSameInEveryControl) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto control = NewControl();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(Call(*control, u"AddCode", {Variant(LongProgram())}).hr, S_OK);
    EXPECT_EQ(Eval(*control, u"answer"), Variant(std::int32_t{42}));
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"fact"), Variant(std::int32_t{5})}).value,
              Variant(std::int32_t{120}));
    EXPECT_EQ(Eval(*control, u"counter() + counter()"), Variant(std::int32_t{3}));
    EXPECT_EQ(Eval(*control, u"loads"), Variant(std::int32_t{1}));
    // Added twice to one control, it runs twice.
    EXPECT_EQ(Call(*control, u"AddCode", {Variant(LongProgram())}).hr, S_OK);
    EXPECT_EQ(Eval(*control, u"loads"), Variant(std::int32_t{2}));
  }
  // Long code that fails fails every time.
  const std::u16string failing = LongProgram() + u"throw new Error('late');";
  for (int round = 0; round < 2; ++round) {
    auto control = NewControl();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(Call(*control, u"AddCode", {Variant(failing)}).hr, DISP_E_EXCEPTION);
    EXPECT_EQ(Eval(*control, u"answer"), Variant(std::int32_t{42}));
  }
}

}  // namespace
}  // namespace kelvaro::platform
