#pragma once

#include "CorvaneDrive/Setup/SetupStatusArea.h"
#include "CorvaneDrive/Setup/SetupWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Mouse and keyboard on the setup window, as a user would use them.
namespace SetupWindowDriver {

inline void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

inline void typeInto(QWidget *field, const QString &text)
{
    field->setFocus();
    QTest::keyClicks(field, text);
}

inline void replaceText(QLineEdit *field, const QString &text)
{
    field->selectAll();
    typeInto(field, text);
}

// Return where the keyboard focus is.
inline void pressReturn(QWidget &window)
{
    QWidget *focus = QApplication::focusWidget();
    QTest::keyClick(focus && window.isAncestorOf(focus) ? focus : &window, Qt::Key_Return);
}

// The status area's error line, or none while it shows none.
inline std::optional<QString> shownError(CorvaneDrive::SetupWindow &window)
{
    CorvaneDrive::AlertLabel *error = window.statusArea()->errorLabel();
    return error->isVisibleTo(&window) ? std::optional(error->alertText()) : std::nullopt;
}

// The screen shown, as the view type expected. Another screen ends the test case with a failure
// that names both (an exception, which the test framework reports), never a null view.
template<typename View>
View *screen(CorvaneDrive::SetupWindow &window)
{
    if (auto *view = qobject_cast<View *>(window.screen()))
        return view;
    throw std::runtime_error(std::string("the setup window shows screen ")
                             + std::to_string(window.shownScreen() ? int(*window.shownScreen()) : -1) + ", not a "
                             + View::staticMetaObject.className());
}

// Whether the keyboard is in `window`.
inline bool keyboardIn(QWidget &window)
{
    QWidget *focus = QApplication::focusWidget();
    return focus && window.isAncestorOf(focus);
}

// Each way a person closes `window`, by name: Escape and Ctrl+W where the keyboard is, and the
// window manager's close.
inline std::vector<std::pair<const char *, std::function<void()>>> closeWays(QWidget &window)
{
    return {
        {"Escape", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"Ctrl+W", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier); }},
        {"the window manager's close", [&window] { window.windowHandle()->close(); }},
    };
}

// The question the window asks before it closes, while it shows.
inline QMessageBox *closeQuestion(CorvaneDrive::SetupWindow &window)
{
    QMessageBox *box = window.closeQuestion();
    return box && box->isVisible() ? box : nullptr;
}

// The button of `box` titled `title`; a test failure (and none) when it has none.
inline QAbstractButton *button(QMessageBox &box, const QString &title)
{
    for (QAbstractButton *each : box.buttons())
        if (each->text() == title)
            return each;
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

} // namespace SetupWindowDriver
