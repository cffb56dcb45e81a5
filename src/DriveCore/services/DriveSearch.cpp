/*
 * Builds an in-memory index of the drive's entries and searches it by words. `searchListing` asks
 * the engine for the full listing and the upload queue at once, and `entries` merges them into one
 * entry per path, with a pending upload replacing the listed entry. `Index` folds every path, plus
 * any name that is not the path's last component, into one NUL-separated text, with a span per
 * entry and a name sort key. `results` scans that text for the query's longest word, maps each hit
 * to its entry and checks the other words within that entry's path. Entries whose name holds all
 * words rank first, then come name key, path and entry number. `refreshSearchIndex` stores a new
 * index only if the drive is still the same one when the listing ends.
 */
#include "DriveCore/services/DriveSearch.h"

#include "DriveCore/platform/LocalizedText.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"
#include "KeepShared/CanonicalText.h"
#include "KeepShared/KeepMenu.h"

#include <QDir>
#include <QHash>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <vector>

namespace DriveCore::DriveSearch {

namespace {

// When the view returned points at the input's own bytes, the input is returned as it is without
// being decoded again. Otherwise the form held in `storage` is decoded from UTF-8.
QString composed(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    std::string storage;
    const std::string_view form = KeepShared::CanonicalText::composed({utf8.constData(), size_t(utf8.size())}, storage);
    return form.data() == utf8.constData() ? text : QString::fromUtf8(form.data(), qsizetype(form.size()));
}

// A path without a slash gives lastIndexOf -1, so mid(0) returns it whole; "a/b/c" gives "c".
QString lastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// Reads `count` ASCII digits at `at`; -1 when they are not all digits.
int digits(QStringView text, qsizetype at, qsizetype count)
{
    // The caller must make sure [at, at + count) lies inside `text`. For example, "2026" at 0 with
    // count 4 gives 2026.
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// An internet date-time ("2026-12-09T10:08:29Z", "2026-12-09T10:08:29.123456789+01:00"), with or
// without fractional seconds; none for anything else.
std::optional<QDateTime> internetDate(QStringView text)
{
    // "YYYY-MM-DDTHH:MM:SS" is 19 units and at least one zone unit must follow, so reading
    // text[19] below stays in range.
    if (text.size() < 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':')
        return std::nullopt;
    // Any field that is not all digits is -1, so the minimum check rejects the whole text.
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (std::min({year, month, day, hour, minute, second}) < 0)
        return std::nullopt;
    const QDate date(year, month, day);
    int milliseconds = 0;
    qsizetype at = 19;
    if (text[at] == u'.') {
        const qsizetype start = ++at;
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
            ++at;
        if (at == start)
            return std::nullopt;
        // Milliseconds from the first three digits, the rest dropped.
        for (qsizetype i = start; i < start + 3; ++i)
            milliseconds = milliseconds * 10 + (i < at ? text[i].unicode() - u'0' : 0);
    }
    const QTime time(hour, minute, second, milliseconds);
    // QDate and QTime reject impossible values such as month 13 or second 60. `at` reaching the
    // end means the fraction ran on with no zone after it.
    if (!date.isValid() || !time.isValid() || at >= text.size())
        return std::nullopt;
    int offsetSeconds = 0;
    const QStringView zone = text.mid(at);
    if (zone != u"Z") {
        if (zone.size() != 6 || (zone[0] != u'+' && zone[0] != u'-') || zone[3] != u':')
            return std::nullopt;
        const int hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
            return std::nullopt;
        // For "+01:00" this is +3600, and subtracting it turns local 10:08:29 into 09:08:29 UTC.
        offsetSeconds = (zone[0] == u'-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

// The words of a query: split at white space, where marks that follow a space belong to it.
QStringList words(const QString &query)
{
    // A surrogate pair is read as one code point and moved over as two units. A lone surrogate is
    // taken as a single unit.
    QStringList found;
    QString word;
    bool afterSpace = false;
    for (qsizetype i = 0; i < query.size();) {
        const char32_t c = query.at(i).isHighSurrogate() && i + 1 < query.size() && query.at(i + 1).isLowSurrogate()
            ? QChar::surrogateToUcs4(query.at(i), query.at(i + 1))
            : query.at(i).unicode();
        const qsizetype length = c > 0xFFFF ? 2 : 1;
        if (QChar::isSpace(c) || (afterSpace && u_hasBinaryProperty(UChar32(c), UCHAR_GRAPHEME_EXTEND))) {
            afterSpace = true;
            if (!word.isEmpty())
                found.append(std::exchange(word, {}));
        } else {
            afterSpace = false;
            word.append(QStringView(query).mid(i, length));
        }
        i += length;
    }
    if (!word.isEmpty())
        found.append(word);
    return found;
}

// Finds one folded word in the prepared text. Eight positions at a time where SSE2 is there:
// those whose first and last code units match are then compared whole.
class WordFinder {
public:
    // The word must not be empty, since find reads its first and last units. `results` rejects
    // empty words before building a finder.
    explicit WordFinder(QString word)
        : m_word(std::move(word)), m_units(reinterpret_cast<const char16_t *>(m_word.utf16()))
    {
    }
    // `m_units` is taken again from this object's own string, never copied from `other`, so it
    // always points into `m_word`.
    WordFinder(WordFinder &&other) noexcept
        : m_word(std::move(other.m_word)), m_units(reinterpret_cast<const char16_t *>(m_word.utf16()))
    {
    }
    WordFinder &operator=(WordFinder &&other) noexcept
    {
        m_word = std::move(other.m_word);
        m_units = reinterpret_cast<const char16_t *>(m_word.utf16());
        return *this;
    }

    qsizetype size() const { return m_word.size(); }

    // The first position in [from, to) where the whole word lies, or -1.
    qsizetype find(const char16_t *text, qsizetype from, qsizetype to) const
    {
        const qsizetype length = m_word.size();
        const char16_t *word = m_units;
        const char16_t first = word[0], last = word[length - 1];
        qsizetype at = from;
#if defined(__SSE2__)
        const __m128i firsts = _mm_set1_epi16(short(first)), lasts = _mm_set1_epi16(short(last));
        // The second load reads units at + length - 1 through at + length + 6, so this bound keeps
        // every load inside [from, to). With length 3 and to 20, the blocks start at 0 and 8, and
        // the scalar loop then tries positions 16 and 17.
        for (; at + length - 1 + 8 <= to; at += 8) {
            const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
            const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at + length - 1));
            unsigned mask = unsigned(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(starts, firsts), _mm_cmpeq_epi16(ends, lasts))));
            while (mask) {
                // Two mask bits per code unit.
                const int bit = std::countr_zero(mask);
                // _mm_cmpeq_epi16 marks a matching unit as 0xFFFF, and movemask gives one bit per
                // byte. So bit 6 stands for the position at + 3.
                const qsizetype candidate = at + bit / 2;
                // With one or two units, the first and last units already cover the whole word.
                if (length <= 2 || std::equal(word + 1, word + length - 1, text + candidate + 1))
                    return candidate;
                // Both bits of this unit are cleared, so the next candidate in the block is tried.
                mask &= ~(3u << bit);
            }
        }
#endif
        for (; at + length <= to; ++at) {
            if (text[at] == first && text[at + length - 1] == last
                && (length <= 2 || std::equal(word + 1, word + length - 1, text + at + 1)))
                return at;
        }
        return -1;
    }

private:
    QString m_word;
    const char16_t *m_units; // m_word's, kept so that a find does not ask Qt for them
};

// Passing true makes ICU compare in code point order, so supplementary characters sort after all
// BMP ones, unlike plain UTF-16 unit order.
int comparePlain(const QString &a, const QString &b)
{
    return u_strCompare(reinterpret_cast<const UChar *>(a.utf16()), int32_t(a.size()),
                        reinterpret_cast<const UChar *>(b.utf16()), int32_t(b.size()), true);
}

} // namespace

// Every entry's folded path, each followed by a NUL (which no word holds) and, only when its
// name is not the path's last component, the folded name and another NUL.
struct Index::Data {
    // [pathStart, pathEnd) is the folded path in `folded`, and [nameStart, nameEnd) is the folded
    // name. The name is either the path's tail or the separate part after its NUL. [keyStart,
    // keyEnd) is the name's sort key in `nameKeys`.
    struct Span {
        qsizetype pathStart, pathEnd, nameStart, nameEnd, keyStart, keyEnd;
    };

