// Dialog units to pixels, window flags from styles, and one widget per template item.
#include "platform/dialog_builder.h"

#include "platform/controls.h"
#include "platform/dialog.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

namespace {

// Dialog units: x is a quarter of the font's average character width, y an eighth of
// its height, each rounded as Windows' MulDiv rounds. The average is Windows' own for
// dialogs, over the 52 Latin letters; the font's declared average is narrower than the
// text really is, and labels sized with it cut their own text off.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Averages over 26 letter pairs, then halves with rounding: 338 pixels give 13 per pair and
    // (13 + 1) / 2 = 7, which is 6.5 rounded up.
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
  }
  int x(int units) const { return scale(units, baseX_, 4); }
  int y(int units) const { return scale(units, baseY_, 8); }
  // Size is scaled apart from position, so a right edge can differ by a pixel from the scaled sum.
  // With baseX_ 6, x(1) + x(1) is 4 while x(2) is 3.
  QRect rect(int x0, int y0, int cx, int cy) const { return QRect(x(x0), y(y0), x(cx), y(cy)); }

 private:
  static int scale(int units, int base, int per) {
    const int product = units * base;
    // Halves round away from zero on both sides. For 7 units, base 6, per 4: (42 + 2) / 4 = 11,
    // and -7 units give -11. Negative products are negated first because integer division
    // truncates toward zero.
    return product >= 0 ? (product + per / 2) / per : -((-product + per / 2) / per);
  }
  int baseX_;
  int baseY_;
};

// A null pointer becomes an empty string, so template fields may be left null.
QString Text(LPCSTR text) { return QString::fromLocal8Bit(text ? text : ""); }

QString Describe(const DialogTemplate& dialog, int index, const DialogItemTemplate& item) {
  return QStringLiteral("dialog %1, item %2 (id %3)").arg(dialog.resourceId).arg(index).arg(item.id);
}

enum class Kind { PushButton, RadioButton, GroupBox, Edit, Static, Progress, Unknown };

// Class names match without regard to case, and the button type is looked at only for BUTTON.
// Anything not listed becomes Unknown, which Check() turns into an error.
Kind KindOf(const DialogItemTemplate& item) {
  const QString cls = Text(item.windowClass);
  const DWORD type = item.style & BS_TYPEMASK;
  if (cls.compare(QLatin1String("BUTTON"), Qt::CaseInsensitive) == 0) {
    // BS_PUSHBUTTON is zero, so a button with no type bits at all lands here.
    if (type == BS_PUSHBUTTON) return Kind::PushButton;
    if (type == BS_AUTORADIOBUTTON) return Kind::RadioButton;
    if (type == BS_GROUPBOX) return Kind::GroupBox;
    return Kind::Unknown;
  }
  if (cls.compare(QLatin1String("EDIT"), Qt::CaseInsensitive) == 0) return Kind::Edit;
  if (cls.compare(QLatin1String("STATIC"), Qt::CaseInsensitive) == 0) return Kind::Static;
  if (cls.compare(QLatin1String(PROGRESS_CLASSA), Qt::CaseInsensitive) == 0) return Kind::Progress;
  return Kind::Unknown;
}

// The style bits of each class (the low word) that the layer understands.
DWORD KnownClassStyles(Kind kind) {
  switch (kind) {
    case Kind::PushButton:
    case Kind::RadioButton:
    // The whole type mask may pass, since KindOf() has already narrowed the type to one of these
    // three.
    case Kind::GroupBox: return BS_TYPEMASK | BS_FLAT;
    // ES_LEFT is zero, like SS_LEFT below, and adds no bit. A static control or a progress bar
    // therefore accepts no class style bits whatever.
    case Kind::Edit: return ES_LEFT | ES_AUTOHSCROLL | ES_NUMBER;
    case Kind::Static: return SS_LEFT;
    default: return 0;
  }
}

