#include "platform/widgets/log_box.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRawFont>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionSlider>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

namespace kelvaro::platform {

namespace {

// The view points into the QString's own buffer, so it holds only while that string lives
// unchanged.
std::u16string_view Utf16(const QString& text) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                             static_cast<std::size_t>(text.size()));
}

QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

bool IsWordCharacter(QChar c) {
  return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// One row of `text`, shaped as the box lays out a line: its glyphs and where they go, and how far
// the row advances.
struct ShapedRow {
  QList<QGlyphRun> runs;
  qreal advance = 0;
};

// Lays the text out at the origin, so the glyph positions come back relative to the row's top left
// corner: x starts at the row's left edge and y is the baseline. Wrapping is off, so one line
// holds everything.
ShapedRow ShapeRow(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setPosition(QPointF(0, 0));
  layout.endLayout();
  return {layout.glyphRuns(), line.horizontalAdvance()};
}

}  // namespace

// What one font does with the printable ASCII characters: each one's glyph and advance, and how
// it shapes each pair of them: as the two characters alone, one after the other; kerned (the same
// two glyphs, the second moved along the row by an amount of the pair's own); or otherwise (joined
// into a ligature, moved off the baseline), which a plain line may not hold. A kerned pair is only
// trusted beside its neighbours: each run of three characters that holds one is shaped once too,
// and must come out as its pairs add up.
//
// The glyphs depend on the script the line is shaped in, not only on the characters: the layout
// shapes a line with a letter in it as Latin throughout, its digits and signs too, and a line
// without one in their own common script, and a font may draw a digit differently in the two (the
// window's CJK font does). So each is learnt for both: for a line with letters, shaped after a
// letter that is then left out. Learnt a character, a pair and a run of three at a time, the first
// time a line brings them: a log's lines use a few dozen, each shaped once.
struct LogBox::PlainGlyphs {
  static constexpr int kFirst = 0x20;
  static constexpr int kCount = 0x7F - kFirst;
  enum Known : std::uint8_t { kNotYet, kAsAlone, kKerned, kOther };
  enum Script { kCommon, kLatin };

  // What the layout makes of a few characters in one script: their glyphs and places (from the
  // first one's start) and the advance past the last; empty when it is not one run of the font.
  struct Shaped {
    QList<quint32> glyphs;
    QList<QPointF> places;
    qreal advance = 0;
    qreal start = 0;  // where the layout put the first glyph (the places count from there)
  };

  // The characters, glyphs, kerns and runs of three for lines shaped in one script.
  struct Table {
    std::array<Known, kCount> character{};
    std::array<quint32, kCount> glyph{};
    std::array<qreal, kCount> advance{};
    std::vector<Known> pair = std::vector<Known>(kCount * kCount, kNotYet);
    std::map<int, qreal> kerns;  // of the kerned pairs, by a * kCount + b
    std::map<int, bool> runs;    // of the runs of three learnt, by (a * kCount + b) * kCount + c
  };

  explicit PlainGlyphs(const QFont& shaped) : font(shaped) {}
  // `letterAfter`: a line with letters is shaped with one after the text instead of before it,
  // which keeps the text at the row's start (the advance then includes the letter's).
  Shaped Shape(Script script, const QString& text, bool letterAfter = false);
  // Whether the character is drawn from its own glyph (as the font's other plain ones are).
  bool Usable(Table& table, Script script, int c);
  // How the pair is shaped: kAsAlone, kKerned (by Kern(a, b)) or kOther.
  Known Pair(Table& table, Script script, int a, int b);
  static qreal Kern(const Table& table, int a, int b);
  // Whether three characters, one of whose pairs is kerned, are shaped as their pairs add up.
  bool Run(Table& table, Script script, int a, int b, int c);

  QFont font;
  std::array<Table, 2> tables;
  QRawFont raw;        // of the first character learnt; the others must come from it too
  qreal baseline = 0;  // the glyphs' height in a row, as the layout places them
};

LogBox::PlainGlyphs::Shaped LogBox::PlainGlyphs::Shape(Script script, const QString& text,
                                                       bool letterAfter) {
  // A letter beside it makes the layout shape the text as Latin, as it does a line with letters.
  const int lead = script == kLatin && !letterAfter ? 1 : 0;
  const ShapedRow row = ShapeRow(
      lead ? QLatin1Char('x') + text : (letterAfter ? text + QLatin1Char('x') : text), font);
  if (row.runs.size() != 1) {
    return {};
  }
  const QGlyphRun& run = row.runs[0];
  if (run.glyphIndexes().size() != text.size() + (script == kLatin ? 1 : 0) ||
      (raw.isValid() && run.rawFont() != raw)) {
    return {};
  }
  if (!raw.isValid()) {
    raw = run.rawFont();
    baseline = run.positions()[lead].y();
  }
  Shaped shaped{run.glyphIndexes().mid(lead, text.size()), run.positions().mid(lead, text.size()),
                row.advance};
  // After a letter, the text starts where the letter's advance (and any kern with it) ends.
  const qreal start = shaped.places[0].x();
  for (QPointF& place : shaped.places) {
    place.rx() -= start;
  }
  shaped.advance -= start;
  shaped.start = start;
  return shaped;
}

bool LogBox::PlainGlyphs::Usable(Table& table, Script script, int c) {
  if (table.character[c] == kNotYet) {
    table.character[c] = kOther;
    const Shaped shaped = Shape(script, QString(QChar(kFirst + c)));
    // At the start of a line the glyph must start where its row does; a letter after it holds
    // the line's script without moving it.
    const Shaped first =
        script == kLatin ? Shape(script, QString(QChar(kFirst + c)), true) : shaped;
    const bool starts = script == kLatin ? !first.glyphs.isEmpty() && first.places[0].x() == 0 &&
                                               first.glyphs[0] == shaped.glyphs.value(0)
                                         : first.start == 0;
    // Another font standing in for the character is left to the layout.
    if (!shaped.glyphs.isEmpty() && starts && shaped.places[0].y() == baseline) {
      table.glyph[c] = shaped.glyphs[0];
      table.advance[c] = shaped.advance;
      table.character[c] = kAsAlone;
    }
  }
  return table.character[c] == kAsAlone;
}

LogBox::PlainGlyphs::Known LogBox::PlainGlyphs::Pair(Table& table, Script script, int a, int b) {
  Known& known = table.pair[static_cast<std::size_t>(a * kCount + b)];
  if (known == kNotYet) {
    known = kOther;
    const Shaped shaped = Shape(script, QString(QChar(kFirst + a)) + QChar(kFirst + b));
    if (!shaped.glyphs.isEmpty() && shaped.glyphs[0] == table.glyph[a] &&
        shaped.glyphs[1] == table.glyph[b] && shaped.places[0].y() == baseline &&
        shaped.places[1].y() == baseline &&
        shaped.advance == shaped.places[1].x() + table.advance[b]) {
      // The layout's places are whole 64ths of a pixel, so these sums and differences are exact.
      const qreal kern = shaped.places[1].x() - table.advance[a];
      if (kern == 0) {
        known = kAsAlone;
      } else {
        table.kerns[a * kCount + b] = kern;
        known = kKerned;
      }
    }
  }
  return known;
}

qreal LogBox::PlainGlyphs::Kern(const Table& table, int a, int b) {
  const auto found = table.kerns.find(a * kCount + b);
  return found == table.kerns.end() ? 0 : found->second;
}

bool LogBox::PlainGlyphs::Run(Table& table, Script script, int a, int b, int c) {
  const auto [known, fresh] = table.runs.try_emplace((a * kCount + b) * kCount + c, false);
  if (fresh) {
    const Shaped shaped =
        Shape(script, QString(QChar(kFirst + a)) + QChar(kFirst + b) + QChar(kFirst + c));
    const qreal second = table.advance[a] + Kern(table, a, b);
    const qreal third = second + table.advance[b] + Kern(table, b, c);
    known->second = !shaped.glyphs.isEmpty() && shaped.glyphs[0] == table.glyph[a] &&
                    shaped.glyphs[1] == table.glyph[b] && shaped.glyphs[2] == table.glyph[c] &&
                    shaped.places[1] == QPointF(second, baseline) &&
                    shaped.places[2] == QPointF(third, baseline) &&
                    shaped.places[0].y() == baseline && shaped.advance == third + table.advance[c];
  }
  return known->second;
}

