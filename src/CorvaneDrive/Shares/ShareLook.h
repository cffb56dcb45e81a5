#pragma once

#include "CorvaneDrive/PlainCopyLabel.h"
#include "CorvaneDrive/UiStyle.h"

#include <QColor>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// The few looks the share windows use, over the desktop's own widgets and palette: text styles,
// the secondary, orange and green colours, a small busy indicator, the default button and
// copying to the clipboard.
namespace ShareLook {

enum class Font { body, title, headline, callout, caption };
enum class Tone { primary, secondary, orange, green };

// A label with the style and tone; `wrap` lets it take its full height.
QLabel *label(const QString &text, Font font = Font::body, Tone tone = Tone::primary, bool wrap = true,
              QWidget *parent = nullptr);
void setFont(QLabel *label, Font font);
void setTone(QLabel *label, Tone tone);
QColor color(const QWidget *widget, Tone tone);

// A wrapping label for a text that may name a file or a path (PlainCopyLabel::setBreakableText).
CorvaneDrive::PlainCopyLabel *breakableLabel(Font font = Font::body, Tone tone = Tone::primary,
                                             QWidget *parent = nullptr);

// A small indeterminate progress indicator.
QWidget *spinner(QWidget *parent = nullptr);

// Makes the button the window's default: drawn as such, and Return or Enter from its window's
// fields clicks it while it is visible and enabled (a focused button takes them itself).
void makeDefault(QPushButton *button);
// Drawn as a destructive action.
void makeDestructive(QPushButton *button);

// Clears the clipboard, then writes the text alone as plain text, with no line end added.
void copy(const QString &text);

} // namespace ShareLook
