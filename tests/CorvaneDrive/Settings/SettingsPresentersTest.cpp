// What the settings window, its tabs and its sheets show and allow, as tables without a display.
#include "CorvaneDrive/Settings/ChangeKeysPresenter.h"
#include "CorvaneDrive/Settings/KeptFilesPresenter.h"
#include "CorvaneDrive/Settings/PassphraseSheet.h"
#include "CorvaneDrive/Settings/SettingsPresenter.h"
#include "CorvaneDrive/Settings/SignOutPresenter.h"
#include "DriveCore/support/AppModelError.h"

#include <QTimeZone>

#include "support/QtPrinters.h"
#include "support/SignOutStepPrinter.h"

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using DriveCore::PinStatus;
using DriveCore::SignOutStep;

namespace {

// Wraps any value, an int included, as a stored failure without a throw site, so the presenters'
// failure paths can be fed each kind of exception they may meet.
template<typename E>
std::exception_ptr error(E value)
{
    return std::make_exception_ptr(std::move(value));
}

// Each tab and sheet label must parse back to the same value, so the label doubles as its stored
// name; the expected lists also pin the order tabs() and sheetKinds() return.
TEST(SettingsPresenter, TabsAndSheetsGoByTheirNames)
{
    QStringList labels;
    for (const SettingsPresenter::Tab tab : SettingsPresenter::tabs()) {
        labels << SettingsPresenter::rawValue(tab);
        EXPECT_EQ(SettingsPresenter::tab(SettingsPresenter::rawValue(tab)), tab);
    }
    EXPECT_EQ(labels, (QStringList{"General", "Kept on This Computer", "Storage & Cache"}));
    // The storage and kept tabs must not share an icon; no particular icon name is required.
    EXPECT_NE(SettingsPresenter::iconName(SettingsPresenter::Tab::storage),
              SettingsPresenter::iconName(SettingsPresenter::Tab::kept));
    QStringList sheets;
    for (const SettingsPresenter::SheetKind kind : SettingsPresenter::sheetKinds()) {
        sheets << SettingsPresenter::rawValue(kind);
        EXPECT_EQ(SettingsPresenter::sheetKind(SettingsPresenter::rawValue(kind)), kind);
    }
    EXPECT_EQ(sheets, (QStringList{"keys", "recoveryKit", "signOut", "addIPhone", "iPhoneSync"}));
    // Parsing is exact: the empty text, the lower-case "general", the bare "Storage" and the
    // hyphenated "sign-out" all give none, for tabs and sheets alike.
    for (const QString unknown : {"", "general", "Storage", "sign-out"}) {
        EXPECT_EQ(SettingsPresenter::tab(unknown), std::nullopt) << unknown.toStdString();
        EXPECT_EQ(SettingsPresenter::sheetKind(unknown), std::nullopt) << unknown.toStdString();
    }
}

// Only an AppModelError's own sentence reaches the user; a std::runtime_error's what() ("rc: 500")
// and a thrown int both fall to the one fixed sentence, so server text never shows.
TEST(SettingsPresenter, FailuresShowTheModelsTextOrOneFixedText)
{
    EXPECT_EQ(SettingsPresenter::failureText(error(DriveCore::AppModelError("Wait for the drive change to finish."))),
              "Wait for the drive change to finish.");
    EXPECT_EQ(SettingsPresenter::failureText(error(std::runtime_error("rc: 500"))),
              "Something went wrong. Try again in a moment.");
    EXPECT_EQ(SettingsPresenter::failureText(error(42)), "Something went wrong. Try again in a moment.");
}

TEST(SettingsPresenter, GeneralTabRows)
{
    // Each row pairs an info dictionary with the line it gives; the version is appended only when
    // the short-version key holds a non-empty text, and a missing key, an empty value or no
    // dictionary at all leave just the name.
    const struct {
        std::optional<QVariantMap> info;
        QString line;
    } versions[] = {
        {QVariantMap{{"CFBundleShortVersionString", "1.4"}}, "Ovra 1.4"},
        {QVariantMap{{"CFBundleShortVersionString", ""}}, "Ovra"},
        {QVariantMap{}, "Ovra"},
        {std::nullopt, "Ovra"},
    };
    for (const auto &c : versions)
        EXPECT_EQ(SettingsPresenter::versionLine(c.info), c.line);

    // The phone switch: disabled only while off where sync is not available.
    EXPECT_TRUE(SettingsPresenter::phoneSwitchEnabled(true, false));
    // Of the four pairs of flags, only both false disables the switch.
    EXPECT_TRUE(SettingsPresenter::phoneSwitchEnabled(true, true));
    EXPECT_TRUE(SettingsPresenter::phoneSwitchEnabled(false, true));
    EXPECT_FALSE(SettingsPresenter::phoneSwitchEnabled(false, false));
    // With the keychain option unavailable, the footer names the other way to add a phone, which
    // works without it.
    EXPECT_EQ(SettingsPresenter::phoneFooter(false),
              "The iCloud Keychain option is not available in this version. \"Add an iPhone…\" works without it.");

    // Each engine is read as label=raw value, so one comparison checks both texts and the order
    // engines() gives.
    QStringList engines;
    for (const DriveCore::DriveEngine engine : SettingsPresenter::engines())
        engines << SettingsPresenter::engineLabel(engine) + '=' + engine.rawValue();
    EXPECT_EQ(engines, (QStringList{"Classic=nfs", "New (test)=fskit"}));
}

// cacheRange(max) keeps upper at max and lower at 5, or at max when max is below 5; top is max,
// raised to max + 1 whenever max is 5 or less, so the slider's two ends differ. For 3: lower 3,
// upper 3, top 4.
TEST(SettingsPresenter, CacheSliderRunsFromFiveToTheLargestSizeWithTwoDistinctEnds)
{
    using Range = SettingsPresenter::CacheRange;
    const struct {
        qint64 maxCacheGB;
        Range range;
    } cases[] = {
        {100, {.lower = 5, .upper = 100, .top = 100}},
        {6, {.lower = 5, .upper = 6, .top = 6}},
        // At 5 and below the slider still needs a top above its bottom; the label keeps the size.
        {5, {.lower = 5, .upper = 5, .top = 6}},
        {3, {.lower = 3, .upper = 3, .top = 4}},
        {1, {.lower = 1, .upper = 1, .top = 2}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SettingsPresenter::cacheRange(c.maxCacheGB), c.range) << c.maxCacheGB;
    EXPECT_EQ(SettingsPresenter::gigabytes(30), "30 GB");
}

// canApply needs a slider value that differs from the stored one and lies within lower..upper,
// with canChange true and no apply running; with upper 80, a slider at 81 is refused while 80
// passes.
TEST(SettingsPresenter, ApplyNeedsRoomAMovedSliderInsideTheRangeAndNoChangeRunning)
{
    const SettingsPresenter::CacheRange roomy = SettingsPresenter::cacheRange(80);
    // No room to choose: the slider's top end (6) is only there to draw it.
    const SettingsPresenter::CacheRange noRoom = SettingsPresenter::cacheRange(5);
    // In the noRoom range (lower 5, upper 5, top 6) both 6, the top drawn only to show the slider,
    // and 4, below the lower end, are refused, so nothing can be applied there.
    const struct {
        qint64 slider;
        qint64 stored;
        bool canChange;
        bool applying;
        SettingsPresenter::CacheRange range;
        bool enabled;
    } cases[] = {
        {30, 30, true, false, roomy, false},  {31, 30, true, false, roomy, true}, {29, 30, true, false, roomy, true},
        {31, 30, false, false, roomy, false}, {31, 30, true, true, roomy, false}, {80, 30, true, false, roomy, true},
        {81, 30, true, false, roomy, false},  {6, 5, true, false, noRoom, false}, {4, 5, true, false, noRoom, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SettingsPresenter::canApply(c.slider, c.stored, c.canChange, c.applying, c.range), c.enabled)
            << c.slider << ' ' << c.stored << ' ' << c.canChange << ' ' << c.applying << ' ' << c.range.upper;
    // choosable is true only when upper exceeds lower: 80 gives 5..80 and 6 gives 5..6, while 5
    // gives 5..5 and 3 gives 3..3.
    EXPECT_TRUE(roomy.choosable());
    EXPECT_FALSE(noRoom.choosable());
    EXPECT_FALSE(SettingsPresenter::cacheRange(3).choosable());
    EXPECT_TRUE(SettingsPresenter::cacheRange(6).choosable());
}

// usageLines prefers figures, then a failure text, then the wait line: with figures the passed
// "ignored" text is dropped, and without them the failure text becomes the only line.
TEST(SettingsPresenter, StorageSectionShowsFiguresElseTheFailureElseTheWait)
{
    using Lines = SettingsPresenter::UsageLines;
    const DriveCore::StorageUsage usage{.driveBytes = 12'000'000'000, .recentlyDeletedBytes = 0};
    const Lines figures = SettingsPresenter::usageLines(usage, QString("ignored"));
    EXPECT_EQ(figures.kind, Lines::figures);
    // The two lines are StorageUsage's own usedText and costText, so the presenter adds no
    // formatting of its own; here with 12,000,000,000 drive bytes and none recently deleted.
    EXPECT_EQ(figures.lines, (QStringList{usage.usedText(), usage.costText()}));
    EXPECT_EQ(SettingsPresenter::usageLines(std::nullopt,
                                            QString("The drive isn't connected right now. Try again in a moment.")),
              (Lines{Lines::failure, {"The drive isn't connected right now. Try again in a moment."}}));
    EXPECT_EQ(SettingsPresenter::usageLines(std::nullopt, std::nullopt),
              (Lines{Lines::waiting, {"Adding up your files…"}}));
}

TEST(SettingsPresenter, CloudflareSectionReadsTheMonthSoFarAndItsForecast)
{
    using Lines = SettingsPresenter::CloudflareLines;
    // The two labels take the month's name from `now`.
    const QDateTime now(QDate(2026, 4, 15), QTime(12, 0), Qt::UTC);
    // 1.5 TB held every day so far, 2 million uploads and listings, 20 million downloads.
    DriveCore::R2MonthUsage month;
    // Each day's key is the month prefix plus a day number zero-padded to two digits, so days 1 to
    // 15 all hold 1.5 TB as their peak.
    for (int day = 1; day <= 15; ++day)
        month.dailyPeakBytes.insert(QStringLiteral("2026-04-%1").arg(day, 2, 10, QChar('0')), 1'500'000'000'000);
    month.classA = 2'000'000;
    month.classB = 20'000'000;
    const Lines figures = SettingsPresenter::cloudflareLines(month, std::nullopt, true, now);
    EXPECT_EQ(figures.kind, Lines::figures);
    EXPECT_EQ(figures.soFarLabel, "So far in April");
    EXPECT_EQ(figures.wholeLabel, "Likely for all of April");
    // Only the currency sign and the "about" prefix of the forecast are checked, so these lines do
    // not depend on prices.
    EXPECT_TRUE(figures.soFar.startsWith('$')) << figures.soFar.toStdString();
    EXPECT_TRUE(figures.whole.startsWith("about $")) << figures.whole.toStdString();
    // The forecast comes from the usage model itself, so this checks how the breakdown line is put
    // together, not the billing arithmetic.
    const DriveCore::R2Bill whole = month.forecast(DriveCore::BillingMonth(now));
    EXPECT_EQ(figures.text,
              QStringLiteral("Storage %1 · Uploads and listings %2 · Downloads %3")
                  .arg(DriveCore::CloudflareBill::amount(whole.storage),
                       DriveCore::CloudflareBill::amount(whole.classA),
                       DriveCore::CloudflareBill::amount(whole.classB)));

    // A few requests within the free units: nothing to pay, said as such.
    DriveCore::R2MonthUsage tiny;
    // One day at 1000 bytes and no requests stays within the free units, so both amounts read zero
    // to the cent rather than being hidden.
    tiny.dailyPeakBytes.insert("2026-04-01", 1000);
    const Lines free = SettingsPresenter::cloudflareLines(tiny, std::nullopt, true, now);
    EXPECT_EQ(free.soFar, "$0.00");
    EXPECT_EQ(free.whole, "about $0.00");

    // With no usage, a failure text is shown as it is.
    EXPECT_EQ(SettingsPresenter::cloudflareLines(std::nullopt, QString("Cloudflare didn't give the usage figures: x"),
                                                 true, now),
              (Lines{.kind = Lines::failure, .text = "Cloudflare didn't give the usage figures: x"}));
    // With no usage and no failure text, the third argument picks between still asking (false) and
    // the hint naming where the API token is entered (true).
    EXPECT_EQ(SettingsPresenter::cloudflareLines(std::nullopt, std::nullopt, false, now),
              (Lines{.kind = Lines::asking, .text = "Asking Cloudflare…"}));
    EXPECT_EQ(SettingsPresenter::cloudflareLines(std::nullopt, std::nullopt, true, now),
              (Lines{.kind = Lines::noKey,
                     .text = "To see what Cloudflare measured, use Change storage keys… → Cloudflare API token."}));
}

// --- Kept on This Computer ---

PinStatus pin(QString path, qint64 bytes, QString state = "done", bool isDir = false, qint64 bytesDone = -1)
{
    // A negative bytesDone, the default, stands for a fully downloaded pin, so bytesDone equals
    // bytes unless a progress figure is given.
    return {.path = std::move(path),
            .isDir = isDir,
            .bytes = bytes,
            .bytesDone = bytesDone < 0 ? bytes : bytesDone,
            .state = std::move(state)};
}

// summary counts every item but adds bytes only once: the 500,000 bytes of Photos/b.jpg lie inside
// the 2,000,000 of its kept folder, so the total reads 2 MB, not 2.5 MB, over 2 items.
TEST(KeptFilesPresenter, SummaryCountsEveryItemAndTheBytesHereOnce)
{
    EXPECT_EQ(KeptFilesPresenter::summary({}), "0 items · 0 bytes downloaded");
    // 1000 bytes read as "1 kB", so sizes use decimal units, and one item takes the singular.
    EXPECT_EQ(KeptFilesPresenter::summary({pin("a.txt", 1000)}), "1 item · 1 kB downloaded");
    // The file inside the kept folder counts through the folder.
    EXPECT_EQ(KeptFilesPresenter::summary({pin("Photos", 2'000'000, "done", true), pin("Photos/b.jpg", 500'000)}),
              "2 items · 2 MB downloaded");
}

// Every row uses 9000 bytes with 2000 downloaded, so states still in progress show "2 kB
// downloaded"; "done" shows no icon, and "queued" takes the warning icon rather than the download
// one.
TEST(KeptFilesPresenter, StatusTextAndSymbolFollowTheState)
{
    const struct {
        QString state;
        QString text;
        std::optional<QString> icon;
    } cases[] = {
        {"done", "Available offline", std::nullopt},
        {"missing", "Not found in drive", "dialog-warning"},
        {"offline", "Waiting for internet · 2 kB downloaded", "dialog-warning"},
        {"lowSpace", "Low disk space · 2 kB downloaded", "dialog-warning"},
        {"downloading", "2 kB downloaded", "folder-download"},
        {"queued", "2 kB downloaded", "dialog-warning"},
    };
    for (const auto &c : cases) {
        const PinStatus item = pin("a.txt", 9000, c.state, false, 2000);
        EXPECT_EQ(KeptFilesPresenter::status(item), c.text) << c.state.toStdString();
        EXPECT_EQ(KeptFilesPresenter::statusIconName(item), c.icon) << c.state.toStdString();
    }
}

TEST(KeptFilesPresenter, EmptyStatesAndTheSelectAllBox)
{
    KeptFilesPresenter state;
    // emptyState takes the count of all items and of visible ones: none at all gives "Nothing kept
    // yet", items all hidden by a search give "No matching items", and 2 of 2 visible gives no
    // empty state.
    EXPECT_EQ(KeptFilesPresenter::emptyState(0, 0)->title, "Nothing kept yet");
    EXPECT_FALSE(state.canCheckAll());
    EXPECT_FALSE(state.allChecked());

    state.setItems({pin("Docs/a.txt", 1), pin("Docs/b.txt", 2)});
    // "zzz" matches neither path, so no row is visible and the select-all box can be neither
    // checked nor shown as checked.
    state.setQuery("zzz");
    EXPECT_EQ(KeptFilesPresenter::emptyState(state.all().size(), state.visible().size())->title, "No matching items");
    EXPECT_FALSE(state.allChecked());
    EXPECT_FALSE(state.canCheckAll());
    state.setQuery("");
    EXPECT_EQ(KeptFilesPresenter::emptyState(2, 2), std::nullopt);
    state.setAllChecked(true);
    EXPECT_TRUE(state.allChecked());
    // The footer counts the checked paths.
    EXPECT_EQ(state.footerText(), "2 selected");
    // While a request runs, the select-all box and the actions menu are both disabled.
    state.setWorking(true);
    EXPECT_FALSE(state.canCheckAll());
    EXPECT_FALSE(state.actionsMenuEnabled());
}

TEST(KeptFilesPresenter, SearchAndSelectAllNarrowTheChecks)
{
    KeptFilesPresenter state;
    state.setItems({pin("Docs/a.txt", 1), pin("Docs/b.txt", 2), pin("Photos/c.jpg", 3)});
    state.setAllChecked(true);
    // A search unchecks what it hides.
    state.setQuery("Docs");
    EXPECT_EQ(state.selection(), (QSet<QString>{"Docs/a.txt", "Docs/b.txt"}));
    // "a.txt" matches only Docs/a.txt, so Docs/b.txt loses its check; selectedPaths gives the same
    // checks as a list.
    state.setQuery("a.txt");
    EXPECT_EQ(state.selectedPaths(), (QStringList{"Docs/a.txt"}));
    // Checks made under a search stay hidden when it changes back...
    state.setQuery("");
    state.setChecked("Photos/c.jpg", true);
    state.setQuery("Photos");
    state.setChecked("Photos/c.jpg", true);
    state.setQuery("");
    state.setChecked("Docs/a.txt", true);
    // Photos/c.jpg was checked twice, but the "Docs" search hides it and drops its check, leaving
    // only Docs/a.txt.
    state.setQuery("Docs");
    // ...and select-all off clears those too.
    EXPECT_EQ(state.selection(), (QSet<QString>{"Docs/a.txt"}));
    state.setChecked("Docs/b.txt", true);
    state.setQuery("b.txt");
    // The "b.txt" search drops Docs/a.txt, and select-all off then clears Docs/b.txt, so nothing
    // stays checked and the footer falls back to its hint.
    state.setAllChecked(false);
    EXPECT_TRUE(state.selection().isEmpty());
    EXPECT_EQ(state.footerText(), "Right-click a file for actions");
}

TEST(KeptFilesPresenter, ANewKeptListDropsChecksOfItemsNoLongerKept)
{
    KeptFilesPresenter state;
    state.setItems({pin("a", 1), pin("b", 2), pin("c", 3)});
    state.setAllChecked(true);
    // b leaves the list and loses its check; c keeps its check though its size and state changed,
    // so checks follow the path alone.
    state.setItems({pin("a", 1), pin("c", 30, "downloading")});
    EXPECT_EQ(state.selection(), (QSet<QString>{"a", "c"}));
    // The end of a stop-keeping request narrows too, even when the list had already changed.
    state.setWorking(true);
    state.setItems({pin("c", 30)});
    // The list that arrived during the request still trims the selection, checked once working is
    // off again.
    state.setWorking(false);
    EXPECT_EQ(state.selection(), (QSet<QString>{"c"}));
}

TEST(KeptFilesPresenter, ContextMenuActsOnTheClickedRowOrOnEveryCheckedVisibleRow)
{
    KeptFilesPresenter state;
    state.setItems({pin("b.txt", 1), pin("a.txt", 2), pin("c.txt", 3)});
    state.setChecked("c.txt", true);
    state.setChecked("a.txt", true);
    // An unchecked row acts alone, whatever else is checked.
    EXPECT_EQ(state.contextPaths("b.txt"), (QStringList{"b.txt"}));
    // A checked row brings every checked visible row in list order: the list runs b, a, c and c
    // was checked before a, yet a comes first.
    EXPECT_EQ(state.contextPaths("c.txt"), (QStringList{"a.txt", "c.txt"})) << "in list order";
    // A path not in the list gives nothing to act on.
    EXPECT_EQ(state.contextPaths("gone.txt"), QStringList());

    using Actions = KeptFilesPresenter::Actions;
    const QStringList one{"a.txt"};
    // Going by these rows, the first flag of Actions needs paths and a mount, and the second needs
    // paths with neither a drive change (third argument) nor a request running.
    EXPECT_EQ(state.actions(one, true, false), (Actions{one, true, true}));
    EXPECT_EQ(state.actions({}, true, false), (Actions{{}, false, false}));
    EXPECT_EQ(state.actions(one, false, false), (Actions{one, false, true})) << "no mount: nothing to show";
    EXPECT_EQ(state.actions(one, true, true), (Actions{one, true, false})) << "a drive change runs";
    state.setWorking(true);
    EXPECT_EQ(state.actions(one, true, false), (Actions{one, true, false})) << "a request runs";
}

TEST(KeptFilesPresenter, RevealKeepsOnlyPathsThatMapBackIntoTheDrive)
{
    const QString mount = "/home/ada/Mounts/My Drive";
    // Only paths that stay inside the mount come back as file URLs: the empty path and "../escape"
    // are dropped, and so is "Docs/../a.txt" though it would land inside, so a parent step is
    // refused rather than resolved.
    EXPECT_EQ(KeptFilesPresenter::revealURLs({"Docs/a.txt", "../escape", "", "Docs/../a.txt", "Photos"}, mount),
              (QList<QUrl>{QUrl::fromLocalFile(mount + "/Docs/a.txt"), QUrl::fromLocalFile(mount + "/Photos")}));
    // With no mount nothing can be revealed.
    EXPECT_TRUE(KeptFilesPresenter::revealURLs({"a.txt"}, std::nullopt).isEmpty());
    // The check box's accessible name uses only the last path component.
    EXPECT_EQ(KeptFilesPresenter::checkAccessibleName("Docs/Report.pdf"), "Select Report.pdf");
}

// --- Sheets ---

TEST(PassphraseSheetPresenter, ConfirmNeedsTypedTextAndNoCheckRunning)
{
    PassphraseSheetPresenter state;
    // canConfirm needs a non-empty passphrase and no check running.
    EXPECT_FALSE(state.canConfirm());
    state.passphrase = " ";
    EXPECT_TRUE(state.canConfirm()) << "a blank counts as typed";
    state.working = true;
    EXPECT_FALSE(state.canConfirm());
    // A failure shows the model's sentence and leaves the typed passphrase in place; only success
    // clears it.
    state.failed(error(DriveCore::AppModelError("That passphrase doesn't match this drive.")));
    EXPECT_EQ(state.error, "That passphrase doesn't match this drive.");
    EXPECT_EQ(state.passphrase, " ") << "kept to be corrected";
    state.succeeded();
    EXPECT_TRUE(state.passphrase.isEmpty());
}

TEST(ChangeKeysPresenter, SaveNeedsTheFieldsOfTheModeShown)
{
    // Each row sets the mode flag, the five fields, working, and whether Save is enabled: token
    // mode needs endpoint, bucket and token, key mode needs endpoint, bucket, key ID and secret,
    // and fields of the other mode count for nothing.
    const struct {
        bool token;
        QString endpoint, bucket, key, id, secret;
        bool working;
        bool enabled;
    } cases[] = {
        {true, "", "", "", "", "", false, false},
        {true, "https://x", "b", "t", "", "", false, true},
        {true, "https://x", "b", "", "id", "s", false, false},
        {false, "https://x", "b", "t", "", "", false, false},
        {false, "https://x", "b", "", "id", "", false, false},
        {false, "https://x", "b", "", "id", "s", false, true},
        {false, " ", " ", "", " ", " ", false, true},
        {true, "https://x", "b", "t", "", "", true, false},
    };
    // The row of single spaces in key mode is enabled, so canSave looks for text without trimming
    // it first; the working row shows that a running save disables the button.
    for (const auto &c : cases) {
        ChangeKeysPresenter state{.endpoint = c.endpoint,
                                  .bucket = c.bucket,
                                  .accessKeyID = c.id,
                                  .secretAccessKey = c.secret,
                                  .useCloudflareKey = c.token,
                                  .cloudflareKey = c.key,
                                  .working = c.working};
        EXPECT_EQ(state.canSave(), c.enabled)
            << c.token << c.endpoint.toStdString() << c.key.toStdString() << c.working;
    }
    const ChangeKeysPresenter typed{
        .endpoint = " https://e\n", .bucket = "\tb ", .accessKeyID = "id ", .secretAccessKey = "s\r\n"};
    // secrets trims spaces, tabs and line ends from both sides of each field before building the
    // stored secrets.
    EXPECT_EQ(typed.secrets(), (DriveCore::StorageSecrets{"https://e", "b", "id", "s"}));
}

// Before a run the sheet offers Cancel and Sign Out and can be dismissed; once begun it offers
// nothing and cannot be dismissed until the first step arrives.
TEST(SignOutPresenter, ButtonsFollowTheRunAndHowItEnded)
{
    using B = SignOutPresenter::Button;
    SignOutPresenter state;
    EXPECT_EQ(state.buttons(), (QList<B>{B::cancel, B::signOut}));
    EXPECT_TRUE(state.canDismiss());
    EXPECT_FALSE(state.escapeCancelsRun());
    state.begin();
    EXPECT_EQ(state.buttons(), QList<B>()) << "no step yet";
    EXPECT_FALSE(state.canDismiss());
    EXPECT_FALSE(state.escapeCancelsRun());
    // While the run waits, Escape cancels it as "Cancel Sign Out" does.
    for (const SignOutStep &waiting : {SignOutStep::waiting(2), SignOutStep::deleting(true), SignOutStep::saving(1)}) {
        state.follow(waiting);
        EXPECT_EQ(state.buttons(), (QList<B>{B::cancelSignOut, B::signOutAnyway}));
        EXPECT_TRUE(state.escapeCancelsRun());
    }
    // While keys are removed no button is offered and Escape does not cancel the run.
    state.follow(SignOutStep{SignOutStep::removingKeys});
    EXPECT_EQ(state.buttons(), QList<B>());
    EXPECT_FALSE(state.escapeCancelsRun());
    // Finishing with done leaves only Close.
    state.finish(SignOutStep{SignOutStep::done});
    EXPECT_EQ(state.buttons(), (QList<B>{B::close}));

    SignOutPresenter refused;
    refused.begin();
    refused.follow(SignOutStep{SignOutStep::stopping});
    // A refusal for unuploaded files offers Sign Out Anyway beside Cancel and Sign Out, hides the
    // step line and shows a fixed sentence, as the error carries no text of its own here.
    refused.fail(error(DriveCore::SignOut::UnuploadedFiles()));
    EXPECT_EQ(refused.buttons(), (QList<B>{B::cancel, B::signOutAnyway, B::signOut}));
    EXPECT_EQ(refused.stepText(false), std::nullopt) << "the step line goes";
    EXPECT_EQ(refused.error(), "Some files haven't uploaded yet.");
    // A new run clears the refusal and keeps the old line until its first step.
    refused.begin();
    EXPECT_FALSE(refused.foundUnuploaded());
    EXPECT_EQ(refused.error(), std::nullopt);

    SignOutPresenter failed;
    failed.begin();
    failed.follow(SignOutStep{SignOutStep::removingLocalFiles});
    // Any other failure returns the two starting buttons, keeps the last step's line and wraps the
    // cause in a sentence saying nothing was removed after that step; the cause's trailing dots
    // become one full stop.
    failed.fail(error(std::runtime_error("Permission denied...")));
    EXPECT_EQ(failed.buttons(), (QList<B>{B::cancel, B::signOut}));
    EXPECT_EQ(failed.stepText(false), "Removing the drive's files from this computer…") << "where it stopped";
    EXPECT_EQ(failed.error(),
              "Sign out didn't finish: Permission denied. Nothing was removed after that step. Try again.");

    // A cancelled step with no run begun, then a run finished without a step, both end on the
    // cancelled line and leave nothing running.
    SignOutPresenter nothing;
    nothing.follow(SignOutStep{SignOutStep::cancelled});
    nothing.finish(std::nullopt);
    nothing.begin();
    nothing.finish(std::nullopt);
    EXPECT_EQ(nothing.stepText(false), "Sign out cancelled. Nothing was changed.") << "a run that never started";
    EXPECT_FALSE(nothing.running());
}

TEST(SignOutPresenter, StepLinesReadAsTheRunReportsThem)
{
    // The second field is the discarded flag given to stepText; of these rows, only the done pair
    // shows it changing the text, to say unuploaded files were removed.
    const struct {
        SignOutStep step;
        bool discarded;
        QString text;
    } cases[] = {
        {SignOutStep::waiting(0), false, "Waiting for 0 files to finish uploading…"},
        {SignOutStep::waiting(1), false, "Waiting for 1 file to finish uploading…"},
        {SignOutStep::waiting(12), false, "Waiting for 12 files to finish uploading…"},
        {SignOutStep::saving(1, 3), false,
         "A file is still being saved to the drive. Signing out now would cut it short."},
        {SignOutStep::saving(2), false,
         "2 files are still being saved to the drive. Signing out now would cut them short."},
        {SignOutStep::deleting(false), false, "Finishing moving deleted files to Recently Deleted…"},
        {SignOutStep::deleting(true), false,
         "Some deleted files can't be moved to Recently Deleted right now. If you sign out anyway, they stay where "
         "they "
         "were in your drive."},
        {SignOutStep{SignOutStep::stopping}, true, "Disconnecting the drive…"},
        {SignOutStep{SignOutStep::removingKeys}, false, "Removing your keys from this computer…"},
        {SignOutStep{SignOutStep::done}, false, "Signed out. Your files are safe in the cloud."},
        {SignOutStep{SignOutStep::done}, true,
         "Signed out. Files that hadn't uploaded were removed from this computer."},
        {SignOutStep{SignOutStep::cancelled}, true, "Sign out cancelled. Nothing was changed."},
    };
    for (const auto &c : cases) {
        // Each step is followed on a fresh presenter, so its line depends on that step alone;
        // waiting(0) still reads plural, and saving(1, 3) speaks only of the one file being saved.
        SignOutPresenter state;
        state.follow(c.step);
        EXPECT_EQ(state.stepText(c.discarded), c.text);
    }
}

// Counts of 0 and no count both read "Some files", uncounted replaces the count line, and a
// deletes question keeps one title whatever its count.
TEST(SignOutPresenter, TheForceQuestionNamesWhatWouldBeLost)
{
    using Q = SignOutPresenter::ForceQuestion;
    using K = SignOutPresenter::ForceKind;
    // On a saving question, leaving uploads out adds nothing, while setting it to std::nullopt
    // adds the can't-be-counted paragraph, so there an empty value means uncounted; either upload
    // paragraph also turns the confirm button into Delete Them and Sign Out.
    const struct {
        Q question;
        QString title, body, confirm;
    } cases[] = {
        {Q{.kind = K::uploads, .count = 1}, "1 file hasn't uploaded yet.",
         "If you sign out now, they'll be deleted from this computer and won't be in your drive.",
         "Delete Them and Sign Out"},
        {Q{.kind = K::uploads, .count = 3}, "3 files haven't uploaded yet.",
         "If you sign out now, they'll be deleted from this computer and won't be in your drive.",
         "Delete Them and Sign Out"},
        {Q{.kind = K::uploads, .count = 0}, "Some files haven't uploaded yet.",
         "If you sign out now, they'll be deleted from this computer and won't be in your drive.",
         "Delete Them and Sign Out"},
        {Q{.kind = K::uploads}, "Some files haven't uploaded yet.",
         "If you sign out now, they'll be deleted from this computer and won't be in your drive.",
         "Delete Them and Sign Out"},
        {Q{.kind = K::uploads, .uncounted = true}, "Files waiting to upload can't be counted right now.",
         "If you sign out now, they'll be deleted from this computer and won't be in your drive.",
         "Delete Them and Sign Out"},
        {Q{.kind = K::deletes, .count = 4}, "Deleted files are still moving to Recently Deleted.",
         "If you sign out now, they'll stay where they were in your drive. Nothing is lost.", "Sign Out Anyway"},
        // A file being saved is cut by a forced stop and never reaches the drive; nothing is
        // deleted that had been saved.
        {Q{.kind = K::saving, .count = 1}, "1 file is still being saved to the drive.",
         "If you sign out now, it'll be cut short and won't be in your drive.", "Sign Out Anyway"},
        {Q{.kind = K::saving, .count = 2}, "2 files are still being saved to the drive.",
         "If you sign out now, they'll be cut short and won't be in your drive.", "Sign Out Anyway"},
        {Q{.kind = K::saving}, "Some files are still being saved to the drive.",
         "If you sign out now, they'll be cut short and won't be in your drive.", "Sign Out Anyway"},
        // Files closed and waiting besides are deleted by the same answer: it names them too,
        // also when they could not be counted.
        {Q{.kind = K::saving, .count = 1, .uploads = 3}, "1 file is still being saved to the drive.",
         "If you sign out now, it'll be cut short and won't be in your drive.\n\n3 files haven't uploaded yet. If "
         "you sign out now, they'll be deleted from this computer and won't be in your drive.",
         "Delete Them and Sign Out"},
        {Q{.kind = K::saving, .count = 2, .uploads = std::nullopt}, "2 files are still being saved to the drive.",
         "If you sign out now, they'll be cut short and won't be in your drive.\n\nFiles waiting to upload can't be "
         "counted right now. If you sign out now, they'll be deleted from this computer and won't be in your drive.",
         "Delete Them and Sign Out"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.question.title(), c.title);
        EXPECT_EQ(c.question.body(), c.body);
        EXPECT_EQ(c.question.confirmTitle(), c.confirm);
    }
    // What an answer agrees to lose: what the question named, up to its count; "some" is any.
    using DriveCore::SignOutForce;
    // consent turns a question into what may be lost: uploads go to discard, files being saved go
    // to cut, an unknown or uncounted number becomes SignOutForce::any, the named files come
    // along, and a deletes question agrees to lose nothing.
    const QStringList files{"Report.odt", "a.txt"};
    const struct {
        Q question;
        SignOutForce consent;
    } consents[] = {
        {Q{.kind = K::uploads, .count = 3, .files = files}, {.cut = 0, .discard = 3, .files = files}},
        {Q{.kind = K::uploads}, {.cut = 0, .discard = SignOutForce::any}},
        {Q{.kind = K::uploads, .uncounted = true, .files = files},
         {.cut = 0, .discard = SignOutForce::any, .files = files}},
        {Q{.kind = K::saving, .count = 1}, {.cut = 1, .discard = 0}},
        {Q{.kind = K::saving, .count = 1, .uploads = 3}, {.cut = 1, .discard = 3}},
        {Q{.kind = K::saving, .count = 1, .uploads = std::nullopt, .files = files},
         {.cut = 1, .discard = SignOutForce::any, .files = files}},
        {Q{.kind = K::deletes}, {}},
    };
    for (const auto &c : consents)
        EXPECT_EQ(c.question.consent(), c.consent) << c.question.title().toStdString();
}

// The question is the step the run shows as it is asked: what it waits for, as counted and by
// name; after a refusal, what the refusal found.
TEST(SignOutPresenter, TheQuestionIsAskedAboutTheStepShown)
{
    using Q = SignOutPresenter::ForceQuestion;
    using K = SignOutPresenter::ForceKind;
    const QStringList files{"Report.odt", "a.txt"};
    SignOutPresenter state;
    state.begin();
    state.follow(SignOutStep::deleting(false));
    // Pending deletions give a deletes question.
    EXPECT_EQ(state.askForce().kind, K::deletes);
    state.follow(SignOutStep::waiting(2, files));
    // The question records the run number, 1 after the first begin, that the run is going, and the
    // step as shown, its files included.
    EXPECT_EQ(state.askForce(), (Q{.run = 1,
                                   .running = true,
                                   .kind = K::uploads,
                                   .count = 2,
                                   .files = files,
                                   .step = SignOutStep::waiting(2, files)}));
    state.follow(SignOutStep::uncounted(files));
    EXPECT_TRUE(state.askForce().uncounted);
    // An uncounted step gives a question with no count.
    EXPECT_EQ(state.askForce().count, std::nullopt);
    state.follow(SignOutStep::saving(1, 3, files));
    EXPECT_EQ(state.askForce(), (Q{.run = 1,
                                   .running = true,
                                   .kind = K::saving,
                                   .count = 1,
                                   .uploads = 3,
                                   .files = files,
                                   .step = SignOutStep::saving(1, 3, files)}));
    state.follow(SignOutStep::saving(1, std::nullopt, files));
    EXPECT_EQ(state.askForce().uploads, std::nullopt) << "uncounted";
    // Confirmed at once, with nothing changed since it was asked, the question asks the running
    // job to force.
    EXPECT_EQ(state.confirmForce(state.askForce()), SignOutPresenter::ForceAction::requestForce);

    SignOutPresenter refused;
    refused.begin();
    refused.fail(error(DriveCore::SignOut::UnuploadedFiles(files)));
    // After a refusal the question is about uploads, carries the files the error named, has no
    // count, and marks the run as no longer going.
    EXPECT_EQ(refused.askForce(), (Q{.run = 1, .running = false, .kind = K::uploads, .files = files}));
    EXPECT_EQ(refused.askForce().consent(),
              (DriveCore::SignOutForce{.cut = 0, .discard = DriveCore::SignOutForce::any, .files = files}));
}

// The question stays while what the run waits for only falls, of the same kind and among the
// files it named: its answer still covers that. It goes when a count rises, a file it did not
// name comes, or the kind changes, and the sheet then says why (of an answered question the run
// passes by too). Going on to stop the drive is no reason to say anything.
TEST(SignOutPresenter, TheQuestionStaysWhileItsCountsFallAndSaysWhyItWent)
{
    const QStringList three{"a.txt", "b.txt", "c.txt"};
    const QStringList saved{"Report.odt"};
    // Each row asks about `asked`, may show `between` while the question should still hold, then
    // shows `then`; the expected notice names why the question went, or is none where it stays.
    const struct {
        const char *name;
        SignOutStep asked;
        SignOutStep then;
        std::optional<QString> notice; // none: the question stays
        std::optional<SignOutStep> between; // shown before `then`, where the question stays
    } cases[] = {
        {"uploads fall", SignOutStep::waiting(3, three), SignOutStep::waiting(2, three.mid(1)), std::nullopt},
        // Rising again, though not past what was asked: a file it never saw.
        {"uploads fall, then rise", SignOutStep::waiting(3), SignOutStep::waiting(2), SignOutPresenter::moreWaitingText,
         SignOutStep::waiting(1)},
        {"files being saved fall, then rise", SignOutStep::saving(2, 0), SignOutStep::saving(2, 0),
         SignOutPresenter::moreSavingText, SignOutStep::saving(1, 0)},
        {"uploads rise", SignOutStep::waiting(2, three.mid(1)), SignOutStep::waiting(3, three),
         SignOutPresenter::moreWaitingText},
        {"another file in place of one uploaded", SignOutStep::waiting(2, three.mid(0, 2)),
         SignOutStep::waiting(2, three.mid(1)), SignOutPresenter::moreWaitingText},
        {"the uploads can't be counted any more, among the files named", SignOutStep::waiting(3, three),
         SignOutStep::uncounted(three.mid(1)), std::nullopt},
        {"the uploads can't be counted any more, with a file not named", SignOutStep::waiting(1, three.mid(0, 1)),
         SignOutStep::uncounted(three.mid(0, 2)), SignOutPresenter::notCountedText},
        {"files being saved fall", SignOutStep::saving(2, 1, QStringList{"Notes.odt", "Report.odt", "a.txt"}),
         SignOutStep::saving(1, 1, QStringList{"Report.odt", "a.txt"}), std::nullopt},
        {"files being saved rise", SignOutStep::saving(1, 0, saved),
         SignOutStep::saving(2, 0, QStringList{"Notes.odt", "Report.odt"}), SignOutPresenter::moreSavingText},
        {"uploads beside a file being saved rise", SignOutStep::saving(1, 0, saved),
         SignOutStep::saving(1, 1, QStringList{"Report.odt", "a.txt"}), SignOutPresenter::moreSavingText},
        {"the file being saved was closed", SignOutStep::saving(1, 0, saved), SignOutStep::waiting(1, saved),
         SignOutPresenter::savedOneText},
        {"the files being saved were closed", SignOutStep::saving(2, 0, QStringList{"Notes.odt", "Report.odt"}),
         SignOutStep::waiting(2, QStringList{"Notes.odt", "Report.odt"}), SignOutPresenter::savedManyText},
        {"a file is being saved now", SignOutStep::waiting(1, three.mid(0, 1)),
         SignOutStep::saving(1, 1, QStringList{"Report.odt", "a.txt"}), SignOutPresenter::moreSavingText},
        {"the uploads finished", SignOutStep::waiting(3, three), SignOutStep::deleting(false),
         SignOutPresenter::uploadedText},
        {"uploads come back while deletions move", SignOutStep::deleting(false), SignOutStep::waiting(1),
         SignOutPresenter::moreWaitingText},
        {"deletions get stuck", SignOutStep::deleting(false), SignOutStep::deleting(true), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SignOutPresenter state;
        state.begin();
        state.follow(c.asked);
        const SignOutPresenter::ForceQuestion question = state.askForce();
        state.asked(question);
        if (c.between) {
            state.follow(*c.between);
            ASSERT_TRUE(state.stillHolds(question));
            // Answered now, it agrees to lose what is left of what it named, no more.
            EXPECT_EQ(state.agreement(question).discard + state.agreement(question).cut,
                      c.between->count + c.between->uploads);
        }
        state.follow(c.then);
        // The question holds exactly when no notice is expected, and then confirming forces; after
        // a notice, confirming asks again.
        EXPECT_EQ(state.stillHolds(question), !c.notice.has_value());
        EXPECT_EQ(state.notice(), c.notice);
        EXPECT_EQ(state.confirmForce(question), c.notice ? SignOutPresenter::ForceAction::askAgain
                                                         : SignOutPresenter::ForceAction::requestForce);
        // Said until the next question, or until the run goes on to stop the drive.
        state.asked(state.askForce());
        EXPECT_EQ(state.notice(), std::nullopt);
        state.follow(c.asked);
        state.follow(SignOutStep{SignOutStep::stopping});
        EXPECT_EQ(state.notice(), std::nullopt);
    }
    // A question declined is not followed: nothing is said of it later.
    SignOutPresenter state;
    state.begin();
    state.follow(SignOutStep::waiting(1));
    state.asked(state.askForce());
    state.declined();
    // After declined, a rise from 1 to 2 waiting uploads says nothing.
    state.follow(SignOutStep::waiting(2));
    EXPECT_EQ(state.notice(), std::nullopt);
}

// A question is acted on only for the run and the kind it was asked about; answered after the
// run moved on, it is asked again where forcing is still offered, and dropped otherwise.
TEST(SignOutPresenter, ConfirmingActsOnlyWhileTheRunAndTheKindStillHold)
{
    using A = SignOutPresenter::ForceAction;
    // Each Then is one thing that can happen between asking and confirming.
    enum Then { same, nextStepUploads, nextStepDeletes, working, refused, failed, done, newRun };
    const auto waitingFor = [](SignOutStep step) {
        SignOutPresenter state;
        state.begin();
        state.follow(step);
        return state;
    };
    const auto refusal = [] {
        SignOutPresenter state;
        state.begin();
        state.fail(error(DriveCore::SignOut::UnuploadedFiles()));
        return state;
    };
    // move takes the presenter by value, so each row moves its own copy while the question stays
    // tied to the state as it was asked.
    const auto move = [](SignOutPresenter state, Then then) {
        switch (then) {
        case same:
            break;
        case nextStepUploads:
            state.follow(SignOutStep::waiting(1));
            break;
        case nextStepDeletes:
            state.follow(SignOutStep::deleting(false));
            break;
        case working:
            state.follow(SignOutStep{SignOutStep::stopping});
            break;
        case refused:
            state.fail(error(DriveCore::SignOut::UnuploadedFiles()));
            break;
        case failed:
            state.fail(error(std::runtime_error("boom")));
            break;
        case done:
            state.finish(SignOutStep{SignOutStep::done});
            break;
        case newRun:
            state.begin();
            state.follow(SignOutStep::waiting(1));
            break;
        }
        return state;
    };
    // Unmoved, a question forces the running job; a change of kind, or a refusal while forcing is
    // still offered, asks again; stopping the drive, another failure or done drops it; a question
    // from a refusal starts a forced run if nothing followed, and is asked again once a new run
    // has begun.
    const struct {
        SignOutPresenter asked;
        Then then;
        A action;
    } cases[] = {
        {waitingFor(SignOutStep::waiting(3)), same, A::requestForce},
        {waitingFor(SignOutStep::deleting(false)), same, A::requestForce},
        // The deletes question must not become consent to losing uploads, nor the other way.
        {waitingFor(SignOutStep::deleting(false)), nextStepUploads, A::askAgain},
        {waitingFor(SignOutStep::waiting(3)), nextStepDeletes, A::askAgain},
        {waitingFor(SignOutStep::waiting(3)), working, A::nothing},
        // The run ended while the question was open: no forced run starts from it.
        {waitingFor(SignOutStep::deleting(false)), refused, A::askAgain},
        {waitingFor(SignOutStep::waiting(3)), refused, A::askAgain},
        {waitingFor(SignOutStep::waiting(3)), failed, A::nothing},
        {waitingFor(SignOutStep::waiting(3)), done, A::nothing},
        {refusal(), same, A::startForced},
        {refusal(), newRun, A::askAgain},
    };
    for (const auto &c : cases) {
        // The question is taken from the presenter as asked and confirmed against its moved copy.
        const SignOutPresenter::ForceQuestion question = c.asked.askForce();
        EXPECT_EQ(move(c.asked, c.then).confirmForce(question), c.action) << "then " << int(c.then);
    }
}

} // namespace