// ---- The scroll bar ----

LogScrollBar::Picture LogScrollBar::PictureNow() const {
  // A picture is what decides the bar's look: the handle's place, whether there is a range to
  // scroll, and which ends are reached. The last is a bit set: 1 at the top, 2 at the bottom, 3
  // when the range is empty.
  QStyleOptionSlider option;
  initStyleOption(&option);
  return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
          isEnabled() && minimum() < maximum(),
          // The arrows may look different at either end of the range.
          (value() == minimum() ? 1 : 0) | (value() == maximum() ? 2 : 0)};
}

// The base class would repaint the whole bar for any change. Range and value changes go through
// ShowChanges instead, or wait while a batch is open, so an edit that changes both asks for one
// comparison.
void LogScrollBar::sliderChange(SliderChange change) {
  if (change != SliderRangeChange && change != SliderValueChange) {
    QScrollBar::sliderChange(change);
  } else if (batches_ == 0) {
    ShowChanges();
  }
}

// Batches may nest; the comparison waits for the one that brings the count back to zero.
void LogScrollBar::EndBatch() {
  if (--batches_ == 0) {
    ShowChanges();
  }
}

void LogScrollBar::ShowChanges() {
  // The comparison is with painted_, which paintEvent sets, not with the last change seen. Several
  // moves before a paint are therefore each measured against what was last drawn, and a handle
  // that comes back to its old place needs nothing more. Before the first paint the old handle is
  // not valid and the whole bar is updated.
  const Picture now = PictureNow();
  if (now == painted_) {
    return;
  }
  if (now.enabled == painted_.enabled && now.ends == painted_.ends && painted_.handle.isValid()) {
    // Only the handle moved or changed its length: the groove and the arrows around it look the
    // same, so the handle's old and new places are painted again.
    // The style draws the handle's edge and shadow a little outside its rectangle.
    constexpr int kEdge = 3;
    update(now.handle.united(painted_.handle).adjusted(-kEdge, -kEdge, kEdge, kEdge));
    // Its left edge, along the whole length, is drawn differently as the handle moves (found by
    // comparing the pixels of whole paints; the box's pixel tests hold this to a whole paint).
    update(QRect(0, 0, 3, height()));
  } else {
    update();
  }
}

void LogScrollBar::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  QStyleOptionSlider option;
  initStyleOption(&option);
  option.subControls = QStyle::SC_All;
  // Where the pointer is costs a round trip to the display: asked only while it is over the bar
  // (every paint that a line brings finds it elsewhere).
  QStyle::SubControl under = QStyle::SC_None;
  if (underMouse()) {
    const QPoint mouse = mapFromGlobal(QCursor::pos());
    if (rect().contains(mouse)) {
      under = style()->hitTestComplexControl(QStyle::CC_ScrollBar, &option, mouse, this);
    }
  }
  // While the handle is dragged it stays the sunken part, even when the pointer has left the bar.
  // Otherwise a held left button sinks the part under the pointer, and with no button held that
  // part is merely highlighted.
  if (isSliderDown() ||
      (QApplication::mouseButtons() & Qt::LeftButton && under != QStyle::SC_None)) {
    option.activeSubControls = isSliderDown() ? QStyle::SC_ScrollBarSlider : under;
    option.state |= QStyle::State_Sunken;
  } else {
    option.activeSubControls = under;
  }
  painted_ = PictureNow();
  // Each band is drawn into an image only that high: the raster engine cuts its fills to the
  // device before it counts their rows (a clip on the widget's painter is applied only after),
  // so no fill of a band reaches its thread pool. The image's rows then go onto the widget.
  const QRect area = event->rect();
  const qreal ratio = devicePixelRatioF();
  for (int top = area.top(); top <= area.bottom(); top += kBandRows) {
    // QRect's bottom() is the last row inside, hence the + 1. For rows 10 to 49 and bands of 16,
    // the bands start at 10, 26 and 42, and the last is 8 rows high.
    const QRect band(0, top, width(), std::min(kBandRows, area.bottom() + 1 - top));
    // Rounded up so that a fractional scale does not cut the last pixel: 17 rows at a ratio of 1.5
    // need 26 pixels. The image is kept between bands and paints, and made again when this size
    // changes.
    const QSize pixels(static_cast<int>(std::ceil(band.width() * ratio)),
                       static_cast<int>(std::ceil(band.height() * ratio)));
    if (band_.size() != pixels) {
      band_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    }
    band_.setDevicePixelRatio(ratio);
    // The image still holds the previous band, which would show through wherever the style leaves
    // pixels untouched.
    band_.fill(Qt::transparent);
    {
      // The inner scope ends this painter before the image is drawn. The shift by -top puts the
      // bar's row `top` on the image's first row, so the style draws the whole bar in its own
      // coordinates and the image keeps one band of it.
      QPainter bandPainter(&band_);
      bandPainter.translate(0, -top);
      style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &bandPainter, this);
    }
    painter.drawImage(band.topLeft(), band_);
  }
}

// ---- The box ----

LogBox::LogBox(QWidget* parent)
    : QAbstractScrollArea(parent), calls_(std::make_shared<WindowCallQueue>()) {
  setVerticalScrollBar(new LogScrollBar(this));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The scroll area lays its bars out again after every change of a bar's range, through a
  // posted call: a posted event and a wake of the window's thread for every line appended. With
  // both bars' policies fixed as above the range decides nothing there (a resize still lays them
  // out); a policy that shows a bar as needed would want the connection back.
  QObject::disconnect(verticalScrollBar(), &QScrollBar::rangeChanged, this, nullptr);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  setBackgroundRole(QPalette::Base);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setCursor(Qt::IBeamCursor);
  // Every paint fills what it paints; an opaque viewport is also what lets a scroll move the
  // pixels already shown instead of painting them again.
  viewport()->setAutoFillBackground(false);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  verticalScrollBar()->setSingleStep(1);
  rowHeight_ = std::max(1, static_cast<int>(std::ceil(QFontMetricsF(font()).height())));

  notifier_ = new QSocketNotifier(calls_->WakeFd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { calls_->RunPending(); });

  frame_ = new QTimer(this);
  frame_->setSingleShot(true);
  frame_->setTimerType(Qt::PreciseTimer);
  connect(frame_, &QTimer::timeout, this, &LogBox::EndFrame);
}

LogBox::~LogBox() {
  // Handle() gives out the shared queue together with a callback that holds a bare `this`. The
  // queue can outlive the box, so it is closed here while the box's members still exist.
  calls_->Close();
}

