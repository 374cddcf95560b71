// Decisions the base library takes from genParams_: kiv mode, the zov port, whether
// the configuration is fetched from the master zov, the DNS cache switch, the add-on
// cluster product's settings, the feature words of an extension list and the warnings
// about a malformed host network filter.
#pragma once

extern "C" {

// The kiv mode flag while kivEnabled is set, else 0.
int isKivMode(void);
void setKivMode(void);
void unsetKivMode(void);
int setKivOperationMode(int mode);
int getKivOperationMode(void);

// The zov port from KIV_ZOV_PORT (mirrored with QRM_ZOV_PORT), kept once nonzero; 0
// when none is configured or the text is not a whole number from 1 to 65535.
unsigned short getZovPort(void);
// KIV_ZOV_PORT becomes a copy of the text (null leaves it alone).
void setGenParamsZovPort(const char *port);
// QRM_STRICT_CHECKING becomes a copy of the text (null leaves it alone).
void resetGenParamsStrictCheck(const char *value);

int isDNSCacheDisabled(void);
// Sets the flag for 0 or 1, ignores other values; returns the value.
int setDisableDNSCache(int value);

// 1 when KIV_GET_CONF (mirrored with QRM_GET_CONF) is "ZOV" in any case and calllim
// is nonzero.
int getConfFromZov(void);
// 0 forbids the fetch from zov until set again; returns the value.
int setCalllim(int value);
// The present setting (1 until set), so that a caller can put it back.
int getCalllim(void);

const char *getQVConfDir(void);
const char *getQV_qorTopDir(void);
int isQVEnabled(void);
// QRM_XJ_TIMEOUT when it is a whole number of at least 0, else 5.
int get_QV_timeout(void);

// Bit mask of the blank-separated words (any case); 0x8 and 0x8000 unless suppressed.
int getQRMHPCExtensions_(const char *words);
// Logs the malformed entries of qrmHostNetFilter at LOG_WARNING.
void logBadQrmHostNetFIlters(const char *caller, const char *message);

}

namespace kiv::base {
// Forgets the kept port, the modes, the DNS cache flag and calllim (tests).
void resetSwitches();
}  // namespace kiv::base