    QList<DriveSearchEntry> entries;
    QString folded;
    std::vector<Span> spans;
    QByteArray nameKeys; // LocalizedText sort keys, one after the other
};

// `m_data` is never null, so searching a default index scans an empty text and finds nothing.
Index::Index() : m_data(std::make_shared<const Data>()) {}

Index::Index(QList<DriveSearchEntry> entries)
{
    auto data = std::make_shared<Data>();
    data->spans.reserve(size_t(entries.size()));
    // Siblings come together in a listing, so a folder's folded form is reused.
    QStringView parent;
    QString foldedParent;
    for (const DriveSearchEntry &entry : entries) {
        const qsizetype slash = entry.path.lastIndexOf(u'/');
        const QStringView entryParent = QStringView(entry.path).left(std::max<qsizetype>(slash, 0));
        // `parent` views the caller's list, which is moved into `data` only after the loop, so the
        // view stays valid. The empty check makes the first entry always compute its folded
        // parent.
        if (entryParent != parent || data->spans.empty()) {
            parent = entryParent;
            foldedParent = LocalizedText::folded(parent.toString());
        }
        // Folding maps characters one at a time and "/" to itself, so the path folds part by part.
        const QString last = entry.path.mid(slash + 1);
        const QString foldedLast = LocalizedText::folded(last);
        Data::Span span;
        span.pathStart = data->folded.size();
        // A top-level entry has no parent part, so its path span holds only its folded last
        // component.
        if (slash >= 0)
            data->folded += foldedParent + u'/';
        span.nameStart = data->folded.size();
        data->folded += foldedLast;
        span.pathEnd = span.nameEnd = data->folded.size();
        data->folded += QChar(0);
        // For example, path "a/x" with name "y": the text gets folded "a/x", NUL, folded "y", NUL,
        // and the name span covers only "y".
        if (entry.name != last) {
            span.nameStart = data->folded.size();
            data->folded += LocalizedText::folded(entry.name);
            span.nameEnd = data->folded.size();
            data->folded += QChar(0);
        }
        span.keyStart = data->nameKeys.size();
        data->nameKeys += LocalizedText::sortKey(entry.name);
        span.keyEnd = data->nameKeys.size();
        data->spans.push_back(span);
    }
    // The index is kept for a long time, so spare capacity left over from the appends is released.
    data->folded.squeeze();
    data->nameKeys.squeeze();
    data->entries = std::move(entries);
    m_data = std::move(data);
}

const QList<DriveSearchEntry> &Index::entries() const
{
    return m_data->entries;
}

bool Index::operator==(const Index &other) const
{
    // Folded text, spans and keys all derive from the entries, so equal entries make equal
    // indexes. Sharing the same data settles it without a comparison.
    return m_data == other.m_data || m_data->entries == other.m_data->entries;
}

// tokenize keeps empty parts, so "a//b" and "a/" are rejected here along with "." and "..".
bool isUsablePath(QStringView path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(QChar(0)))
        return false;
    for (const QStringView component : path.tokenize(u'/')) {
        if (component.isEmpty() || component == u"." || component == u"..")
            return false;
    }
    return true;
}

