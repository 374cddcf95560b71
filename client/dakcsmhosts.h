// The hosts of consumers, summed up the consumer tree, and the allocations of a
// consumer.
#pragma once

#include "client/libdak.h"
#include "wire/allocreply.h"
#include "wire/hostgroup.h"

extern "C" {

// Request 72 for the subtree at *path (a null string asks from the top). Every
// consumer from a reported one up to *path gets the union of its subtree's hosts,
// counts summed per host. The number of records of the new array *consumers (sorted
// so that a subtree follows its head; release with dak_clear_consumerhosts_reply),
// error number 0; or -1 with *consumers null (1, 2, 3, the exchange's number, the
// status).
int dak_getconsumerhosts(dak_handle_t *h, char **path, dak_consumerhosts **consumers);
// Requests 100 and 217: the number of allocations of *consumer, *allocations the
// decoded array (the caller's); null on failure (-1, 3 for a broken reply).
int dak_getconsumerallocinfo(dak_handle_t *h, char **consumer, dak_allocation **allocations);
int dak_getconsumerallocinfo2(dak_handle_t *h, char **consumer, dak_allocation_ext **allocations);

}  // extern "C"