// Goes through the items before any widget is created, so a refusal leaves nothing to clean up. It
// stops at the first problem and writes `error` only then.
bool Check(const DialogTemplate& dialog, QString* error) {
  for (int i = 0; i < dialog.itemCount; ++i) {
    const DialogItemTemplate& item = dialog.items[i];
    const Kind kind = KindOf(item);
    if (kind == Kind::Unknown) {
      // Unknown has two causes, a wrong button type or a wrong class, and each gets its own
      // message.
      const bool button = Text(item.windowClass).compare(QLatin1String("BUTTON"), Qt::CaseInsensitive) == 0;
      *error = button ? QStringLiteral("%1: button type 0x%2 is not supported (push button, auto radio "
                                       "button or group box only)")
                            .arg(Describe(dialog, i, item))
                            .arg(item.style & BS_TYPEMASK, 0, 16)
                      : QStringLiteral("%1: window class \"%2\" is not supported (BUTTON, EDIT, STATIC, %3)")
                            .arg(Describe(dialog, i, item), Text(item.windowClass), QLatin1String(PROGRESS_CLASSA));
      return false;
    }
    // Only the low word is checked; the general WS_ bits in the high word pass unreported. An edit
    // with ES_NUMBER (0x2000) and ES_PASSWORD (0x20) is refused with 0x20 in the message.
    const DWORD unknown = (item.style & 0xFFFF) & ~KnownClassStyles(kind);
    if (unknown) {
      *error = QStringLiteral("%1: style bits 0x%2 are not supported for \"%3\"")
                   .arg(Describe(dialog, i, item))
                   .arg(unknown, 0, 16)
                   .arg(Text(item.windowClass));
      return false;
    }
  }
  return true;
}

