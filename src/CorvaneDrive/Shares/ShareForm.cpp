/*
 * Lays out the options form for a new link and ties each control to a ShareFormPresenter held by
 * value. Each user change stores the value in the presenter and calls render(). render reads the
 * presenter and the shares model to show or hide rows and notes and to enable Create. The model's
 * changed signal also runs render, so the heading, the blocked reason and the last failure follow
 * the model. create() checks the same condition as the button before passing the presenter's
 * options to the model.
 */
#include "CorvaneDrive/Shares/ShareForm.h"

#include "CorvaneDrive/Shares/ShareLook.h"
#include "CorvaneDrive/Shares/ShareWindowPresenter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <limits>

using DriveCore::ShareExpiry;
using DriveCore::SharesModel;
using ShareLook::Font;
using ShareLook::Tone;

namespace {

// The heading is fitted to this fixed width, the window's width less its padding on both sides,
// not to the label's current width.
constexpr int contentWidth = ShareWindowPresenter::width - 2 * ShareWindowPresenter::padding;

// The text in at most `lines` lines of `width`, the last one cut with "…" when more would follow.
QString inLines(const QString &text, const QFont &font, int width, int lines)
{
    QTextLayout layout(text, font);
    // A long name without spaces breaks anywhere rather than running past the edge.
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList shown;
    qsizetype lastStart = 0;
    // This makes up to `lines` lines, each `width` wide, and keeps each line's text trimmed of
    // surrounding spaces.
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The start of the last kept line is remembered so that line can be rebuilt from there if
        // it gets cut.
        lastStart = line.textStart();
        shown.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    // One more line is asked for only to learn whether the text goes on.
    QTextLine next = layout.createLine();
    const bool more = next.isValid();
    layout.endLayout();
    if (more && !shown.isEmpty())
        shown.last() = QFontMetrics(font).elidedText(text.mid(lastStart), Qt::ElideRight, width);
    return shown.join(u'\n');
}

} // namespace

DownloadLimitBox::DownloadLimitBox(QWidget *parent) : QSpinBox(parent)
{
    // The full int range lets typing accept any number; only the stepper keeps to the presenter's
    // bounds.
    setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // Large numbers show with the locale's group separators, such as 10,000.
    setGroupSeparatorShown(true);
    setLocale(QLocale());
}

void DownloadLimitBox::stepBy(int steps)
{
    // Steps go through ShareFormPresenter::stepped rather than a plain add. The text is then
    // selected, so the next keystroke replaces it.
    setValue(int(ShareFormPresenter::stepped(value(), steps)));
    selectAll();
}

QAbstractSpinBox::StepEnabled DownloadLimitBox::stepEnabled() const
{
    StepEnabled enabled = StepNone;
    // An arrow is enabled only when a step would change the value, so at the presenter's bounds
    // that arrow greys out.
    if (ShareFormPresenter::stepped(value(), 1) != value())
        enabled |= StepUpEnabled;
    if (ShareFormPresenter::stepped(value(), -1) != value())
        enabled |= StepDownEnabled;
    return enabled;
}

