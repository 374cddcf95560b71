// Host lists whose entries may hold condensed host-name expressions, key-value lists
// and the message-broker settings.
#pragma once

extern "C" {

// The single host names of the n entries in a new heap list (*out; null entries stay
// null), condensed words expanded without a limit. 0 with *out null for n 0 or a null
// list; -1 with vqerrno (3, 23, or 139..148 with *failIdx the failing entry's index
// and *resultCode the expansion's code), nothing left allocated.
int expandHostlist(char **names, int n, char ***out, int *failIdx, int *resultCode);

// A list of key and value pairs that owns its texts and array; the record is the
// caller's.
typedef struct KVPair {
    char *key;
    char *value;
} KVPair;
typedef struct KVPairList {
    int count;
    KVPair *pairs;  // null when empty
} KVPairList;

// Appends copies of a non-empty key and value (an existing key stays as it is); the
// list unchanged when memory runs out.
KVPairList *addKVPairs(KVPairList *list, const char *key, const char *value);
// Removes the first pair of the key (exact match), the later ones moving down.
KVPairList *removeKVPairs(KVPairList *list, const char *key);
// Frees every pair; the list is empty afterwards. Null for a null list.
KVPairList *freeKVPairs(KVPairList *list);
// Replaces the destination's pairs with copies of the source's (nothing changes when
// the source is empty or memory runs out).
KVPairList *copyKVPairs(KVPairList *dst, const KVPairList *src);

// Cuts the text in place at the separator outside single quotes (the quotes stay in
// the pieces) into its non-empty pieces: a new array of pointers into the text that
// the caller frees, the number in *count. Null for an empty text, an unmatched quote,
// no piece or no memory.
char **splitString(char *text, char sep, int *count);

// The message-broker hosts and port: the blank-separated host list (QRM_MQ_BROKER_HOSTS,
// cut in place) with port 1883, else the one host with the port text
// (MQTT_BROKER_PORT, 1024..65535, default 1883). The host array is new and the
// caller's to free; its texts are the caller's. 0, or -1.
int get_broker_info(char *hostList, char *host, const char *portText, char ***hosts, int *count,
                    int *port);
}