// Pending paths are stored after the listing, so a queued upload replaces the listed entry at the
// same path and keeps its position. Paths are composed first, so two spellings that compose alike
// become one entry.
QList<DriveSearchEntry> entries(const QList<ListItem> &remote, const QStringList &pending)
{
    QList<DriveSearchEntry> list;
    QHash<QString, qsizetype> position;
    list.reserve(remote.size() + pending.size());
    position.reserve(remote.size() + pending.size());
    const auto store = [&](DriveSearchEntry entry) {
        const auto found = position.constFind(entry.path);
        if (found != position.constEnd()) {
            list[*found] = std::move(entry);
        } else {
            position.insert(entry.path, list.size());
            list.append(std::move(entry));
        }
    };
    for (const ListItem &item : remote) {
        if (!isUsablePath(item.Path))
            continue;
        const QString path = composed(item.Path);
        // Folders get no size. A modification time that is not an internet date-time is left
        // empty.
        store({path, lastComponent(path), item.IsDir, item.IsDir ? std::nullopt : std::optional(item.Size),
               internetDate(item.ModTime), false});
    }
    for (const QString &waiting : pending) {
        if (!isUsablePath(waiting))
            continue;
        const QString path = composed(waiting);
        store({path, lastComponent(path), false, std::nullopt, std::nullopt, true});
    }
    return list;
}

