// Preferred address masks: a host with several addresses is reached at the first of
// them that lies in one of the administrator's preferred networks, and its addresses
// are then ordered by family. A mask text is blank-separated words "address/length",
// the length 0 to 32 in decimal digits.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {

// One parsed mask: its IPv4 address (IPv4 family) and its prefix length.
typedef struct ip_mask {
    struct sockaddr_storage addr;
    unsigned char bits;
} ip_mask;

typedef struct ip_mask_list {
    int count;
    ip_mask *items;
} ip_mask_list;

// Copies the next blank-separated word into word (size bytes) and returns the
// position after the blank, or null after the last word.
char *getNextHostMask(const char *pos, char *word, int size);
// Reads the prefix length after the first "/" and cuts the word there; -1 (word
// whole) when it is missing or invalid.
int getmaskbits(char *word, unsigned char *bits);
int dottedQuadWithMaskToIP(char *word, ip_mask *mask);
int hqy_isdigitstr(const char *text);
int hqy_simplecheckmask(char *addr);
// 0 when every word is a valid IPv4 mask of four dotted parts (or text is null).
int hqy_validatemask(const char *text);
int hqy_init_ip_mask_list(const char *text, ip_mask_list **out);
int hqy_free_ip_mask_list(ip_mask_list *list);

int ismaskedv4ip(const struct in_addr *addr, const struct in_addr *mask, int bits);
int ismaskedv6ip(const struct in6_addr *addr, const struct in6_addr *mask, int bits);
int is_applicable_mask(const struct addrinfo *node, const struct addrinfo *mask, int bits);
void push_to_top(struct addrinfo *node, struct addrinfo **head);

// Result codes of the reordering: 1 moved (or already first), 2 no match and a
// single address, 0 no match, 3 no masks given.
int hqy_reorderaddrlistbymask(struct hostent *h, const char *text);
int hqy_reorderaddrlistbymask2(struct hostent *h, const ip_mask_list *list);
// 1 when a node matched and was moved to the front, else 0.
int hqy_reorderaddrinfobymask(struct addrinfo **head, const char *text);
int hqy_reorderaddrinfobymask2(struct addrinfo **head, const ip_mask_list *list);
// Orders the list by family (bit 0 of options prefers IPv6); the first canonical
// name met moves to the new first node. Returns head.
struct addrinfo **hqy_reorderByOptions(struct addrinfo **head, int options);

struct hostent *hqy_gethostbynameex(const char *name, const char *text);
struct hostent *hqy_gethostbynameex2(const char *name, const ip_mask_list *list);
struct hostent *hqy_gethostbyaddrex(const void *addr, int len, int type, const char *text);
struct hostent *hqy_gethostbyaddrex2(const void *addr, int len, int type, const ip_mask_list *list);
int hqy_gethostbyname_r(const char *name, struct hostent *rec, char *buf, int buflen, struct hostent **out,
                        int *herr, const char *text);
int hqy_gethostbyname_r2(const char *name, struct hostent *rec, char *buf, int buflen, struct hostent **out,
                         int *herr, const ip_mask_list *list);
// getaddrinfo, then reordering by masks and by options. Free with hqy_freeaddrinfo.
int hqy_getaddrinfoex(const char *host, const char *service, const struct addrinfo *hints,
                      struct addrinfo **out, const char *text, int options);
int hqy_getaddrinfoex2(const char *host, const char *service, const struct addrinfo *hints,
                       struct addrinfo **out, const ip_mask_list *list, int options);
void hqy_freeaddrinfo(struct addrinfo *list);

// Address look-up whose result is ordered by the preferred-address masks (a mask
// text) and then by family (options bit 0 prefers IPv6). A negative port asks for no
// service. Returns the getaddrinfo code; the list is freed with hqy_freeaddrinfo.
int my_getaddrinfoex_(const char *host, int port, int flags, int family, int socktype,
                      struct addrinfo **result, const char *masks, int options);

}
