#pragma once

#include <QApplication>
#include <QList>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace TestSupport {

// The widgets Tab stops at, from the focused one until Tab brings the focus back to it.
inline QList<QWidget *> tabCycle()
{
    QList<QWidget *> stops;
    QWidget *start = QApplication::focusWidget();
    for (QWidget *at = start; at && stops.size() < 64;) {
        stops.append(at);
        QTest::keyClick(at, Qt::Key_Tab);
        at = QApplication::focusWidget();
        if (at == start)
            return stops;
    }
    ADD_FAILURE() << "Tab never came back to where it started";
    return stops;
}

// Fails the running test unless each stop reads after the one before it: lower down, or on the
// same line further right.
inline void expectReadingOrder(const QList<QWidget *> &stops)
{
    const auto frame = [](QWidget *widget) { return QRect(widget->mapTo(widget->window(), QPoint()), widget->size()); };
    const auto name = [](QWidget *widget) {
        return std::string(widget->metaObject()->className()) + " \""
            + (widget->accessibleName().isEmpty() ? widget->property("text").toString() : widget->accessibleName())
                  .toStdString()
            + '"';
    };
    for (qsizetype i = 1; i < stops.size(); ++i) {
        const QRect before = frame(stops[i - 1]);
        const QRect after = frame(stops[i]);
        const bool sameLine = after.top() < before.bottom() && before.top() < after.bottom();
        EXPECT_TRUE(sameLine ? after.left() >= before.right() : after.top() >= before.bottom())
            << name(stops[i]) << " comes after " << name(stops[i - 1]);
    }
}

} // namespace TestSupport
