// Growable arrays of fixed-size elements whose handle indexes the data like a plain
// array: `char **hosts = (char **)Vector(sizeof(char *)); hosts[0]`.
//
// Directly in front of the data, in the same allocation, lie three ints: capacity,
// size and element size (so ((int *)h)[-1] is the element size). The data start on a
// 16-byte boundary, so a handle can be indexed as an array of any type. Elements are
// stored by value, back to back. Operations that may grow the array take the address
// of the caller's handle variable (of any pointer type) and store the moved handle
// there. A vector takes no lock; its owner serialises access.
#pragma once

extern "C" {

typedef void *Vector_t;

// A new empty array (capacity 10) of elements of es bytes; null when memory cannot be
// had or es is not positive.
void *Vector(int es);

// Copies es bytes from source into element index (0 to size), moving the later
// elements up by one. The new size, or -1 for a bad argument or index, or when the
// array cannot grow (it then stays as it was).
int Vector_insert(void *hp, const void *source, int index);

// Inserts the pointer value itself; only for arrays whose element size is that of a
// pointer (-1 otherwise).
int Vector_insert_p(void *hp, const void *pointer, int index);

// Insertion at index size.
int Vector_pushback(void *hp, const void *source);
int Vector_pushback_p(void *hp, const void *pointer);

// Removes element index, moving the later ones down. The new size, or -1 for an index
// outside 0 to size - 1 or a null handle. The capacity stays.
int Vector_delete(void *h, int index);

// The number of elements; 0 for a null handle.
int Vector_size(void *h);

// Empties the array, keeping its capacity; a null handle is ignored.
void Vector_clear(void *h);

// Frees header and data; a null handle is ignored. Returns 0.
int Vector_free(void *h);

}  // extern "C"
