/*
 * Serves repeated time queries from one reading until Advance discards it.
 */
#include "script/StepClock.h"

#include "core/Utils.h"

int64_t StepClock::Now()
{
    if (!known)
    {
        now = Utils::GetTimeMs();
        known = true;
    }
    return now;
}
