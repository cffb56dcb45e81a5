#pragma once

#include "DriveCore/engine/StorageSecrets.h"

#include <QString>

namespace DriveCore {

class UserDefaults;

// The Recovery Kit of a drive that setup made but whose kit "I've Saved It" never confirmed: the
// application ended first (a quit or a close agreed to, a signal, the power gone, a crash). A
// mark in the user defaults, under "recoveryKitOwed", says so from the moment the finish saves the
// drive's settings until "I've Saved It"; a start that finds it makes the kit again from the stored
// keys, and setup offers it.
struct OwedRecoveryKit {
    static constexpr const char *defaultsKey = "recoveryKitOwed";

    // Whether the mark is there.
    static bool marked(const UserDefaults &defaults);
    // Sets the mark; false removes it.
    static void mark(bool owed, UserDefaults &defaults);

    QString code;
    StorageSecrets secrets; // the stored keys it was made from, shown beside it

    bool operator==(const OwedRecoveryKit &) const = default;
};

} // namespace DriveCore
