#pragma once

#include "DriveCore/keys/SignOut.h"

#include <ostream>
#include <string>

namespace DriveCore {

// Steps in failure messages: their kind, counts and the files they name.
inline void PrintTo(const SignOutStep &step, std::ostream *out)
{
    *out << "{kind " << int(step.kind) << ", count " << step.count << ", uploads " << step.uploads
         << (step.counted ? "" : " (not counted)") << ", files "
         << (step.files ? step.files->join(u'|').toStdString() : std::string("unknown")) << '}';
}

} // namespace DriveCore
