#include "ShareWindowRig.h"

#include "CorvaneDrive/Shares/ShareFilesPanel.h"
#include "DriveCore/shares/ShareFormat.h"
#include "DriveCore/support/AppModelError.h"
#include "support/TestSupport.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QListView>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

using namespace DriveCore;
using namespace std::chrono_literals;

namespace TestSupport {

// Routes are tried in order. Status paths under /api/s/ answer with statusBody as it stands when
// the request arrives, so a test may change it before the model loads. The subdomain route gets a
// fixed account, and any other path gets a bare success.
CloudflareStandIn::CloudflareStandIn()
    : m_server([this](const LoopbackHTTPServer::Request &request) -> std::optional<LoopbackHTTPServer::Answer> {
          if (request.path.startsWith("/api/s/"))
              return LoopbackHTTPServer::Answer{200, statusBody};
          if (request.path.endsWith("/workers/subdomain"))
              return LoopbackHTTPServer::Answer{200, R"({"success":true,"errors":[],"result":{"subdomain":"alice"}})"};
          return LoopbackHTTPServer::Answer{200, R"({"success":true,"errors":[]})"};
      })
{
}

HTTPSend CloudflareStandIn::send()
{
    // A model's look-up can outlive the test that made it (a failed case returns at once): once
    // the stand-in is gone, its requests get no answer.
    return [server = QPointer<LoopbackHTTPServer>(&m_server)](HTTPRequest request, CancelToken token) {
        QUrl url = request.request.url();
        // Only these hosts are rewritten, and path and query are kept; a request to any other host
        // goes out unchanged through liveHTTPSend.
        if (url.host() == u"api.cloudflare.com" || url.host().endsWith(u".workers.dev")) {
            if (!server)
                throw HTTPTransportError(QNetworkReply::ConnectionRefusedError, QStringLiteral("the stand-in is gone"));
            const QUrl here = server->url();
            url.setScheme(here.scheme());
            url.setHost(here.host());
            url.setPort(here.port());
            request.request.setUrl(url);
        }
        return liveHTTPSend(std::move(request), std::move(token));
    };
}

// Counts only paths under /client/v4/, so requests to the status route under /api/s/ never add to
// it.
qsizetype CloudflareStandIn::apiRequests() const
{
    return std::count_if(requests().begin(), requests().end(), [](const LoopbackHTTPServer::Request &request) {
        return request.path.startsWith("/client/v4/");
    });
}

// Only an object whose name equals holdName pauses. It polls held every 10 ms, so a release takes
// effect within one more tick; meanwhile waiting tells the test that the upload has reached the
// pause.
QCoro::Task<> HeldStorage::pause(const QString &name, CancelToken token) const
{
    if (name != holdName)
        co_return;
    waiting = true;
    while (held)
        co_await DriveCore::sleep(10ms, token);
    waiting = false;
}

QCoro::Task<> HeldStorage::upload(QString id, QString name, qint64 size, Produce produce, CancelToken token) const
{
    co_await pause(name, token);
    co_await m_inner->upload(std::move(id), std::move(name), size, std::move(produce), std::move(token));
}

QCoro::Task<> HeldStorage::put(QString id, QString name, QByteArray data, CancelToken token) const
{
    co_await pause(name, token);
    co_await m_inner->put(std::move(id), std::move(name), std::move(data), std::move(token));
}

// Deletes never pause; they go straight to the wrapped storage.
QCoro::Task<> HeldStorage::deleteObject(QString id, QString name, CancelToken token) const
{
    return m_inner->deleteObject(std::move(id), std::move(name), std::move(token));
}

QCoro::Task<> HeldStorage::deleteAll(QString id, CancelToken token) const
{
    return m_inner->deleteAll(std::move(id), std::move(token));
}

ShareWindowRig::ShareWindowRig(ShareEngine &engine, QString metaFs)
    : engine(engine), metaFs(std::move(metaFs)), storage(std::make_shared<HeldStorage>(engine.bucket().storage()))
{
}

std::unique_ptr<SharesModel> ShareWindowRig::makeModel()
{
    // Runs at every look-up, so a field the test changes shows at the next one. holdContext is
    // polled before notConnected is read, so a test can set notConnected while the look-up is held
    // and have it apply on release.
    const auto context = [this]() -> QCoro::Task<ShareContext> {
        while (holdContext)
            co_await DriveCore::sleep(10ms);
        if (notConnected)
            throw AppModelError(notConnectedText);
        // Hands out storage as the rig holds it at that moment, so replacing rig.storage changes
        // the storage that later look-ups get.
        co_return ShareContext{this->engine.client(),
                               storage,
                               QStringLiteral("Kitchen Mac"),
                               mountPath,
                               storageEndpoint,
                               QStringLiteral("photos"),
                               blockedReason,
                               keptKey};
    };
    // Records each token handed on, in order, for the tests to compare.
    const auto keep = [this](QString token) -> QCoro::Task<> {
        keptTokens.append(token);
        co_return;
    };
    return std::make_unique<SharesModel>(SharesModel::Deps{
        .context = context,
        .blocked = [this] { return blockedReason; },
        .appBuild = appBuild,
        .send = cloudflare.send(),
        .modules = SharesModel::modulesIn(QStringLiteral(SHARE_WORKER_FOLDER)),
        .passwordRounds = 1000,
        .now = [this] { return now; },
        .metaFs = metaFs,
        .keepKey = keep,
    });
}

// Parent folders are made first; a failed open or a short write stops the process through qFatal.
QString ShareWindowRig::file(const QString &relative, const QByteArray &data)
{
    const QString path = mountPath + u'/' + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Searches all descendants and returns the first visible button whose text equals text exactly, or
// nullptr when none does.
QPushButton *button(QWidget *in, const QString &text)
{
    for (QPushButton *candidate : in->findChildren<QPushButton *>()) {
        if (candidate->text() == text && candidate->isVisible())
            return candidate;
    }
    return nullptr;
}

// Polls the top-level widgets until one is visible and is of the type or a subclass of it; if the
// limit passes first it returns nullptr.
QWidget *visibleTopLevel(const QMetaObject &type, std::chrono::milliseconds limit)
{
    QWidget *found = nullptr;
    spinUntil(
        [&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible() && type.cast(widget)) {
                    found = widget;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

void chooseInPanel(ShareFilesPanel &panel, const QStringList &names)
{
    auto *list = panel.findChild<QListView *>(QStringLiteral("listView"));
    ASSERT_TRUE(list);
    auto *files = qobject_cast<QFileSystemModel *>(list->model());
    ASSERT_TRUE(files);
    // The dialog lists its folder in the background.
    QList<QModelIndex> entries;
    ASSERT_TRUE(spinUntil(
        [&] {
            // Rebuilt on each poll so a partial pass leaves nothing behind; a name counts only
            // once its index exists and has a non-empty rectangle in the view.
            entries.clear();
            for (const QString &name : names) {
                const QModelIndex index = files->index(panel.directory().filePath(name));
                if (!index.isValid() || list->visualRect(index).isEmpty())
                    return false;
                entries.append(index);
            }
            return true;
        },
        30s))
        << "the panel does not list " << names.join(u", ").toStdString();
    // The first click replaces the selection, and each later one adds to it with Ctrl held.
    for (qsizetype i = 0; i < entries.size(); ++i)
        QTest::mouseClick(list->viewport(), Qt::LeftButton, i == 0 ? Qt::NoModifier : Qt::ControlModifier,
                          list->visualRect(entries[i]).center());
    // The open button must carry the panel's share prompt and be enabled before it is clicked.
    QPushButton *share = panel.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Open);
    ASSERT_TRUE(share);
    ASSERT_EQ(share->text(), ShareFilesPanel::prompt);
    ASSERT_TRUE(share->isEnabled());
    QTest::mouseClick(share, Qt::LeftButton);
}

} // namespace TestSupport
