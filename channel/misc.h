// Principal strings of channel authentication: a principal pattern may hold the
// host marker "${host}". Plug-ins receive the pattern with the marker kept and the
// host name right behind it; people (log lines, explanations) see it with the
// marker removed. Only the first marker counts.
#pragma once

extern "C" {

// A new string: pattern with host inserted right after its first "${host}", or a
// plain copy when it has none (a null host inserts nothing). Null for a null
// pattern or when memory runs out.
char *host_insert(const char *pattern, const char *host);

// A new string: principal without its first "${host}", or a plain copy. Null for
// a null principal or when memory runs out.
char *host_remove(const char *principal);

// The callback of a channel's principal entries (ids 1 and 2): stores a new copy
// of the data string in *copy (a char **) and its length in *len (an int *) and
// returns 0; 1 when an argument is missing, the id is not 1 or 2, or the copy fails.
int channelcallback(int id, void *data, void *copy, void *len);

}
