// Typing any text into a widget with real key events, one character a key, as a
// keyboard layout that has the character sends it (QTest's own typing takes ASCII only).
#pragma once

#include <QString>
#include <QTest>
#include <QWidget>

inline void TypeText(QWidget* widget, const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const bool pair = text[i].isHighSurrogate() && i + 1 < text.size();
    const QString key = text.mid(i, pair ? 2 : 1);
    const QChar c = text[i];
    const Qt::Key code = c.unicode() < 0x80 && c.isLetterOrNumber() ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Click, widget, code, key, Qt::NoModifier);
    if (pair) ++i;
  }
}
