// Scaling of memory values for display: the value moves to the largest unit (index
// 0 blank, 1 K, 2 M, ... 7 Z) in which it stays at least 1, never beyond index 7.
#pragma once

extern "C" {

// A negative value is stored unchanged with the unit unchanged; otherwise the value
// is divided by 1024 while it is at least 1024 and the unit is below 7, and stored
// cut (not rounded) to one decimal. Always 0.
int adjScaledFloat2Float(float value, int unit, float *out, int *outUnit);

}
