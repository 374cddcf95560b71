// Mirroring of the QRM_/KIV_ pairs of genParams_ after the configuration is read.
#pragma once

namespace kiv::base {

// kiv enabled: the KIV_ side wins for every pair; the log and temporary directories
// and the log mask go from the QRM_ side to an unset or empty KIV_ side; the start-up
// users of sudoParams_ are joined.
void convertToKivParams();
// kiv disabled: the QRM_ side wins for every pair.
void convertAllToQrmParams();

}  // namespace kiv::base