ShareForm::ShareForm(SharesModel &shares, QWidget *parent) : QWidget(parent), m_shares(&shares)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ShareWindowPresenter::spacing);

    m_heading = ShareLook::label({}, Font::title);
    column->addWidget(m_heading);
    column->addWidget(ShareLook::label(ShareFormPresenter::explanationText, Font::body, Tone::secondary));

    auto *group = new QGroupBox;
    m_options = new QFormLayout(group);
    m_options->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    m_options->setLabelAlignment(Qt::AlignLeft);

    m_expiry = new QComboBox;
    for (const auto &[label, value] : ShareFormPresenter::expiryOptions)
        m_expiry->addItem(label, int(value));
    // The item whose data matches the presenter's default is selected; if none matches, findData
    // gives -1 and nothing is selected.
    m_expiry->setCurrentIndex(m_expiry->findData(int(m_presenter.expiry.value)));
    // activated fires only on a user's choice, not on setCurrentIndex, so setting the default
    // above does not write back.
    connect(m_expiry, &QComboBox::activated, this, [this](int index) {
        m_presenter.expiry = ShareExpiry::Value(m_expiry->itemData(index).toInt());
        render();
    });
    m_options->addRow(ShareFormPresenter::expiryLabel, m_expiry);
    // Focus given to the form goes to the expiry picker.
    setFocusProxy(m_expiry);

    m_limit = new QComboBox;
    for (const auto &[label, value] : ShareFormPresenter::limitOptions)
        m_limit->addItem(label, int(value));
    m_limit->setCurrentIndex(m_limit->findData(int(m_presenter.limit)));
    connect(m_limit, &QComboBox::activated, this, [this](int index) {
        m_presenter.limit = ShareFormPresenter::Limit(m_limit->itemData(index).toInt());
        render();
    });
    m_options->addRow(ShareFormPresenter::limitLabel, m_limit);

    m_customLimit = new DownloadLimitBox;
    m_customLimit->setAccessibleName(ShareFormPresenter::customLimitLabel);
    // The focus goes into the box's own field, which a screen reader announces by itself.
    if (auto *field = m_customLimit->findChild<QLineEdit *>())
        field->setAccessibleName(ShareFormPresenter::customLimitLabel);
    // This is set before valueChanged is connected below, so the starting value does not flow back
    // into the presenter.
    m_customLimit->setValue(int(m_presenter.customLimit));
    // The field is numberFieldWidth wide; the stepper's arrows come on top.
    m_customLimit->setFixedWidth(ShareFormPresenter::numberFieldWidth + 20);
    connect(m_customLimit, &QSpinBox::valueChanged, this, [this](int value) {
        m_presenter.customLimit = value;
        render();
    });
    m_options->addRow(ShareFormPresenter::customLimitLabel, m_customLimit);

    m_usePassword = new QCheckBox(ShareFormPresenter::passwordToggleTitle);
    connect(m_usePassword, &QCheckBox::toggled, this, [this](bool on) {
        m_presenter.usePassword = on;
        render();
        // render has already made the password row visible, so the field can take the focus; a
        // hidden field would not.
        if (on)
            m_password->setFocus();
    });
    m_options->addRow(m_usePassword);

    m_password = new QLineEdit;
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMinimumWidth(220);
    // textEdited fires only on user edits, never on setText.
    connect(m_password, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_presenter.password = text;
        render();
    });
    m_options->addRow(ShareFormPresenter::passwordLabel, m_password);
    m_passwordNote = ShareLook::label(ShareFormPresenter::passwordNote, Font::callout, Tone::secondary);
    m_options->addRow(m_passwordNote);
    column->addWidget(group);

    m_neverNote = ShareLook::label(ShareFormPresenter::neverNote, Font::callout, Tone::secondary);
    column->addWidget(m_neverNote);
    m_blocked = ShareLook::breakableLabel(Font::body, Tone::orange);
    column->addWidget(m_blocked);
    m_failure = ShareLook::breakableLabel(Font::body, Tone::orange);
    column->addWidget(m_failure);

    auto *row = new QHBoxLayout;
    row->addStretch();
    m_create = new QPushButton(ShareFormPresenter::createTitle);
    ShareLook::makeDefault(m_create);
    connect(m_create, &QPushButton::clicked, this, &ShareForm::create);
    row->addWidget(m_create);
    column->addLayout(row);

    // Each model change runs render again.
    connect(&shares, &SharesModel::changed, this, &ShareForm::render);
    render();
}

void ShareForm::render()
{
    if (!m_shares)
        return;
    // Two lines at most, the whole heading in the tooltip and for a screen reader.
    const QString heading = ShareFormPresenter::heading(m_shares->pickedTitle());
    // The heading is made breakable, then fitted into at most two lines; the tooltip and
    // accessible name get the full text.
    m_heading->setText(inLines(CorvaneDrive::UiStyle::breakable(heading, m_heading->fontMetrics(), contentWidth),
                               m_heading->font(), contentWidth, 2));
    m_heading->setToolTip(heading);
    m_heading->setAccessibleName(heading);
    // setRowVisible hides a row's label together with its field.
    m_options->setRowVisible(m_customLimit, m_presenter.showsCustomLimit());
    m_options->setRowVisible(m_password, m_presenter.showsPassword());
    m_options->setRowVisible(m_passwordNote, m_presenter.showsPassword());
    m_neverNote->setVisible(m_presenter.showsNeverNote());
    const std::optional<QString> blocked = m_shares->createBlockedReason();
    m_blocked->setBreakableText(blocked.value_or(QString()));
    m_blocked->setVisible(blocked.has_value());
    const std::optional<QString> failure = ShareFormPresenter::failureText(m_shares->createState());
    m_failure->setBreakableText(failure.value_or(QString()));
    m_failure->setVisible(failure.has_value());
    // Create is enabled only when something is picked and the presenter accepts the options given
    // the blocked reason.
    m_create->setEnabled(m_presenter.canCreate(!m_shares->picked().isEmpty(), blocked));
}

void ShareForm::create()
{
    // The blocked reason can change without the model's changed signal, so the condition is read
    // afresh instead of trusting the button's state.
    if (!m_shares || !m_presenter.canCreate(!m_shares->picked().isEmpty(), m_shares->createBlockedReason()))
        return;
    m_shares->create(m_presenter.options());
}
