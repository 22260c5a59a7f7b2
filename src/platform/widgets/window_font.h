// The window's font: the one face the picture buttons' captions and the log are written in.
#pragma once

#include <QFont>

namespace kelvaro::platform {

// The caption font of the picture buttons, and the log's font, at a character height in pixels:
// 微软雅黑 where it is installed, else an installed CJK font.
QFont WindowFont(int pixelHeight);

}  // namespace kelvaro::platform
