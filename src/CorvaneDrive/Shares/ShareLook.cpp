/*
 * Implements the shared look of the share windows: labels in five text styles and four tones, a
 * small busy bar, default and destructive buttons, and copying to the clipboard. A style scales
 * the application's font for the label by a fixed factor and makes title and headline bold. A tone
 * sets both text roles of the label's palette.
 */
#include "CorvaneDrive/Shares/ShareLook.h"

#include "CorvaneDrive/TopLevelWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace ShareLook {

namespace {

// Sizes relative to the desktop's body font, in the proportions of the usual type scale.
double scale(Font font)
{
    switch (font) {
    case Font::title:
        // A title is 1.55 times the body size: a 10 pt body font gives 15.5 pt.
        return 1.55;
    case Font::callout:
        return 0.92;
    case Font::caption:
        return 0.85;
    case Font::body:
    // Body and headline keep the body size; headline differs only by being bold.
    case Font::headline:
        break;
    }
    return 1.0;
}

} // namespace

QLabel *label(const QString &text, Font font, Tone tone, bool wrap, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    setFont(label, font);
    setTone(label, tone);
    return label;
}

void setFont(QLabel *label, Font font)
{
    QFont shown = QApplication::font(label);
    shown.setPointSizeF(shown.pointSizeF() * scale(font));
    // Only title and headline are bold; any other style clears bold.
    shown.setBold(font == Font::title || font == Font::headline);
    label->setFont(shown);
}

QColor color(const QWidget *widget, Tone tone)
{
    switch (tone) {
    case Tone::secondary:
        // Secondary takes the palette's placeholder colour, so it follows the theme; orange and
        // green below are fixed colours whatever the theme.
        return widget->palette().color(QPalette::PlaceholderText);
    case Tone::orange:
        return QColor(0xc6, 0x46, 0x00);
    case Tone::green:
        return QColor(0x1a, 0x7f, 0x37);
    case Tone::primary:
        break;
    }
    return widget->palette().color(QPalette::WindowText);
}

void setTone(QLabel *label, Tone tone)
{
    // Text too: a label on a list's background draws with it.
    QPalette palette = label->palette();
    const QColor shown = color(label, tone);
    palette.setColor(QPalette::WindowText, shown);
    palette.setColor(QPalette::Text, shown);
    label->setPalette(palette);
}

CorvaneDrive::PlainCopyLabel *breakableLabel(Font font, Tone tone, QWidget *parent)
{
    auto *label = new CorvaneDrive::PlainCopyLabel(parent);
    setFont(label, font);
    setTone(label, tone);
    return label;
}

QWidget *spinner(QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 10);
    return bar;
}

void makeDefault(QPushButton *button)
{
    button->setDefault(true);
    // Besides the default flag, the top-level window is asked to press buttons on Return.
    CorvaneDrive::TopLevelWindow::pressButtonsWithReturn();
}

void makeDestructive(QPushButton *button)
{
    QPalette palette = button->palette();
    // Only the button text colour changes, to a fixed red.
    palette.setColor(QPalette::ButtonText, QColor(0xc0, 0x1c, 0x28));
    button->setPalette(palette);
}

void copy(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared first, so only the new text is left on it.
    clipboard->clear();
    clipboard->setText(text);
}

} // namespace ShareLook
