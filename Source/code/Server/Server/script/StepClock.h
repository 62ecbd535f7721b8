// StepClock: the clock of one stepping of the script threads. Reading it costs
// more than a whole wake-up of an empty timer on some machines, so it is read
// when first asked and then again only after a script has run: what runs
// between two scripts is bookkeeping, far shorter than the milliseconds the
// pauses count.
#pragma once

#include <cstdint>

class StepClock
{
public:
    // Utils::GetTimeMs, as it was at the last reading.
    int64_t Now();
    // A script ran: the next question reads the clock again.
    void Advance() { known = false; }

private:
    int64_t now = 0;
    bool known = false;
};
