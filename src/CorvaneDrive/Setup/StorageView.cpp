/*
 * Builds the storage screen: a picker between pasting a Recovery Kit and typing storage details by
 * hand, each choice with its own body, and inside the manual body a second picker between a
 * Cloudflare token and the two storage keys, with an instruction panel and a form. Every control
 * writes into the SetupState as the person edits, and render() reads the state and the presenter's
 * Face back onto every control, so the state decides what shows. The constructor builds all
 * widgets, binds them, then renders once. m_state is a QPointer, so handlers and render do nothing
 * once the state is gone.
 */
#include "CorvaneDrive/Setup/StorageView.h"

#include "CorvaneDrive/Binding.h"
#include "CorvaneDrive/CodeView.h"
#include "CorvaneDrive/Setup/SetupFlowPresenter.h"
#include "CorvaneDrive/Setup/SetupFooter.h"
#include "CorvaneDrive/UiStyle.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

namespace CorvaneDrive {

using DriveCore::SetupState;

namespace {

// The code field is 3 lines tall at least and grows to 6, scrolling beyond.
constexpr int codeMinLines = 3;
// With the minimum of 3, an empty or one-line code still shows three lines; past 6 the field stops
// growing and scrolls.
constexpr int codeMaxLines = 6;

// A QPlainTextEdit's document layout reports its height in lines, not pixels, so the clamp works
// on a line count: 1 line gives 3, 10 wrapped lines give 6.
void fitLines(QPlainTextEdit *field)
{
    const int lines =
        std::clamp(int(field->document()->documentLayout()->documentSize().height()), codeMinLines, codeMaxLines);
    // Everything around the text: the frame on both sides, the document margin on both sides, and
    // the widget's own top and bottom margins.
    const int chrome = 2 * field->frameWidth() + int(2 * field->document()->documentMargin())
        + field->contentsMargins().top() + field->contentsMargins().bottom();
    // With a line spacing of 16 and chrome of 12, three lines give a fixed height of 3 × 16 + 12 =
    // 60.
    field->setFixedHeight(lines * field->fontMetrics().lineSpacing() + chrome);
}

// Masked fields echo as a password; the placeholder is empty unless given.
QLineEdit *field(QWidget *parent, bool masked = false, const QString &placeholder = {})
{
    auto *edit = new QLineEdit(parent);
    edit->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    edit->setPlaceholderText(placeholder);
    return edit;
}

} // namespace

StorageView::StorageView(SetupState &state, const SetupContext &context, QWidget *parent)
    : SetupScreenView(parent), m_state(&state), m_context(context)
{
    QVBoxLayout *column = startColumn(SetupFlowPresenter::routerSpacing, StoragePresenter::title);

    m_pasteKit = new QRadioButton(StoragePresenter::pasteKitSegment);
    m_manual = new QRadioButton(StoragePresenter::manualSegment);
    m_entryPicker = UiStyle::segments(m_pasteKit, m_manual, this);
    column->addWidget(m_entryPicker);

    // Recovery Kit body.
    m_kitBody = new QWidget(this);
    auto *kit = new QVBoxLayout(m_kitBody);
    kit->setContentsMargins(0, 0, 0, 0);
    kit->setSpacing(SetupFlowPresenter::routerSpacing);
    kit->addWidget(UiStyle::wrappingLabel(StoragePresenter::kitIntro, m_kitBody));
    m_code = new QPlainTextEdit(m_kitBody);
    m_code->setPlaceholderText(StoragePresenter::codePlaceholder);
    m_code->setAccessibleName(CodeView::recoveryKitName);
    UiStyle::monospaced(m_code);
    // Tab moves on to the passphrase instead of typing a tab character into the code.
    m_code->setTabChangesFocus(true);
    // A long code with no spaces still breaks at the field's edge instead of scrolling sideways.
    m_code->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Called once here so the empty field starts at its three-line height before any text arrives.
    fitLines(m_code);
    kit->addWidget(m_code);
    // The passphrase has no row label, so its title serves both as placeholder and as the name a
    // screen reader speaks.
    m_kitPassphrase = field(m_kitBody, true, StoragePresenter::passphraseTitle);
    m_kitPassphrase->setAccessibleName(StoragePresenter::passphraseTitle);
    kit->addWidget(m_kitPassphrase);
    column->addWidget(m_kitBody);

    // Manual body.
    m_manualBody = new QWidget(this);
    auto *manual = new QVBoxLayout(m_manualBody);
    manual->setContentsMargins(0, 0, 0, 0);
    manual->setSpacing(SetupFlowPresenter::routerSpacing);
    m_cloudflareKey = new QRadioButton(StoragePresenter::cloudflareKeySegment);
    m_storageKeys = new QRadioButton(StoragePresenter::storageKeysSegment);
    manual->addWidget(UiStyle::segments(m_cloudflareKey, m_storageKeys, m_manualBody));
    m_cloudflarePanel = panel(StoragePresenter::cloudflareKeyInstructions());
    m_r2Panel = panel(StoragePresenter::r2Instructions());
    m_existingLine = UiStyle::wrappingLabel(StoragePresenter::existingDriveLine, m_manualBody);
    manual->addWidget(m_cloudflarePanel);
    manual->addWidget(m_r2Panel);
    manual->addWidget(m_existingLine);
    m_form = new QFormLayout;
    m_form->setContentsMargins(0, 0, 0, 0);
    // The style's own spacing, not the screen column's.
    m_form->setVerticalSpacing(style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing));
    m_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_endpoint = field(m_manualBody, false, StoragePresenter::endpointPlaceholder());
    m_bucket = field(m_manualBody);
    m_token = field(m_manualBody, true);
    m_accessKeyID = field(m_manualBody);
    m_secretAccessKey = field(m_manualBody, true);
    m_form->addRow(StoragePresenter::endpointTitle, m_endpoint);
    m_form->addRow(StoragePresenter::bucketTitle, m_bucket);
    m_form->addRow(StoragePresenter::cloudflareKeyTitle, m_token);
    m_form->addRow(StoragePresenter::accessKeyIDTitle, m_accessKeyID);
    m_form->addRow(StoragePresenter::secretAccessKeyTitle, m_secretAccessKey);
    // The endpoint's placeholder is the pattern to follow, so it shows whole: where the labels
    // leave it too little room at this font, every label goes above its field.
    if (!placeholderFitsBesideLabels())
        m_form->setRowWrapPolicy(QFormLayout::WrapAllRows);
    manual->addLayout(m_form);
    column->addWidget(m_manualBody);