// A query with no words, or with any word that folds to empty, gives empty results with a total of
// 0.
Results results(const Index &index, const QString &query, qsizetype limit)
{
    std::vector<WordFinder> finders;
    for (const QString &word : words(query)) {
        QString folded = LocalizedText::folded(word);
        // An empty word is contained in nothing; paths hold no NUL.
        if (folded.isEmpty() || folded.contains(QChar(0)))
            return {};
        finders.emplace_back(std::move(folded));
    }
    if (finders.empty())
        return {};
    // The longest word rules out the most, so it alone scans the whole index.
    std::sort(finders.begin(), finders.end(),
              [](const WordFinder &a, const WordFinder &b) { return a.size() > b.size(); });

    const Index::Data &data = *index.m_data;
    const char16_t *text = reinterpret_cast<const char16_t *>(data.folded.utf16());
    const qsizetype end = data.folded.size();
    const auto &spans = data.spans;
    // Checks finders from `first` on. The caller passes 1 when the front finder is already known
    // to lie in the range.
    const auto holdsAll = [&](qsizetype from, qsizetype to, size_t first) {
        return std::all_of(finders.begin() + qsizetype(first), finders.end(),
                           [&](const WordFinder &finder) { return finder.find(text, from, to) >= 0; });
    };

    struct Match {
        qsizetype entry;
        std::string_view nameKey;
        bool nameHoldsAll;
    };
    std::vector<Match> matches;
    const auto nameKey = [&](const Index::Data::Span &span) {
        return std::string_view(data.nameKeys.constData() + span.keyStart, size_t(span.keyEnd - span.keyStart));
    };
    // Each round finds the longest word, locates its entry, then resumes at the next entry's path.
    // This way every entry is tested at most once.
    for (qsizetype at = 0, entry = 0; at < end;) {
        const qsizetype found = finders.front().find(text, at, end);
        if (found < 0)
            break;
        // The entry whose part of the text holds the find: finds are usually close together,
        // so gallop forward from the last one, then halve.
        qsizetype step = 1;
        // Say entry 0 and the hit is in span 5: entry moves to 1 and then 3, and the probe at 7
        // passes the hit. upper_bound over [3, 7) then finds 6, and minus one gives 5.
        while (entry + step < qsizetype(spans.size()) && spans[size_t(entry + step)].pathStart <= found) {
            entry += step;
            step *= 2;
        }
        entry = std::upper_bound(
                    spans.begin() + entry, spans.begin() + std::min(entry + step, qsizetype(spans.size())), found,
                    [](qsizetype position, const Index::Data::Span &span) { return position < span.pathStart; })
            - spans.begin() - 1;
        const Index::Data::Span &span = spans[size_t(entry)];
        // A hit past pathEnd lies in the separate name, and since the search began at this path,
        // the path does not hold the word. A match needs every word in the path, while the name
        // only ranks it.
        if (found + finders.front().size() <= span.pathEnd && holdsAll(span.pathStart, span.pathEnd, 1))
            matches.push_back({entry, nameKey(span), holdsAll(span.nameStart, span.nameEnd, 0)});
        ++entry;
        at = entry < qsizetype(spans.size()) ? spans[size_t(entry)].pathStart : end;
    }

    Results results;
    results.total = qsizetype(matches.size());
    // A negative limit shows nothing, and a limit above the total shows every match. `total` still
    // counts them all.
    const qsizetype shown = std::clamp<qsizetype>(limit, 0, results.total);
    // The entry number last keeps the order of equal entries, as a stable sort would.
    std::partial_sort(matches.begin(), matches.begin() + shown, matches.end(), [&](const Match &a, const Match &b) {
        if (a.nameHoldsAll != b.nameHoldsAll)
            return a.nameHoldsAll;
        if (const int order = a.nameKey.compare(b.nameKey))
            return order < 0;
        if (const int order = comparePlain(data.entries[a.entry].path, data.entries[b.entry].path))
            return order < 0;
        return a.entry < b.entry;
    });
    results.items.reserve(shown);
    for (qsizetype i = 0; i < shown; ++i)
        results.items.append(data.entries[matches[size_t(i)].entry]);
    return results;
}

