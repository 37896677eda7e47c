// MessageBoxA: a Qt message box with one OK button, modal to its owner only.
#include "platform/busy_painter.h"
#include "platform/layer_errors.h"
#include "platform/test_seams.h"
#include "platform/window_object.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>

#include <cstdio>

namespace {

std::vector<RecordedMessageBox>* g_recorder = nullptr;

}  // namespace

void TestSeam_RecordMessageBoxes(std::vector<RecordedMessageBox>* recorder) { g_recorder = recorder; }

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  const UINT icon = uType & MB_ICONMASK;
  if ((uType & ~static_cast<UINT>(MB_ICONMASK)) != MB_OK || (icon != 0 && icon != MB_ICONINFORMATION)) {
    ReportLayerError(QStringLiteral("MessageBoxA: type 0x%1 is not supported (MB_OK, optionally with "
                                    "MB_ICONINFORMATION)")
                         .arg(uType, 0, 16));
    return 0;
  }
  WindowObject* owner = WindowObject::fromHandle(hWnd);
  if (hWnd && !owner) {
    ReportLayerError(QStringLiteral("MessageBoxA: the owner handle is not a window"));
    return 0;
  }
  const char* text = lpText ? lpText : "";
  const char* caption = lpCaption ? lpCaption : "Error";  // Windows' title for a box without one
  if (g_recorder) {
    g_recorder->push_back({hWnd, text, caption, uType});
    return IDOK;
  }
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // No widgets without an application; the message must still reach someone.
    std::fprintf(stderr, "%s: %s\n", caption, text);
    return IDOK;
  }

  QWidget* ownerWindow = owner ? owner->widget()->window() : nullptr;
  QString body = QString::fromLocal8Bit(text);
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QPointer<QMessageBox> box = new QMessageBox(icon ? QMessageBox::Information : QMessageBox::NoIcon,
                                              QString::fromLocal8Bit(caption), body, QMessageBox::Ok, ownerWindow);
  box->setTextFormat(Qt::PlainText);
  // An owned box blocks its owner; an ownerless one blocks nothing, yet the call still
  // waits for it, in a loop of its own.
  box->setWindowModality(ownerWindow ? Qt::WindowModal : Qt::NonModal);
  DropInputMadeWhileBusy();
  QEventLoop loop;
  QObject::connect(box, &QDialog::finished, &loop, &QEventLoop::quit);
  QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
  box->show();
  // A new box takes the focus, owned or not, so that Enter answers it.
  box->raise();
  box->activateWindow();
  loop.exec();
  delete box;
  return IDOK;
}