    m_footer = new SetupFooter(state, this);
    column->addWidget(m_footer);

    // Every control writes its field as it changes; nothing is trimmed here.
    const auto bind = [this](QLineEdit *edit, void (SetupState::*set)(const QString &)) {
        connect(edit, &QLineEdit::textEdited, this, [this, set](const QString &text) {
            if (m_state)
                (m_state->*set)(text);
        });
    };
    bind(m_kitPassphrase, &SetupState::setRecoveryKitPassphrase);
    bind(m_endpoint, &SetupState::setEndpoint);
    bind(m_bucket, &SetupState::setBucket);
    bind(m_token, &SetupState::setCloudflareKey);
    bind(m_accessKeyID, &SetupState::setAccessKeyID);
    bind(m_secretAccessKey, &SetupState::setSecretAccessKey);
    // textChanged fires for every change, including text set by code, so the height is refitted
    // whatever filled the field.
    connect(m_code, &QPlainTextEdit::textChanged, this, [this] {
        fitLines(m_code);
        if (m_state)
            m_state->setRecoveryKitCode(m_code->toPlainText());
    });
    // Switching segments toggles both buttons; only the one turning on writes, so each switch
    // makes one change to the state.
    const auto choose = [this](QRadioButton *button, auto apply) {
        connect(button, &QRadioButton::toggled, this, [this, apply](bool on) {
            if (on && m_state)
                apply(*m_state);
        });
    };
    choose(m_pasteKit, [](SetupState &s) { s.setStorageEntry(SetupState::StorageEntry::recoveryKit); });
    choose(m_manual, [](SetupState &s) { s.setStorageEntry(SetupState::StorageEntry::manual); });
    choose(m_cloudflareKey, [](SetupState &s) { s.setUseCloudflareKey(true); });
    choose(m_storageKeys, [](SetupState &s) { s.setUseCloudflareKey(false); });

    render();
}

// The widest label, the gap, and the placeholder's full width with the field's frame must fit
// within the window's width less its margins. With labels 120 wide, a gap of 6 and a field of 380,
// the total is 506: against room of 500 it fails and the rows wrap.
bool StorageView::placeholderFitsBesideLabels() const
{
    int labels = 0;
    for (QLineEdit *edit : {m_endpoint, m_bucket, m_token, m_accessKeyID, m_secretAccessKey})
        if (QWidget *label = m_form->labelForField(edit))
            labels = std::max(labels, label->sizeHint().width());
    // A negative spacing means the form has no value of its own, so the style's horizontal spacing
    // is used.
    const int spacing = m_form->horizontalSpacing() >= 0 ? m_form->horizontalSpacing()
                                                         : style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    // The line edit's frame and its own margin of 2 on each side of the text.
    const QMargins text = m_endpoint->textMargins();
    const int field = m_endpoint->fontMetrics().horizontalAdvance(m_endpoint->placeholderText())
        + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 4 + text.left() + text.right();
    return labels + spacing + field <= SetupFlowPresenter::windowWidth - 2 * SetupFlowPresenter::margin;
}

