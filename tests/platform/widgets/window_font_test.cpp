// The window's font, as the font database of the offscreen platform resolves it.
#include "platform/widgets/window_font.h"

#include <gtest/gtest.h>

#include <QFontInfo>

#include "common/qt_application.h"

namespace kelvaro::platform {
namespace {

TEST(WindowFont, CaptionFontIsTheCjkFallbackWhereYaHeiIsMissing) {
  const QFontInfo font(WindowFont(19));
  EXPECT_TRUE(font.family() == QStringLiteral("微软雅黑") ||
              font.family() == QStringLiteral("Microsoft YaHei") ||
              font.family().startsWith(QStringLiteral("Noto Sans CJK")))
      << font.family().toStdString();
}

// The log's size and the captions' size, as the window uses them.
TEST(WindowFont, ResolvesToTheAskedPixelHeightInNormalWeight) {
  struct Row {
    const char* name;
    int pixelHeight;
  };
  const Row rows[] = {{.name = "log", .pixelHeight = 12}, {.name = "captions", .pixelHeight = 19}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QFontInfo font(WindowFont(row.pixelHeight));
    EXPECT_EQ(font.pixelSize(), row.pixelHeight);
    EXPECT_FALSE(font.bold());
    EXPECT_FALSE(font.italic());
  }
}

}  // namespace
}  // namespace kelvaro::platform