// The callback copies the characters into a QString before appending, so the view has to last only
// for the call.
EditBoxHandle LogBox::Handle() const {
  return EditBoxHandle(calls_, [this](std::u16string_view text) {
    const_cast<LogBox*>(this)->AppendAtEnd(
        QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
  });
}

// The order matters. CoalescePaints settles first whether this append is held, because the
// scrolling below would otherwise paint at once. The old selection is marked while lines_ and
// wraps_ still describe it. Replace then extends the scroll range, without which
// EnsureCaretVisible could not reach the new last row. An append drops any selection, moves the
// caret to the end and brings it into view.
void LogBox::AppendAtEnd(const QString& text) {
  const LogScrollBar::Batch batch(verticalScrollBar());
  CoalescePaints();
  MarkSelection();
  const std::uint64_t end = lines_.Length();
  Replace(end, end, text);
  caret_ = anchor_ = lines_.Length();
  EnsureCaretVisible();
  RestartBlink();
  if (!held_) {
    ShowMarked();
  }
}

void LogBox::ServeAppendsFor(std::chrono::milliseconds timeout) {
  calls_->ServeFor(timeout);
}

void LogBox::CloseAppends() {
  calls_->Close();
}

// ---- The text ----

QString LogBox::toPlainText() const {
  return ToQString(lines_.Text(0, lines_.Length()));
}

QString LogBox::SelectedText() const {
  return ToQString(lines_.Text(std::min(caret_, anchor_), std::max(caret_, anchor_)));
}

// Puts `text` in place of the characters from `from` up to but not including `to`. Marks are made
// here but shown by the caller, which also sets the caret. An edit that reaches the last line
// takes the cheap path: its cost follows the changed lines, not the length of the log.
void LogBox::Replace(std::uint64_t from, std::uint64_t to, const QString& text) {
  lastAdded_ = 0;
  if (from >= to && text.isEmpty()) {
    return;  // nothing to take out or put in
  }
  // These line numbers and the row count belong to the text before the edit. rowFrom depends on
  // the lines above `first` alone, which the edit leaves as they were, so it is right afterwards
  // too.
  const std::size_t first = lines_.LineOf(from);
  const std::size_t last = lines_.LineOf(to);
  const std::size_t linesBefore = lines_.LineCount();
  const bool atTheEnd = last + 1 == linesBefore;
  const std::uint64_t rowFrom = RowStartOf(first);
  const std::uint64_t rowsBefore = rows_;
  const std::uint64_t added = lines_.Replace(from, to, Utf16(text));
  // The text is in: said before the rows are counted and the new lines laid out (a slot that
  // asks for geometry would see the rows of before; nothing here does).
  emit contentsChange(static_cast<qint64>(from), static_cast<qint64>(to - from),
                      static_cast<qint64>(added));
  if (atTheEnd) {
    ForgetLayoutsFrom(first);
  } else {
    // Lines after the edit now sit at other numbers.
    layouts_.clear();
  }
  // The lines that now stand where `first` to `last` stood. With 10 lines, replacing a range
  // across two of them by text with three line breaks leaves 8 untouched and makes 12, so 4 are
  // fresh. They are measured below only after the old layouts are dropped, or LayoutOf would hand
  // back the old text.
  const std::size_t fresh = lines_.LineCount() - (linesBefore - (last - first + 1));
  if (atTheEnd) {
    // The append: only the last lines change, and the wrapped lines before them keep their sums.
    while (!wraps_.empty() && wraps_.back().line >= first) {
      wraps_.pop_back();
    }
    // The running sum goes on from the last wrapped line kept. If that has extraBefore 3 and extra
    // 2, the sum is 5; a new line of three rows is stored with extra 2 and extraBefore 5, and the
    // sum becomes 7.
    std::uint64_t extra = wraps_.empty() ? 0 : wraps_.back().extraBefore + wraps_.back().extra;
    for (std::size_t i = 0; i < fresh; ++i) {
      const std::uint64_t rows = RowsOfLine(first + i);
      if (rows > 1) {
        wraps_.push_back({first + i, rows - 1, extra});
        extra += rows - 1;
      }
    }
    rows_ = lines_.LineCount() + extra;
  } else {
    // The wrapped lines of the edited range go; those after it move by the lines the edit added
    // or took; the new lines that wrap come in.
    const auto shiftLines =
        static_cast<std::int64_t>(fresh) - static_cast<std::int64_t>(last - first + 1);
    // Built in three passes, before, inside and after the edit, so that the entries stay in line
    // order, which the binary searches in RowStartOf and LineOfRow need. The zeros for extraBefore
    // are filled in by SumWraps.
    std::vector<Wrap> kept;
    kept.reserve(wraps_.size());
    for (const Wrap& wrap : wraps_) {
      if (wrap.line < first) {
        kept.push_back(wrap);
      }
    }
    for (std::size_t i = 0; i < fresh; ++i) {
      const std::uint64_t rows = RowsOfLine(first + i);
      if (rows > 1) {
        kept.push_back({first + i, rows - 1, 0});
      }
    }
    for (const Wrap& wrap : wraps_) {
      if (wrap.line > last) {
        kept.push_back({static_cast<std::size_t>(static_cast<std::int64_t>(wrap.line) + shiftLines),
                        wrap.extra, 0});
      }
    }
    wraps_ = std::move(kept);
    SumWraps();
  }
  // Every row from the edit down changed or moved (at the end, that is only the new ones).
  MarkRows(rowFrom, std::max(rows_, rowsBefore));
  // Comes after the marks because a shorter range may pull the bar's value back, which calls
  // scrollContentsBy and can show the marks at once. The larger of the two row counts was marked
  // so that rows left empty by a deletion are cleared.
  UpdateScrollBar();
  emit textChanged();
  // Set after the signals: an edit made by a slot of textChanged sets this field as well, and
  // InsertAtCaret needs the count of its own edit.
  lastAdded_ = added;
}

// Replaces the selection, or inserts at the caret when there is none; an empty text makes it a
// deletion. The caret moves by the count lines_ reported, not by the length of `text`. It does not
// look at readOnly_, so its callers check that first.
void LogBox::InsertAtCaret(const QString& text) {
  const LogScrollBar::Batch batch(verticalScrollBar());
  MarkSelection();
  const std::uint64_t from = std::min(caret_, anchor_);
  Replace(from, std::max(caret_, anchor_), text);
  caret_ = anchor_ = from + lastAdded_;
  EnsureCaretVisible();
  RestartBlink();
  if (!held_) {
    ShowMarked();
  }
}

// Marks twice, so that the rows losing the highlight and those gaining it are both painted.
// Positions past the end are cut to the length. The view is not scrolled; MoveCaret does that.
void LogBox::SetSelection(std::uint64_t anchor, std::uint64_t caret) {
  MarkSelection();
  anchor_ = std::min(anchor, lines_.Length());
  caret_ = std::min(caret, lines_.Length());
  MarkSelection();
  RestartBlink();
  if (!held_) {
    ShowMarked();
  }
}

void LogBox::SelectAll() {
  SetSelection(0, lines_.Length());
  SetPrimarySelection();
}

void LogBox::Copy() const {
  if (HasSelection()) {
    QGuiApplication::clipboard()->setText(SelectedText());
  }
}

void LogBox::Cut() {
  if (HasSelection() && !readOnly_) {
    // The copy comes first, as the next call removes the selected text.
    Copy();
    InsertAtCaret(QString());
  }
}

void LogBox::Paste() {
  if (!readOnly_) {
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty()) {
      InsertAtCaret(text);
    }
  }
}

void LogBox::SetText(const QString& text) {
  const LogScrollBar::Batch batch(verticalScrollBar());
  // The fields are put into the state of an empty document, which still has one line and so one
  // row, before setValue, which may show marks at once. The new text then goes in as an append at
  // position 0.
  lines_.Clear();
  wraps_.clear();
  wraps_.shrink_to_fit();
  rows_ = 1;
  caret_ = anchor_ = 0;
  layouts_.clear();
  verticalScrollBar()->setValue(0);
  MarkAll();
  Replace(0, 0, text);
  // Back to the start: unlike an append, a new text is shown from its top.
  caret_ = anchor_ = 0;
  if (!held_) {
    ShowMarked();
  }
}

void LogBox::Clear() {
  SetText(QString());
}

// ---- Layout ----

int LogBox::TextWidth() const {
  // At least 1, for a viewport narrower than its two margins.
  return std::max(1, viewport()->width() - 2 * kMargin);
}

// Null means that plain drawing is switched off and the layout does all lines. The glyphs are
// learnt for the font in use at creation, so changeEvent has to drop them when the font changes.
LogBox::PlainGlyphs* LogBox::Plain() const {
  if (!plainAllowed_) {
    return nullptr;
  }
  if (plain_ == nullptr) {
    plain_ = std::make_unique<PlainGlyphs>(font());
  }
  return plain_.get();
}

