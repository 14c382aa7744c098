#pragma once
// The one error that says a piece of work stopped because its job was cancelled, where no
// error of a particular subsystem applies. Callers that need to know whether a job was
// cancelled ask its token; this error only carries the fact along.

#include "platform/errors/KavriError.hpp"

namespace kavri {

class CancellationError : public KavriError {
  public:
    CancellationError();
};

}  // namespace kavri
