/*
 * Checks a shown window's widgets with gtest expectations, so each problem fails the running test
 * without stopping it. expectTextsFit compares each visible label's and button's size with its
 * size hints. expectAccessibleNames looks at the accessible names of widgets that take Tab focus.
 * checkFace lets the event loop settle, runs both checks and saves a screenshot. expectTabCycle
 * presses Tab and Shift+Tab through the window. describe and name turn a widget into a message
 * such as `QPushButton "save" with "Save"`. ScopedAppFont swaps the application font for one
 * scope.
 */
#include "support/WindowChecks.h"

#include "support/Screenshots.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace TestSupport {

namespace {

// A pixel of slack for rounding between a hint and the layout's integer geometry.
constexpr int slack = 1;

QString describe(const QWidget &widget, const QString &text)
{
    // The class name, plus the object name when there is one; the text is cut to 80 characters.
    QString name = QString::fromLatin1(widget.metaObject()->className());
    if (!widget.objectName().isEmpty())
        name += QStringLiteral(" \"%1\"").arg(widget.objectName());
    return QStringLiteral("%1 with \"%2\"").arg(name, text.left(80));
}

QString plainText(const QLabel &label)
{
    // Plain text is used as it is. Rich text goes through QTextDocument, so tags and entities do
    // not count as words or width.
    if (label.textFormat() == Qt::PlainText
        || (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(label.text())))
        return label.text();
    QTextDocument document;
    document.setHtml(label.text());
    return document.toPlainText();
}

void checkLabel(const QLabel &label)
{
    const QString text = plainText(label);
    // Labels with only blank text are skipped.
    if (text.trimmed().isEmpty())
        return;
    const QRect room = label.contentsRect();
    if (label.wordWrap()) {
        // A wrapping label's need is the height its text takes at its current width.
        const int need = label.heightForWidth(label.width());
        EXPECT_GE(label.height() + slack, need)
            << describe(label, text).toStdString() << " is " << label.height() << " px tall, its text needs " << need;
        // A word wider than the label runs past its edge: long names must be breakable anywhere.
        const QFontMetrics metrics(label.font());
        // Whitespace and zero-width spaces are the points where a wrapped line may break. Each
        // piece between them must fit the label's contents width by itself.
        static const QRegularExpression breaks(QStringLiteral("[\\s\\x{200B}]+"));
        for (const QString &word : text.split(breaks, Qt::SkipEmptyParts)) {
            const int width = metrics.horizontalAdvance(word);
            EXPECT_LE(width, room.width() + slack)
                << describe(label, text).toStdString() << ": the word \"" << word.left(60).toStdString() << "\" needs "
                << width << " px of " << room.width();
        }
        return;
    }
    // A label that does not wrap must reach its minimum size hint in both directions.
    const QSize need = label.minimumSizeHint();
    EXPECT_GE(label.width() + slack, need.width()) << describe(label, text).toStdString() << " is " << label.width()
                                                   << " px wide, its text needs " << need.width();
    EXPECT_GE(label.height() + slack, need.height()) << describe(label, text).toStdString() << " is " << label.height()
                                                     << " px tall, its text needs " << need.height();
}

void checkButton(const QAbstractButton &button)
{
    // Buttons without text, such as icon-only ones, are skipped.
    if (button.text().isEmpty())
        return;
    // Width is held to the full size hint, but height only to the minimum size hint.
    const QSize need = button.sizeHint();
    EXPECT_GE(button.width() + slack, need.width()) << describe(button, button.text()).toStdString() << " is "
                                                    << button.width() << " px wide, it needs " << need.width();
    EXPECT_GE(button.height() + slack, button.minimumSizeHint().height())
        << describe(button, button.text()).toStdString() << " is " << button.height() << " px tall, it needs "
        << button.minimumSizeHint().height();
}

std::string name(const QWidget &widget)
{
    QString text;
    // A button is named by its text, and any other widget, or a button without text, by its
    // accessible name.
    if (const auto *button = qobject_cast<const QAbstractButton *>(&widget))
        text = button->text();
    if (text.isEmpty())
        text = widget.accessibleName();
    return describe(widget, text).toStdString();
}

} // namespace