bool LogBox::PlainRow(std::size_t line, bool fill) const {
  // Longer lines come near the row's width, where the layout decides.
  constexpr std::uint64_t kLongest = 256;
  const std::uint64_t length = lines_.LineLength(line);
  if (length > kLongest) {
    return false;
  }
  PlainGlyphs* plain = Plain();
  if (plain == nullptr) {
    return false;
  }
  lines_.LineUtf8(line, lineBytes_);
  if (lineBytes_.size() != length) {
    return false;  // characters beyond ASCII
  }
  if (fill) {
    plainGlyphs_.resize(static_cast<qsizetype>(length));
    plainPlaces_.resize(static_cast<qsizetype>(length));
  }
  // The layout shapes a line with a letter in it as Latin, all of it.
  const bool letters = std::any_of(lineBytes_.begin(), lineBytes_.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  const PlainGlyphs::Script script = letters ? PlainGlyphs::kLatin : PlainGlyphs::kCommon;
  PlainGlyphs::Table& table = plain->tables[script];
  qreal x = 0;
  int before = -1;
  int earlier = -1;
  bool kernedBefore = false;  // the pair (earlier, before)
  for (std::size_t i = 0; i < lineBytes_.size(); ++i) {
    const int code = static_cast<unsigned char>(lineBytes_[i]) - PlainGlyphs::kFirst;
    if (code < 0 || code >= PlainGlyphs::kCount || !plain->Usable(table, script, code)) {
      return false;
    }
    bool kerned = false;
    if (before >= 0) {
      const PlainGlyphs::Known pair = plain->Pair(table, script, before, code);
      if (pair == PlainGlyphs::kOther) {
        return false;
      }
      kerned = pair == PlainGlyphs::kKerned;
      if ((kerned || kernedBefore) && earlier >= 0 &&
          !plain->Run(table, script, earlier, before, code)) {
        return false;
      }
      x += table.advance[static_cast<std::size_t>(before)] +
           (kerned ? PlainGlyphs::Kern(table, before, code) : 0);
    }
    if (fill) {
      plainGlyphs_[static_cast<qsizetype>(i)] = table.glyph[static_cast<std::size_t>(code)];
      plainPlaces_[static_cast<qsizetype>(i)] = QPointF(x, plain->baseline);
    }
    earlier = before;
    before = code;
    kernedBefore = kerned;
  }
  if (before >= 0) {
    x += table.advance[static_cast<std::size_t>(before)];
  }
  // A pixel to spare: a line this close to the width is left to the layout's own measure.
  return x + 1 < TextWidth();
}

bool LogBox::DrawRowPicture(const QPainter& painter, qreal x, QColor base, QColor text) {
  // Blending a glyph depends on the pixels' format and on where the glyph falls within a pixel:
  // the picture takes the format of the device the painter draws on, which it must be able to
  // reach, and is only used where the painter moves by whole pixels.
  QPaintEngine* engine = painter.paintEngine();
  QPaintDevice* device = engine != nullptr ? engine->paintDevice() : nullptr;
  const QTransform moved = painter.deviceTransform();
  if (device == nullptr || engine->type() != QPaintEngine::Raster ||
      device->devType() != QInternal::Image || device->devicePixelRatioF() != 1 ||
      moved.type() > QTransform::TxTranslate || moved.dx() != std::round(moved.dx()) ||
      moved.dy() != std::round(moved.dy())) {
    rowPicture_ = {};
    return false;
  }
  const QImage::Format format = static_cast<const QImage*>(device)->format();
  const QSize size(viewport()->width(), rowHeight_);
  // Each glyph's ink must lie inside the row; the columns it may touch, with two pixels to spare
  // for how its bitmap is rounded and smoothed.
  constexpr int kSpare = 2;
  std::vector<std::pair<int, int>> reach;
  reach.reserve(static_cast<std::size_t>(plainGlyphs_.size()));
  for (qsizetype i = 0; i < plainGlyphs_.size(); ++i) {
    const quint32 glyph = plainGlyphs_[i];
    auto ink = inks_.find(glyph);
    if (ink == inks_.end()) {
      ink = inks_.emplace(glyph, plain_->raw.boundingRect(glyph)).first;
    }
    const QPointF at = plainPlaces_[i] + QPointF(x, 0);
    if (at.y() + ink->second.top() < 1 || at.y() + ink->second.bottom() > rowHeight_ - 1) {
      rowPicture_ = {};
      return false;
    }
    reach.emplace_back(static_cast<int>(std::floor(at.x() + ink->second.left())) - kSpare,
                       static_cast<int>(std::ceil(at.x() + ink->second.right())) + kSpare);
  }
  RowPicture& picture = rowPicture_;
  const bool same = picture.image.size() == size && picture.image.format() == format &&
                    picture.base == base.rgba() && picture.text == text.rgba() && picture.x == x &&
                    picture.hints == painter.renderHints().toInt() &&
                    picture.glyphsOf == plain_.get();
  // The columns to draw again: all of them for a new picture, else those that a glyph which
  // changed (in the row before or in this one) may touch.
  std::vector<std::pair<int, int>> spans;
  if (!same) {
    picture.image = QImage(size, format);
    spans.emplace_back(0, size.width());
  } else {
    const qsizetype count = std::max(picture.glyphs.size(), plainGlyphs_.size());
    for (qsizetype i = 0; i < count; ++i) {
      const bool before = i < picture.glyphs.size();
      const bool now = i < plainGlyphs_.size();
      if (before && now && picture.glyphs[i] == plainGlyphs_[i] &&
          picture.places[i] == plainPlaces_[i]) {
        continue;
      }
      for (const auto& [from, to] :
           {before ? picture.reach[static_cast<std::size_t>(i)] : std::pair(0, 0),
            now ? reach[static_cast<std::size_t>(i)] : std::pair(0, 0)}) {
        if (from < to) {
          spans.emplace_back(std::max(0, from), std::min(size.width(), to));
        }
      }
    }
    std::sort(spans.begin(), spans.end());
    std::size_t kept = 0;
    for (const auto& span : spans) {
      if (kept > 0 && span.first <= spans[kept - 1].second) {
        spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
      } else {
        spans[kept++] = span;
      }
    }
    spans.resize(kept);
  }
  if (!spans.empty()) {
    QPainter drawing(&picture.image);
    drawing.setRenderHints(painter.renderHints());
    drawing.setPen(text);
    QList<quint32> glyphs;
    QList<QPointF> places;
    for (const auto& [from, to] : spans) {
      if (from >= to) {
        continue;
      }
      const QRect columns(from, 0, to - from, size.height());
      drawing.setClipRect(columns);
      drawing.fillRect(columns, base);
      // Every glyph that may touch these columns, in the row's order, as a paint draws them.
      glyphs.clear();
      places.clear();
      for (qsizetype i = 0; i < plainGlyphs_.size(); ++i) {
        const auto& [left, right] = reach[static_cast<std::size_t>(i)];
        if (left < to && right > from) {
          glyphs.append(plainGlyphs_[i]);
          places.append(plainPlaces_[i]);
        }
      }
      if (!glyphs.isEmpty()) {
        QGlyphRun run;
        run.setRawFont(plain_->raw);
        run.setGlyphIndexes(glyphs);
        run.setPositions(places);
        drawing.drawGlyphRun(QPointF(x, 0), run);
      }
    }
  }
  picture.glyphs = plainGlyphs_;
  picture.places = plainPlaces_;
  picture.reach = std::move(reach);
  picture.base = base.rgba();
  picture.text = text.rgba();
  picture.x = x;
  picture.hints = painter.renderHints().toInt();
  picture.glyphsOf = plain_.get();
  return true;
}

void LogBox::SetPlainLines(bool allowed) {
  plainAllowed_ = allowed;
  viewport()->update();
}

// Keeps up to kLayoutsKept laid-out lines and replaces the one unused for longest. The pointer,
// and any QTextLine taken from it, holds until a call for another line replaces the entry or an
// edit drops it. Entries are found by line number alone, so whoever changes the text, the width or
// the font has to clear them.
QTextLayout* LogBox::LayoutOf(std::size_t line) const {
  for (Kept& kept : layouts_) {
    if (kept.line == line) {
      kept.used = ++uses_;
      return kept.layout.get();
    }
  }
  auto layout = std::make_unique<QTextLayout>(ToQString(lines_.Line(line)), font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->setCacheEnabled(true);
  const qreal width = TextWidth();
  layout->beginLayout();
  for (int row = 0;; ++row) {
    QTextLine text = layout->createLine();
    // createLine gives an invalid line once the text is used up.
    if (!text.isValid()) {
      break;
    }
    text.setLineWidth(width);
    // Whole pixels a row, whatever the font's height.
    text.setPosition(QPointF(0, row * rowHeight_));
  }
  layout->endLayout();
  if (layouts_.size() < kLayoutsKept) {
    layouts_.push_back({line, ++uses_, std::move(layout)});
    return layouts_.back().layout.get();
  }
  auto oldest = std::min_element(layouts_.begin(), layouts_.end(),
                                 [](const Kept& a, const Kept& b) { return a.used < b.used; });
  *oldest = {line, ++uses_, std::move(layout)};
  return oldest->layout.get();
}

void LogBox::ForgetLayoutsFrom(std::size_t line) {
  std::erase_if(layouts_, [line](const Kept& kept) { return kept.line >= line; });
}

// The plain test comes first because it spares shaping the line; a line that fails it is laid out
// and its rows counted.
std::uint64_t LogBox::RowsOfLine(std::size_t line) const {
  if (PlainRow(line, false)) {
    return 1;
  }
  return static_cast<std::uint64_t>(std::max(1, LayoutOf(line)->lineCount()));
}

// Goes through the whole text, so it is kept for changes of width or font. The caller drops the
// old layouts first, and the old glyphs too when the font changed, or the lines would be measured
// by them.
void LogBox::CountRows() {
  wraps_.clear();
  for (std::size_t line = 0; line < lines_.LineCount(); ++line) {
    const std::uint64_t rows = RowsOfLine(line);
    if (rows > 1) {
      wraps_.push_back({line, rows - 1, 0});
    }
  }
  SumWraps();
}

void LogBox::SumWraps() {
  std::uint64_t extra = 0;
  for (Wrap& wrap : wraps_) {
    wrap.extraBefore = extra;
    extra += wrap.extra;
  }
  rows_ = lines_.LineCount() + extra;
}

std::uint64_t LogBox::RowStartOf(std::size_t line) const {
  const auto after =
      std::lower_bound(wraps_.begin(), wraps_.end(), line,
                       [](const Wrap& wrap, std::size_t l) { return wrap.line < l; });
  if (after == wraps_.begin()) {
    return line;
  }
  const Wrap& before = *(after - 1);
  return line + before.extraBefore + before.extra;
}

std::size_t LogBox::LineOfRow(std::uint64_t row) const {
  // The last wrapped line that starts at or before the row.
  const auto after = std::upper_bound(
      wraps_.begin(), wraps_.end(), row,
      [](std::uint64_t r, const Wrap& wrap) { return r < wrap.line + wrap.extraBefore; });
  std::uint64_t line = row;
  if (after != wraps_.begin()) {
    const Wrap& wrap = *(after - 1);
    const std::uint64_t start = wrap.line + wrap.extraBefore;
    line = row <= start + wrap.extra ? wrap.line : row - wrap.extraBefore - wrap.extra;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(line, lines_.LineCount() - 1));
}

// A plain line has one row, so its start is the answer and no layout is made. Otherwise the layout
// tells which of the line's rows holds the position.
std::uint64_t LogBox::RowOf(std::uint64_t position) const {
  const std::size_t line = lines_.LineOf(position);
  if (PlainRow(line, false)) {
    return RowStartOf(line);
  }
  const QTextLine text =
      LayoutOf(line)->lineForTextPosition(static_cast<int>(position - lines_.LineStart(line)));
  return RowStartOf(line) + static_cast<std::uint64_t>(std::max(0, text.lineNumber()));
}

// In viewport pixels, and signed, since rows above the view have negative tops. With rows of 16
// pixels and a value of 10, row 12 is at kMargin + 32.
qint64 LogBox::RowTop(std::uint64_t row) const {
  return kMargin + (static_cast<qint64>(row) - verticalScrollBar()->value()) * rowHeight_;
}

void LogBox::UpdateScrollBar() {
  const qint64 height = viewport()->height();
  const qint64 content = 2 * kMargin + static_cast<qint64>(rows_) * rowHeight_;
  // Rounded up, so that the last row and the margin below it can come fully into view: 600 pixels
  // too many at 16 a row give 38 steps, not 37.
  const qint64 maximum = std::max<qint64>(0, (content - height + rowHeight_ - 1) / rowHeight_);
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(std::max<int>(1, static_cast<int>(height / rowHeight_)));
  bar->setRange(0, static_cast<int>(std::min<qint64>(maximum, INT32_MAX)));
}

// Scrolls as little as needed: a row above the view becomes the top one, a row below it just fits
// at the bottom, and a visible row moves nothing. With the row's bottom at 500 and a viewport 300
// high, 200 pixels at 16 a row round up to a value of 13. setValue is bound by the range, so
// UpdateScrollBar must have run since the last edit.
void LogBox::EnsureCaretVisible() {
  const std::uint64_t row = RowOf(caret_);
  const qint64 top = kMargin + static_cast<qint64>(row) * rowHeight_;
  const qint64 shown = static_cast<qint64>(verticalScrollBar()->value()) * rowHeight_;
  const qint64 bottom = top + rowHeight_ + (row + 1 == rows_ ? kMargin : 0);
  if (top < shown + kMargin && row < static_cast<std::uint64_t>(verticalScrollBar()->value())) {
    verticalScrollBar()->setValue(static_cast<int>(row));
  } else if (bottom > shown + viewport()->height()) {
    const qint64 need = bottom - viewport()->height();
    verticalScrollBar()->setValue(static_cast<int>((need + rowHeight_ - 1) / rowHeight_));
  }
}

// ---- Paints ----

void LogBox::MarkRows(std::uint64_t from, std::uint64_t to) {
  // One span, from inclusive to exclusive, grows to cover all marks: rows 3 to 4 and 20 to 21
  // become 3 to 21, with the rows between painted too. The empty span is UINT64_MAX to 0, so the
  // first mark replaces it.
  markedFrom_ = std::min(markedFrom_, from);
  markedTo_ = std::max(markedTo_, to);
}

void LogBox::MarkSelection() {
  // RowOf reads the present text and wraps, so this has to run before an edit or a change of
  // caret_ and anchor_. Without a selection it marks the caret's row.
  const std::uint64_t from = std::min(caret_, anchor_);
  const std::uint64_t to = std::max(caret_, anchor_);
  MarkRows(RowOf(from), RowOf(to) + 1);
}

void LogBox::MarkAll() {
  markedAll_ = true;
}

// Brings the viewport into step with the bar's value and the marks, then empties the marks.
// Scrolling comes first, as RowTop already reckons with the new value. From value 10 to 12 at 16
// pixels a row, the pixels move by -32; a move of a whole viewport height or more leaves nothing
// to reuse, so everything is painted.
void LogBox::ShowMarked() {
  const int value = verticalScrollBar()->value();
  const qint64 height = viewport()->height();
  if (value != shownValue_) {
    const qint64 moved = static_cast<qint64>(shownValue_ - value) * rowHeight_;
    if (!markedAll_ && std::abs(moved) < height) {
      // The rows still in view move; the band that comes into view is painted.
      viewport()->scroll(0, static_cast<int>(moved));
    } else {
      markedAll_ = true;
    }
    shownValue_ = value;
  }
  if (caretMarked_ && !markedAll_) {
    // Widened by two pixels on both sides, so the update covers a little more than the one-pixel
    // caret. A full update below would include it anyway.
    viewport()->update(CaretRect().adjusted(-2, 0, 2, 0));
  }
  caretMarked_ = false;
  if (markedAll_) {
    viewport()->update();
  } else if (markedFrom_ < markedTo_) {
    // Both edges are cut to the viewport while still 64-bit, before they become int. Marks wholly
    // out of view leave top at or below bottom's limit and ask for no paint.
    const qint64 top = std::max<qint64>(0, RowTop(markedFrom_));
    // The last row also owns the margin below it.
    const qint64 bottom = std::min<qint64>(height, RowTop(markedTo_) + kMargin);
    if (top < bottom) {
      viewport()->update(
          QRect(0, static_cast<int>(top), viewport()->width(), static_cast<int>(bottom - top)));
    }
  }
  markedAll_ = false;
  markedFrom_ = UINT64_MAX;
  markedTo_ = 0;
}

// Called before an append to decide whether it paints now or waits. held_ stays set until
// EndFrame, and further appends in that time only add marks.
void LogBox::CoalescePaints() {
  if (held_) {
    return;
  }
  const QScreen* display = screen();
  const qreal hertz = display != nullptr ? display->refreshRate() : 0;
  // At 60 Hz a frame is 16666 microseconds. It is never taken as shorter than a millisecond, the
  // timer's unit, and is 16 milliseconds when the screen or its rate is not known.
  const auto frame = std::chrono::microseconds(
      hertz >= 1 ? std::max<std::int64_t>(1000, static_cast<std::int64_t>(1e6 / hertz)) : 16000);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastShown_ >= frame) {
    // Quiet for a frame: this append paints at once. No timer runs for a lone line, so a line
    // that comes alone wakes the window's thread only for itself.
    lastShown_ = now;
    return;
  }
  held_ = true;
  // Rounded up so that the timer does not aim before the frame's end: 5 ms into a frame of 16.666
  // ms, it is set to 12 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(frame - (now - lastShown_));
  frame_->start(static_cast<int>(std::max<std::int64_t>(1, left.count())));
}

// Shows what was held. Moving lastShown_ on makes the next append wait too if it comes within a
// frame, so a steady stream is painted about once a frame.
void LogBox::EndFrame() {
  if (held_) {
    held_ = false;
    lastShown_ = std::chrono::steady_clock::now();
    ShowMarked();
  }
}

// The distances are not used: ShowMarked works out the move from shownValue_, which also covers
// several scrolls made while paints were held.
void LogBox::scrollContentsBy(int, int) {
  if (!held_) {
    ShowMarked();
  }
}

void LogBox::paintEvent(QPaintEvent* event) {
  const int value = verticalScrollBar()->value();
  if (value != shownValue_ || (held_ && markedFrom_ < markedTo_)) {
    // Painted out of step with what the viewport shows (the window was exposed while paints
    // were held): the rest follows when the frame ends.
    markedAll_ = true;
  }
  QPainter painter(viewport());
  const QRect area = event->rect();
  const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
  painter.fillRect(area, palette().color(group, QPalette::Base));
  painter.setPen(palette().color(group, QPalette::Text));
  const qint64 contentTop = area.top() - kMargin + static_cast<qint64>(value) * rowHeight_;
  const qint64 contentBottom = area.bottom() - kMargin + static_cast<qint64>(value) * rowHeight_;
  if (contentBottom < 0) {
    return;
  }
  const std::uint64_t firstRow = static_cast<std::uint64_t>(std::max<qint64>(0, contentTop)) /
                                 static_cast<std::uint64_t>(rowHeight_);
  const std::uint64_t lastRow =
      static_cast<std::uint64_t>(contentBottom) / static_cast<std::uint64_t>(rowHeight_);
  const std::uint64_t selFrom = std::min(caret_, anchor_);
  const std::uint64_t selTo = std::max(caret_, anchor_);
  QTextCharFormat selected;
  selected.setBackground(palette().brush(group, QPalette::Highlight));
  selected.setForeground(palette().brush(group, QPalette::HighlightedText));
  // The row drawn before this one came from its picture, so none of its ink reaches below it.
  bool pictureAbove = false;
  for (std::size_t line = LineOfRow(firstRow);
       line < lines_.LineCount() && RowStartOf(line) <= lastRow; ++line) {
    const std::uint64_t start = lines_.LineStart(line);
    const std::uint64_t end = start + lines_.LineLength(line);
    const bool inSelection = selFrom < selTo && selFrom <= end && selTo > start;
    const bool caretHere = caretShown_ && hasFocus() && caret_ >= start && caret_ <= end;
    const qint64 top = RowTop(RowStartOf(line));
    const QPointF at(kMargin, static_cast<qreal>(top));
    const bool first = line == LineOfRow(firstRow);
    if (!inSelection && !caretHere && PlainRow(line, true)) {
      // A picture covers its whole row, so it may only stand for a row into which no glyph
      // drawn here reaches from above: the first row of the paint (the rows above it lost their
      // ink inside the paint to the fill, and what lies outside the paint stays as it was), or
      // one below a row drawn from its picture (whose ink lies inside that row). At short
      // intervals a paint holds many rows that differ from the one above in a few digits, and
      // each blends only those.
      pictureAbove = (first || pictureAbove) &&
                     DrawRowPicture(painter, kMargin, palette().color(group, QPalette::Base),
                                    palette().color(group, QPalette::Text));
      if (pictureAbove) {
        painter.drawImage(QPoint(0, static_cast<int>(top)), rowPicture_.image);
      } else if (!plainGlyphs_.isEmpty()) {
        QGlyphRun run;
        run.setRawFont(plain_->raw);
        run.setGlyphIndexes(plainGlyphs_);
        run.setPositions(plainPlaces_);
        painter.drawGlyphRun(at, run);
      }
      continue;
    }
    pictureAbove = false;
    QTextLayout* layout = LayoutOf(line);
    QList<QTextLayout::FormatRange> selections;
    if (inSelection) {
      const std::uint64_t from = std::max(selFrom, start);
      // A selection that takes the line break reaches past the text.
      const std::uint64_t to = std::min(selTo, end + 1);
      selections.append({static_cast<int>(from - start), static_cast<int>(to - from), selected});
    }
    layout->draw(&painter, at, selections, area);
    if (caretHere) {
      layout->drawCursor(&painter, at, static_cast<int>(caret_ - start), 1);
    }
  }
}

void LogBox::resizeEvent(QResizeEvent* event) {
  const LogScrollBar::Batch batch(verticalScrollBar());
  QAbstractScrollArea::resizeEvent(event);
  const QScrollBar* bar = verticalScrollBar();
  // Read before the range changes, so that a view at the end stays there after rewrapping.
  const bool atEnd = bar->value() == bar->maximum();
  // A change of height alone leaves the wrapping as it is and skips the count over all lines.
  if (viewport()->width() != laidOutWidth_) {
    laidOutWidth_ = viewport()->width();
    layouts_.clear();
    CountRows();
  }
  UpdateScrollBar();
  if (atEnd) {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  }
  // Everything is painted again, so there is no old picture for ShowMarked to scroll.
  shownValue_ = verticalScrollBar()->value();
  MarkAll();
  ShowMarked();
}

void LogBox::changeEvent(QEvent* event) {
  const LogScrollBar::Batch batch(verticalScrollBar());
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    rowHeight_ = std::max(1, static_cast<int>(std::ceil(QFontMetricsF(font()).height())));
    layouts_.clear();
    plain_.reset();
    rowPicture_ = {};
    inks_.clear();
    CountRows();
    UpdateScrollBar();
    MarkAll();
    ShowMarked();
  } else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange ||
             event->type() == QEvent::ActivationChange) {
    viewport()->update();
  }
}

