// Base64 (the standard alphabet with '=' padding) into caller buffers. The encoder
// writes no line breaks; the decoder skips white space among the data characters.
#pragma once

extern "C" {

// The text of the length bytes in out, terminated; the text's length plus one, or -1
// when out (size bytes) is too small: each group of four needs 6 bytes free, counted
// from what was written before it.
int encodeBase64(const unsigned char *data, int length, char *out, int size);

// The bytes of the text in out (size bytes), or only their count for a null out; -1
// for an invalid text, wrong padding, non-zero spare bits (with out) or a too small
// buffer.
int decodeBase64(const char *text, unsigned char *out, int size);

}
