#include "CorvaneDrive/PlainCopyLabel.h"

#include "CorvaneDrive/UiStyle.h"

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

PlainCopyLabel::~PlainCopyLabel() = default;

void PlainCopyLabel::setMarkedText(const QString &text, const QString &shown)
{
    m_breakable = false;
    m_text = text;
    draw(shown);
}

void PlainCopyLabel::setBreakableText(const QString &text)
{
    m_breakable = true;
    m_text = text;
    draw(shownAt(width()));
}

void PlainCopyLabel::draw(const QString &shown)
{
    // Set only when it changes: setting it anew drops what the person has selected.
    if (shown != text())
        setText(shown);
    setAccessibleName(shown == m_text ? QString() : m_text);
}

QString PlainCopyLabel::shownAt(int width) const
{
    const int sides = this->width() - contentsRect().width() + 2 * margin();
    return UiStyle::breakable(m_text, fontMetrics(), width - sides);
}

const QLabel &PlainCopyLabel::measure(const QString &shown) const
{
    if (!m_measure)
        m_measure = std::make_unique<QLabel>();
    m_measure->setFont(font());
    m_measure->setTextFormat(Qt::PlainText);
    m_measure->setWordWrap(true);
    m_measure->setAlignment(alignment());
    m_measure->setMargin(margin());
    m_measure->setIndent(indent());
    m_measure->setContentsMargins(contentsMargins());
    m_measure->setTextInteractionFlags(textInteractionFlags());
    m_measure->setText(shown);
    return *m_measure;
}

int PlainCopyLabel::heightForWidth(int width) const
{
    // Where a name is wider than one width and not another, the lines break elsewhere.
    if (const QString shown = m_breakable ? shownAt(width) : text(); shown != text())
        return measure(shown).heightForWidth(width);
    return QLabel::heightForWidth(width);
}

QSize PlainCopyLabel::minimumSizeHint() const
{
    QSize hint = QLabel::minimumSizeHint();
    // Narrower than a name held together for this width: the name then breaks.
    if (m_breakable)
        hint.setWidth(std::min(hint.width(), measure(shownAt(0)).minimumSizeHint().width()));
    return hint;
}

void PlainCopyLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    if (m_breakable)
        draw(shownAt(width()));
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