Qt::WindowFlags FlagsFor(DWORD style) {
  // CustomizeWindowHint turns off Qt's default decorations, so the window gets just the ones the
  // style asks for below.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME. Both must be set, or a window with a mere
  // border would get a title bar.
  if ((style & WS_CAPTION) == WS_CAPTION) flags |= Qt::WindowTitleHint;
  if (style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  // For a top-level window these two bits are the minimise and maximise boxes.
  if (style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
  if (style & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
  return flags;
}

void Place(QWidget* view, const DialogTemplate& dialog, const DialogUnits& units, QWidget* owner) {
  QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  if (dialog.style & DS_CENTER) {
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // Needs the view's final size, so BuildDialog() fixes the size before it calls this.
    view->move(area.center() - QPoint(view->width() / 2, view->height() / 2));
  } else {
    // The template's position counts from the owner's top-level window, or from the screen origin
    // when there is no owner.
    const QPoint origin = owner ? owner->window()->geometry().topLeft() : QPoint(0, 0);
    view->move(origin + QPoint(units.x(dialog.x), units.y(dialog.y)));
  }
}

QWidget* MakeWidget(Kind kind, const DialogItemTemplate& item, QWidget* parent) {
  const QString text = Text(item.text);
  switch (kind) {
    case Kind::PushButton: {
      auto* button = new QPushButton(text, parent);
      // Dialog::onEnterPressed() decides what Enter does, so Qt's own default-button handling is
      // kept out.
      button->setAutoDefault(false);
      button->setDefault(false);
      return button;
    }
    case Kind::RadioButton:
      return new AutoRadioButton(text, parent);
    case Kind::GroupBox:
      return new QGroupBox(text, parent);
    case Kind::Edit: {
      auto* field = new EditField(parent);
      field->setFrame(item.style & WS_BORDER);
      field->setDigitsOnly(item.style & ES_NUMBER);
      // setWholeText() bypasses the byte limit that applies to the user's changes, so the
      // template's text is never cut.
      field->setWholeText(text);
      return field;
    }
    case Kind::Static: {
      auto* label = new QLabel(parent);
      // Otherwise Qt would guess the format and could render text that looks like markup as rich
      // text.
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setText(text);
      return label;
    }
    case Kind::Progress:
      return new QProgressBar(parent);
    case Kind::Unknown:
      break;
  }
  return nullptr;
}

Qt::FocusPolicy FocusFor(Kind kind, DWORD style) {
  switch (kind) {
    case Kind::PushButton:
    case Kind::RadioButton:
    case Kind::Edit:
      // StrongFocus includes the TabFocus bit that Dialog::firstTabStop() tests. Without
      // WS_TABSTOP a control can still take the focus by a click, but Tab passes it by.
      return (style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus;
    default:
      return Qt::NoFocus;  // frames, labels and bars never take the focus
  }
}

}  // namespace

QFont DialogFont(const DialogTemplate& dialog) {
  const QString family = Text(dialog.fontName);
  // A missing or negative size falls back to 8 points.
  const int points = dialog.fontPointSize > 0 ? dialog.fontPointSize : 8;
  if (!family.isEmpty() && QFontDatabase::hasFamily(family)) return QFont(family, points);
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(points);
  return font;
}

Dialog* BuildDialog(const DialogTemplate& dialog, QWidget* owner, DLGPROC proc, QString* error) {
  if (!Check(dialog, error)) return nullptr;

  auto* view = new DialogView(owner, FlagsFor(dialog.style));
  // The same font sets the view's text and the dialog units, so the controls' sizes follow the
  // text they hold.
  const QFont font = DialogFont(dialog);
  view->setFont(font);
  view->setWindowTitle(Text(dialog.caption));
  const DialogUnits units(font);
  view->setFixedSize(units.x(dialog.cx), units.y(dialog.cy));
  Place(view, dialog, units, owner);

  // Created before the loop because each control takes its dialog in the constructor.
  auto* result = new Dialog(view, proc);
  // Radio groups run from one WS_GROUP item to the next, as Windows counts them.
  QButtonGroup* radioGroup = nullptr;
  QList<QWidget*> frames;
  for (int i = 0; i < dialog.itemCount; ++i) {
    const DialogItemTemplate& item = dialog.items[i];
    // Tested before the item's kind, so a WS_GROUP item of any kind ends the run, and a radio
    // button carrying it starts a new group. Four radio buttons with the style on the first and
    // third make two groups of two.
    if (item.style & WS_GROUP) radioGroup = nullptr;
    const Kind kind = KindOf(item);
    // Never null here, because Check() has refused every template with an Unknown item.
    QWidget* widget = MakeWidget(kind, item, view);
    widget->setGeometry(units.rect(item.x, item.y, item.cx, item.cy));
    widget->setFocusPolicy(FocusFor(kind, item.style));
    widget->setEnabled(!(item.style & WS_DISABLED));
    // The parent isn't shown yet, so this only records whether the control will appear along with
    // it.
    widget->setVisible(item.style & WS_VISIBLE);

    WindowObject* control = nullptr;
    switch (kind) {
      case Kind::PushButton:
        control = new ButtonControl(static_cast<QPushButton*>(widget), item.id, result, nullptr);
        break;
      case Kind::RadioButton:
        if (!radioGroup) {
          // Owned by the view, so it lives as long as the buttons in it.
          radioGroup = new QButtonGroup(view);
          radioGroup->setExclusive(false);  // the click does the unchecking; see ButtonControl
        }
        control = new ButtonControl(static_cast<QAbstractButton*>(widget), item.id, result, radioGroup);
        break;
      case Kind::GroupBox:
        control = new GroupBoxControl(static_cast<QGroupBox*>(widget), item.id, result);
        frames.append(widget);
        break;
      case Kind::Edit:
        control = new EditControl(static_cast<EditField*>(widget), item.id, result);
        break;
      case Kind::Static:
        control = new LabelControl(static_cast<QLabel*>(widget), item.id, result);
        break;
      case Kind::Progress:
        // The text goes to the control object, since MakeWidget() gives the bar none.
        control = new ProgressControl(static_cast<QProgressBar*>(widget), item.id, result, Text(item.text));
        break;
      case Kind::Unknown:
        break;
    }
    // Added in template order, which control() and firstTabStop() rely on.
    result->addControl(control);
  }
  // Group boxes only frame the controls inside them, so they sit behind everything.
  for (QWidget* frame : frames) frame->lower();
  return result;
}
