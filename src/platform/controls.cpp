// Controls: widget behaviour Windows has and Qt lacks, and each class's messages.
#include "platform/controls.h"

#include "platform/dialog.h"

#include <QKeyEvent>

#include <algorithm>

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

}  // namespace

EditField::EditField(QWidget* parent) : QLineEdit(parent), limit_(kDefaultEditLimit) {
  setMaxLength(limit_);
  connect(this, &QLineEdit::textChanged, this, &EditField::fitMaxLength);
}

void EditField::setLimit(int limit) {
  limit_ = limit;
  fitMaxLength();
}

void EditField::setWholeText(const QString& text) {
  // QLineEdit would cut the text at maxLength; an edit control keeps it all.
  setMaxLength(std::max(limit_, static_cast<int>(text.size())));
  setText(text);
}

void EditField::fitMaxLength() {
  // Text longer than the limit (set by the program) stays; the user can only shorten it.
  setMaxLength(std::max(limit_, static_cast<int>(text().size())));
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