// ---- Caret and keys ----

void LogBox::MoveCaret(std::uint64_t position, bool keepAnchor) {
  // Keeping the anchor extends the selection to the new position; otherwise both ends meet there
  // and the selection is gone.
  SetSelection(keepAnchor ? anchor_ : position, position);
  EnsureCaretVisible();
}

std::uint64_t LogBox::VerticalMove(int rows) const {
  const std::uint64_t row = RowOf(caret_);
  const std::size_t line = lines_.LineOf(caret_);
  const QTextLine now =
      LayoutOf(line)->lineForTextPosition(static_cast<int>(caret_ - lines_.LineStart(line)));
  // Taken before the next LayoutOf, which may replace the layout that `now` refers to. The caret
  // keeps its horizontal place in pixels, not its column. A target above the first row or below
  // the last is cut to that row.
  const qreal x = now.cursorToX(static_cast<int>(caret_ - lines_.LineStart(line)));
  const qint64 target =
      std::clamp<qint64>(static_cast<qint64>(row) + rows, 0, static_cast<qint64>(rows_) - 1);
  const std::size_t toLine = LineOfRow(static_cast<std::uint64_t>(target));
  // lineAt counts rows within the line: for a line that starts at row 6, target 8 is its row 2.
  const QTextLine text = LayoutOf(toLine)->lineAt(
      static_cast<int>(static_cast<std::uint64_t>(target) - RowStartOf(toLine)));
  return lines_.LineStart(toLine) + static_cast<std::uint64_t>(text.xToCursor(x));
}

