// DES (FIPS 46-3) for the older stored-password text form: one process-wide key
// schedule, rebuilt for the needed direction before every use.
#pragma once

// Builds the schedule from an 8-byte key: direction 1 enciphers, any other deciphers.
void my_deskey(const unsigned char key[8], int direction);
// One 8-byte block through the schedule; in and out may be one buffer.
void my_descrypt(const unsigned char in[8], unsigned char out[8]);
// Wipes the schedule.
void my_deswipe();
