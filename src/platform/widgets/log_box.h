// LogBox: the multi-line edit box that worker threads append log lines to.
//
// A view of its own over a compact line store (LogLines): the text is kept as UTF-8 with two
// offsets a line, and only the lines shown (and those a selection or a copy reads) are laid out,
// into a small cache of layouts that a paint or a caret movement reuses. Every row of text is a
// whole number of pixels high, so scrolling by rows moves the pixels already shown to exactly
// where a paint of the whole box would put them: an append that scrolls the view moves what is
// shown and paints only the rows that changed or came into view.
//
// Most lines are short and of printable ASCII: such a line, when the font shapes each pair of its
// characters as it shapes them apart, or only kerns them (no ligature, nothing moved off the
// baseline), is drawn from the glyphs, advances and kerns known for the font and takes one row
// without being laid out. A line with anything else (other characters, a joined pair, a width near
// the row's, the caret or a selection on it) takes the general layout.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QScrollBar>
#include <QString>
#include <QTextLayout>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/widgets/edit_box.h"
#include "platform/widgets/log_lines.h"
#include "platform/widgets/window_call_queue.h"

class QSocketNotifier;
class QTimer;

namespace kelvaro::platform {

// The log box's vertical scroll bar: painted only when its picture changes, and in bands low
// enough that the raster engine fills them on the window's thread (it hands fills of more rows to
// its thread pool, which costs more in wake-ups than the fill itself).
class LogScrollBar : public QScrollBar {
 public:
  explicit LogScrollBar(QWidget* parent = nullptr) : QScrollBar(Qt::Vertical, parent) {}

  // Rows of pixels painted at once: the most the raster engine fills on the calling thread (it
  // splits a fill of 96 rows or more across its pool). The bar in the window is two bands high, and
  // each band is a whole draw of the style's control, so fewer bands make a cheaper paint.
  static constexpr int kBandRows = 95;

  // While a batch is open, changes of the range and value only take effect on the picture when
  // the last one closes: the box sets both for each line, and the picture in between (the handle
  // off the end for a moment) is never shown.
  class Batch {
   public:
    explicit Batch(QScrollBar* bar) : bar_(static_cast<LogScrollBar*>(bar)) { ++bar_->batches_; }
    ~Batch() { bar_->EndBatch(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    LogScrollBar* bar_;
  };

 protected:
  void sliderChange(SliderChange change) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Picture {
    QRect handle;
    bool enabled = true;
    int ends = 0;
    bool operator==(const Picture&) const = default;
  };
  Picture PictureNow() const;
  void EndBatch();
  // Asks for a paint of what changed in the picture since it was last painted.
  void ShowChanges();

  Picture painted_;
  int batches_ = 0;
  QImage band_;  // one band of the picture, drawn before it goes onto the widget
};

class LogBox : public QAbstractScrollArea {
  Q_OBJECT

 public:
  enum LineWrapMode { NoWrap, WidgetWidth };

  // The blank margin around the text, in pixels.
  static constexpr int kMargin = 4;
  // Laid-out lines kept for paints and caret movements: a few screenfuls at the box's size.
  static constexpr std::size_t kLayoutsKept = 96;

  explicit LogBox(QWidget* parent = nullptr);
  ~LogBox() override;

  // A handle for other threads; it stays safe to use after the box is gone (appends are dropped).
  EditBoxHandle Handle() const;

  // On the window's thread: caret to the end with nothing selected, scroll it into view, insert
  // `text` there without an undo record.
  //
  // The box is painted no more often than the display refreshes: the first append after a quiet
  // frame is painted at once, later ones in the same frame together when it ends. Its text, caret
  // and scroll position are always up to date.
  void AppendAtEnd(const QString& text);

  // On the window's thread, while it waits for threads that may be appending: carries out their
  // appends as they come, for about `timeout`.
  void ServeAppendsFor(std::chrono::milliseconds timeout);
  // Drops every append not carried out yet and every later one.
  void CloseAppends();

  // The text and what the user does with it. Positions count UTF-16 units from the start of the
  // text, each line break one unit.
  QString toPlainText() const;
  std::uint64_t Length() const { return lines_.Length(); }
  std::size_t LineCount() const { return lines_.LineCount(); }
  std::uint64_t CaretPosition() const { return caret_; }
  std::uint64_t AnchorPosition() const { return anchor_; }
  bool HasSelection() const { return caret_ != anchor_; }
  QString SelectedText() const;
  // Selects [anchor, caret) (or the other way round); the caret is where typing goes.
  void SetSelection(std::uint64_t anchor, std::uint64_t caret);
  void SelectAll();
  // As the user types or pastes: replaces the selection, or inserts at the caret.
  void InsertAtCaret(const QString& text);
  void EnsureCaretVisible();
  void Copy() const;
  void Cut();
  void Paste();
  void SetText(const QString& text);
  void Clear();
  // Where the caret is drawn, and the line and position at a point, in the viewport's pixels.
  QRect CaretRect() const;
  std::uint64_t PositionAt(QPoint point) const;
  std::size_t LineAt(QPoint point) const;
  // Rows of text, wrapped lines counting each of their rows.
  std::uint64_t RowCount() const { return rows_; }

  bool isReadOnly() const { return readOnly_; }
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  LineWrapMode lineWrapMode() const { return WidgetWidth; }

  // The heap bytes of the text store and of the layouts kept.
  std::size_t StoreBytes() const { return lines_.HeapBytes() + wraps_.capacity() * sizeof(Wrap); }
  std::size_t LayoutsKept() const { return layouts_.size(); }