// Skips separators backwards, then the word before them: in "foo, bar", 8 goes to 5 and 5 goes to
// 0. At a line's start it steps over the break to the end of the line above, and at 0 it stays.
std::uint64_t LogBox::WordStart(std::uint64_t position) const {
  const std::size_t line = lines_.LineOf(position);
  const QString text = ToQString(lines_.Line(line));
  auto at = static_cast<qsizetype>(position - lines_.LineStart(line));
  if (at == 0) {
    return position == 0 ? 0 : position - 1;
  }
  while (at > 0 && !IsWordCharacter(text[at - 1])) {
    --at;
  }
  while (at > 0 && IsWordCharacter(text[at - 1])) {
    --at;
  }
  return lines_.LineStart(line) + static_cast<std::uint64_t>(at);
}

// The mirror of WordStart: in "foo, bar", 3 passes the comma and the space and stops at 8. At a
// line's end it goes to the start of the next line, or stays at the end of the text.
std::uint64_t LogBox::WordEnd(std::uint64_t position) const {
  const std::size_t line = lines_.LineOf(position);
  const QString text = ToQString(lines_.Line(line));
  auto at = static_cast<qsizetype>(position - lines_.LineStart(line));
  if (at == text.size()) {
    return std::min(position + 1, lines_.Length());
  }
  while (at < text.size() && !IsWordCharacter(text[at])) {
    ++at;
  }
  while (at < text.size() && IsWordCharacter(text[at])) {
    ++at;
  }
  return lines_.LineStart(line) + static_cast<std::uint64_t>(at);
}

