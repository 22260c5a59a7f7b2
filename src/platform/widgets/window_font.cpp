/*
 * Builds a font from a list of CJK families that Qt tries in order, sized in pixels so that the
 * screen's DPI does not scale it.
 */
#include "platform/widgets/window_font.h"

#include <QString>
#include <QStringList>

namespace kelvaro::platform {

QFont WindowFont(int pixelHeight) {
  QFont font;
  font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                    QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK")});
  font.setPixelSize(pixelHeight);
  font.setWeight(QFont::Normal);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

}  // namespace kelvaro::platform
