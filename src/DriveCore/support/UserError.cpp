/*
 * Classifies a stored exception by rethrowing it and letting the catch clauses match in order,
 * CancelledError first; errorText, causeText and isCancellation all rest on that one rethrow.
 */
#include "DriveCore/support/UserError.h"

#include "DriveCore/support/Cancellation.h"

namespace DriveCore {

std::optional<QString> errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return std::nullopt;
    } catch (const UserError &user) {
        // Caught before std::exception, which UserError derives from, so its own text wins.
        return user.userText();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString causeText(const std::exception_ptr &error)
{
    return errorText(error).value_or(QStringLiteral("cancelled"));
}

bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace DriveCore