// Builds one instruction callout inside the manual body: its lines, an optional note in secondary
// text, and a link that opens the panel's address through the context.
QWidget *StorageView::panel(const StoragePresenter::Panel &content)
{
    auto *box = new QWidget(m_manualBody);
    auto *lines = new QVBoxLayout(box);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(6);
    UiStyle::callout(box);
    for (const QString &line : content.lines)
        lines->addWidget(UiStyle::wrappingLabel(line, box));
    if (content.note) {
        QLabel *note = UiStyle::wrappingLabel(*content.note, box);
        UiStyle::secondary(note);
        lines->addWidget(note);
    }
    // A button drawn as a link: one Tab stop, left in both directions like any other control.
    auto *link = new QPushButton(content.linkTitle, box);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 0; border: none; color: palette(link); "
                       "text-decoration: underline; }"));
    link->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The address is captured by value, so the button keeps its link after the Panel it came from
    // is gone.
    connect(link, &QPushButton::clicked, this, [this, address = content.link] { m_context.openUrl(address); });
    lines->addWidget(link, 0, Qt::AlignLeft);
    return box;
}

// Shows the state as it now stands; the window calls this on every change, so it sets every
// control each time instead of tracking what changed.
void StorageView::render()
{
    if (!m_state)
        return;
    const SetupState &state = *m_state;
    const StoragePresenter::Face face = StoragePresenter::face(state);
    using Body = StoragePresenter::Body;
    using Explanation = StoragePresenter::Explanation;

    // The Face decides whether the picker shows at all; when it is hidden, only the body the Face
    // names is shown.
    m_entryPicker->setVisible(face.showsEntryPicker);
    Binding::show(m_pasteKit, state.storageEntry() == SetupState::StorageEntry::recoveryKit);
    Binding::show(m_manual, state.storageEntry() == SetupState::StorageEntry::manual);
    m_kitBody->setVisible(face.body == Body::recoveryKit);
    m_manualBody->setVisible(face.body == Body::manual);

    Binding::show(m_cloudflareKey, state.useCloudflareKey());
    Binding::show(m_storageKeys, !state.useCloudflareKey());
    m_cloudflarePanel->setVisible(face.explanation == Explanation::cloudflareKeyInstructions);
    m_r2Panel->setVisible(face.explanation == Explanation::r2Instructions);
    m_existingLine->setVisible(face.explanation == Explanation::existingDriveLine);
    // Hidden fields keep their contents.
    m_form->setRowVisible(m_token, face.showsCloudflareKey);
    m_form->setRowVisible(m_accessKeyID, !face.showsCloudflareKey);
    m_form->setRowVisible(m_secretAccessKey, !face.showsCloudflareKey);

    // Each field shows its value from the state; values typed before a switch of segments show
    // again on return.
    Binding::show(m_code, state.recoveryKitCode());
    Binding::show(m_kitPassphrase, state.recoveryKitPassphrase());
    Binding::show(m_endpoint, state.endpoint());
    Binding::show(m_bucket, state.bucket());
    Binding::show(m_token, state.cloudflareKey());
    Binding::show(m_accessKeyID, state.accessKeyID());
    Binding::show(m_secretAccessKey, state.secretAccessKey());
    m_footer->render();
}

QPushButton *StorageView::defaultButton() const
{
    return m_footer->primaryButton();
}

// Only the two Recovery Kit fields are named by errors on this screen; for any other field the
// result is null, so the window moves the focus nowhere and leaves every field's description
// empty.
QWidget *StorageView::fieldForError(DriveCore::SetupMessage::Field field) const
{
    using Field = DriveCore::SetupMessage::Field;
    switch (field) {
    case Field::recoveryKitCode:
        return m_code;
    case Field::recoveryKitPassphrase:
        return m_kitPassphrase;
    case Field::none:
    case Field::passphrase:
    case Field::confirmPassphrase:
    case Field::acknowledged:
        break;
    }
    return nullptr;
}

// The focus lands on whichever segment is checked, so the current choice is what the keyboard
// meets first.
QWidget *StorageView::firstField() const
{
    // The choice at the top comes first, as it reads; Tab then walks down to the fields.
    if (m_entryPicker->isVisibleTo(this))
        return m_pasteKit->isChecked() ? m_pasteKit : m_manual;
    // With the entry picker hidden, the manual body's own picker comes first instead.
    return m_cloudflareKey->isChecked() ? m_cloudflareKey : m_storageKeys;
}

// isVisibleTo(this) answers from the screen's own settings, so the result holds even before the
// window is on the screen.
std::optional<StoragePresenter::Explanation> StorageView::shownExplanation() const
{
    if (m_cloudflarePanel->isVisibleTo(this))
        return StoragePresenter::Explanation::cloudflareKeyInstructions;
    if (m_r2Panel->isVisibleTo(this))
        return StoragePresenter::Explanation::r2Instructions;
    if (m_existingLine->isVisibleTo(this))
        return StoragePresenter::Explanation::existingDriveLine;
    return std::nullopt;
}

} // namespace CorvaneDrive
