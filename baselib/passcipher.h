// Stored passwords as printable text and back: the older DES form and the AES form
// (with the installation's AES key, or with a key derived from a caller's key
// string), the cipher choice from the configuration, the host value and the boot
// time. The keys come from the key file that the kiv.conf key KIV_CIPHER_KEYFILE
// names; while it is missing, unsafe or malformed every text-form function gives
// null. Every returned text is new and the caller frees it. Calls must be
// serialised by the caller, except for the key file's first read.
#pragma once

#include <ctime>

extern "C" {

char *encryptPassQRM(const char *password);
char *encryptPassJOQ(const char *password);
char *decryptPassQRM(const char *text);
char *encryptPassAES128(const char *password);
char *decryptPassAES128(const char *text);
char *encryptPassAES128QRM(const char *password);
char *decryptPassAES128QRM(const char *text);
void updateKeyQRM(const char *keystring);
char *encryptByKey_(const char *keystring, const char *password);
char *decryptByKey_(const char *keystring, const char *text);
int readAesConf(const char *confdir);
int isEnableAes(void);
int hostValue(void);
int getBootTime(time_t *boottime);

}
