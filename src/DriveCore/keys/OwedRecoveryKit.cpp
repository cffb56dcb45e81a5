/*
 * Reads and sets the owed-kit mark in the user defaults; an absent value reads as false.
 */
#include "DriveCore/keys/OwedRecoveryKit.h"

#include "DriveCore/platform/UserDefaults.h"

namespace DriveCore {

bool OwedRecoveryKit::marked(const UserDefaults &defaults)
{
    return defaults.boolean(QString::fromLatin1(defaultsKey)).value_or(false);
}

void OwedRecoveryKit::mark(bool owed, UserDefaults &defaults)
{
    // Clearing removes the key instead of storing false.
    if (owed)
        defaults.set(QString::fromLatin1(defaultsKey), true);
    else
        defaults.remove(QString::fromLatin1(defaultsKey));
}

} // namespace DriveCore
