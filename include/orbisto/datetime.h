// The record's time stamp: days since 30 December 1899, local time, with the time of day
// as fraction. Public because every record carries one.
#pragma once

namespace orbisto {

struct TDateTime {
  double Value = 0.0;
};

}  // namespace orbisto