std::optional<QUrl> revealURL(const QString &path, const QUrl &mount)
{
    // The URL is given only for a local mount and a path free of "..", empty parts and NUL.
    if (!isUsablePath(path) || !mount.isLocalFile())
        return std::nullopt;
    const QString mountPath = mount.toLocalFile();
    const QString location = QDir::cleanPath(mountPath + u'/' + path);
    const std::optional<std::string> drivePath =
        KeepShared::KeepMenu::drivePath(location.toStdString(), mountPath.toStdString());
    // The location must map back to exactly `path` within the mount, or no URL is given.
    if (!drivePath || QString::fromStdString(*drivePath) != path)
        return std::nullopt;
    return QUrl::fromLocalFile(location);
}

QCoro::Task<QList<DriveSearchEntry>> searchListing(RCClient rc, CancelToken token)
{
    const QString fs = QString::fromLatin1(RCClient::mountFs);
    // Both requests run on the linked token, so cancelling `token` or `requests` stops both.
    LinkedCancelSource requests(token);
    QCoro::Task<QList<ListItem>> listing = rc.list(fs, QString(), true, requests.token());
    QCoro::Task<QStringList> queue = rc.queuedUploads(fs, requests.token());
    // The queue answers within seconds, the listing may take long: a failed queue stops it.
    // The first failure is the one reported; the listing's, after the cancel, follows it.
    const QStringList pending = co_await cleanupOnFailure(std::move(queue), [&]() -> QCoro::Task<> {
        requests.cancel();
        co_await listing;
    });
    // This is reached only when the queue succeeded. Merging is run in the pool, off this thread.
    QList<ListItem> remote = co_await listing;
    co_return co_await runInPool(
        [remote = std::move(remote), pending = std::move(pending)] { return entries(remote, pending); });
}

QCoro::Task<> refreshSearchIndex(SearchRefreshing &model, CancelToken token)
{
    if (!model.online())
        throw AppModelError(offlineText);
    const std::optional<RCClient> rc = model.rc();
    const std::optional<DriveSettings> settings = model.settings();
    if (!model.supervisorRunning() || !rc || !settings || model.isChangingDrive() || model.signingOut())
        throw AppModelError(notConnectedText);
    // The port and device ID are noted so that a restarted or switched drive can be recognised
    // once the listing ends.
    const int port = rc->port();
    const QUuid deviceID = settings->deviceID;

    QList<DriveSearchEntry> found = co_await model.searchListing(*rc, token);
    // Folding and sort keys for every entry are computed in the pool, off this thread.
    Index index = co_await runInPool([found = std::move(found)]() mutable { return Index(std::move(found)); });

    // The drive may have stopped, restarted, been switched or begun signing out meanwhile.
    checkCancelled(token);
    const std::optional<RCClient> current = model.rc();
    const std::optional<DriveSettings> currentSettings = model.settings();
    if (!model.supervisorRunning() || !current || current->port() != port || !currentSettings
        || currentSettings->deviceID != deviceID || model.signingOut())
        throw CancelledError();
    // The time is set after the index and taken from the model's clock.
    model.setSearchIndex(std::move(index));
    model.setSearchIndexedAt(model.now());
}

} // namespace DriveCore::DriveSearch