void expectTextsFit(QWidget &window)
{
    QApplication::processEvents();
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        // isVisibleTo judges visibility relative to `window`. The window() test skips children
        // that are windows of their own, such as dialogs parented to this one.
        if (!widget->isVisibleTo(&window) || widget->window() != &window)
            continue;
        if (const auto *label = qobject_cast<QLabel *>(widget))
            checkLabel(*label);
        else if (const auto *button = qobject_cast<QAbstractButton *>(widget))
            checkButton(*button);
    }
}

void expectAccessibleNames(QWidget &window)
{
    QApplication::processEvents();
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        // Only widgets whose focus policy includes Tab focus are checked.
        if (!widget->isVisibleTo(&window) || widget->window() != &window || !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        // A widget without an accessible interface gets an empty name and fails.
        const QString name = face ? face->text(QAccessible::Name) : QString();
        const QString what = QString::fromLatin1(widget->metaObject()->className())
            + (widget->objectName().isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(widget->objectName()));
        EXPECT_FALSE(name.trimmed().isEmpty()) << what.toStdString() << " takes focus but has no accessible name";
        // A line edit with no accessible name of its own, whose announced name equals its
        // placeholder, is named by the placeholder alone.
        if (const auto *field = qobject_cast<QLineEdit *>(widget);
            field && widget->accessibleName().isEmpty() && !name.isEmpty() && name == field->placeholderText())
            ADD_FAILURE() << what.toStdString() << " is named only by its placeholder \"" << name.toStdString() << "\"";
    }
}

void checkFace(QWidget &window, const QString &picture)
{
    SCOPED_TRACE(picture.toStdString());
    // A new text settles over several turns of the event loop: its label's layout, then the
    // face's, then the window's height.
    for (int turn = 0; turn < 4; ++turn)
        QApplication::processEvents();
    expectTextsFit(window);
    expectAccessibleNames(window);
    saveScreenshot(window, picture);
}

void expectTabCycle(QWidget &window, QWidget &start)
{
    QApplication::processEvents();
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
        // The focus only moves when the window is active, so the ASSERT ends the check early
        // otherwise.
        start.setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), &start) << "the window is not active";
        QList<QWidget *> visited;
        QWidget *at = &start;
        // Longer than any window's cycle: a trap that wanders between widgets still ends.
        for (int stop = 0; stop < 60; ++stop) {
            if (forward)
                QTest::keyClick(at, Qt::Key_Tab);
            else
                QTest::keyClick(at, Qt::Key_Backtab, Qt::ShiftModifier);
            QWidget *next = QApplication::focusWidget();
            // An ASSERT returns from the whole function, so a Tab failure also skips the Shift+Tab
            // pass.
            ASSERT_TRUE(next && next->window() == &window) << "the focus left the window after " << name(*at);
            ASSERT_NE(next, at) << "the focus stays on " << name(*at);
            // `start` is not added to `visited`, which is why it is excluded below.
            if (next == &start)
                break;
            visited.append(next);
            at = next;
        }
        // Reached with focus elsewhere only when 60 presses went by without returning.
        ASSERT_EQ(QApplication::focusWidget(), &start) << "the focus never came back to " << name(start);
        // Every visible, enabled, Tab-focusable button of this window other than `start` must have
        // been passed on this pass.
        for (QAbstractButton *button : window.findChildren<QAbstractButton *>()) {
            if (button->isVisibleTo(&window) && button->isEnabled() && (button->focusPolicy() & Qt::TabFocus)
                && button->window() == &window && button != &start)
                EXPECT_TRUE(visited.contains(button)) << name(*button) << " is never reached";
        }
    }
}

ScopedAppFont::ScopedAppFont(int points) : m_previous(QApplication::font())
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(points);
    QApplication::setFont(font);
}

ScopedAppFont::~ScopedAppFont()
{
    QApplication::setFont(m_previous);
}

} // namespace TestSupport
