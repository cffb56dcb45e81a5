#include "CorvaneDrive/PlainCopyLabel.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QScopedValueRollback>

namespace CorvaneDrive {

namespace {

constexpr QChar wordJoiner(0x2060);
constexpr QChar zeroWidthSpace(0x200B);

bool marked(const QString &text)
{
    return text.contains(wordJoiner) || text.contains(zeroWidthSpace);
}

} // namespace

PlainCopyLabel::PlainCopyLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    // The label copies only while it handles a key, a mouse button or its menu: any other change
    // is another program's, and reading what that program holds waits on it, stalling every
    // window here for as long as it takes to answer.
    QClipboard *clipboard = QGuiApplication::clipboard();
    connect(clipboard, &QClipboard::changed, this, [this, clipboard](QClipboard::Mode mode) {
        if (!m_handlingInput || !hasSelectedText())
            return;
        const QString copied = clipboard->text(mode);
        if (marked(copied) && copied == selectedText())
            clipboard->setText(QString(copied).remove(wordJoiner).remove(zeroWidthSpace), mode);
    });
}

void PlainCopyLabel::setMarkedText(const QString &text, const QString &shown)
{
    m_text = text;
    setText(shown);
    setAccessibleName(shown == text ? QString() : text);
}

bool PlainCopyLabel::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::ContextMenu:
    case QEvent::ShortcutOverride: {
        const QScopedValueRollback<bool> handling(m_handlingInput, true);
        return QLabel::event(event);
    }
    default:
        return QLabel::event(event);
    }
}

} // namespace CorvaneDrive
