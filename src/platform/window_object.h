// A window the program addresses by handle (the dialog or one of its controls), and
// the table that turns handles back into windows and spots stale ones.
#pragma once

#include "platform/win_api.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class Dialog;

class WindowObject : public QObject {
  Q_OBJECT

 public:
  // Registers a fresh handle for `widget`; the object lives as long as the widget.
  WindowObject(QWidget* widget, int id, Dialog* dialog);
  ~WindowObject() override;

  HWND handle() const { return handle_; }
  int id() const { return id_; }
  QWidget* widget() const { return widget_; }
  Dialog* dialog() const { return dialog_; }

  // The window text the program reads and writes (GetDlgItemTextA, SetDlgItemTextA).
  virtual QString text() const = 0;
  virtual void setText(const QString& text) = 0;

  // One message for this window; messages it doesn't know return 0.
  virtual LRESULT message(UINT msg, WPARAM wParam, LPARAM lParam);

  // Takes the handle out of service: from now on calls on it fail. Handles are never
  // reused, so an old one can't reach a newer window.
  void retire();

  static WindowObject* fromHandle(HWND hwnd);
  static WindowObject* fromWidget(const QWidget* widget);

 private:
  HWND handle_;
  int id_;
  QPointer<QWidget> widget_;
  const QWidget* widgetKey_;  // the widget's address, still usable while it dies
  Dialog* dialog_;
};
