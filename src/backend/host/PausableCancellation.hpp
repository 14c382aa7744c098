#pragma once
// What a waiter reads of a job's stop-and-pause token. The job token of the engine layer
// (TranscriptionCancellation) implements it, so that waits of this layer can honour a cancel and
// stop their clock while the job is paused without knowing the token itself.

namespace kavri {

class PausableCancellation {
  public:
    virtual ~PausableCancellation() = default;

    // Whether the job was stopped for good. Any thread; never blocks for long.
    virtual bool isCancelled() const = 0;
    // Whether anyone holds the job paused now. Any thread; never blocks for long.
    virtual bool isPaused() const = 0;

  protected:
    PausableCancellation() = default;
    PausableCancellation(const PausableCancellation&) = default;
    PausableCancellation& operator=(const PausableCancellation&) = default;
};

}  // namespace kavri