bool LogBox::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab &&
      static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
    // A tab is text here, as in any multi-line edit box; it does not move the focus on.
    keyPressEvent(static_cast<QKeyEvent*>(event));
    return true;
  }
  // Accepting this event tells Qt to send the key here as an ordinary key press instead of firing
  // a window shortcut bound to it.
  if (event->type() == QEvent::ShortcutOverride) {
    // Editing keys belong to the box while it has the focus.
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Paste) ||
        key->matches(QKeySequence::Cut) || key->matches(QKeySequence::SelectAll) ||
        key->matches(QKeySequence::Delete) || key->matches(QKeySequence::MoveToStartOfDocument) ||
        key->matches(QKeySequence::MoveToEndOfDocument) ||
        (!key->text().isEmpty() && key->text()[0].isPrint() &&
         !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))) {
      event->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(event);
}

bool LogBox::viewportEvent(QEvent* event) {
  return QAbstractScrollArea::viewportEvent(event);
}

// Selecting all, copying and moving are tried first because they work in a read-only box as well;
// whatever follows the readOnly_ test changes the text. Keys that are not used are ignored, so
// that Qt offers them to the parent.
void LogBox::keyPressEvent(QKeyEvent* event) {
  using K = QKeySequence;
  struct Move {
    K::StandardKey move;
    K::StandardKey select;
    std::uint64_t (LogBox::*to)() const;
  };
  // The start of the wrapped row the caret is on, which may lie inside the line.
  const auto lineStart = [this] {
    const std::size_t line = lines_.LineOf(caret_);
    const QTextLine text =
        LayoutOf(line)->lineForTextPosition(static_cast<int>(caret_ - lines_.LineStart(line)));
    return lines_.LineStart(line) + static_cast<std::uint64_t>(text.textStart());
  };
  // The offset just past a wrapped row is also the start of the next one, and lineForTextPosition
  // places it there. For a row of offsets 0 to 9, the end is therefore 9, which keeps the caret on
  // its row.
  const auto lineEnd = [this] {
    const std::size_t line = lines_.LineOf(caret_);
    const QTextLine text =
        LayoutOf(line)->lineForTextPosition(static_cast<int>(caret_ - lines_.LineStart(line)));
    std::uint64_t end =
        lines_.LineStart(line) + static_cast<std::uint64_t>(text.textStart() + text.textLength());
    // A wrapped row ends before the space it broke at, except the line's last row.
    if (text.lineNumber() + 1 < LayoutOf(line)->lineCount() && end > lines_.LineStart(line)) {
      --end;
    }
    return end;
  };
  // A character outside the basic plane takes two UTF-16 units, and the caret must not stop
  // between them. With such a pair at 5 and 6, the unit before 7 is a low surrogate, so the step
  // goes to 5.
  const auto previous = [this] {
    if (caret_ == 0)
      return std::uint64_t{0};
    const std::u16string unit = lines_.Text(caret_ - 1, caret_);
    std::uint64_t to = caret_ - 1;
    if (to > 0 && !unit.empty() && QChar::isLowSurrogate(unit[0]))
      --to;
    return to;
  };
  // The same forwards: a high surrogate at the caret makes the step two units, cut to the length
  // of the text.
  const auto next = [this] {
    if (caret_ >= lines_.Length())
      return lines_.Length();
    const std::u16string unit = lines_.Text(caret_, caret_ + 1);
    std::uint64_t to = caret_ + 1;
    if (!unit.empty() && QChar::isHighSurrogate(unit[0]))
      to = std::min(to + 1, lines_.Length());
    return to;
  };
  const int page = std::max(1, viewport()->height() / rowHeight_);
  // The targets are functions so that only the matching one is worked out. They capture locals by
  // reference and must not outlive this call. "Line" entries mean a wrapped row, "block" entries
  // the whole line up to its break.
  const struct {
    K::StandardKey move;
    K::StandardKey select;
    std::function<std::uint64_t()> to;
  } moves[] = {
      {K::MoveToNextChar, K::SelectNextChar, next},
      {K::MoveToPreviousChar, K::SelectPreviousChar, previous},
      {K::MoveToNextWord, K::SelectNextWord, [&] { return WordEnd(caret_); }},
      {K::MoveToPreviousWord, K::SelectPreviousWord, [&] { return WordStart(caret_); }},
      {K::MoveToNextLine, K::SelectNextLine, [&] { return VerticalMove(1); }},
      {K::MoveToPreviousLine, K::SelectPreviousLine, [&] { return VerticalMove(-1); }},
      {K::MoveToNextPage, K::SelectNextPage, [&] { return VerticalMove(page); }},
      {K::MoveToPreviousPage, K::SelectPreviousPage, [&] { return VerticalMove(-page); }},
      {K::MoveToStartOfLine, K::SelectStartOfLine, lineStart},
      {K::MoveToEndOfLine, K::SelectEndOfLine, lineEnd},
      {K::MoveToStartOfBlock, K::SelectStartOfBlock,
       [&] { return lines_.LineStart(lines_.LineOf(caret_)); }},
      {K::MoveToEndOfBlock, K::SelectEndOfBlock,
       [&] {
         const std::size_t line = lines_.LineOf(caret_);
         return lines_.LineStart(line) + lines_.LineLength(line);
       }},
      {K::MoveToStartOfDocument, K::SelectStartOfDocument, [] { return std::uint64_t{0}; }},
      {K::MoveToEndOfDocument, K::SelectEndOfDocument, [&] { return lines_.Length(); }},
  };
  if (event->matches(K::SelectAll)) {
    SelectAll();
    return;
  }
  if (event->matches(K::Copy)) {
    Copy();
    return;
  }
  for (const auto& move : moves) {
    const bool select = event->matches(move.select);
    if (select || event->matches(move.move)) {
      MoveCaret(move.to(), select);
      // Only a selecting move offers its text as the primary selection; a plain move leaves the
      // earlier one there.
      if (select) {
        SetPrimarySelection();
      }
      return;
    }
  }
  if (readOnly_) {
    event->ignore();
    return;
  }
  if (event->matches(K::Cut)) {
    Cut();
  } else if (event->matches(K::Paste)) {
    Paste();
  } else if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier)) {
    // Without a selection, moving the anchor back selects the character before the caret, and the
    // empty insertion then deletes it. At position 0 the range is empty and Replace does nothing.
    // The other deleting keys work the same way with their own targets.
    if (!HasSelection()) {
      anchor_ = previous();
    }
    InsertAtCaret(QString());
  } else if (event->matches(K::Delete)) {
    if (!HasSelection()) {
      anchor_ = next();
    }
    InsertAtCaret(QString());
  } else if (event->matches(K::DeleteStartOfWord)) {
    if (!HasSelection()) {
      anchor_ = WordStart(caret_);
    }
    InsertAtCaret(QString());
  } else if (event->matches(K::DeleteEndOfWord)) {
    if (!HasSelection()) {
      anchor_ = WordEnd(caret_);
    }
    InsertAtCaret(QString());
  } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    InsertAtCaret(QStringLiteral("\n"));
  } else if (!event->text().isEmpty() &&
             (event->text()[0].isPrint() || event->text()[0] == QLatin1Char('\t')) &&
             (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) !=
                 Qt::ControlModifier) {
    // Ctrl with a key is a command, not text (Ctrl+Alt is AltGr on some keyboards).
    InsertAtCaret(event->text());
  } else {
    event->ignore();
  }
}

