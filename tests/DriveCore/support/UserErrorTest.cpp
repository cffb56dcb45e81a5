/*
 * Checks how errorText, isCancellation and causeText classify a captured exception. Each kind of
 * failure yields its message, and a thrown value that is not an exception yields a fixed fallback.
 * A cancellation yields no text but is reported as cancelled. Every case is made by really
 * throwing inside a lambda and capturing the exception_ptr. The second test calls causeText with
 * no argument inside a catch block, where it describes the exception being handled.
 */
#include "DriveCore/support/UserError.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Cancellation.h"
#include "DriveCore/support/UserTextError.h"

#include <gtest/gtest.h>

#include <functional>

using namespace DriveCore;

namespace {

// Runs action and returns what it threw, captured so it can be examined later. If action returns
// normally, the result is a null exception_ptr.
std::exception_ptr thrown(const std::function<void()> &action)
{
    try {
        action();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

} // namespace

TEST(UserError, EveryFailureHasATextAndACancellationHasNone)
{
    using Problem = UserTextError<struct ProblemTag>;
    struct Case {
        const char *name;
        std::exception_ptr error;
        std::optional<QString> text;
        bool cancelled = false;
    };
    // Standard exceptions give their what() text. A thrown int gives the fallback "unknown error".
    // CancelledError gives no text at all and is the only case marked cancelled.
    const Case cases[] = {
        {.name = "user error",
         .error = thrown([] { throw UserError(QStringLiteral("“Bucket” is full…")); }),
         .text = QStringLiteral("“Bucket” is full…")},
        {.name = "tagged",
         .error = thrown([] { throw Problem(QStringLiteral("No folder.")); }),
         .text = QStringLiteral("No folder.")},
        {.name = "app model",
         .error = thrown([] { throw AppModelError(QStringLiteral("Try again.")); }),
         .text = QStringLiteral("Try again.")},
        {.name = "other exception",
         .error = thrown([] { throw std::runtime_error("disk full"); }),
         .text = QStringLiteral("disk full")},
        {.name = "not an exception", .error = thrown([] { throw 5; }), .text = QStringLiteral("unknown error")},
        {.name = "cancelled", .error = thrown([] { throw CancelledError(); }), .text = std::nullopt, .cancelled = true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText(c.error), c.text);
        EXPECT_EQ(isCancellation(c.error), c.cancelled);
        // causeText is errorText with "cancelled" standing in for a missing text. The last case
        // therefore gives "cancelled", while the int case still gives "unknown error".
        EXPECT_EQ(causeText(c.error), c.text.value_or(QStringLiteral("cancelled")));
    }
}

TEST(UserError, ALogLineDescribesTheFailureBeingHandled)
{
    try {
        throw UserError(QStringLiteral("No folder."));
    } catch (...) {
        // Without an argument causeText reads the exception currently being handled, so it only
        // means something inside a catch block.
        EXPECT_EQ(causeText(), QStringLiteral("No folder."));
    }
    try {
        throw CancelledError();
    } catch (...) {
        EXPECT_EQ(causeText(), QStringLiteral("cancelled"));
    }
}
