/*
 * Builds the frame every settings sheet shares. An outer layout holds the content column above the
 * button row, and the column starts with the title heading. Because the row begins with a stretch,
 * every button added later lines up on the right. Failure lines, plain or alert, all pass through
 * placeFailureLine(), so they share one style and start hidden and empty until showLine() or their
 * owner sets a text.
 */
#include "CorvaneDrive/Settings/SettingsSheet.h"

#include "CorvaneDrive/AlertLabel.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

namespace CorvaneDrive {

SettingsSheet::SettingsSheet(const QString &title, int width, QWidget *parent)
    : QDialog(parent), m_column(new QVBoxLayout), m_buttons(new QHBoxLayout)
{
    setWindowTitle(title);
    // Window-modal: it blocks input to the parent window only, not the whole application.
    setWindowModality(Qt::WindowModal);
    setSizeGripEnabled(false);
    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(margin, margin, margin, margin);
    frame->setSpacing(spacing);
    frame->addLayout(m_column);
    frame->addLayout(m_buttons);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(spacing);
    auto *heading = new QLabel(title, this);
    UiStyle::headline(heading);
    m_column->addWidget(heading);
    // The stretch goes in first, so buttons added later are pushed to the right.
    m_buttons->addStretch(1);
    TopLevelWindow::fitToContent(this, width);
}

QPushButton *SettingsSheet::addButton(const QString &title)
{
    auto *button = new QPushButton(title, this);
    // A dialog would make a button its default while it has the focus, and its first one when it
    // has none: the sheet's default is the one it names, or none (Sign Out's).
    button->setAutoDefault(false);
    m_buttons->addWidget(button);
    return button;
}

void SettingsSheet::setDefaultButton(QPushButton *button)
{
    UiStyle::setDefaultButton(this, button);
}

QLabel *SettingsSheet::addFailureLine()
{
    // Starts empty; showLine() gives it a text and shows it.
    return placeFailureLine(UiStyle::wrappingLabel(QString(), this));
}

AlertLabel *SettingsSheet::addAlertLine()
{
    auto *line = new AlertLabel(this);
    // The line is returned as the AlertLabel it was made as, not as the QLabel placeFailureLine()
    // returns.
    placeFailureLine(line);
    return line;
}

QLabel *SettingsSheet::placeFailureLine(QLabel *line)
{
    UiStyle::failure(line);
    UiStyle::selectable(line);
    line->hide();
    m_column->addWidget(line);
    return line;
}

void showLine(QLabel *label, const std::optional<QString> &text)
{
    // The text is reset even when hiding, so no old failure stays in the label.
    label->setText(text.value_or(QString()));
    label->setVisible(text.has_value());
}

} // namespace CorvaneDrive
