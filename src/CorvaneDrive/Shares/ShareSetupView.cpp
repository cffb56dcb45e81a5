/*
 * Shows the setup step for sharing. It holds a title from the presenter, intro text, the steps
 * with emphasis, and a button that opens the token page in the browser. Below them are a
 * password-style token field and a Set Up button with a busy indicator. Typing stores the token in
 * the ShareSetupPresenter, and render() runs on every model change, reading the model's settingUp
 * flag and setup message and the presenter's canSetUp. setUp() is a coroutine that awaits the
 * model's worker setup, then hands the resulting message to the presenter.
 */
#include "CorvaneDrive/Shares/ShareSetupView.h"

#include "CorvaneDrive/AlertLabel.h"
#include "CorvaneDrive/Shares/ShareLook.h"
#include "CorvaneDrive/Shares/ShareWindowPresenter.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using DriveCore::SharesModel;
using ShareLook::Font;
using ShareLook::Tone;

ShareSetupView::ShareSetupView(SharesModel &shares, bool updating, QWidget *parent)
    : QWidget(parent), m_shares(&shares), m_presenter(updating)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ShareWindowPresenter::spacing);

    column->addWidget(ShareLook::label(m_presenter.title(), Font::title));
    column->addWidget(ShareLook::label(ShareSetupPresenter::introText));

    auto *steps = new QVBoxLayout;
    steps->setSpacing(ShareSetupPresenter::stepSpacing);
    for (const QString &step : ShareSetupPresenter::steps) {
        QLabel *line = ShareLook::label({});
        // Rich text lets the markup from emphasised() render instead of showing as text.
        line->setTextFormat(Qt::RichText);
        line->setText(ShareSetupPresenter::emphasised(step));
        steps->addWidget(line);
    }
    column->addLayout(steps);

    m_openTokens =
        new QPushButton(QIcon::fromTheme(QStringLiteral("web-browser-symbolic")), ShareSetupPresenter::openTokensTitle);
    // In the update sheet, a dialog, the button would take the default role from "Set Up" for good
    // once it had the focus.
    m_openTokens->setAutoDefault(false);
    connect(m_openTokens, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(ShareSetupPresenter::tokensPage); });
    column->addWidget(m_openTokens, 0, Qt::AlignLeft);

    m_token = new QLineEdit;
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setPlaceholderText(ShareSetupPresenter::tokenPlaceholder);
    m_token->setAccessibleName(ShareSetupPresenter::tokenName);
    // textEdited fires only on user edits, so render's own setText below does not feed back into
    // it.
    connect(m_token, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_presenter.token = text;
        render();
    });
    column->addWidget(m_token);

    column->addWidget(ShareLook::label(ShareSetupPresenter::keychainText, Font::callout, Tone::secondary));

    m_message = new CorvaneDrive::AlertLabel;
    ShareLook::setFont(m_message, Font::body);
    ShareLook::setTone(m_message, Tone::orange);
    column->addWidget(m_message);

    auto *row = new QHBoxLayout;
    m_progress = new QWidget;
    auto *progress = new QHBoxLayout(m_progress);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->addWidget(ShareLook::spinner());
    progress->addWidget(ShareLook::label(ShareSetupPresenter::settingUpText, Font::body, Tone::secondary, false));
    row->addWidget(m_progress);
    row->addStretch();
    m_setUp = new QPushButton(ShareSetupPresenter::setUpTitle);
    ShareLook::makeDefault(m_setUp);
    connect(m_setUp, &QPushButton::clicked, this, [this] { setUp(); });
    row->addWidget(m_setUp);
    column->addLayout(row);

    connect(&shares, &SharesModel::changed, this, &ShareSetupView::render);
    render();
}

void ShareSetupView::render()
{
    if (!m_shares)
        return;
    const bool settingUp = m_shares->settingUp();
    // m_setUpSeen latches true once a setup is seen running; until then any setup message from the
    // model stays hidden.
    m_setUpSeen = m_setUpSeen || settingUp;
    const std::optional<QString> message = m_setUpSeen ? m_shares->setupMessage() : std::nullopt;
    // The new message is compared with the label's current text, so an unchanged message is
    // neither set again nor announced again on each model change.
    const bool changed = message.value_or(QString()) != m_message->alertText();
    if (changed) {
        m_message->setBreakableText(message.value_or(QString()));
    }
    // The label stays visible while any message exists, changed or not.
    m_message->setVisible(message.has_value());
    // A screen reader reads a new failure out as it shows.
    if (changed && message)
        m_message->announce();
    m_progress->setVisible(settingUp);
    m_setUp->setEnabled(m_presenter.canSetUp(settingUp));
    // The field is rewritten only when the presenter's token differs from it; setting equal text
    // on every keystroke would move the cursor to the end.
    if (m_token->text() != m_presenter.token)
        m_token->setText(m_presenter.token);
}

QCoro::Task<> ShareSetupView::setUp()
{
    if (!m_shares || !m_presenter.canSetUp(m_shares->settingUp()))
        co_return;
    // These guards detect the view or the model being deleted while the setup is awaited.
    const QPointer<ShareSetupView> self(this);
    const QPointer<SharesModel> shares = m_shares;
    // The flag is set before awaiting, so this attempt's message shows even if the model never
    // reports settingUp.
    m_setUpSeen = true;
    co_await shares->setUpWorker(m_presenter.token);
    if (!self || !shares)
        co_return;
    // The presenter gets the outcome first, then render shows it.
    m_presenter.setUpEnded(shares->setupMessage());
    render();
}
