// The dialog's controls: each pairs a Qt widget with the messages its Windows class answers.
#pragma once

#include "platform/window_object.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>

// A line edit that limits what the user enters the way an 8-bit edit control does: the
// limit counts bytes of the 8-bit text, and whatever the user puts in (typing, a paste,
// a drop, an input method) keeps only the whole characters that fit; text the program
// sets stays whole. A digits-only field ignores any other typed character.
class EditField : public QLineEdit {
  Q_OBJECT

 public:
  explicit EditField(QWidget* parent);

  int limit() const { return limit_; }
  void setLimit(int limit) { limit_ = limit; }
  void setDigitsOnly(bool digitsOnly) { digitsOnly_ = digitsOnly; }
  void setWholeText(const QString& text);

  // The user's change from the text before it to `text`, cut to the limit; `cursor` is
  // where the change left the cursor. Called by the field's validator.
  void fitToLimit(QString& text, int& cursor) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rememberState();
  void rememberPlace();

  int limit_;
  bool digitsOnly_ = false;
  bool programSets_ = false;
  // The text and the place an insertion goes (selection start, or the cursor) as they
  // were before the change now being checked: kept from the signals that end every
  // change and every move.
  QString textBefore_;
  int placeBefore_ = 0;
};

// An auto radio button: a click always checks it (never unchecks); the rest of its group
// is unchecked by the group, not by Qt's sibling rule.
class AutoRadioButton : public QRadioButton {
  Q_OBJECT

 public:
  AutoRadioButton(const QString& text, QWidget* parent);

 protected:
  void nextCheckState() override { setChecked(true); }
};

// Push buttons and auto radio buttons. Both report a click; a radio button first
// unchecks the others in its group, as Windows does before it notifies the dialog.
class ButtonControl : public WindowObject {
  Q_OBJECT

 public:
  // `radioGroup` is null for a push button.
  ButtonControl(QAbstractButton* button, int id, Dialog* dialog, QButtonGroup* radioGroup);

  bool isPushButton() const { return radioGroup_ == nullptr; }
  void press() { button_->click(); }

  QString text() const override { return button_->text(); }
  void setText(const QString& text) override { button_->setText(text); }
  LRESULT message(UINT msg, WPARAM wParam, LPARAM lParam) override;

 signals:
  void clicked(WindowObject* button);

 private slots:
  void onClicked();

 private:
  QAbstractButton* button_;
  QButtonGroup* radioGroup_;
};

// A group box: a frame and a title, nothing more.
class GroupBoxControl : public WindowObject {
  Q_OBJECT

 public:
  GroupBoxControl(QGroupBox* box, int id, Dialog* dialog) : WindowObject(box, id, dialog), box_(box) {}
  QString text() const override { return box_->title(); }
  void setText(const QString& text) override { box_->setTitle(text); }

 private:
  QGroupBox* box_;
};

class LabelControl : public WindowObject {
  Q_OBJECT

 public:
  LabelControl(QLabel* label, int id, Dialog* dialog) : WindowObject(label, id, dialog), label_(label) {}
  QString text() const override { return label_->text(); }
  void setText(const QString& text) override;

 private:
  QLabel* label_;
};

class EditControl : public WindowObject {
  Q_OBJECT

 public:
  EditControl(EditField* field, int id, Dialog* dialog) : WindowObject(field, id, dialog), field_(field) {}
  QString text() const override { return field_->text(); }
  void setText(const QString& text) override;
  LRESULT message(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  EditField* field_;
};

// The progress bar keeps its range and position as the Windows control does (16-bit
// range, position clamped into it); the Qt bar only shows them.
class ProgressControl : public WindowObject {
  Q_OBJECT

 public:
  ProgressControl(QProgressBar* bar, int id, Dialog* dialog, const QString& text);
  QString text() const override { return text_; }
  void setText(const QString& text) override { text_ = text; }
  LRESULT message(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  int clamped(int pos) const;
  void show();

  QProgressBar* bar_;
  QString text_;  // a progress bar has window text but never shows it
  int low_ = 0;
  int high_ = 100;
  int pos_ = 0;
};
