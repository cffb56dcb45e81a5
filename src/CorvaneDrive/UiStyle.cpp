#include "CorvaneDrive/UiStyle.h"

#include "CorvaneDrive/TopLevelWindow.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

namespace CorvaneDrive::UiStyle {

namespace {

void scaleFont(QWidget *widget, double factor, bool bold)
{
    QFont font = widget->font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * factor)));
    font.setBold(bold);
    widget->setFont(font);
}

} // namespace

void heading(QWidget *widget)
{
    scaleFont(widget, 1.7, true);
}
void title2(QWidget *widget)
{
    scaleFont(widget, 1.4, true);
}
void headline(QWidget *widget)
{
    scaleFont(widget, 1.0, true);
}
void callout(QWidget *widget)
{
    scaleFont(widget, 0.92, widget->font().bold());
}
void caption(QWidget *widget)
{
    scaleFont(widget, 0.85, false);
}

void monospaced(QWidget *widget)
{
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(widget->font().pointSizeF() > 0 ? widget->font().pointSizeF() : fixed.pointSizeF());
    widget->setFont(fixed);
}

void secondary(QWidget *widget)
{
    widget->setForegroundRole(QPalette::PlaceholderText);
}

QColor orange()
{
    return QColor(0xe6, 0x61, 0x00);
}

void failure(QWidget *widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, orange());
    palette.setColor(QPalette::Text, orange());
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

QLabel *wrappingLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true); // also marks its height as following its width
    return label;
}

namespace {

constexpr QChar zeroWidthSpace(0x200B);
constexpr QChar wordJoiner(0x2060);

// Longer than any word of the windows' own texts: a word this long names a file or a path.
constexpr qsizetype longWord = 20;

// `name` with a break allowed between any two of its characters, never before a closing quote
// or stop, which would start a line on its own.
QString breakAnywhere(QStringView name)
{
    QString shown;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name.toString());
    qsizetype from = 0;
    for (qsizetype to = graphemes.toNextBoundary(); to > 0; to = graphemes.toNextBoundary()) {
        const QChar::Category kind = name.at(from).category();
        if (from > 0 && kind != QChar::Punctuation_FinalQuote && kind != QChar::Punctuation_Close
            && kind != QChar::Punctuation_Other)
            shown += zeroWidthSpace;
        shown += name.mid(from, to - from);
        from = to;
    }
    return shown;
}

// `name` held on one line: a joiner wherever the toolkit would break it (after a hyphen, say).
QString holdTogether(QStringView name)
{
    QString shown;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, name.toString());
    qsizetype from = 0;
    for (qsizetype to = breaks.toNextBoundary(); to > 0; to = breaks.toNextBoundary()) {
        if (from > 0)
            shown += wordJoiner;
        shown += name.mid(from, to - from);
        from = to;
    }
    return shown;
}

} // namespace

QString breakable(const QString &text, const QFontMetrics &metrics, int width)
{
    static const QRegularExpression words(QStringLiteral("\\S+"));
    QString shown;
    qsizetype done = 0;
    for (const QRegularExpressionMatch &match : words.globalMatch(text)) {
        shown += QStringView(text).mid(done, match.capturedStart() - done);
        done = match.capturedEnd();
        const QStringView word = match.capturedView();
        const bool path = word.contains(u'/') || word.size() > longWord;
        if (!path && metrics.horizontalAdvance(word.toString()) <= width) {
            shown += word;
            continue;
        }
        // A path breaks after its slashes; a name in it only where it alone is wider than the line.
        qsizetype from = 0;
        while (from < word.size()) {
            const qsizetype slash = word.indexOf(u'/', from);
            const qsizetype end = slash < 0 ? word.size() : slash + 1;
            const QStringView name = word.mid(from, end - from);
            if (from > 0)
                shown += zeroWidthSpace;
            shown += metrics.horizontalAdvance(name.toString()) > width ? breakAnywhere(name) : holdTogether(name);
            from = end;
        }
    }
    shown += QStringView(text).mid(done);
    return shown;
}

void selectable(QLabel *label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

QIcon icon(const QString &name)
{
    // Without a desktop's platform theme (the offscreen platform, a bare X session) Qt knows
    // neither a theme nor the data folders that hold them.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor") {
        QStringList paths = QIcon::themeSearchPaths();
        for (const QString &folder : QStandardPaths::locateAll(
                 QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
            if (!paths.contains(folder))
                paths << folder;
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    }
    if (QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return QIcon::fromTheme(name + QStringLiteral("-symbolic"));
}

QWidget *segments(QRadioButton *first, QRadioButton *second, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(first);
    layout->addWidget(second);
    layout->addStretch(1);
    auto *group = new QButtonGroup(row);
    group->addButton(first);
    group->addButton(second);
    // Tab stops at the choice that is on. The toolkit moves the stop only when a choice takes
    // the focus, so a choice set by the program would leave it on the one that went off.
    const auto stopAt = [first, second](QRadioButton *button) {
        QRadioButton *other = button == first ? second : first;
        button->setFocusPolicy(Qt::FocusPolicy(button->focusPolicy() | Qt::TabFocus));
        other->setFocusPolicy(Qt::FocusPolicy(other->focusPolicy() & ~Qt::TabFocus));
    };
    for (QRadioButton *button : {first, second}) {
        QObject::connect(button, &QRadioButton::toggled, row, [stopAt, button](bool on) {
            if (on)
                stopAt(button);
        });
        if (button->isChecked())
            stopAt(button);
    }
    return row;
}

QProgressBar *busyIndicator(QWidget *parent)
{
    auto *indicator = new QProgressBar(parent);
    indicator->setRange(0, 0); // indeterminate
    indicator->setTextVisible(false);
    indicator->setFixedSize(48, 10);
    return indicator;
}

void setDefaultButton(QWidget *window, QPushButton *button)
{
    for (QPushButton *other : window->findChildren<QPushButton *>())
        if (other != button && other->isDefault() && other->window() == window)
            other->setDefault(false);
    if (button)
        button->setDefault(true);
    TopLevelWindow::pressButtonsWithReturn();
}

} // namespace CorvaneDrive::UiStyle
