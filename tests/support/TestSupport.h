#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QProcess>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace TestSupport {

// How long one await may take before the test case fails as hung.
inline constexpr std::chrono::milliseconds awaitLimit = std::chrono::seconds(60);

namespace detail {

template<typename T>
struct AwaitState {
    QEventLoop loop;
    std::conditional_t<std::is_void_v<T>, std::optional<int>, std::optional<T>> result;
    std::exception_ptr error;
    bool done = false;
    std::optional<QCoro::Task<T>> task;
    std::optional<QCoro::Task<>> driver;
};

template<typename T>
QCoro::Task<> drive(AwaitState<T> &state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await *state.task;
        else
            state.result.emplace(co_await *state.task);
    } catch (...) {
        state.error = std::current_exception();
    }
    state.done = true;
    state.loop.quit();
}

// Keeps the state of a hung await for the rest of the run, so that a late resumption writes
// nowhere it must not, records a failure naming the test case, and throws to end the case.
// `done` (in the state) tells when the task has ended after all.
[[noreturn]] void hung(std::shared_ptr<void> state, const bool &done, std::chrono::milliseconds limit);

// Runs `loop` until it quits or `limit` passes; returns false when the limit passed.
bool runFor(QEventLoop &loop, std::chrono::milliseconds limit);

} // namespace detail

// Runs the event loop until the task ends and gives its result or rethrows its error. A task
// that has not ended within `limit` fails the running test case by name and ends it.
template<typename T>
T await(QCoro::Task<T> &&task, std::chrono::milliseconds limit = awaitLimit)
{
    auto state = std::make_shared<detail::AwaitState<T>>();
    state->task.emplace(std::move(task));
    state->driver.emplace(detail::drive(*state));
    if (!state->done && !detail::runFor(state->loop, limit) && !state->done)
        detail::hung(state, state->done, limit);
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}

// Runs the event loop until every task whose await ran out of time has ended, or `limit` passes;
// whether they all have. Such a task goes on in the objects it was started on: a fixture calls
// this before it destroys them, once it has ended what the task waits for. A task still running
// at the limit is not waited for again.
bool hungTasksEnded(std::chrono::milliseconds limit);

// Whether a task whose await ran out of time is still running.
bool anyHungTask();

// The error of type Error that the task ends with, or none when it ends without one; other
// errors pass through.
template<typename Error, typename T>
std::optional<Error> failureOf(QCoro::Task<T> &&task)
{
    try {
        await(std::move(task));
    } catch (const Error &error) {
        return error;
    }
    return std::nullopt;
}

// Runs the event loop until `done` holds or `limit` passes; returns whether it held.
// The default limit is for what never comes: a machine twice as busy as a loaded CI one is still well inside it.
bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Lets queued events run: a few turns of the event loop whatever the time they take (what one
// turn posts runs in the next, so a cancelled task's chain of wake-ups ends), then 20 ms more.
void settle();

// Removes `folder` and all in it by the bytes of their names. Qt reads names as UTF-8, dropping a
// leading U+FEFF and replacing bytes that are not UTF-8, so a QTemporaryDir holding such names
// stays behind.
void removeTree(const QString &folder);

// Starts `writer` writing into `path`, about 5 MB/s, until the file `goOn` is removed; it then
// closes the file and exits 0 (1 when a write failed).
void startSteadyWriter(QProcess &writer, const QString &path, const QString &goOn);

// Writes an executable shell script and returns its path.
QString writeScript(const QString &path, const QString &body);

// The drive path that a file below a copy-all's chosen folder is the copy of, wherever there the
// copy keeps it: the longest tail of `path` (its path inside the chosen folder, past the first
// component) that `isDrivePath` accepts; none when none is.
std::optional<QString> copyOf(const QString &path, const std::function<bool(const QString &)> &isDrivePath);

} // namespace TestSupport