void LogBox::inputMethodEvent(QInputMethodEvent* event) {
  // Only committed text enters the document; the event is accepted in a read-only box too.
  if (!readOnly_ && !event->commitString().isEmpty()) {
    InsertAtCaret(event->commitString());
  }
  event->accept();
}

QVariant LogBox::inputMethodQuery(Qt::InputMethodQuery query) const {
  // Input methods get the caret's line as the surrounding text, so the positions are offsets in
  // that line. An anchor on another line is cut to the line's ends: for a line from 100 to 120, a
  // caret at 110 and an anchor at 40 are given as 10 and 0.
  const std::size_t line = lines_.LineOf(caret_);
  switch (query) {
    case Qt::ImEnabled:
      return !readOnly_;
    case Qt::ImCursorRectangle:
      // CaretRect is in viewport coordinates, while the query wants those of the box.
      return CaretRect().translated(viewport()->pos());
    case Qt::ImSurroundingText:
      return ToQString(lines_.Line(line));
    case Qt::ImCursorPosition:
      return static_cast<int>(caret_ - lines_.LineStart(line));
    case Qt::ImAnchorPosition:
      return static_cast<int>(std::clamp(anchor_, lines_.LineStart(line),
                                         lines_.LineStart(line) + lines_.LineLength(line)) -
                              lines_.LineStart(line));
    case Qt::ImCurrentSelection:
      return SelectedText();
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

// ---- Mouse ----

QRect LogBox::CaretRect() const {
  // Uses the layout even for a plain line, as it can turn any column into an x. The result is in
  // viewport pixels and may lie outside the view.
  const std::size_t line = lines_.LineOf(caret_);
  const int column = static_cast<int>(caret_ - lines_.LineStart(line));
  const QTextLine text = LayoutOf(line)->lineForTextPosition(column);
  const qreal x = kMargin + text.cursorToX(column);
  const qint64 top =
      RowTop(RowStartOf(line) + static_cast<std::uint64_t>(std::max(0, text.lineNumber())));
  return QRect(static_cast<int>(std::floor(x)), static_cast<int>(top), 1, rowHeight_);
}

std::uint64_t LogBox::PositionAt(QPoint point) const {
  // The reverse of RowTop. At a value of 10 and 16 pixels a row, y = kMargin + 20 gives 180 and so
  // row 11. Points above the text give the first row, and points below it the last.
  const qint64 content =
      point.y() - kMargin + static_cast<qint64>(verticalScrollBar()->value()) * rowHeight_;
  const auto row = static_cast<std::uint64_t>(std::clamp<qint64>(
      content < 0 ? 0 : content / rowHeight_, 0, static_cast<qint64>(rows_) - 1));
  const std::size_t line = LineOfRow(row);
  const QTextLine text = LayoutOf(line)->lineAt(static_cast<int>(row - RowStartOf(line)));
  return lines_.LineStart(line) + static_cast<std::uint64_t>(text.xToCursor(point.x() - kMargin));
}

std::size_t LogBox::LineAt(QPoint point) const {
  return lines_.LineOf(PositionAt(point));
}

void LogBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Lets mouseMoveEvent extend the selection until the button is released.
    selecting_ = true;
    MoveCaret(PositionAt(event->position().toPoint()),
              (event->modifiers() & Qt::ShiftModifier) != 0);
  } else if (event->button() == Qt::MiddleButton && !readOnly_) {
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
    // An empty primary selection leaves the caret and the present selection as they are.
    if (!text.isEmpty()) {
      SetSelection(PositionAt(event->position().toPoint()),
                   PositionAt(event->position().toPoint()));
      InsertAtCaret(text);
    }
  }
}

void LogBox::mouseMoveEvent(QMouseEvent* event) {
  if (selecting_ && (event->buttons() & Qt::LeftButton)) {
    const QPoint point = event->position().toPoint();
    QScrollBar* bar = verticalScrollBar();
    // Each move event beyond an edge scrolls one row. The position is read after that, so the
    // selection takes in the row just brought into view.
    if (point.y() < 0) {
      bar->setValue(bar->value() - 1);
    } else if (point.y() >= viewport()->height()) {
      bar->setValue(bar->value() + 1);
    }
    SetSelection(anchor_, PositionAt(point));
  }
}

void LogBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && selecting_) {
    selecting_ = false;
    // Done once at the end of the drag, as copying the whole selection at each move could be
    // costly.
    SetPrimarySelection();
  }
}

void LogBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    return;
  }
  const std::uint64_t at = PositionAt(event->position().toPoint());
  const std::size_t line = lines_.LineOf(at);
  const QString text = ToQString(lines_.Line(line));
  // Both ends spread from the click over word characters: in "foo bar", a click at 5 selects 4 to
  // 7. With no word character on either side they stay together, and only the caret is placed.
  auto from = static_cast<qsizetype>(at - lines_.LineStart(line));
  auto to = from;
  while (from > 0 && IsWordCharacter(text[from - 1]))
    --from;
  while (to < text.size() && IsWordCharacter(text[to]))
    ++to;
  SetSelection(lines_.LineStart(line) + static_cast<std::uint64_t>(from),
               lines_.LineStart(line) + static_cast<std::uint64_t>(to));
  SetPrimarySelection();
}

void LogBox::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* cut = menu.addAction(QStringLiteral("Cu&t"), this, &LogBox::Cut);
  // Whether an entry can be chosen is settled here, before exec, which returns once the menu is
  // closed.
  cut->setEnabled(HasSelection() && !readOnly_);
  menu.addAction(QStringLiteral("&Copy"), this, &LogBox::Copy)->setEnabled(HasSelection());
  menu.addAction(QStringLiteral("&Paste"), this, &LogBox::Paste)
      ->setEnabled(!readOnly_ && !QGuiApplication::clipboard()->text().isEmpty());
  menu.addAction(QStringLiteral("Delete"), this, [this] { InsertAtCaret(QString()); })
      ->setEnabled(HasSelection() && !readOnly_);
  menu.addSeparator();
  menu.addAction(QStringLiteral("Select All"), this, &LogBox::SelectAll)
      ->setEnabled(lines_.Length() > 0);
  menu.exec(event->globalPos());
}

void LogBox::SetPrimarySelection() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Not all platforms have a primary selection. An empty selection leaves the earlier contents
  // alone, so a plain click does not wipe them.
  if (HasSelection() && clipboard->supportsSelection()) {
    clipboard->setText(SelectedText(), QClipboard::Selection);
  }
}

// ---- Focus and the caret's blink ----

void LogBox::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  RestartBlink();
  // All of it, since the colours of text, background and highlight depend on the focus, not just
  // the caret.
  viewport()->update();
}

void LogBox::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  blink_.stop();
  caretShown_ = false;
  viewport()->update();
}

// Shows the caret and starts its cycle anew, so it stays visible while it moves. It only marks the
// caret's row; the callers show it.
void LogBox::RestartBlink() {
  if (!hasFocus()) {
    return;
  }
  const int flash = QGuiApplication::styleHints()->cursorFlashTime();
  // The flash time covers a full cycle, so 1000 ms gives a change every 500. Zero or less means no
  // blinking, and the caret stays shown.
  if (flash > 1) {
    blink_.start(flash / 2, this);
  } else {
    blink_.stop();
  }
  if (!caretShown_) {
    caretShown_ = true;
  }
  const std::uint64_t row = RowOf(caret_);
  MarkRows(row, row + 1);
}

void LogBox::timerEvent(QTimerEvent* event) {
  // Timers other than the blink belong to the base class.
  if (event->timerId() != blink_.timerId()) {
    QAbstractScrollArea::timerEvent(event);
    return;
  }
  caretShown_ = !caretShown_;
  // Only the caret's few pixels change.
  caretMarked_ = true;
  // While paints are held the mark waits, and EndFrame shows it with the rest.
  if (!held_) {
    ShowMarked();
  }
}

}  // namespace kelvaro::platform