  // Whether lines of printable ASCII may be drawn from the font's known glyphs (the default);
  // with false every line takes the general layout, which is what the other draws must match.
  void SetPlainLines(bool allowed);

 signals:
  void textChanged();
  // `added` UTF-16 units came in at `position` in place of `removed` ones. Emitted as soon as the
  // text is in, before the box's rows and scroll bar follow; textChanged comes after both.
  void contentsChange(qint64 position, qint64 removed, qint64 added);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  struct Kept {
    std::size_t line = 0;
    std::uint64_t used = 0;
    std::unique_ptr<QTextLayout> layout;
  };

  struct PlainGlyphs;

  void Replace(std::uint64_t from, std::uint64_t to, const QString& text);
  // The font's glyphs for plain lines, learnt as lines bring characters and pairs not seen yet;
  // nullptr while plain lines are not allowed.
  PlainGlyphs* Plain() const;
  // Whether the line is drawn from the font's glyphs in one row; with `fill`, its glyphs and
  // their places go into plainRun_.
  bool PlainRow(std::size_t line, bool fill) const;
  // The line's layout at the present width, from the cache or laid out now.
  QTextLayout* LayoutOf(std::size_t line) const;
  void ForgetLayoutsFrom(std::size_t line);
  int TextWidth() const;
  std::uint64_t RowsOfLine(std::size_t line) const;
  // Counts every line's rows anew (the width or the font changed).
  void CountRows();
  // Sums the wrapped lines' rows up into their entries and rows_.
  void SumWraps();
  std::uint64_t RowStartOf(std::size_t line) const;
  std::size_t LineOfRow(std::uint64_t row) const;
  std::uint64_t RowOf(std::uint64_t position) const;
  // The row's top in the viewport's pixels.
  qint64 RowTop(std::uint64_t row) const;
  void UpdateScrollBar();

  // Paints: what changed is marked in rows of the text, and shown by MarkShown once the frame
  // allows it (moving the pixels by the rows the view scrolled and painting the rows marked).
  void MarkRows(std::uint64_t from, std::uint64_t to);
  void MarkSelection();
  void MarkAll();
  void ShowMarked();
  void CoalescePaints();
  void EndFrame();

  void MoveCaret(std::uint64_t position, bool keepAnchor);
  std::uint64_t VerticalMove(int rows) const;
  std::uint64_t WordStart(std::uint64_t position) const;
  std::uint64_t WordEnd(std::uint64_t position) const;
  void RestartBlink();
  void SetPrimarySelection() const;

  std::shared_ptr<WindowCallQueue> calls_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* frame_ = nullptr;                          // ends a frame whose paints are held
  bool held_ = false;                                // paints held until the frame ends
  std::chrono::steady_clock::time_point lastShown_;  // when appends were last let paint

  LogLines lines_;
  // The lines that wrap at the present width (a line that fits takes one row and costs nothing
  // here), in order: the rows a line takes beyond its first, and those of the wrapped lines before.
  struct Wrap {
    std::size_t line = 0;
    std::uint64_t extra = 0;
    std::uint64_t extraBefore = 0;
  };
  std::vector<Wrap> wraps_;
  std::uint64_t rows_ = 1;
  int rowHeight_ = 1;
  int laidOutWidth_ = -1;
  mutable std::vector<Kept> layouts_;
  mutable std::uint64_t uses_ = 0;
  bool plainAllowed_ = true;
  mutable std::unique_ptr<PlainGlyphs> plain_;  // for the present font
  // Scratch for a plain line's bytes, glyphs and their places: reused from line to line.
  mutable std::string lineBytes_;
  mutable QList<quint32> plainGlyphs_;
  mutable QList<QPointF> plainPlaces_;

  // The picture of the plain row that a paint drew last from an image of its own, kept so that the
  // next one (a line at the end is most often the one before with a few digits changed) blends only
  // the glyphs that differ from it and copies the rest.
  struct RowPicture {
    QImage image;  // the row, the whole viewport wide, as a paint of it would leave it
    QList<quint32> glyphs;
    QList<QPointF> places;
    std::vector<std::pair<int, int>> reach;  // the pixel columns each glyph may touch, [from, to)
    QRgb base = 0;
    QRgb text = 0;
    qreal x = 0;
    int hints = 0;                   // the painter's render hints
    const void* glyphsOf = nullptr;  // the PlainGlyphs the glyphs came from
  };
  // Draws the plain row in plainGlyphs_ and plainPlaces_ into rowPicture_; false when it cannot
  // be drawn so that the image shows what drawing the glyphs on `painter` would (then the image
  // is forgotten).
  bool DrawRowPicture(const QPainter& painter, qreal x, QColor base, QColor text);
  RowPicture rowPicture_;
  std::map<quint32, QRectF> inks_;  // the glyphs' ink, for plain_'s raw font

  std::uint64_t caret_ = 0;
  std::uint64_t anchor_ = 0;
  std::uint64_t lastAdded_ = 0;  // UTF-16 units the last Replace put in
  bool readOnly_ = false;
  bool caretShown_ = false;
  QBasicTimer blink_;
  bool selecting_ = false;  // a mouse button is down over the text
  QString preedit_;         // an input method's text not committed yet

  // What the viewport's pixels show: the scroll bar's value they were painted at, and the rows
  // marked since.
  int shownValue_ = 0;
  bool markedAll_ = false;
  bool caretMarked_ = false;  // the caret blinked
  std::uint64_t markedFrom_ = UINT64_MAX;
  std::uint64_t markedTo_ = 0;
};

}  // namespace kelvaro::platform
