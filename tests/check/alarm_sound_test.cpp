// The alarm sound built into the program: the format the wave output is asked to play.
#include "check/alarm_sound.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelvaro {
namespace {

// Joins four bytes, lowest first, as RIFF stores its numbers. The top byte is widened to unsigned
// before its shift, because a byte of 128 or more moved up by 24 would not fit a signed int.
std::uint32_t ReadU32(std::span<const unsigned char> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
unsigned ReadU16(std::span<const unsigned char> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8;
}

TEST(AlarmSoundTest, IsMicrosoftAdpcmMonoIn512ByteBlocks) {
  const std::span<const unsigned char> wav = AlarmSound();
  ASSERT_GT(wav.size(), 12u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(ReadU32(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
  std::size_t fmt = 0;
  std::uint32_t dataSize = 0;
  // Walks the chunks after the 12-byte RIFF header; the condition keeps the id and length reads
  // inside the data.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string id(wav.begin() + at, wav.begin() + at + 4);
    const std::uint32_t length = ReadU32(wav, at + 4);
    if (id == "fmt ") {
      fmt = at + 8;
    } else if (id == "data") {
      dataSize = length;
    }
    // Chunks are padded to an even size: a length of 5 moves on by 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  ASSERT_NE(fmt, 0u);
  EXPECT_EQ(ReadU16(wav, fmt), 2u) << "format tag";
  EXPECT_EQ(ReadU16(wav, fmt + 2), 1u) << "channels";
  EXPECT_EQ(ReadU32(wav, fmt + 4), 22050u) << "samples per second";
  EXPECT_EQ(ReadU16(wav, fmt + 12), 512u) << "block align";
  EXPECT_EQ(ReadU16(wav, fmt + 14), 4u) << "bits per sample";
  // The 7-byte mono block header carries two samples and each byte after it two more: (512 - 7) *
  // 2 + 2 = 1012.
  EXPECT_EQ(ReadU16(wav, fmt + 18), 1012u) << "samples per block";
  EXPECT_GT(dataSize, 50000u);
  EXPECT_EQ(dataSize % 512, 0u);
}

}  // namespace
}  // namespace kelvaro
