// Address-range patterns: blank-separated entries of IPv4 («10.1.2-5.*»), IPv6
// («fe80::1-ff», "::" standing for the missing zero fields), IPv4-mapped IPv6
// («::ffff:10.1.*.*») or single-field form. A field is "*", a number, «low-high»,
// «low-*» or «*-high»; IPv4 fields are decimal 0..255, IPv6 fields hexadecimal
// 0..ffff. An entry with fewer fields than the address matches by prefix. Lists,
// fields and addresses are read through private copies of at most 2047 characters.
// Not for concurrent use (a module buffer).
#pragma once

extern "C" {

// 1 when the text contains '.' and is not of the mapped form; lower-cases the text.
int hasIPv4Separator(char *text);
// 1 when the text contains ':' and no '.'.
int hasIPv6Separator(const char *text);
// Lower-cases the text in place; 1 when it is «::ffff:» and an IPv4 form.
int isIPv4MappedIPv6Format(char *text);
// The IPv6 text with its "::" expanded to zero fields («fe80:0:0:0:0:0:0:1»), or a
// copy of it without "::", in a module buffer the next call overwrites. The text is
// cut at its "::". Null for a null text.
char *convertCompressZeros(char *text);
// 1 when the field is valid for the family (1 IPv4, 2 IPv6), else 0.
int validateAddrValue(const char *field, int family);
// 1 when every entry is valid (also for a null list); else 0, the first bad entry
// logged.
int validateAddrRange(const char *list);
// 1 when the address field's value lies in the pattern field's range.
int compareAddrValues(const char *pattern, const char *value, int family);
// 1 when the address matches an entry of the list; 1 for a null list (no filter); 0
// for an empty list or a null or empty address.
int withinAddrRange(const char *list, const char *addr);
// 1 when the list holds an entry usable for AF_INET or AF_INET6.
int isAddressRangeAvaileble4Family(const char *list, int family);

}
