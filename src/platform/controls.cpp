// Controls: widget behaviour Windows has and Qt lacks, and each class's messages.
#include "platform/controls.h"

#include "platform/dialog.h"

#include <QKeyEvent>
#include <QTextBoundaryFinder>
#include <QValidator>

#include <algorithm>
#include <limits>

namespace {

// An edit control's limit before EM_LIMITTEXT, and the one EM_LIMITTEXT 0 sets.
const int kDefaultEditLimit = 32767;
const int kLargestEditLimit = 0x7FFFFFFE;

bool IsTypedText(const QKeyEvent* event) {
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const QString text = event->text();
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

bool IsDigits(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Bytes in the 8-bit text the program reads (GetDlgItemTextA's encoding).
qsizetype EightBitSize(const QString& text) { return text.toLocal8Bit().size(); }

// The longest start of `text` in whole characters (as the user sees them, so an accent
// stays with its letter) that takes at most `room` bytes.
QString FittingStart(const QString& text, qsizetype room) {
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  qsizetype used = 0;
  for (qsizetype next = characters.toNextBoundary(); next > 0; next = characters.toNextBoundary()) {
    used += EightBitSize(text.mid(end, next - end));
    if (used > room) break;
    end = next;
  }
  return text.left(end);
}

// Every change the user makes passes through here before it shows.
class LimitValidator : public QValidator {
 public:
  explicit LimitValidator(EditField* field) : QValidator(field), field_(field) {}
  State validate(QString& text, int& cursor) const override {
    field_->fitToLimit(text, cursor);
    return Acceptable;  // never Invalid: Qt would then stop undoing later changes
  }

 private:
  EditField* field_;
};

}  // namespace

EditField::EditField(QWidget* parent) : QLineEdit(parent), limit_(kDefaultEditLimit) {
  // The limit is the validator's, in bytes; Qt's own, in characters, must never cut.
  setMaxLength(std::numeric_limits<int>::max());
  setValidator(new LimitValidator(this));
  connect(this, &QLineEdit::textChanged, this, &EditField::rememberState);
  connect(this, &QLineEdit::cursorPositionChanged, this, &EditField::rememberPlace);
  connect(this, &QLineEdit::selectionChanged, this, &EditField::rememberPlace);
}

void EditField::setWholeText(const QString& text) {
  programSets_ = true;
  setText(text);
  programSets_ = false;
}

void EditField::rememberState() {
  textBefore_ = text();
  placeBefore_ = hasSelectedText() ? selectionStart() : cursorPosition();
}

void EditField::rememberPlace() {
  // Qt moves the cursor in the middle of some changes (an input method's); the place
  // before a change is only the one seen while the text is still the old one.
  if (text() == textBefore_) rememberState();
}

void EditField::fitToLimit(QString& text, int& cursor) const {
  if (programSets_) return;
  const qsizetype size = EightBitSize(text);
  // Within the limit, or no longer than a text the program set beyond it.
  if (size <= limit_ || size <= EightBitSize(textBefore_)) return;

  // An insertion at the remembered place ends at the cursor: before it what was before
  // the place, after it what was at the end.
  const QString& before = textBefore_;
  const int at = placeBefore_;
  const qsizetype tail = text.size() - cursor;
  const bool insertion = at <= cursor && at <= before.size() && tail >= 0 && tail <= before.size() - at &&
                         QStringView(text).left(at) == QStringView(before).left(at) &&
                         QStringView(text).right(tail) == QStringView(before).right(tail);
  if (!insertion) {
    // A change of another shape that would pass the limit is not made at all.
    text = before;
    cursor = std::min(at, static_cast<int>(before.size()));
    return;
  }
  const QString head = text.left(at);
  const QString end = text.right(tail);
  const QString kept = FittingStart(text.mid(at, cursor - at), limit_ - EightBitSize(head) - EightBitSize(end));
  text = head + kept + end;
  cursor = at + static_cast<int>(kept.size());
}

void EditField::keyPressEvent(QKeyEvent* event) {
  if (digitsOnly_ && IsTypedText(event) && !IsDigits(event->text())) {
    event->accept();  // swallowed, as the edit control does
    return;
  }
  QLineEdit::keyPressEvent(event);
}

AutoRadioButton::AutoRadioButton(const QString& text, QWidget* parent) : QRadioButton(text, parent) {
  setAutoExclusive(false);
}

ButtonControl::ButtonControl(QAbstractButton* button, int id, Dialog* dialog, QButtonGroup* radioGroup)
    : WindowObject(button, id, dialog), button_(button), radioGroup_(radioGroup) {
  if (radioGroup_) radioGroup_->addButton(button_);
  connect(button_, &QAbstractButton::clicked, this, &ButtonControl::onClicked);
}

void ButtonControl::onClicked() {
  if (radioGroup_) {
    for (QAbstractButton* other : radioGroup_->buttons()) {
      if (other != button_) other->setChecked(false);
    }
  }
  emit clicked(this);
}

LRESULT ButtonControl::message(UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case BM_GETCHECK:
      return button_->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
      // Only this button changes: Windows leaves the rest of the group alone here.
      if (button_->isCheckable()) button_->setChecked(wParam == BST_CHECKED);
      return 0;
  }
  return 0;
}

void LabelControl::setText(const QString& text) { label_->setText(text); }

void EditControl::setText(const QString& text) { field_->setWholeText(text); }

LRESULT EditControl::message(UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case EM_LIMITTEXT:
      field_->setLimit(wParam == 0 || wParam > static_cast<WPARAM>(kLargestEditLimit)
                           ? kLargestEditLimit
                           : static_cast<int>(wParam));
      return 0;
    case EM_GETLIMITTEXT:
      return field_->limit();
  }
  return 0;
}

ProgressControl::ProgressControl(QProgressBar* bar, int id, Dialog* dialog, const QString& text)
    : WindowObject(bar, id, dialog), bar_(bar), text_(text) {
  bar_->setTextVisible(false);
  show();
}

int ProgressControl::clamped(int pos) const {
  return std::clamp(pos, std::min(low_, high_), std::max(low_, high_));
}

void ProgressControl::show() {
  // Qt draws a busy bar when min == max; Windows draws an empty one.
  const int low = std::min(low_, high_);
  bar_->setRange(low, std::max(std::max(low_, high_), low + 1));
  bar_->setValue(pos_);
}

LRESULT ProgressControl::message(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case PBM_SETRANGE: {
      const LRESULT previous = MAKELPARAM(low_, high_);
      low_ = LOWORD(lParam);
      high_ = HIWORD(lParam);
      pos_ = clamped(pos_);
      show();
      return previous;
    }
    case PBM_SETPOS: {
      const int previous = pos_;
      pos_ = clamped(static_cast<int>(wParam));
      if (pos_ != previous) {
        bar_->setValue(pos_);
        dialog()->keepPainted(bar_);
      }
      return previous;
    }
    case PBM_GETPOS:
      return pos_;
    case PBM_GETRANGE:
      if (lParam) {
        PBRANGE* range = reinterpret_cast<PBRANGE*>(lParam);
        range->iLow = low_;
        range->iHigh = high_;
      }
      return wParam ? low_ : high_;
  }
  return 0;
}
